// Multi-producer, single-consumer queues, bounded or unbounded.
//
//   auto [tx, rx] = kova_rt::mpsc::channel<Msg>(64);   // bounded: 64 items
//   auto [tx, rx] = kova_rt::mpsc::unbounded_channel<Msg>();
//
// Senders are copyable handles; the channel closes when the last one is gone
// or when the receiver calls close(). Items queued before the close are still
// delivered, then recv() reports RecvError::Closed. Dropping the receiver
// closes the channel and drops what is queued. recv() is cancel-safe: a
// cancelled recv never takes an item. One mutex per channel.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "kova_rt/channel_error.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/select.hpp"

namespace kova_rt::mpsc {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

using kova_rt::detail::BasicRegistration;
using kova_rt::detail::Registration;
using kova_rt::detail::WaitList;
using kova_rt::detail::Waiter;

// A sender parked on a full queue. Its item stays in the sender's frame (or on
// the blocked thread's stack) until the receiver moves it in during the claim.
template <class T>
struct SendWait {
  std::shared_ptr<Waiter> waiter;
  int index;
  T* item;
  bool* delivered;
};

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}

  bool full() const { return capacity != 0 && queue.size() >= capacity; }

  // Moves parked senders' items in while there is room (receiver side).
  void admit_waiting_senders() {
    for (auto it = send_waiters.begin(); it != send_waiters.end() && !full();) {
      auto& w = *it;
      if (w.waiter->try_fire(w.index, [&] {
            queue.push_back(std::move(*w.item));
            *w.delivered = true;
          })) {
        it = send_waiters.erase(it);
      } else {
        ++it;
      }
    }
  }

  void close_locked() {
    if (closed) return;
    closed = true;
    kova_rt::detail::wake_all(recv_waiters);
    for (auto it = send_waiters.begin(); it != send_waiters.end();) {
      if (it->waiter->try_fire(it->index)) {
        it = send_waiters.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex m;
  std::deque<T> queue;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool closed = false;  // no more items are accepted
  WaitList recv_waiters;
  std::list<SendWait<T>> send_waiters;
};

// Waiting for room in a bounded queue; the result says whether the item went in.
template <class T>
class SendBranch {
 public:
  using result_type = bool;  // true: queued; false: the channel closed

  SendBranch(State<T>& s, T& item) : s_(&s), item_(&item) {}

  std::optional<bool> poll() {
    std::lock_guard lock(s_->m);
    return try_locked();
  }
  void subscribe(const std::shared_ptr<Waiter>& w, int index) {
    std::lock_guard lock(s_->m);
    if (s_->closed || !s_->full()) {
      w->try_fire(index);
      return;
    }
    reg_.set(s_->send_waiters.insert(s_->send_waiters.end(), SendWait<T>{w, index, item_, &delivered_}));
  }
  std::optional<bool> fired() {
    if (delivered_) return true;
    return poll();
  }
  void unsubscribe(int fired, int index) {
    if (!reg_.active()) return;
    std::lock_guard lock(s_->m);
    reg_.withdraw(s_->send_waiters, fired, index);
  }

 private:
  std::optional<bool> try_locked() {
    if (s_->closed) return false;
    if (s_->full()) return std::nullopt;
    s_->queue.push_back(std::move(*item_));
    kova_rt::detail::wake_all(s_->recv_waiters);
    return true;
  }

  State<T>* s_;
  T* item_;
  bool delivered_ = false;
  BasicRegistration<std::list<SendWait<T>>> reg_;
};

}  // namespace detail

// Copyable sending handle. Sends from any thread; send() waits for room.
template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `item` now or refuses: Full (bounded and no room) or Closed. `item`
  // is moved from only on success, so the caller keeps it on failure.
  [[nodiscard]] std::expected<void, TrySendError> try_send(T&& item) {
    std::lock_guard lock(s_->m);
    if (s_->closed) return std::unexpected(TrySendError::Closed);
    if (s_->full()) return std::unexpected(TrySendError::Full);
    s_->queue.push_back(std::move(item));
    kova_rt::detail::wake_all(s_->recv_waiters);
    return {};
  }

  // Queues `item`, waiting for room in a bounded queue (senders are served in
  // arrival order). Closed hands the item back. Cancelling it drops the item.
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T item) {
    bool ok = co_await kova_rt::detail::await_branch(detail::SendBranch<T>(*s_, item));
    if (!ok) co_return std::unexpected(SendError<T>{std::move(item)});
    co_return std::expected<void, SendError<T>>{};
  }

  // send() for threads outside the runtime: blocks the calling thread. Never
  // call it from a runtime worker (it would stall every task there).
  [[nodiscard]] std::expected<void, SendError<T>> blocking_send(T item) {
    if (!kova_rt::detail::block_on_branch(detail::SendBranch<T>(*s_, item)))
      return std::unexpected(SendError<T>{std::move(item)});
    return {};
  }

  // True once the receiver closed or went away.
  bool is_closed() const {
    std::lock_guard lock(s_->m);
    return s_->closed;
  }

  // Capacity of a bounded queue; 0 for an unbounded one.
  std::size_t capacity() const { return s_->capacity; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    if (--s_->senders == 0) s_->close_locked();
  }

  std::shared_ptr<detail::State<T>> s_;
};

// The single receiving handle; movable.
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
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next item; RecvError::Closed once the channel is closed and drained.
  // Cancel-safe: a cancelled recv takes nothing.
  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    // A short spin before parking: a producer that is about to send costs far
    // less to wait for here than a park and a wake-up through the executor.
    for (int spin = 0; spin < kSpinsBeforePark; ++spin) {
      auto r = try_recv();
      if (r || r.error() != RecvError::Empty) co_return r;
      kova_rt::detail::cpu_relax();
    }
    co_return co_await kova_rt::detail::await_branch(Branch(*s_));
  }

  // The next item if one is queued: RecvError::Empty when none is, Closed
  // when none will come.
  [[nodiscard]] std::expected<T, RecvError> try_recv() { return take(*s_); }

  // Stops accepting items; what is already queued can still be received.
  void close() {
    std::lock_guard lock(s_->m);
    s_->close_locked();
  }

  // Number of items queued now.
  std::size_t size() const {
    std::lock_guard lock(s_->m);
    return s_->queue.size();
  }

  // Branch for select(): result as recv().
  class Branch {
   public:
    using result_type = std::expected<T, RecvError>;
    explicit Branch(detail::State<T>& s) : s_(&s) {}
    std::optional<result_type> poll() {
      auto r = take(*s_);
      if (!r && r.error() == RecvError::Empty) return std::nullopt;
      return r;
    }
    void subscribe(const std::shared_ptr<detail::Waiter>& w, int index) {
      std::lock_guard lock(s_->m);
      if (!s_->queue.empty() || s_->closed) {
        w->try_fire(index);
        return;
      }
      reg_.set(s_->recv_waiters.emplace(s_->recv_waiters.end(), kova_rt::detail::WaitEntry{w, index}));
    }
    std::optional<result_type> fired() { return poll(); }
    void unsubscribe(int fired, int index) {
      if (!reg_.active()) return;
      std::lock_guard lock(s_->m);
      reg_.withdraw(s_->recv_waiters, fired, index);
    }

   private:
    detail::State<T>* s_;
    detail::Registration reg_;
  };
  Branch on_recv() { return Branch(*s_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  static std::expected<T, RecvError> take(detail::State<T>& s) {
    std::lock_guard lock(s.m);
    if (s.queue.empty()) return std::unexpected(s.closed ? RecvError::Closed : RecvError::Empty);
    T item = std::move(s.queue.front());
    s.queue.pop_front();
    s.admit_waiting_senders();
    return item;
  }

  void release() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->m);
      s_->close_locked();
      dropped.swap(s_->queue);
    }
    s_.reset();
  }

  static constexpr int kSpinsBeforePark = 64;
  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// A bounded queue holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

// A queue without a bound: try_send never answers Full and send never waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(0);
}

// select() branch for a receiver.
template <class T>
typename Receiver<T>::Branch on_recv(Receiver<T>& rx) {
  return rx.on_recv();
}

}  // namespace kova_rt::mpsc
