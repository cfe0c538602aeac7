/*
 * Adapts the session's types and calls to a kova_flow::MediaFlow, which holds the pacing and rate
 * logic. Frames, audio and incoming datagrams go straight in, while datagrams, encoder events and
 * figures are polled out. on_tick feeds the link's state to the flow and also keeps the queue size
 * that next_datagram hands over on later polls, so the two calls work as a pair.
 */
#include "kova_session/media/media_flow_controller.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

namespace kova_session {

// The flow must not be null. The parameter is already moved from when the counter is fetched, so
// it is read through flow_, which therefore has to be declared before counter_.
MediaFlowController::MediaFlowController(std::unique_ptr<kova_flow::MediaFlow> flow)
    : flow_(std::move(flow)), counter_(flow_->sequence_counter()) {}

void MediaFlowController::set_frame_rate_cap(std::uint32_t fps) { flow_->set_frame_rate(fps); }

void MediaFlowController::set_low_latency(bool on) { flow_->set_priority_mode(on); }

void MediaFlowController::set_max_datagram_size(std::size_t bytes) { flow_->set_datagram_limit(bytes); }

std::optional<kova_rt::Instant> MediaFlowController::next_deadline() { return flow_->next_wakeup(); }

// The link queue figure is the one from the latest on_tick, not a fresh reading. The caller gets
// its own copy of the bytes.
std::optional<std::vector<std::uint8_t>> MediaFlowController::next_datagram(kova_rt::Instant now) {
  auto d = flow_->poll_transmit(now, link_queued_);
  if (!d) return std::nullopt;
  return std::vector<std::uint8_t>(*d);
}

std::optional<std::vector<std::uint8_t>> MediaFlowController::queue_datagram(std::vector<std::uint8_t> datagram,
                                                                             kova_rt::Instant deadline) {
  // Queued by a pacing flow (sent by a later poll), or handed back at once.
  return flow_->queue_datagram(datagram, deadline);
}

void MediaFlowController::send_audio(const kova_flow::AudioRecord& record, kova_rt::Instant now) {
  flow_->send_audio_frame_with(record, now);
}

void MediaFlowController::on_datagram(std::span<const std::uint8_t> datagram, kova_rt::Instant now) {
  flow_->on_datagram(datagram, now);
}

// Drains the flow's events until none is left, keeping their order. The numeric fields depend on
// the kind: a frame number for Recovery and LtrAck, the rate and frame rate for Target, which uses
// stream 0. An event type without a branch here is consumed and dropped.
std::vector<FlowEncoderEvent> MediaFlowController::take_encoder_events() {
  std::vector<FlowEncoderEvent> out;
  while (auto e = flow_->poll_event()) {
    std::visit(
        [&]<class E>(const E& ev) {
          using K = FlowEncoderEvent::Kind;
          if constexpr (std::is_same_v<E, kova_flow::KeyFrameNeeded>) {
            out.push_back({K::KeyFrame, ev.stream, 0, 0});
          } else if constexpr (std::is_same_v<E, kova_flow::RecoveryNeeded>) {
            out.push_back({K::Recovery, ev.stream, ev.ltr_frame, 0});
          } else if constexpr (std::is_same_v<E, kova_flow::LtrAcknowledged>) {
            out.push_back({K::LtrAck, ev.stream, ev.frame_number, 0});
          } else if constexpr (std::is_same_v<E, kova_flow::TargetUpdate>) {
            out.push_back({K::Target, 0, ev.rate, ev.frame_rate});
          }
        },
        *e);
  }
  return out;
}

void MediaFlowController::on_tick(const LinkRoute& route, const LinkStats& stats, std::size_t max_datagram,
                                  kova_rt::Instant now) {
  link_queued_ = stats.queue;
  kova_flow::PathStats path;
  path.capacity = stats.rate_limit_bps;
  path.rtt = std::chrono::duration_cast<kova_flow::Duration>(stats.rtt);
  path.cwnd = stats.cwnd;
  path.sent_bytes = stats.sent_bytes;
  path.lost_packets = stats.lost;
  path.link_queue = stats.queue;
  flow_->on_path_stats(route.kind, path, max_datagram, now);
}

void MediaFlowController::send_video_frame(kova_flow::EncodedFrame frame, kova_rt::Instant deadline) {
  flow_->send_video_frame(std::move(frame), deadline);
}

// Each optional becomes a flag and a value, so a limit of 0 stays distinct from no limit.
void MediaFlowController::set_rate_limits(std::optional<std::uint32_t> maximum, std::optional<std::uint32_t> demand) {
  flow_->set_rate_limits(maximum.has_value(), maximum.value_or(0), demand.has_value(), demand.value_or(0));
}

void MediaFlowController::on_acked(std::uint64_t bytes, kova_rt::Instant now) { flow_->account_sent(bytes, now); }

// A rate of zero or less is reported as no value, so a returned figure comes from a positive
// estimate.
std::optional<std::uint64_t> MediaFlowController::send_rate() {
  auto snap = flow_->snapshot();
  if (!snap || snap->rate <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(snap->rate);
}

std::optional<std::uint64_t> MediaFlowController::spare_capacity() {
  const auto spare = flow_->spare_capacity();
  if (!spare) return std::nullopt;
  // Raised to 0 first, because converting a negative double to an unsigned type is undefined.
  return static_cast<std::uint64_t>(std::max(*spare, 0.0));
}

// The two sources are independent, and fields whose source has no data keep their defaults. Loss
// is a fraction in the flow and a percentage here, so 0.02 becomes 2.
FlowStats MediaFlowController::stats() {
  FlowStats out;
  if (auto summary = flow_->rate_summary()) {
    out.target_kbps = summary->target / 1000;
    out.loss_pct = summary->loss * 100;
  }
  if (auto snap = flow_->snapshot()) {
    out.fps_limit = snap->target_frame_rate;
    out.sent_kbps = static_cast<std::uint32_t>(snap->rate / 1000);
  }
  return out;
}

}  // namespace kova_session
