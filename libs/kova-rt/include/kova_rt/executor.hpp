// The runtime's scheduler and its executor.
//
// Work (handlers, coroutine steps) runs on the runtime's workers from queues
// of our own: each worker has one for what it posts itself, threads outside
// the runtime post to a shared one, and a worker with nothing of its own
// takes the oldest job of the shared queue and then of the other workers'.
// The io_context is kept for the reactor (sockets, timers): a worker with
// nothing queued waits in it for the next event and runs that event's
// handler, which mostly resumes a task on the spot.
//
// A parked worker is woken only when a second job is ready beside the one
// the busy worker takes next (or when a thread outside the runtime posts):
// a lone event costs no hand-off between the workers. While a worker runs
// jobs it looks at the reactor again every `kIoInterval` jobs, so a long
// run of short jobs does not hold up input.
//
// `Executor` is a standard asio executor over a Scheduler: strands, timers,
// sockets and coroutines take it like asio's own. Its context is the
// io_context, so I/O objects built from it use that reactor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

namespace kova_rt {

namespace detail {

// A move-only `void()` callable.
class Job {
 public:
  Job() = default;
  template <class F>
  explicit Job(F f) : p_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()() { p_->call(); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> p_;
};

class Scheduler final : public boost::asio::execution_context::service {
 public:
  using key_type = Scheduler;
  static inline boost::asio::execution_context::id id;
  // Jobs a worker runs in a row before it looks at the reactor again.
  static constexpr std::size_t kIoInterval = 32;

  // `ctx` must be an io_context.
  explicit Scheduler(boost::asio::execution_context& ctx);
  ~Scheduler() override;

  boost::asio::io_context& io() const noexcept { return io_; }

  // Sets the number of workers before any starts; 0 (the default) means the
  // owner drives the scheduler by hand with run_ready().
  void set_workers(std::size_t n);

  void post(Job job, bool continuation);
  void work_started() noexcept { work_.fetch_add(1, std::memory_order_relaxed); }
  void work_finished() noexcept;
  bool running_in_this_thread() const noexcept;

  // A worker's loop; returns once the scheduler is stopped, or drained and
  // without work.
  void run_worker(std::size_t index);
  // Runs, on the calling thread, every job and reactor handler that is ready
  // until none is left; returns how many ran. For a scheduler without workers.
  std::size_t run_ready();
  // The workers leave once no work is left (outstanding or queued).
  void drain();
  // The workers leave after the job in hand; queued jobs are dropped.
  void stop();

 private:
  void shutdown() override;
  Job take_locked(std::size_t self);
  // Wakes a parked worker, or else brings the one that waits in the reactor
  // out of it; true when the reactor must be interrupted (outside the lock).
  bool wake_one_locked();
  void interrupt_io();
  void poll_io();
  bool done_locked() const;
  // Stops the workers and takes every queued job out, for the caller to drop
  // outside the lock.
  std::deque<Job> stop_and_take();

  boost::asio::io_context& io_;
  std::atomic<long> work_{0};
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::deque<Job>> local_;  // one per worker
  std::deque<Job> shared_;              // posts from outside the workers
  std::size_t queued_ = 0;              // in all queues
  std::size_t parked_ = 0;
  std::size_t wakeups_ = 0;      // parked workers told to wake, not yet up
  bool io_owned_ = false;        // a worker waits in (or polls) the reactor
  bool io_interrupted_ = false;  // and has been asked to come out
  bool draining_ = false;
  bool stopped_ = false;
};

}  // namespace detail

class Executor {
 public:
  explicit Executor(detail::Scheduler& s) noexcept : s_(&s) {}
  Executor(const Executor& o) noexcept : s_(o.s_), bits_(o.bits_) {
    if ((bits_ & kTracked) != 0) s_->work_started();
  }
  Executor(Executor&& o) noexcept : s_(o.s_), bits_(o.bits_) { o.bits_ &= ~kTracked; }
  Executor& operator=(const Executor& o) noexcept {
    if (this != &o) {
      Executor copy(o);
      swap(copy);
    }
    return *this;
  }
  Executor& operator=(Executor&& o) noexcept {
    if (this != &o) {
      Executor moved(std::move(o));
      swap(moved);
    }
    return *this;
  }
  ~Executor() {
    if ((bits_ & kTracked) != 0) s_->work_finished();
  }

  boost::asio::io_context& query(boost::asio::execution::context_t) const noexcept { return s_->io(); }
  static constexpr boost::asio::execution::mapping_t query(boost::asio::execution::mapping_t) noexcept {
    return boost::asio::execution::mapping.thread;
  }
  constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return (bits_ & kNever) != 0 ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                                 : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
  }
  constexpr boost::asio::execution::relationship_t query(boost::asio::execution::relationship_t) const noexcept {
    return (bits_ & kContinuation) != 0
               ? boost::asio::execution::relationship_t(boost::asio::execution::relationship.continuation)
               : boost::asio::execution::relationship_t(boost::asio::execution::relationship.fork);
  }
  constexpr boost::asio::execution::outstanding_work_t query(
      boost::asio::execution::outstanding_work_t) const noexcept {
    return (bits_ & kTracked) != 0
               ? boost::asio::execution::outstanding_work_t(boost::asio::execution::outstanding_work.tracked)
               : boost::asio::execution::outstanding_work_t(boost::asio::execution::outstanding_work.untracked);
  }

  Executor require(boost::asio::execution::blocking_t::possibly_t) const { return with(bits_ & ~kNever); }
  Executor require(boost::asio::execution::blocking_t::never_t) const { return with(bits_ | kNever); }
  Executor require(boost::asio::execution::relationship_t::fork_t) const { return with(bits_ & ~kContinuation); }
  Executor require(boost::asio::execution::relationship_t::continuation_t) const {
    return with(bits_ | kContinuation);
  }
  Executor require(boost::asio::execution::outstanding_work_t::tracked_t) const { return with(bits_ | kTracked); }
  Executor require(boost::asio::execution::outstanding_work_t::untracked_t) const {
    return with(bits_ & ~kTracked);
  }

  // Runs `f` at once when the executor may block and the calling thread is
  // one of the scheduler's; queues it otherwise.
  template <class F>
  void execute(F&& f) const {
    if ((bits_ & kNever) == 0 && s_->running_in_this_thread()) {
      std::decay_t<F> run(std::forward<F>(f));
      run();
      return;
    }
    s_->post(detail::Job(std::decay_t<F>(std::forward<F>(f))), (bits_ & kContinuation) != 0);
  }

  boost::asio::io_context& context() const noexcept { return s_->io(); }
  bool running_in_this_thread() const noexcept { return s_->running_in_this_thread(); }
  detail::Scheduler& scheduler() const noexcept { return *s_; }

  friend bool operator==(const Executor& a, const Executor& b) noexcept {
    return a.s_ == b.s_ && (a.bits_ & ~kTracked) == (b.bits_ & ~kTracked);
  }
  friend bool operator!=(const Executor& a, const Executor& b) noexcept { return !(a == b); }

 private:
  static constexpr unsigned kNever = 1;
  static constexpr unsigned kContinuation = 2;
  static constexpr unsigned kTracked = 4;

  Executor(detail::Scheduler* s, unsigned bits) noexcept : s_(s), bits_(bits) {
    if ((bits_ & kTracked) != 0) s_->work_started();
  }
  Executor with(unsigned bits) const { return Executor(s_, bits); }
  void swap(Executor& o) noexcept {
    std::swap(s_, o.s_);
    std::swap(bits_, o.bits_);
  }

  detail::Scheduler* s_;
  unsigned bits_ = 0;
};

// The executor of the scheduler that runs `io`: every runtime's io_context
// has one. An io_context without one is a usage error (reported, then abort).
Executor executor_of(boost::asio::io_context& io);

}  // namespace kova_rt
