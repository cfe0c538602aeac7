// A current value that tasks can read and wait on.
//
//   auto [tx, rx] = kova_rt::watch::channel<State>(initial);
//
// The sender replaces the value; each receiver remembers the version it has
// seen, and changed() waits for a newer one (intermediate values may be
// skipped: only the latest counts). When the sender is gone, changed()
// reports RecvError::Closed; the last value stays readable.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kova_rt/channel_error.hpp"
#include "kova_rt/detail/list_branch.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/select.hpp"

namespace kova_rt::watch {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct State {
  explicit State(T v) : value(std::move(v)) {}
  std::mutex m;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::size_t receivers = 1;
  kova_rt::detail::WaitList waiters;
};

}  // namespace detail

// The single writer; movable. Dropping it closes the channel.
template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Replaces the value and wakes every receiver waiting in changed().
  void send(T value) {
    T old = replace(std::move(value));
    (void)old;  // destroyed outside the lock
  }

  // Changes the value in place through `f(T&)`, then wakes the receivers.
  template <class F>
  void send_modify(F&& f) {
    std::lock_guard lock(s_->m);
    std::forward<F>(f)(s_->value);
    ++s_->version;
    kova_rt::detail::wake_all(s_->waiters);
  }

  // A copy of the current value.
  T get() const {
    std::lock_guard lock(s_->m);
    return s_->value;
  }

  // A new receiver that has seen the current value.
  Receiver<T> subscribe() const {
    std::lock_guard lock(s_->m);
    ++s_->receivers;
    return Receiver<T>(s_, s_->version);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(s_->m);
    return s_->receivers;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U);
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  T replace(T value) {
    std::lock_guard lock(s_->m);
    std::swap(s_->value, value);
    ++s_->version;
    kova_rt::detail::wake_all(s_->waiters);
    return value;
  }

  void release() {
    if (!s_) return;
    auto s = std::move(s_);  // outlives the lock below
    std::lock_guard lock(s->m);
    s->closed = true;
    kova_rt::detail::wake_all(s->waiters);
  }

  std::shared_ptr<detail::State<T>> s_;
};

// A reader; copyable (the copy starts from the same seen version) and movable.
template <class T>
class Receiver {
 public:
  Receiver(const Receiver& o) : s_(o.s_), seen_(o.seen_) {
    std::lock_guard lock(s_->m);
    ++s_->receivers;
  }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    --s_->receivers;
  }

  // A copy of the current value; does not mark it seen.
  T get() const {
    std::lock_guard lock(s_->m);
    return s_->value;
  }

  // A copy of the current value, marked seen.
  T get_and_update() {
    std::lock_guard lock(s_->m);
    seen_ = s_->version;
    return s_->value;
  }

  // Whether a value newer than the one seen exists; Closed once the sender
  // is gone and nothing newer is left.
  [[nodiscard]] std::expected<bool, RecvError> has_changed() const {
    std::lock_guard lock(s_->m);
    if (s_->version != seen_) return true;
    if (s_->closed) return std::unexpected(RecvError::Closed);
    return false;
  }

  // Waits for a value newer than the one seen and marks it seen (read it with
  // get()). RecvError::Closed when the sender is gone first. Cancel-safe.
  boost::asio::awaitable<std::expected<void, RecvError>> changed() {
    if (auto r = Branch(*this).poll()) co_return *r;
    co_return co_await kova_rt::detail::await_branch(Branch(*this));
  }

  class Branch : public kova_rt::detail::ListBranch<Branch> {
   public:
    using result_type = std::expected<void, RecvError>;
    explicit Branch(Receiver& r)
        : kova_rt::detail::ListBranch<Branch>(r.s_->m, r.s_->waiters), r_(&r) {}
    std::optional<result_type> poll() {
      auto& s = *r_->s_;
      std::lock_guard lock(s.m);
      if (s.version != r_->seen_) {
        r_->seen_ = s.version;
        return result_type{};
      }
      if (s.closed) return result_type{std::unexpect, RecvError::Closed};
      return std::nullopt;
    }
    bool ready_locked() const { return r_->s_->version != r_->seen_ || r_->s_->closed; }

   private:
    Receiver* r_;
  };
  Branch on_changed() { return Branch(*this); }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U);
  Receiver(std::shared_ptr<detail::State<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}

  std::shared_ptr<detail::State<T>> s_;
  std::uint64_t seen_ = 0;
};

// A watch holding `initial`; the first receiver has seen it.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto s = std::make_shared<detail::State<T>>(std::move(initial));
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

template <class T>
typename Receiver<T>::Branch on_changed(Receiver<T>& rx) {
  return rx.on_changed();
}

}  // namespace kova_rt::watch
