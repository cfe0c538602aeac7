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
//
// A producer that must keep serving other events while it waits for room
// reserves a place first and only then gives up its item:
//
//   auto r = co_await select(tx.on_reserve(), timer.on_expiry());
//   if (r.index() == 0 && std::get<0>(r)) (void)std::get<0>(r)->send(std::move(item));
//
// The receiver takes everything queued in one step and hands it out from a
// private buffer, so senders and the receiver meet at the lock once per batch
// rather than once per item. The queue and that buffer trade places, each
// keeping its storage, so a steady flow allocates nothing. In a bounded queue the items in that buffer still
// count against the capacity until recv() hands them out: the bound is on
// items sent and not yet received, as if they were still queued. A thread
// blocked in blocking_send() spins briefly for room before it parks.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "kova_rt/channel_error.hpp"
#include "kova_rt/detail/list_branch.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/select.hpp"

namespace kova_rt::mpsc {

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class Permit;

namespace detail {

using kova_rt::detail::BasicRegistration;
using kova_rt::detail::Registration;
using kova_rt::detail::WaitList;
using kova_rt::detail::Waiter;

// A sender parked on a full queue. Its item stays in the sender's frame (or on
// the blocked thread's stack) until the receiver moves it in during the claim.
// A parked reservation has no item: it is granted a place instead.
template <class T>
struct SendWait {
  std::shared_ptr<Waiter> waiter;
  int index;
  T* item;  // null: a reservation
  bool* delivered;
};

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}

  bool full() const {
    return capacity != 0 && queue.size() + reserved + held.load(std::memory_order_seq_cst) >= capacity;
  }

  // A sender arriving now waits: no room, or senders parked before it (they
  // are served first, in arrival order).
  bool must_wait() const { return full() || !send_waiters.empty(); }

  // Room as far as a thread can tell without the lock (a hint: the lock decides).
  bool maybe_room() const {
    return capacity == 0 ||
           queued.load(std::memory_order_relaxed) + held.load(std::memory_order_relaxed) < capacity;
  }

  // `parked` follows `send_waiters` (under `m`); seq_cst pairs it with `held`,
  // so that a receiver freeing a place and a sender parking see each other.
  void parked_changed() { parked.store(send_waiters.size(), std::memory_order_seq_cst); }

  // A sender's waiter was just listed: a place may have been freed (without
  // the lock) between its last look and now.
  void after_park() {
    parked_changed();
    if (!full()) admit_waiting_senders();
  }

  using SendRegistration = BasicRegistration<std::list<SendWait<T>>>;

  // A sending branch's subscribe: fires at once when it need not wait, else
  // parks `item` (null: a reservation) until the receiver admits it.
  void park(const std::shared_ptr<Waiter>& w, int index, T* item, bool* delivered, SendRegistration& reg) {
    std::lock_guard lock(m);
    if (closed || !must_wait()) {
      w->try_fire(index);
      return;
    }
    reg.set(send_waiters.insert(send_waiters.end(), SendWait<T>{w, index, item, delivered}));
    after_park();
  }

  // A sending branch's unsubscribe.
  void unpark(int fired, int index, SendRegistration& reg) {
    if (!reg.active()) return;
    std::lock_guard lock(m);
    reg.withdraw(send_waiters, fired, index);
    parked_changed();
  }

  void push_locked(T&& item) {
    queue.push_back(std::move(item));
    queued.store(queue.size(), std::memory_order_release);
    kova_rt::detail::wake_all(recv_waiters);
  }

  // Moves parked senders' items in (or grants their reservations) while there
  // is room (receiver side).
  void admit_waiting_senders() {
    bool pushed = false;
    for (auto it = send_waiters.begin(); it != send_waiters.end() && !full();) {
      auto& w = *it;
      if (w.waiter->try_fire(w.index, [&] {
            if (w.item) {
              queue.push_back(std::move(*w.item));
              pushed = true;
            } else {
              ++reserved;
            }
            *w.delivered = true;
          })) {
        it = send_waiters.erase(it);
      } else {
        ++it;
      }
    }
    parked_changed();
    if (pushed) {
      queued.store(queue.size(), std::memory_order_release);
      kova_rt::detail::wake_all(recv_waiters);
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
    parked_changed();
  }

  std::mutex m;
  std::vector<T> queue;
  // queue.size() as last written under `m`: lets the receiver spin without
  // taking the lock. On a line of its own, so that a spinning receiver does
  // not slow down senders taking the lock.
  alignas(64) std::atomic<std::size_t> queued{0};
  // Bounded: items in the receiver's batch, not handed out yet (the receiver
  // lowers it without the lock).
  std::atomic<std::size_t> held{0};
  alignas(64) std::atomic<std::size_t> parked{0};  // send_waiters.size()
  const std::size_t capacity;  // 0: unbounded
  std::size_t reserved = 0;    // places held by permits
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
  void subscribe(const std::shared_ptr<Waiter>& w, int index) { s_->park(w, index, item_, &delivered_, reg_); }
  std::optional<bool> fired() {
    if (delivered_) return true;
    return poll();
  }
  // A few polls while the queue looks full, before a blocked thread parks:
  // the receiver frees places far faster than a park and a wake-up take.
  std::optional<bool> spin() {
    for (int i = 0; i < kSpinsBeforePark; ++i) {
      if (s_->maybe_room()) {
        if (auto r = poll()) return r;
      }
      kova_rt::detail::cpu_relax();
    }
    return std::nullopt;
  }
  void unsubscribe(int fired, int index) { s_->unpark(fired, index, reg_); }

 private:
  std::optional<bool> try_locked() {
    if (s_->closed) return false;
    if (s_->must_wait()) return std::nullopt;
    s_->push_locked(std::move(*item_));
    return true;
  }

  static constexpr int kSpinsBeforePark = 256;
  State<T>* s_;
  T* item_;
  bool delivered_ = false;
  typename State<T>::SendRegistration reg_;
};

// Waiting for a place (a Permit) in the queue.
template <class T>
class ReserveBranch {
 public:
  using result_type = std::expected<Permit<T>, TrySendError>;  // error: Closed

  explicit ReserveBranch(std::shared_ptr<State<T>> s) : s_(std::move(s)) {}

  std::optional<result_type> poll() {
    std::lock_guard lock(s_->m);
    if (s_->closed) return result_type(std::unexpected(TrySendError::Closed));
    if (s_->must_wait()) return std::nullopt;
    ++s_->reserved;
    return result_type(Permit<T>(s_));
  }
  void subscribe(const std::shared_ptr<Waiter>& w, int index) { s_->park(w, index, nullptr, &granted_, reg_); }
  std::optional<result_type> fired() {
    // A place granted inside the claim belongs to this branch now.
    if (granted_) return result_type(Permit<T>(s_));
    return poll();
  }
  void unsubscribe(int fired, int index) { s_->unpark(fired, index, reg_); }

 private:
  std::shared_ptr<State<T>> s_;
  bool granted_ = false;
  typename State<T>::SendRegistration reg_;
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
    if (s_->must_wait()) return std::unexpected(TrySendError::Full);
    s_->push_locked(std::move(item));
    return {};
  }

  // A place in the queue, waiting for room in a bounded one; the item is
  // handed over later with Permit::send. Only error: Closed. Cancel-safe: a
  // cancelled reserve holds no place.
  boost::asio::awaitable<std::expected<Permit<T>, TrySendError>> reserve() {
    return kova_rt::detail::await_branch(detail::ReserveBranch<T>(s_));
  }

  // A place now, or Full / Closed.
  [[nodiscard]] std::expected<Permit<T>, TrySendError> try_reserve() {
    auto r = detail::ReserveBranch<T>(s_).poll();
    if (!r) return std::unexpected(TrySendError::Full);
    return std::move(*r);
  }

  // select() branch for reserve().
  detail::ReserveBranch<T> on_reserve() { return detail::ReserveBranch<T>(s_); }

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
    detail::SendBranch<T> branch(*s_, item);
    std::optional<bool> done = branch.poll();
    if (!done) done = branch.spin();
    if (!(done ? *done : kova_rt::detail::block_on_branch(std::move(branch))))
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

  // Number of items sent and not yet received (a snapshot).
  std::size_t queued() const {
    return s_->queued.load(std::memory_order_acquire) + s_->held.load(std::memory_order_acquire);
  }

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

// A reserved place in a queue. send() fills it without waiting; dropping the
// permit unused gives the place back.
template <class T>
class [[nodiscard]] Permit {
 public:
  Permit(Permit&& o) noexcept : s_(std::move(o.s_)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Permit() { release(); }

  // Queues `item` in the reserved place; the permit is used up. Closed (the
  // receiver closed or went away since) hands the item back.
  std::expected<void, SendError<T>> send(T item) {
    if (!s_) return std::unexpected(SendError<T>{std::move(item)});
    auto s = std::move(s_);
    std::lock_guard lock(s->m);
    --s->reserved;
    if (s->closed) return std::unexpected(SendError<T>{std::move(item)});
    s->push_locked(std::move(item));
    return {};
  }

 private:
  friend class detail::ReserveBranch<T>;
  explicit Permit(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    --s_->reserved;
    s_->admit_waiting_senders();
    s_.reset();
  }

  std::shared_ptr<detail::State<T>> s_;
};

// The single receiving handle; movable.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept
      : s_(std::move(o.s_)), batch_(std::move(o.batch_)), next_(std::exchange(o.next_, 0)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      batch_ = std::move(o.batch_);
      next_ = std::exchange(o.next_, 0);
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
    // The spin reads an atomic, so it does not contend for the lock.
    for (int spin = 0; spin < kSpinsBeforePark; ++spin) {
      if (next_ < batch_.size() || s_->queued.load(std::memory_order_acquire) != 0) {
        auto r = take();
        if (r || r.error() != RecvError::Empty) co_return r;
      }
      kova_rt::detail::cpu_relax();
    }
    co_return co_await kova_rt::detail::await_branch(Branch(*this));
  }

  // The next item if one is queued: RecvError::Empty when none is, Closed
  // when none will come.
  [[nodiscard]] std::expected<T, RecvError> try_recv() { return take(); }

  // Stops accepting items; what is already queued can still be received.
  void close() {
    std::lock_guard lock(s_->m);
    s_->close_locked();
  }

  // Number of items queued now.
  std::size_t size() const {
    std::lock_guard lock(s_->m);
    return s_->queue.size() + (batch_.size() - next_);
  }

  // Branch for select(): result as recv(). Refers to the receiver, which must
  // stay in place while the select waits.
  class Branch : public kova_rt::detail::ListBranch<Branch> {
   public:
    using result_type = std::expected<T, RecvError>;
    explicit Branch(Receiver& rx)
        : kova_rt::detail::ListBranch<Branch>(rx.s_->m, rx.s_->recv_waiters), rx_(&rx) {}
    std::optional<result_type> poll() { return kova_rt::detail::unless_empty(rx_->take()); }
    bool ready_locked() const {
      return rx_->next_ < rx_->batch_.size() || !rx_->s_->queue.empty() || rx_->s_->closed;
    }

   private:
    Receiver* rx_;
  };
  Branch on_recv() { return Branch(*this); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  std::expected<T, RecvError> take() {
    auto& s = *s_;
    if (next_ == batch_.size()) {
      // The spent batch goes back as the next queue, its storage kept
      // (unless a burst left it large).
      if (batch_.capacity() > kKeptCapacity) {
        batch_ = std::vector<T>();
      } else {
        batch_.clear();
      }
      next_ = 0;
      std::lock_guard lock(s.m);
      if (s.queue.empty()) return std::unexpected(s.closed ? RecvError::Closed : RecvError::Empty);
      // The whole queue at once; in a bounded queue the batch keeps its
      // places (`held`) until each item is handed out.
      batch_.swap(s.queue);
      if (s.capacity != 0) s.held.store(batch_.size(), std::memory_order_seq_cst);
      s.queued.store(0, std::memory_order_relaxed);
    }
    T item = std::move(batch_[next_++]);
    if (s.capacity != 0) {
      // A place is free: a parked sender gets it now (seq_cst: a sender that
      // parks at the same moment sees the place, or is seen here).
      s.held.fetch_sub(1, std::memory_order_seq_cst);
      if (s.parked.load(std::memory_order_seq_cst) != 0) {
        std::lock_guard lock(s.m);
        s.admit_waiting_senders();
      }
    }
    return item;
  }

  void release() {
    if (!s_) return;
    std::vector<T> dropped;
    {
      std::lock_guard lock(s_->m);
      s_->close_locked();
      dropped.swap(s_->queue);
    }
    batch_.clear();
    next_ = 0;
    s_.reset();
  }

  static constexpr int kSpinsBeforePark = 64;
  static constexpr std::size_t kKeptCapacity = 4096;  // items
  std::shared_ptr<detail::State<T>> s_;
  // Taken from the queue; the items before `next_` were handed out (moved
  // from) and go when the batch is spent.
  std::vector<T> batch_;
  std::size_t next_ = 0;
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
