/*
 * A mutex for coroutines: a contended lock suspends the task, while the inner m_ is held only
 * briefly to guard locked_ and the waiter queue. Branch takes a free lock at once or queues its
 * waiter; release passes ownership to a queued waiter or frees the lock.
 */
#include "kova_rt/mutex.hpp"

namespace kova_rt {

// Lock acquisition as a branch: ownership is handed over inside the claim.
class Mutex::Branch {
 public:
  struct Locked {};
  using result_type = Locked;
  explicit Branch(Mutex& m) : m_(&m) {}

  std::optional<Locked> poll() {
    std::lock_guard lock(m_->m_);
    if (m_->locked_) return std::nullopt;
    m_->locked_ = true;
    return Locked{};
  }
  void subscribe(const std::shared_ptr<detail::Waiter>& w, int index) {
    std::lock_guard lock(m_->m_);
    if (!m_->locked_) {
      // locked_ is set only if the waiter accepts this branch; otherwise the mutex would stay
      // locked with no owner.
      if (w->try_fire(index)) m_->locked_ = true;
      return;
    }
    reg_.set(m_->waiters_.emplace(m_->waiters_.end(), detail::WaitEntry{w, index}));
  }
  std::optional<Locked> fired() { return Locked{}; }
  void unsubscribe(int fired, int index) {
    if (!reg_.active()) return;
    std::lock_guard lock(m_->m_);
    reg_.withdraw(m_->waiters_, fired, index);
  }

 private:
  Mutex* m_;
  detail::Registration reg_;
};

Mutex::Guard& Mutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

void Mutex::Guard::unlock() {
  // m_ is cleared before the release, so a second unlock does nothing.
  if (m_) std::exchange(m_, nullptr)->release();
}

boost::asio::awaitable<Mutex::Guard> Mutex::lock() {
  // Ownership is already held when this returns; the Guard only adopts it.
  co_await detail::await_branch(Branch(*this));
  co_return Guard(*this);
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  std::lock_guard lock(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(*this);
}

bool Mutex::is_locked() const {
  std::lock_guard lock(m_);
  return locked_;
}

void Mutex::release() {
  std::lock_guard lock(m_);
  // Hand the lock to the first live waiter; it stays locked throughout.
  if (!detail::wake_one(waiters_, [] {})) locked_ = false;
}

}  // namespace kova_rt
