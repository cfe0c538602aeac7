#include "kova_rt/interval.hpp"

#include <chrono>

namespace kova_rt {

namespace {
constexpr Duration kLateAfter = std::chrono::milliseconds(5);
}

Interval::Interval(Clock& clock, Duration period, MissedTickPolicy policy)
    : clock_(&clock),
      period_(period > Duration::zero() ? period : Duration(1)),
      policy_(policy),
      next_(clock.now()),
      timers_{clock.make_timer([this] { wake(0); }), clock.make_timer([this] { wake(1); })} {}

void Interval::wake(int timer) {
  std::shared_ptr<detail::Waiter> w;
  int index = 0;
  {
    std::lock_guard lock(waiter_m_);
    armed_[timer].reset();
    w = waiter_;
    index = waiter_index_;
  }
  // A hook of a deadline just replaced may come early; the woken task then
  // finds no tick due and waits again.
  if (w) w->try_fire(index);
}

void Interval::reset() { next_ = clock_->now() + period_; }

std::optional<Instant> Interval::take() {
  Instant now = clock_->now();
  if (now < next_) return std::nullopt;
  Instant due = next_;
  if (now - due <= kLateAfter) {
    next_ = due + period_;
  } else {
    switch (policy_) {
      case MissedTickPolicy::Burst:
        next_ = due + period_;
        break;
      case MissedTickPolicy::Delay:
        next_ = now + period_;
        break;
      case MissedTickPolicy::Skip:
        next_ = now + period_ - (now - due) % period_;
        break;
    }
  }
  return due;
}

boost::asio::awaitable<Instant> Interval::tick() { co_return co_await detail::await_branch(Branch(*this)); }

void Interval::arm_ahead() {
  const Instant want[2] = {next_, next_ + period_};
  int to_arm[2] = {-1, -1};  // the timer each wanted deadline goes to
  {
    std::lock_guard lock(waiter_m_);
    bool held[2] = {false, false};
    for (int t = 0; t < 2; ++t) {
      for (int k = 0; k < 2; ++k) {
        if (!held[k] && armed_[t] == want[k]) {
          held[k] = true;
          break;
        }
      }
    }
    for (int k = 0; k < 2; ++k) {
      if (held[k]) continue;
      // A timer whose deadline is wanted by neither tick is free to move.
      for (int t = 0; t < 2; ++t) {
        if (armed_[t] == want[0] || armed_[t] == want[1]) continue;
        armed_[t] = want[k];
        to_arm[k] = t;
        break;
      }
    }
  }
  // Arming may run a hook at once (a deadline already reached), which takes
  // the lock; so it happens outside it.
  for (int k = 0; k < 2; ++k) {
    if (to_arm[k] >= 0) timers_[to_arm[k]]->arm(want[k]);
  }
}

void Interval::Branch::subscribe(const std::shared_ptr<detail::Waiter>& w, int index) {
  {
    std::lock_guard lock(i_->waiter_m_);
    i_->waiter_ = w;
    i_->waiter_index_ = index;
  }
  i_->arm_ahead();
}

// The timers stay armed for the next ticks when another branch won: the next
// subscribe finds them armed, which then costs nothing, and a hook that
// comes while nobody waits finds no waiter.
void Interval::Branch::unsubscribe(int, int) {
  std::lock_guard lock(i_->waiter_m_);
  i_->waiter_.reset();
}

}  // namespace kova_rt
