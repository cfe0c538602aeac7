/*
 * Measures video bytes over a sliding time span and reports when their rate falls below a
 * threshold derived from the target. Frames are added as they come; a periodic check prunes the
 * old ones and judges the sum, and a sweep over the streams still running posts the suggestion.
 * Times must not run backwards, since pruning looks only at the oldest frame.
 */
#include "kova_session/media/video_rate_window.hpp"

#include <algorithm>

#include "kova_session/media/session_media.hpp"

namespace kova_session {

// About 15 % of the target, held between 1,000,000 and 2,400,000: 10,000,000 gives 1,500,000, and
// 0 gives the floor.
std::uint32_t low_rate_threshold(std::uint32_t target) {
  const std::uint64_t t = std::min<std::uint64_t>(target, 16'000'000);
  // 15 % in 32-bit fixed point.
  const std::uint64_t share = (15 * t * 42'949'673ULL) >> 32;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(share, 1'000'000));
}

VideoRateWindow::VideoRateWindow(kova_rt::Instant started, kova_rt::Duration span)
    : started_(started), span_(span), next_check_(started + kRateCheckPeriod) {}

void VideoRateWindow::prune(kova_rt::Instant now) {
  while (!frames_.empty() && now - frames_.front().first > span_) {
    bytes_ -= frames_.front().second;
    frames_.pop_front();
  }
}

void VideoRateWindow::add(kova_rt::Instant now, std::uint64_t bytes) {
  prune(now);
  frames_.emplace_back(now, bytes);
  bytes_ += bytes;
}

bool VideoRateWindow::check(kova_rt::Instant now, std::uint32_t target) {
  if (now < next_check_) return false;
  // The next check one period on; a loop that fell behind skips the missed
  // ones rather than running them back to back.
  next_check_ += kRateCheckPeriod;
  if (next_check_ <= now) next_check_ = now + kRateCheckPeriod;
  prune(now);
  // A window not yet filled would read low, so there is no verdict before one full span.
  if (now - started_ < span_) return false;
  const double seconds = std::max(std::chrono::duration<double>(span_).count(), 0.001);
  const double rate = static_cast<double>(bytes_) * 8.0 / seconds;
  return rate < static_cast<double>(low_rate_threshold(target));
}

void check_video_rates(SessionMedia& s, kova_rt::Instant now) {
  for (auto& e : s.streams.entries) {
    if (!e.rates || e.stopped) continue;
    const std::uint32_t target = e.target ? e.target->load(std::memory_order_relaxed) : 0;
    // The check comes first so that its schedule advances even with no callback set.
    if (e.rates->check(now, target) && s.display_posts.mode_suggestion) {
      (void)s.display_posts.mode_suggestion(e.display, e.stream, false);
    }
  }
}

}  // namespace kova_session
