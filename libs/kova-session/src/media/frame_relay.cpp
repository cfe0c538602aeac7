/*
 * Forwards a stream's encoded frames to the media channel and, in adaptive mode, suggests leaving
 * video when its bit rate stays low. One loop waits on both the frame queue and a periodic check.
 * Frames add their sizes to a time window, and the check trims that window and compares its rate
 * with a threshold derived from the current target.
 */
#include "kova_session/media/frame_relay.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include "kova_rt/interval.hpp"
#include "kova_rt/select_from.hpp"

namespace kova_session {

// The target is capped at 16,000,000 and the result never falls below 1,000,000. A target of
// 10,000,000 gives 1,500,000, the cap gives 2,400,000, and a target of 0 gives the floor.
std::uint32_t low_rate_threshold(std::uint32_t target) {
  const std::uint64_t t = std::min<std::uint64_t>(target, 16'000'000);
  // 15 % in 32-bit fixed point.
  const std::uint64_t share = (15 * t * 42'949'673ULL) >> 32;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(share, 1'000'000));
}

namespace {

std::size_t relay_first_branch() {
  // An xorshift state must not be zero, because zero maps to itself; from a nonzero seed it never
  // gets there.
  thread_local std::uint32_t x = 0x2545f491u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

}  // namespace

boost::asio::awaitable<void> video_frame_relay(kova_rt::Clock& clock, RelayInputs in) {
  const kova_rt::Instant started = clock.now();
  kova_rt::Interval check(clock, kRelayCheckPeriod, kova_rt::MissedTickPolicy::Delay);
  std::deque<std::pair<kova_rt::Instant, std::uint64_t>> window;
  std::uint64_t window_bytes = 0;
  for (;;) {
    auto ev = co_await kova_rt::select_from(relay_first_branch(), in.frames.on_recv(), check.on_tick());
    if (ev.index() == 0) {
      auto frame = std::move(std::get<0>(ev));
      if (!frame) {
        std::optional<HostError> reason = in.cell ? in.cell->end_reason() : std::nullopt;
        if (in.posts.stream_ended) (void)in.posts.stream_ended(in.display, in.stream, std::move(reason));
        co_return;
      }
      // Key frames are forwarded but not counted, so their size can't hide a low rate between
      // them.
      if (!frame->flags.has(kova_flow::FrameFlags::KEY)) {
        const std::uint64_t length = frame->payload ? frame->payload->size() : 0;
        window.emplace_back(clock.now(), length);
        window_bytes += length;
      }
      if (!in.media) continue;
      auto sent = co_await in.media->send(MediaInput(std::move(*frame)));
      if (!sent) co_return;
      continue;
    }
    if (!in.adaptive) continue;
    const kova_rt::Instant now = clock.now();
    const kova_rt::Duration span = in.adaptive->video_window;
    while (!window.empty() && now - window.front().first > span) {
      window_bytes -= window.front().second;
      window.pop_front();
    }
    // Before one full span has passed the window is only partly filled, and its rate would read
    // too low.
    if (now - started < span) continue;
    const double seconds = std::max(std::chrono::duration<double>(span).count(), 0.001);
    const double rate = static_cast<double>(window_bytes) * 8.0 / seconds;
    const std::uint32_t target = in.target ? in.target->load(std::memory_order_relaxed) : 0;
    if (rate < static_cast<double>(low_rate_threshold(target)) && in.posts.mode_suggestion) {
      (void)in.posts.mode_suggestion(in.display, in.stream, false);
    }
  }
}

}  // namespace kova_session
