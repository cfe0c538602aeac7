/*
 * Keeps timers in a map sorted by deadline and then id, so the first entry is the next to fire,
 * with one mutex over time, ids and timers.
 */
#include "manual_clock.hpp"

namespace kova_host_kit::testing {

platform::ContinuousTime ManualClock::now() const {
  std::lock_guard lock(m_);
  return now_;
}

std::uint64_t ManualClock::now_us() const {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now()).count());
}

ManualClock::TimerId ManualClock::schedule(platform::ContinuousTime deadline, std::function<void()> fire) {
  std::lock_guard lock(m_);
  const TimerId id = next_++;
  timers_.emplace(std::pair(deadline, id), std::move(fire));
  return id;
}

void ManualClock::cancel(TimerId id) {
  std::lock_guard lock(m_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->first.second == id) {
      timers_.erase(it);
      return;
    }
  }
}

void ManualClock::advance(platform::ContinuousTime d) {
  std::unique_lock lock(m_);
  const auto until = now_ + d;
  while (!timers_.empty() && timers_.begin()->first.first <= until) {
    auto node = timers_.extract(timers_.begin());
    // A deadline already past must not turn time back: with now_ at 10 s, a timer due at 8 s fires
    // at 10 s.
    now_ = std::max(now_, node.key().first);
    // Unlocked so that the timer itself can call now(), schedule() or cancel() without deadlock.
    lock.unlock();
    node.mapped()();
    lock.lock();
  }
  now_ = until;
}

std::size_t ManualClock::pending() const {
  std::lock_guard lock(m_);
  return timers_.size();
}

}  // namespace kova_host_kit::testing
