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
      timer_(clock.make_timer([this] { wake(); })) {}

void Interval::wake() {
  std::shared_ptr<detail::Waiter> w;
  int index = 0;
  {
    std::lock_guard lock(waiter_m_);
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

void Interval::Branch::subscribe(const std::shared_ptr<detail::Waiter>& w, int index) {
  {
    std::lock_guard lock(i_->waiter_m_);
    i_->waiter_ = w;
    i_->waiter_index_ = index;
  }
  i_->timer_->arm(i_->next_);
}

// The timer stays armed for the next tick when another branch won: the next
// subscribe arms the same deadline, which then costs nothing, and a hook
// that comes while nobody waits finds no waiter.
void Interval::Branch::unsubscribe(int, int) {
  std::lock_guard lock(i_->waiter_m_);
  i_->waiter_.reset();
}

}  // namespace kova_rt
