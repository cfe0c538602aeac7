// The session's media flow controller as the session core drives it.
// `MediaFlowController` (media_flow_controller.hpp) implements it over the
// media transport's MediaFlow; tests use a fake. One per session.
//
// The session loop is the controller's clock: it asks for the next deadline,
// drains the datagrams that are due, passes input acknowledgements through it
// (so they are paced and sequenced with the media) and feeds it the link's
// figures on every tick.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kova_flow/rate_snapshot.hpp"
#include "kova_flow/video_sender.hpp"
#include "kova_rt/clock.hpp"
#include "kova_session/link/session_link.hpp"

namespace kova_flow {
struct AudioRecord;
}

namespace kova_session {

// What the controller asks of the encoders.
struct FlowEncoderEvent {
  enum class Kind : std::uint8_t {
    KeyFrame,  // stream `stream` needs a key frame
    Recovery,  // stream `stream` needs a recovery frame from reference `value`
    LtrAck,    // the viewer holds long-term reference frame `value` of `stream`
    Target,    // the encoders' target: `value` bit/s at `fps` frames a second
  };
  Kind kind = Kind::KeyFrame;
  std::uint8_t stream = 0;
  std::uint32_t value = 0;
  std::uint32_t fps = 0;
  friend bool operator==(const FlowEncoderEvent&, const FlowEncoderEvent&) = default;
};

// The controller's figures for the host statistics.
struct FlowStats {
  std::uint32_t fps_limit = 0;      // 0: the controller sets no frame-rate limit
  std::uint32_t limiter_state = 0;  // 0 none, 1 budget, above 1 governor
  std::uint32_t target_kbps = 0;
  std::uint32_t sent_kbps = 0;
  float loss_pct = 0;
};

class FlowController {
 public:
  virtual ~FlowController() = default;
  // Frames per second the video may not exceed.
  virtual void set_frame_rate_cap(std::uint32_t fps) = 0;
  // Trades smoothness for delay when on.
  virtual void set_low_latency(bool on) = 0;
  virtual void set_max_datagram_size(std::size_t bytes) = 0;

  // When the next datagram falls due; none while nothing waits.
  virtual std::optional<kova_rt::Instant> next_deadline() = 0;
  // The next datagram due at `now`, if any.
  virtual std::optional<std::vector<std::uint8_t>> next_datagram(kova_rt::Instant now) = 0;
  // Takes one ready-built datagram of the session (acknowledgement, pong,
  // cursor) with its deadline; gives it back when it is to be sent at once,
  // none when the controller queued it for paced sending.
  virtual std::optional<std::vector<std::uint8_t>> queue_datagram(std::vector<std::uint8_t> datagram,
                                                                  kova_rt::Instant deadline) = 0;
  // One encoded audio frame (system audio or voice) for the viewer; its
  // datagram leaves with the controller's next due datagrams.
  virtual void send_audio(const kova_flow::AudioRecord& record, kova_rt::Instant now) = 0;
  // Feedback of the viewer (rate feedback, video reports, pongs).
  virtual void on_datagram(std::span<const std::uint8_t>, kova_rt::Instant) {}
  // What the controller asked of the encoders since the last call.
  virtual std::vector<FlowEncoderEvent> take_encoder_events() = 0;

  // The tick's figures of the link.
  virtual void on_tick(const LinkRoute& route, const LinkStats& stats, std::size_t max_datagram,
                       kova_rt::Instant now) = 0;
  // Bytes the session's stream writers sent since the last report.
  virtual void on_acked(std::uint64_t bytes, kova_rt::Instant now) = 0;
  // Bytes per second the media leaves for the session's streams; none when
  // the controller has no figure (the streams are then not held back).
  virtual std::optional<std::uint64_t> spare_capacity() { return std::nullopt; }
  // The current send rate in bit/s; none before the first estimate.
  virtual std::optional<std::uint64_t> send_rate() = 0;
  // Bytes a second the link has to spare beside the media; none when the
  // controller has no estimate.
  virtual std::optional<std::uint64_t> spare_capacity() { return std::nullopt; }
  virtual FlowStats stats() = 0;
  // The session's datagram counter when the controller keeps it (and stamps
  // its own datagrams); null: the session counts and stamps every datagram.
  virtual std::shared_ptr<std::atomic<std::uint64_t>> sequence_counter() const { return nullptr; }

  // One encoded video frame of a display stream, to be sent by `deadline`.
  virtual void send_video_frame(kova_flow::EncodedFrame frame, kova_rt::Instant deadline) {
    (void)frame;
    (void)deadline;
  }
  // The session's maximum rate and its video demand, bit/s; none: no limit
  // (no demand at all when both are none).
  virtual void set_rate_limits(std::optional<std::uint32_t> maximum, std::optional<std::uint32_t> demand) {
    (void)maximum;
    (void)demand;
  }
  // The flow's statistics; none when it keeps none.
  virtual std::optional<kova_flow::RateSnapshot> rate_snapshot() { return std::nullopt; }
};

}  // namespace kova_session
