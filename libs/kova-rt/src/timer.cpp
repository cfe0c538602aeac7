/*
 * Lets coroutines wait for a clock deadline, either as a one-off sleep or through a re-armable
 * Timer that can be one branch of a select. Timer keeps its own deadline under m_ beside the clock
 * timer, and that deadline decides whether an expiry is due. The clock's hook merely wakes
 * waiters; take() is what consumes the expiry.
 */
#include "kova_rt/timer.hpp"

namespace kova_rt {

void DeadlineBranch::subscribe(const std::shared_ptr<detail::Waiter>& w, int index) {
  timer_ = clock_->schedule(deadline_, [w, index] { w->try_fire(index); });
}

void DeadlineBranch::unsubscribe(int fired, int index) {
  if (timer_ && fired != index) clock_->cancel(*timer_);
  timer_.reset();
}

boost::asio::awaitable<void> sleep_until(Clock& clock, Instant deadline) {
  co_await detail::await_branch(DeadlineBranch(clock, deadline));
}

boost::asio::awaitable<void> sleep_for(Clock& clock, Duration d) {
  // The awaitable starts lazily, so the delay counts from its first resumption, not from the call.
  co_await detail::await_branch(DeadlineBranch(clock, clock.now() + d));
}

// ---- Timer

Timer::Timer(Clock& clock) : clock_(&clock), timer_(clock.make_timer([this] { expired(); })) {}

// Destroying the clock timer waits for a running expiry hook, and the owner
// guarantees no select waits on the timer any more.
Timer::~Timer() { timer_.reset(); }

void Timer::arm(Instant deadline) {
  {
    std::lock_guard lock(m_);
    deadline_ = deadline;
  }
  // Armed outside m_, because expired() takes the same mutex. The deadline is stored first so that
  // the hook finds the new value.
  timer_->arm(deadline);
}

void Timer::disarm() {
  {
    std::lock_guard lock(m_);
    deadline_.reset();
  }
  timer_->disarm();
}

std::optional<Instant> Timer::deadline() const {
  std::lock_guard lock(m_);
  return deadline_;
}

bool Timer::due_locked() const { return deadline_ && clock_->now() >= *deadline_; }

std::optional<Instant> Timer::take() {
  std::lock_guard lock(m_);
  if (!due_locked()) return std::nullopt;
  auto at = *deadline_;
  deadline_.reset();
  return at;
}

void Timer::expired() {
  std::lock_guard lock(m_);
  // A hook from an earlier arming may come late: moved from 10 ms to 60 ms, a hook at 10 ms wakes
  // nobody.
  if (due_locked()) detail::wake_all(waiters_);
}

boost::asio::awaitable<Instant> Timer::wait() { co_return co_await detail::await_branch(Branch(*this)); }

void Timer::Branch::subscribe(const std::shared_ptr<detail::Waiter>& w, int index) {
  std::lock_guard lock(t_->m_);
  // Checked under the lock that expired() takes, so no expiry slips in between this test and the
  // registration.
  if (t_->due_locked()) {
    w->try_fire(index);
    return;
  }
  reg_.set(t_->waiters_.emplace(t_->waiters_.end(), detail::WaitEntry{w, index}));
}

void Timer::Branch::unsubscribe(int fired, int index) {
  if (!reg_.active()) return;
  std::lock_guard lock(t_->m_);
  reg_.withdraw(t_->waiters_, fired, index);
}

}  // namespace kova_rt
