// The relay of one video display stream: moves the stream's encoded frames
// onto the session's media queue (waiting while it is full, never dropping
// one) and, with adaptive display configured, suggests tiles while the
// stream's bit rate without key frames stays low.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_session/media/display_capture.hpp"
#include "kova_session/media/session_media.hpp"

namespace kova_session {

inline constexpr kova_rt::Duration kRelayCheckPeriod = std::chrono::milliseconds(250);

// The rate below which a stream with bit-rate share `target` is low:
// 15 % of the share (at most 16 Mbit/s), at least 1 Mbit/s.
std::uint32_t low_rate_threshold(std::uint32_t target);

struct RelayInputs {
  kova_rt::mpsc::Receiver<VideoFrameItem> frames;
  std::optional<kova_rt::mpsc::Sender<MediaInput>> media;  // none: frames are dropped
  std::shared_ptr<std::atomic<std::uint32_t>> target;
  DisplayPosts posts;
  std::optional<AdaptiveDisplayConfig> adaptive;
  std::shared_ptr<StreamCell> cell;  // why the stream ended; may be null
  std::uint32_t display = 0;
  std::uint8_t stream = 0;
};

// Ends when the media queue closes (silently) or the stream's queue closes
// (posting the stream's end with its reason).
boost::asio::awaitable<void> video_frame_relay(kova_rt::Clock& clock, RelayInputs in);

}  // namespace kova_session
