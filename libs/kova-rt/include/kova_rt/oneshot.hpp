// A single reply from one task to another.
//
//   auto [tx, rx] = kova_rt::oneshot::channel<Reply>();
//
// The sender sends at most once; if it is dropped without sending, the
// receiver gets RecvError::Closed. If the receiver is gone, send() hands the
// value back.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kova_rt/channel_error.hpp"
#include "kova_rt/detail/list_branch.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/select.hpp"

namespace kova_rt::oneshot {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct State {
  std::mutex m;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_gone = false;
  kova_rt::detail::WaitList waiters;
};

}  // namespace detail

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

  // Delivers `value` (once: the sender is spent afterwards); when the receiver
  // is gone, the value comes back as the error.
  [[nodiscard]] std::expected<void, T> send(T value) {
    auto s = std::move(s_);
    std::lock_guard lock(s->m);
    s->sender_done = true;
    if (s->receiver_gone) {
      kova_rt::detail::wake_all(s->waiters);
      return std::unexpected(std::move(value));
    }
    s->value.emplace(std::move(value));
    kova_rt::detail::wake_all(s->waiters);
    return {};
  }

  // True when the receiver is gone (a send would be refused).
  bool is_closed() const {
    std::lock_guard lock(s_->m);
    return s_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    auto s = std::move(s_);  // outlives the lock below
    std::lock_guard lock(s->m);
    s->sender_done = true;
    kova_rt::detail::wake_all(s->waiters);
  }

  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The value; RecvError::Closed when the sender was dropped without sending
  // (or the value was already taken). Cancel-safe.
  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    auto r = try_recv();
    if (r || r.error() != RecvError::Empty) co_return r;
    co_return co_await kova_rt::detail::await_branch(Branch(*s_));
  }

  // The value if it has arrived: RecvError::Empty when not yet, Closed when never.
  [[nodiscard]] std::expected<T, RecvError> try_recv() { return take(*s_); }

  class Branch : public kova_rt::detail::ListBranch<Branch> {
   public:
    using result_type = std::expected<T, RecvError>;
    explicit Branch(detail::State<T>& s)
        : kova_rt::detail::ListBranch<Branch>(s.m, s.waiters), s_(&s) {}
    std::optional<result_type> poll() { return kova_rt::detail::unless_empty(take(*s_)); }
    bool ready_locked() const { return s_->sender_done; }

   private:
    detail::State<T>* s_;
  };
  Branch on_recv() { return Branch(*s_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  static std::expected<T, RecvError> take(detail::State<T>& s) {
    std::lock_guard lock(s.m);
    if (s.value) {
      T v = std::move(*s.value);
      s.value.reset();
      return v;
    }
    return std::unexpected(s.sender_done ? RecvError::Closed : RecvError::Empty);
  }

  void release() {
    if (!s_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(s_->m);
      s_->receiver_gone = true;
      dropped.swap(s_->value);
    }
    s_.reset();
  }

  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
typename Receiver<T>::Branch on_recv(Receiver<T>& rx) {
  return rx.on_recv();
}

}  // namespace kova_rt::oneshot
