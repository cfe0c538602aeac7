#include <algorithm>
#include <iterator>

#include <boost/asio/post.hpp>

#include "kova_rt/executor.hpp"
#include "kova_rt/task.hpp"

namespace kova_rt::detail {

namespace {
// The scheduler whose job (or reactor handler) the calling thread runs, and
// the worker it is.
struct Current {
  const Scheduler* scheduler = nullptr;
  std::size_t index = 0;
};
thread_local Current tls_current;

class ScopedCurrent {
 public:
  ScopedCurrent(const Scheduler* s, std::size_t index) : saved_(tls_current) { tls_current = Current{s, index}; }
  ~ScopedCurrent() { tls_current = saved_; }
  ScopedCurrent(const ScopedCurrent&) = delete;
  ScopedCurrent& operator=(const ScopedCurrent&) = delete;

 private:
  Current saved_;
};
}  // namespace

Scheduler::Scheduler(boost::asio::execution_context& ctx)
    : service(ctx), io_(static_cast<boost::asio::io_context&>(ctx)) {}

Scheduler::~Scheduler() = default;

void Scheduler::shutdown() {
  // The context is going away: queued jobs are destroyed without running
  // (they may own coroutine frames that hold executors of this scheduler).
  (void)stop_and_take();
}

std::deque<Job> Scheduler::stop_and_take() {
  std::deque<Job> dropped;
  std::lock_guard lock(m_);
  stopped_ = true;
  cv_.notify_all();
  for (auto& q : local_) std::move(q.begin(), q.end(), std::back_inserter(dropped));
  std::move(shared_.begin(), shared_.end(), std::back_inserter(dropped));
  for (auto& q : local_) q.clear();
  shared_.clear();
  queued_ = 0;
  return dropped;
}

void Scheduler::set_workers(std::size_t n) {
  std::lock_guard lock(m_);
  local_.resize(n);
}

bool Scheduler::running_in_this_thread() const noexcept { return tls_current.scheduler == this; }

void Scheduler::post(Job job, bool continuation) {
  bool interrupt = false;
  {
    std::lock_guard lock(m_);
    if (stopped_) return;  // the job is destroyed below, outside the lock
    const bool ours = tls_current.scheduler == this && tls_current.index < local_.size();
    if (ours) {
      local_[tls_current.index].push_back(std::move(job));
    } else {
      shared_.push_back(std::move(job));
    }
    ++queued_;
    // A worker's own post is its to run next; a second one ready beside it
    // is worth another worker. A post from outside needs someone awake.
    if (!ours || (!continuation && queued_ >= 2) || queued_ >= 3) interrupt = wake_one_locked();
  }
  if (interrupt) interrupt_io();
}

bool Scheduler::wake_one_locked() {
  // A parked worker already woken counts no more: the next wake goes on to
  // the reactor's waiter.
  if (parked_ > wakeups_) {
    ++wakeups_;
    cv_.notify_one();
    return false;
  }
  if (io_owned_ && !io_interrupted_) {
    io_interrupted_ = true;
    return true;
  }
  return false;
}

void Scheduler::interrupt_io() {
  // A handler posted from outside the reactor's thread brings it out of its
  // wait; it runs there and does nothing.
  boost::asio::post(io_, [] {});
}

void Scheduler::work_finished() noexcept {
  if (work_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  bool interrupt = false;
  {
    std::lock_guard lock(m_);
    if (!draining_) return;
    cv_.notify_all();
    interrupt = io_owned_ && !io_interrupted_;
    if (interrupt) io_interrupted_ = true;
  }
  if (interrupt) interrupt_io();
}

Job Scheduler::take_locked(std::size_t self) {
  auto pop = [&](std::deque<Job>& q) {
    Job j = std::move(q.front());
    q.pop_front();
    --queued_;
    return j;
  };
  if (self < local_.size() && !local_[self].empty()) return pop(local_[self]);
  if (!shared_.empty()) return pop(shared_);
  // Nothing of its own: the oldest job another worker has queued.
  for (auto& q : local_) {
    if (!q.empty()) return pop(q);
  }
  return Job();
}

bool Scheduler::done_locked() const {
  return stopped_ || (draining_ && queued_ == 0 && work_.load(std::memory_order_acquire) == 0);
}

void Scheduler::poll_io() {
  {
    std::lock_guard lock(m_);
    if (io_owned_) return;
    io_owned_ = true;
  }
  io_.poll();
  std::lock_guard lock(m_);
  io_owned_ = false;
  io_interrupted_ = false;
}

void Scheduler::run_worker(std::size_t index) {
  ScopedCurrent current(this, index);
  std::size_t since_io = 0;
  std::unique_lock lock(m_);
  for (;;) {
    if (stopped_) return;
    if (Job job = take_locked(index)) {
      // More is ready than this worker takes now: another one helps.
      bool interrupt = queued_ > 0 && wake_one_locked();
      lock.unlock();
      if (interrupt) interrupt_io();
      job();
      job = Job();
      if (++since_io >= kIoInterval) {
        since_io = 0;
        poll_io();
      }
      lock.lock();
      continue;
    }
    if (done_locked()) return;
    if (!io_owned_) {
      // Nothing queued: wait in the reactor for the next event, timer or
      // interruption, and run its handler.
      io_owned_ = true;
      lock.unlock();
      io_.run_one();
      since_io = 0;
      lock.lock();
      io_owned_ = false;
      io_interrupted_ = false;
      // The handler left more than this worker takes next.
      if (queued_ >= 2) wake_one_locked();
      continue;
    }
    ++parked_;
    cv_.wait(lock);
    --parked_;
    if (wakeups_ > 0) --wakeups_;
  }
}

std::size_t Scheduler::run_ready() {
  ScopedCurrent current(this, local_.size());
  std::size_t n = 0;
  for (;;) {
    std::size_t round = 0;
    for (;;) {
      Job job;
      {
        std::lock_guard lock(m_);
        job = take_locked(local_.size());
      }
      if (!job) break;
      job();
      ++round;
    }
    round += io_.poll();
    n += round;
    if (round == 0) return n;
  }
}

void Scheduler::drain() {
  bool interrupt = false;
  {
    std::lock_guard lock(m_);
    draining_ = true;
    cv_.notify_all();
    interrupt = io_owned_ && !io_interrupted_;
    if (interrupt) io_interrupted_ = true;
  }
  if (interrupt) interrupt_io();
}

void Scheduler::stop() {
  // The dropped jobs are destroyed here, outside the lock.
  (void)stop_and_take();
  io_.stop();
}

}  // namespace kova_rt::detail

namespace kova_rt {

Executor executor_of(boost::asio::io_context& io) {
  if (!boost::asio::has_service<detail::Scheduler>(io)) detail::contract_failure("io_context without a runtime");
  return Executor(boost::asio::use_service<detail::Scheduler>(io));
}

}  // namespace kova_rt
