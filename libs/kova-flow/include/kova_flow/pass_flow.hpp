// The plain media flow: VIDEO datagrams without parity, AUDIO datagrams,
// audio first and video while not past its deadline, loss reports and key
// requests turned into key-frame events. No pacing, no rate control, no
// retransmission and no sequence counter of its own (the caller stamps).
#pragma once

#include <deque>
#include <vector>

#include "kova_flow/media_flow.hpp"

namespace kova_flow {

class PassFlow final : public MediaFlow {
 public:
  static constexpr std::uint64_t kLinkBacklogLimit = 16'384;

  explicit PassFlow(std::size_t max_datagram) : max_datagram_(max_datagram) {}

  void send_video_frame(EncodedFrame frame, Instant deadline) override;
  void send_audio_frame(const AudioFrame& frame, Instant now) override;
  void on_datagram(std::span<const std::uint8_t> datagram, Instant now) override;
  std::optional<OutDatagram> poll_transmit(Instant now, std::uint64_t link_queued) override;
  std::optional<FlowEvent> poll_event() override;
  void set_datagram_limit(std::size_t size) override { max_datagram_ = size; }
  void set_frame_rate(std::uint32_t) override {}
  void set_priority_mode(bool) override {}
  void set_rate_limits(bool, std::uint32_t, bool, std::uint32_t) override {}
  void account_sent(std::uint64_t, Instant) override {}
  std::optional<double> spare_capacity() const override { return std::nullopt; }
  std::optional<RateSnapshot> snapshot() const override { return std::nullopt; }
  void send_audio_frame_with(const AudioRecord& record, Instant now) override;
  SequenceCounter sequence_counter() const override { return nullptr; }
  std::optional<OutDatagram> queue_datagram(OutDatagram datagram, Instant) override { return datagram; }
  void on_path_stats(RouteKind, const PathStats&, std::size_t, Instant) override {}
  std::optional<Instant> next_wakeup() const override { return std::nullopt; }
  std::optional<RateSummary> rate_summary() const override { return std::nullopt; }
  std::optional<Duration> snapshot_delay() const override { return std::nullopt; }

  std::uint64_t dropped() const { return dropped_; }
  std::size_t video_queued() const { return video_.size(); }

 private:
  struct AudioCounter {
    std::uint8_t stream;
    std::uint32_t frames;
    std::uint32_t samples;
    std::uint32_t epoch;
  };
  struct QueuedVideo {
    std::vector<std::uint8_t> bytes;
    Instant deadline;
  };
  void queue_audio(std::vector<std::uint8_t> datagram);

  std::size_t max_datagram_;
  std::deque<std::vector<std::uint8_t>> audio_;
  std::deque<QueuedVideo> video_;
  std::vector<AudioCounter> audio_counters_;
  std::deque<std::uint8_t> key_requests_;  // streams, oldest first
  std::uint64_t dropped_ = 0;
};

}  // namespace kova_flow
