// What the flow sender asks of the video encoders: a target bit rate and
// frame rate derived from the controller's rate, with room left for audio,
// unseen link traffic and the expected parity, pushed back while the send
// queue drains slowly. The state here is owned by the `FlowSender`, whose
// transmit step runs the target step once per call.
#pragma once

#include <cstdint>
#include <optional>

#include "kova_flow/video_sender.hpp"

namespace kova_flow {

// The frame rate a target of `bps` bit/s can carry.
std::uint32_t fps_for(double bps);

// Why the published frame rate is below the one the session set.
enum class FrameRateReason : std::uint8_t { None = 0, Budget = 1, FrameSize = 2 };

struct EncoderTargetState {
  // The last published TargetUpdate.
  std::optional<Instant> published_at;
  std::uint32_t published_rate = 0;
  std::uint32_t published_fps = 0;

  // The budget `send_video_frame` sees; `rate` is before the second-limit cap.
  std::optional<VideoSenderInputs::EncoderTarget> budget;

  // Frame-size limiter: frames much larger than their budget lower the
  // frame rate until the frames shrink.
  bool fps_limited = false;
  double size_limit = 0;  // bytes per frame
  Duration hold = std::chrono::seconds(2);
  std::optional<Instant> engaged;
  std::optional<Instant> relaxed;

  FrameRateReason reason = FrameRateReason::None;
  std::optional<Instant> last_probe;

  // Figures of the last run, for tests and the snapshot.
  double parity_estimate = 0;
  double video_budget = 0;  // V2
};

}  // namespace kova_flow
