#include "kova_rt/interval.hpp"

#include <chrono>

namespace kova_rt {

namespace {
constexpr Duration kLateAfter = std::chrono::milliseconds(5);
}

Interval::Interval(Clock& clock, Duration period, MissedTickPolicy policy)
    : clock_(&clock), period_(period > Duration::zero() ? period : Duration(1)), policy_(policy), next_(clock.now()) {}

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
  timer_ = i_->clock_->schedule(i_->next_, [w, index] { w->try_fire(index); });
}

void Interval::Branch::unsubscribe(int fired, int index) {
  if (timer_ && fired != index) i_->clock_->cancel(*timer_);
  timer_.reset();
}

}  // namespace kova_rt
