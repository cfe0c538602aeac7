// Broadcast of events to every subscriber.
//
//   auto [tx, rx] = kova_rt::broadcast::channel<Event>(128);
//   auto rx2 = tx.subscribe();
//
// Each receiver sees every item sent after it subscribed, in order. The
// channel keeps the last `capacity` items; a receiver that falls further
// behind gets RecvError::Lagged(n) once (n items it will never see) and then
// continues from the oldest item still kept. Senders never wait. The channel
// closes when every sender is gone; receivers still get what is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova_rt/channel_error.hpp"
#include "kova_rt/detail/list_branch.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/select.hpp"

namespace kova_rt::broadcast {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct State {
  explicit State(std::size_t cap) : ring(cap) {}

  std::mutex m;
  std::vector<std::optional<T>> ring;  // item with sequence number n lives at n % size
  std::uint64_t head = 0;              // oldest kept sequence number
  std::uint64_t tail = 0;              // next sequence number
  std::size_t senders = 1;
  std::size_t receivers = 1;
  kova_rt::detail::WaitList waiters;
};

}  // namespace detail

// Copyable sending handle.
template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) {
    std::lock_guard lock(s_->m);
    ++s_->senders;
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    if (--s_->senders == 0) kova_rt::detail::wake_all(s_->waiters);
  }

  // Sends to every current receiver; returns how many there are. With no
  // receiver the item is handed back.
  [[nodiscard]] std::expected<std::size_t, SendError<T>> send(T item) {
    std::optional<T> overwritten;
    std::lock_guard lock(s_->m);
    if (s_->receivers == 0) return std::unexpected(SendError<T>{std::move(item)});
    auto& slot = s_->ring[s_->tail % s_->ring.size()];
    overwritten.swap(slot);
    slot.emplace(std::move(item));
    ++s_->tail;
    if (s_->tail - s_->head > s_->ring.size()) s_->head = s_->tail - s_->ring.size();
    kova_rt::detail::wake_all(s_->waiters);
    return s_->receivers;
  }

  // A new receiver that sees items sent from now on.
  Receiver<T> subscribe() const {
    std::lock_guard lock(s_->m);
    ++s_->receivers;
    return Receiver<T>(s_, s_->tail);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(s_->m);
    return s_->receivers;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  std::shared_ptr<detail::State<T>> s_;
};

// One subscriber; movable.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      next_ = o.next_;
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next item (a copy), RecvError::Lagged(n) after falling behind, or
  // RecvError::Closed once every sender is gone and nothing is left. Cancel-safe.
  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    auto r = try_recv();
    if (r || r.error() != RecvError::Empty) co_return r;
    co_return co_await kova_rt::detail::await_branch(Branch(*this));
  }

  // As recv(), or RecvError::Empty when nothing new has been sent.
  [[nodiscard]] std::expected<T, RecvError> try_recv() {
    auto& s = *s_;
    std::lock_guard lock(s.m);
    if (next_ < s.head) {
      auto missed = s.head - next_;
      next_ = s.head;
      return std::unexpected(RecvError::Lagged(missed));
    }
    if (next_ < s.tail) return T(*s.ring[next_++ % s.ring.size()]);
    return std::unexpected(s.senders == 0 ? RecvError::Closed : RecvError::Empty);
  }

  class Branch : public kova_rt::detail::ListBranch<Branch> {
   public:
    using result_type = std::expected<T, RecvError>;
    explicit Branch(Receiver& r)
        : kova_rt::detail::ListBranch<Branch>(r.s_->m, r.s_->waiters), r_(&r) {}
    std::optional<result_type> poll() { return kova_rt::detail::unless_empty(r_->try_recv()); }
    bool ready_locked() const { return r_->next_ < r_->s_->tail || r_->s_->senders == 0; }

   private:
    Receiver* r_;
  };
  Branch on_recv() { return Branch(*this); }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  Receiver(std::shared_ptr<detail::State<T>> s, std::uint64_t next) : s_(std::move(s)), next_(next) {}

  void release() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    --s_->receivers;
  }

  std::shared_ptr<detail::State<T>> s_;
  std::uint64_t next_ = 0;
};

// A channel keeping the last `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

template <class T>
typename Receiver<T>::Branch on_recv(Receiver<T>& rx) {
  return rx.on_recv();
}

}  // namespace kova_rt::broadcast
