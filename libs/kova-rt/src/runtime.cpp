#include "kova_rt/runtime.hpp"

#include <pthread.h>

#include <string>
#include <system_error>

#include "kova_rt/log.hpp"

namespace kova_rt {

namespace {
constexpr log::Logger kRuntimeLog("kova_rt::runtime");

// The runtime (or blocking pool) whose thread this is; lets shutdown() and
// block_on() tell an inside caller from the owner.
thread_local const void* tls_owner = nullptr;

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}
}  // namespace

// ---- BlockingPool

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(detail::Job job) {
  std::vector<std::thread> reaped;
  {
    std::lock_guard lock(m_);
    if (stopping_) return false;
    reap_locked(reaped);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size() || threads_.size() >= max_threads_) {
      cv_.notify_one();
    } else {
      // May throw std::system_error when no thread can start; the job stays
      // queued for the threads that exist.
      auto it = threads_.emplace(threads_.end());
      try {
        *it = std::thread([this, it] { worker_loop(it); });
      } catch (...) {
        threads_.erase(it);
        if (threads_.empty()) {
          jobs_.pop_back();
          throw;
        }
      }
    }
  }
  for (auto& t : reaped) t.join();
  return true;
}

void BlockingPool::worker_loop(std::list<std::thread>::iterator self) {
  pthread_setname_np(pthread_self(), "kova-rt-block");
  tls_owner = this;
  std::unique_lock lock(m_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = detail::Job();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    bool woke = cv_.wait_for(lock, keep_alive_, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (!woke) {
      // Idle too long: leave, to be joined by the next submit or the shutdown.
      exited_.push_back(std::move(*self));
      threads_.erase(self);
      return;
    }
  }
}

void BlockingPool::reap_locked(std::vector<std::thread>& out) {
  for (auto& t : exited_) out.push_back(std::move(t));
  exited_.clear();
}

bool BlockingPool::on_pool_thread() const { return tls_owner == this; }

void BlockingPool::shutdown() {
  std::deque<detail::Job> dropped;
  std::list<std::thread> running;
  std::vector<std::thread> reaped;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    dropped.swap(jobs_);
    cv_.notify_all();
  }
  // Dropped jobs are destroyed outside the lock (they may own coroutine frames).
  dropped.clear();
  for (;;) {
    {
      std::lock_guard lock(m_);
      reap_locked(reaped);
      if (threads_.empty()) break;
      running.splice(running.end(), threads_, threads_.begin());
    }
    if (running.back().joinable()) running.back().join();
  }
  for (auto& t : reaped) t.join();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(m_);
  return threads_.size();
}

// ---- Runtime

// The io_context runs on one thread at a time (the worker that waits in the
// reactor), so it is told to expect one: its own handlers then never wake
// another thread.
Runtime::Runtime(RuntimeConfig config)
    : config_(config),
      ctx_(1),
      sched_(&boost::asio::use_service<detail::Scheduler>(ctx_)),
      io_work_(std::in_place, ctx_.get_executor()),
      clock_(std::make_unique<SystemClock>(ctx_)),
      pool_(config.max_blocking_threads, config.blocking_keep_alive) {
  sched_->set_workers(config.workers == 0 ? 1 : config.workers);
  work_.emplace(boost::asio::require(Executor(*sched_), boost::asio::execution::outstanding_work.tracked));
}

std::expected<std::unique_ptr<Runtime>, std::error_code> Runtime::create(RuntimeConfig config) {
  std::unique_ptr<Runtime> rt;
  try {
    rt.reset(new Runtime(config));
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  std::size_t n = config.workers == 0 ? 1 : config.workers;
  try {
    for (std::size_t i = 0; i < n; ++i) {
      {
        std::lock_guard lock(rt->m_);
        ++rt->running_workers_;
      }
      try {
        rt->threads_.emplace_back([r = rt.get(), i] { r->worker_main(i); });
      } catch (...) {
        std::lock_guard lock(rt->m_);
        --rt->running_workers_;
        throw;
      }
    }
  } catch (const std::system_error& e) {
    rt->shutdown();
    return std::unexpected(e.code());
  }
  return rt;
}

void Runtime::worker_main(std::size_t index) {
  pthread_setname_np(pthread_self(), "kova-rt-worker");
  tls_owner = this;
  if (config_.before_first_wait) config_.before_first_wait();
  sched_->run_worker(index);
  std::lock_guard lock(m_);
  --running_workers_;
  cv_.notify_all();
}

Runtime::~Runtime() {
  if (is_runtime_thread()) detail::contract_failure("Runtime destroyed on one of its own threads");
  shutdown();
}

bool Runtime::is_runtime_thread() const { return tls_owner == this || pool_.on_pool_thread(); }

bool Runtime::begin_shutdown() {
  {
    std::lock_guard lock(m_);
    if (shut_down_) return false;
    shut_down_ = true;
  }
  auto& registry = boost::asio::use_service<detail::TaskRegistry>(ctx_);
  if (auto names = registry.names(); !names.empty())
    kRuntimeLog.info("aborting tasks at shutdown", log::kv("count", names.size()), log::kv("tasks", joined(names)));
  // Abort what is alive and let it unwind; the workers leave run() once no
  // work is left, or are stopped after the grace period.
  registry.abort_all();
  work_.reset();
  sched_->drain();
  return true;
}

void Runtime::shutdown() {
  begin_shutdown();
  if (is_runtime_thread()) return;  // the owner joins the threads
  {
    std::lock_guard lock(m_);
    if (finished_) return;
    finished_ = true;
  }
  bool drained;
  {
    std::unique_lock lock(m_);
    drained = cv_.wait_for(lock, config_.shutdown_grace, [&] { return running_workers_ == 0; });
  }
  if (!drained) {
    auto names = boost::asio::use_service<detail::TaskRegistry>(ctx_).names();
    kRuntimeLog.warn("tasks did not end within the shutdown grace period", log::kv("count", names.size()),
                     log::kv("tasks", joined(names)));
  }
  sched_->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  pool_.shutdown();
  clock_.reset();
  io_work_.reset();
}

}  // namespace kova_rt
