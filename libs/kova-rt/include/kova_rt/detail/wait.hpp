// The one waiting mechanism under every primitive of kova_rt.
//
// A suspended coroutine (or a blocked outside thread) is represented by a
// Waiter. Sources (queues, notifies, timers, task ends) keep lists of waiters
// and fire them; firing is an atomic claim, so a waiter registered with several
// sources at once (select) is won by exactly one of them, or by cancellation.
// A source that hands something over on wake-up (a permit, the lock, a queue
// slot) does so inside the claim, so a losing source never gives anything away.
//
// Sources that merely signal readiness ("an item may be there") let the woken
// coroutine take the item itself; a coroutine that is cancelled while waiting
// therefore never loses an item.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace kova_rt::detail {

// A pause inside a short spin loop.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class Waiter {
 public:
  static constexpr int kPending = -1;
  static constexpr int kCancelled = -2;

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;

  // Claims the waiter for `index` unless someone claimed it first. `hand_over`
  // runs inside the claim, before the waiting side can resume; the caller
  // usually holds the source's lock (lock order: source, then waiter).
  template <class F>
  bool try_fire(int index, F&& hand_over) {
    std::lock_guard lock(m_);
    if (fired_ != kPending) return false;
    fired_ = index;
    std::forward<F>(hand_over)();
    if (armed_) wake();
    return true;
  }
  bool try_fire(int index) {
    return try_fire(index, [] {});
  }

  // Ends the registration phase: from now on a claim wakes the waiting side at
  // once (before, the wake-up is held back so registration can finish).
  void arm() {
    std::lock_guard lock(m_);
    armed_ = true;
    if (fired_ != kPending) wake();
  }

  // Who claimed the waiter (an index, kCancelled, or kPending).
  int fired() const {
    std::lock_guard lock(m_);
    return fired_;
  }

 protected:
  // Called once, under m_, when the waiter is both claimed and armed.
  virtual void wake() = 0;

  mutable std::mutex m_;
  int fired_ = kPending;
  bool armed_ = false;
};

// A thread outside the runtime blocked until a source fires.
class ThreadWaiter final : public Waiter {
 public:
  int wait() {
    std::unique_lock lock(m_);
    armed_ = true;
    cv_.wait(lock, [&] { return fired_ != kPending; });
    return fired_;
  }

 private:
  void wake() override { cv_.notify_all(); }
  std::condition_variable cv_;
};

// Wake-ups of coroutines that a thread holds back while it fires many waiters
// in a row (one publication to many subscribers): when the outermost batch of
// the thread ends, they reach the runtime as a few jobs (of at most 16
// wake-ups each, so that idle workers share a large fan-out), and a job
// resumes each of its coroutines from there: at once when its strand is
// free, else through its executor. The thread thus hands over a wake-up per
// job instead of one per waiter. Nothing in a batch may wait for a coroutine
// it woke.
class WakeBatch {
 public:
  // A coroutine whose wake-up is held: `resume(in_job)` hands it over, with
  // true from a job of the batch (it may then run at once), with false from
  // the thread that held it (it is deferred).
  class Held {
   public:
    virtual void resume(bool in_job) = 0;

   protected:
    ~Held() = default;
  };

  WakeBatch() : owner_(current() == nullptr) {
    if (owner_) current() = this;
  }
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // The batch of this thread, or null.
  static WakeBatch*& current() {
    static thread_local WakeBatch* batch = nullptr;
    return batch;
  }

  // `ex`: the coroutine's executor (the first one's carries the job).
  void hold(const boost::asio::any_io_executor& ex, std::shared_ptr<Held> held) {
    if (held_.empty()) {
      first_ = ex;
      held_.reserve(kFirstCapacity);
    }
    held_.push_back(std::move(held));
  }

 private:
  static constexpr std::size_t kFirstCapacity = 32;
  bool owner_;
  boost::asio::any_io_executor first_;
  std::vector<std::shared_ptr<Held>> held_;
};

// A suspended coroutine: the completion handler is deferred to its executor
// when the waiter fires, with the index that fired. Outstanding work is counted
// while it waits so the executor's run() does not return underneath it.
template <class Handler>
class AsyncWaiter final : public Waiter,
                          public WakeBatch::Held,
                          public std::enable_shared_from_this<AsyncWaiter<Handler>> {
 public:
  explicit AsyncWaiter(Handler h)
      : work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(h))),
        handler_(std::move(h)) {}

  // Held by a batch: the handler and the work stay here until then.
  void resume(bool in_job) override {
    auto ex = work_.get_executor();
    auto go = [h = std::move(handler_), index = fired_]() mutable { std::move(h)(index); };
    if (in_job) {
      boost::asio::dispatch(ex, std::move(go));
    } else {
      boost::asio::defer(ex, std::move(go));
    }
    work_.reset();
  }

 private:
  void wake() override {
    if (auto* batch = WakeBatch::current()) {
      batch->hold(work_.get_executor(), this->shared_from_this());
      return;
    }
    // Deferred: fired on a worker (by the task that sent, notified or ended),
    // the resumption queues behind that task's turn on the same thread
    // instead of waking the other worker for it. From any other thread it is
    // an ordinary post.
    auto go = [h = std::move(handler_), index = fired_]() mutable { std::move(h)(index); };
    boost::asio::defer(work_.get_executor(), std::move(go));
    work_.reset();
  }

  using Work = decltype(boost::asio::make_work_guard(
      boost::asio::get_associated_executor(std::declval<Handler&>())));
  Work work_;
  Handler handler_;
};

// Cancellation of a waiting coroutine: a claim by kCancelled. Runs on the
// coroutine's own executor, as asio requires for cancellation slots.
struct CancelWaiter {
  std::shared_ptr<Waiter> waiter;
  void operator()(boost::asio::cancellation_type type) {
    if (type != boost::asio::cancellation_type::none) waiter->try_fire(Waiter::kCancelled);
  }
};

template <class Handler>
std::shared_ptr<Waiter> make_async_waiter(Handler&& handler) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  auto waiter = std::make_shared<AsyncWaiter<std::decay_t<Handler>>>(std::forward<Handler>(handler));
  if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{waiter});
  return waiter;
}

// One registration of a waiter with a source.
struct WaitEntry {
  std::shared_ptr<Waiter> waiter;
  int index;
};

// A source's registrations, in arrival order. A registration that ends
// leaves its node to the next one, so a loop that waits on the same sources
// round after round allocates nothing for them once warm; a few nodes are
// kept, the rest of a crowd are freed as they leave.
class WaitList {
  using Nodes = std::list<WaitEntry>;

 public:
  using iterator = Nodes::iterator;

  iterator begin() { return live_.begin(); }
  iterator end() { return live_.end(); }
  bool empty() const { return live_.empty(); }
  std::size_t size() const { return live_.size(); }

  iterator emplace(iterator pos, WaitEntry entry) {
    if (spare_.empty()) return live_.emplace(pos, std::move(entry));
    const iterator node = spare_.begin();
    *node = std::move(entry);
    live_.splice(pos, spare_, node);
    return node;
  }
  // The entry after `it`.
  iterator erase(iterator it) {
    const iterator next = std::next(it);
    if (spare_.size() >= kSpare) return live_.erase(it);
    it->waiter.reset();
    spare_.splice(spare_.end(), live_, it);
    return next;
  }

 private:
  static constexpr std::size_t kSpare = 4;
  Nodes live_;
  Nodes spare_;
};

// Fires every waiter in `list` and drops the entries it fired. Entries whose
// waiter was already claimed elsewhere stay; their owner removes them.
inline void wake_all(WaitList& list) {
  for (auto it = list.begin(); it != list.end();) {
    if (it->waiter->try_fire(it->index)) {
      it = list.erase(it);
    } else {
      ++it;
    }
  }
}

// Fires the first waiter (in arrival order) that can still be claimed, running
// `hand_over` inside the claim. False when no waiter took it.
template <class F>
bool wake_one(WaitList& list, F&& hand_over) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->waiter->try_fire(it->index, hand_over)) {
      list.erase(it);
      return true;
    }
  }
  return false;
}

// The registration a branch keeps so it can withdraw it. A branch's entry is
// gone when the branch's own source fired it (or fired it without adding an
// entry); otherwise it is still listed and its owner must erase it.
template <class List>
class BasicRegistration {
 public:
  void set(typename List::iterator it) {
    it_ = it;
    has_ = true;
  }
  // Erases the entry unless this branch fired; the caller holds the source's lock.
  void withdraw(List& list, int fired, int index) {
    if (has_ && fired != index) list.erase(it_);
    has_ = false;
  }
  bool active() const { return has_; }

 private:
  typename List::iterator it_{};
  bool has_ = false;
};
using Registration = BasicRegistration<WaitList>;

}  // namespace kova_rt::detail
