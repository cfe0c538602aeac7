/*
 * Wakes waiting coroutines one at a time or all together. notify_one wakes a queued waiter or
 * leaves a permit for a later one; notify_waiters wakes those queued and advances epoch_, leaving
 * no permit. m_ guards the permit, the epoch and the queue.
 */
#include "kova_rt/notify.hpp"

namespace kova_rt {

void Notify::notify_one() {
  std::lock_guard lock(m_);
  // The permit is a flag, not a count: two calls with nobody waiting release one later waiter.
  if (!detail::wake_one(waiters_, [] {})) permit_ = true;
}

void Notify::notify_waiters() {
  std::lock_guard lock(m_);
  ++epoch_;
  detail::wake_all(waiters_);
}

Notify::Enabled Notify::enable() {
  std::lock_guard lock(m_);
  return Enabled(*this, epoch_);
}

boost::asio::awaitable<void> Notify::notified() { co_await detail::await_branch(Branch(*this)); }

namespace {
// Takes its arguments by value: the Enabled may be gone by the time the
// returned awaitable first runs.
boost::asio::awaitable<void> wait_enabled(Notify* n, std::uint64_t epoch) {
  co_await detail::await_branch(Notify::Branch(*n, epoch));
}
}  // namespace

boost::asio::awaitable<void> Notify::Enabled::wait() const { return wait_enabled(n_, epoch_); }

// Enabled at epoch 4, a branch is ready once notify_waiters makes it 5, even before it waits.
// Without an epoch it relies on permits and wake-ups.
bool Notify::Branch::ready_locked() const { return epoch_ && *epoch_ != n_->epoch_; }

std::optional<Notify::Branch::Notified> Notify::Branch::poll() {
  std::lock_guard lock(n_->m_);
  if (ready_locked()) return Notified{};
  if (!n_->permit_) return std::nullopt;
  n_->permit_ = false;
  return Notified{};
}

void Notify::Branch::subscribe(const std::shared_ptr<detail::Waiter>& w, int index) {
  std::lock_guard lock(n_->m_);
  if (ready_locked()) {
    w->try_fire(index);
    return;
  }
  if (n_->permit_) {
    // A waiter that refuses leaves the permit for the next one.
    if (w->try_fire(index)) n_->permit_ = false;
    return;
  }
  reg_.set(n_->waiters_.emplace(n_->waiters_.end(), detail::WaitEntry{w, index}));
}

void Notify::Branch::unsubscribe(int fired, int index) {
  if (!reg_.active()) return;
  std::lock_guard lock(n_->m_);
  reg_.withdraw(n_->waiters_, fired, index);
}

}  // namespace kova_rt
