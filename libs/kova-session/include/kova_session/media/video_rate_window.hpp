// The bit rate of a video display stream without its key frames, over the
// adaptive display's window: while it stays low, the display might do better
// as tiles, and the session is told so.
//
// The session loop takes each encoded frame off its media queue itself and
// adds it to its stream's window as it goes to the media flow; the tick
// checks the windows every 250 ms. A window exists only while adaptive
// display is configured, and it holds no more than the frames of its span:
// a long session keeps no record beyond what the check reads.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include "kova_rt/clock.hpp"

namespace kova_session {

struct SessionMedia;

inline constexpr kova_rt::Duration kRateCheckPeriod = std::chrono::milliseconds(250);

// The rate below which a stream with bit-rate share `target` is low:
// 15 % of the share (at most 16 Mbit/s), at least 1 Mbit/s.
std::uint32_t low_rate_threshold(std::uint32_t target);

class VideoRateWindow {
 public:
  // A window over `span`, started (and first checked one period after)
  // `started`.
  VideoRateWindow(kova_rt::Instant started, kova_rt::Duration span);

  // One non-key frame of `bytes` taken at `now`; frames older than the span
  // leave the window.
  void add(kova_rt::Instant now, std::uint64_t bytes);
  // The check due at `now`, if one is: true when the stream has run for a
  // whole span and its rate over the span lies below the low-rate threshold
  // of `target`. Checks fall due every 250 ms; missed ones are not made up.
  bool check(kova_rt::Instant now, std::uint32_t target);

  std::size_t frames() const { return frames_.size(); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  void prune(kova_rt::Instant now);

  kova_rt::Instant started_;
  kova_rt::Duration span_;
  kova_rt::Instant next_check_;
  std::deque<std::pair<kova_rt::Instant, std::uint64_t>> frames_;
  std::uint64_t bytes_ = 0;
};

// Runs the checks of the session's video streams that are due at `now` and
// posts a tiles suggestion for each low one.
void check_video_rates(SessionMedia& session, kova_rt::Instant now);

}  // namespace kova_session
