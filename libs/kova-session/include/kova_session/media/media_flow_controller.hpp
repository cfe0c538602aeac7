// The session's flow controller over the media transport: a
// kova_flow::MediaFlow (the FlowSender, or the PassFlow) driven through the
// operations the session core calls. The only FlowController the daemon
// makes; the session owns it and calls it on its strand.
#pragma once

#include <memory>

#include "kova_flow/media_flow.hpp"
#include "kova_session/media/flow_controller.hpp"

namespace kova_session {

class MediaFlowController final : public FlowController {
 public:
  explicit MediaFlowController(std::unique_ptr<kova_flow::MediaFlow> flow);

  void set_frame_rate_cap(std::uint32_t fps) override;
  void set_low_latency(bool on) override;
  void set_max_datagram_size(std::size_t bytes) override;
  std::optional<kova_rt::Instant> next_deadline() override;
  std::optional<std::vector<std::uint8_t>> next_datagram(kova_rt::Instant now) override;
  std::optional<std::vector<std::uint8_t>> queue_datagram(std::vector<std::uint8_t> datagram,
                                                          kova_rt::Instant deadline) override;
  void on_datagram(std::span<const std::uint8_t> datagram, kova_rt::Instant now) override;
  void send_audio(const kova_flow::AudioRecord& record, kova_rt::Instant now) override;
  std::vector<FlowEncoderEvent> take_encoder_events() override;
  void on_tick(const LinkRoute& route, const LinkStats& stats, std::size_t max_datagram,
               kova_rt::Instant now) override;
  void on_acked(std::uint64_t bytes, kova_rt::Instant now) override;
  std::optional<std::uint64_t> send_rate() override;
  std::optional<std::uint64_t> spare_capacity() override;
  FlowStats stats() override;
  std::shared_ptr<std::atomic<std::uint64_t>> sequence_counter() const override { return counter_; }
  void send_video_frame(kova_flow::EncodedFrame frame, kova_rt::Instant deadline) override;
  void set_rate_limits(std::optional<std::uint32_t> maximum, std::optional<std::uint32_t> demand) override;
  std::optional<kova_flow::RateSnapshot> rate_snapshot() override { return flow_->snapshot(); }

  kova_flow::MediaFlow& flow() { return *flow_; }

 private:
  std::unique_ptr<kova_flow::MediaFlow> flow_;
  kova_flow::SequenceCounter counter_;
  // The link's unsent datagram bytes as of the last tick.
  std::uint64_t link_queued_ = 0;
};

}  // namespace kova_session
