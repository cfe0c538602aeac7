// The process's asynchronous runtime.
//
// A work-stealing scheduler with a fixed number of worker threads (the
// daemon uses 2; see executor.hpp) over an io_context for the reactor, a
// real Clock on it, and a separate pool for blocking work
// (file system walks, key stretching, encoders) that starts threads on demand
// up to a cap (512 by default) and lets idle ones end. block_on() runs the
// process's main coroutine as a task on the workers and blocks the calling
// thread until it ends.
//
// Shutdown (explicit or by destruction): the names of the tasks still alive
// are logged, the tasks are aborted and given a short grace period to unwind,
// the workers end, work already running on the blocking pool finishes and
// work not yet started there is dropped. Called from a worker (or a blocking
// pool thread) it only starts all that and returns; the thread that owns the
// runtime finishes it (shutdown() or the destructor).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "kova_rt/clock.hpp"
#include "kova_rt/executor.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/task.hpp"

namespace kova_rt {

// Threads for blocking calls, started when all are busy, at most `max_threads`
// at once; jobs wait in arrival order when the cap is reached.
class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for running jobs; drops jobs not started.
  ~BlockingPool();

  // Queues `job`; false after shutdown began (the job is dropped).
  bool submit(detail::Job job);
  void shutdown();

  std::size_t threads() const;
  std::size_t max_threads() const { return max_threads_; }
  bool on_pool_thread() const;

 private:
  void worker_loop(std::list<std::thread>::iterator self);
  void reap_locked(std::vector<std::thread>& out);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<detail::Job> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::thread> exited_;  // ended on idle, to be joined
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

struct RuntimeConfig {
  std::size_t workers = 2;
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_keep_alive = std::chrono::seconds(10);
  // How long shutdown lets aborted tasks unwind before the workers stop.
  std::chrono::milliseconds shutdown_grace = std::chrono::seconds(2);
  // Run once on each worker thread before it first waits for work (the
  // daemon raises the thread's scheduling class there). Must not throw.
  std::function<void()> before_first_wait;
};

class Runtime {
 public:
  using executor_type = Executor;

  // Starts the workers; the error is the system's when a thread cannot start.
  [[nodiscard]] static std::expected<std::unique_ptr<Runtime>, std::error_code> create(RuntimeConfig config = {});

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  executor_type executor() { return Executor(*sched_); }
  // A new strand: the executor that the tasks of one connection or session
  // share so that they never run in parallel.
  Strand make_strand() { return boost::asio::make_strand(executor()); }
  Clock& clock() { return *clock_; }
  BlockingPool& blocking_pool() { return pool_; }
  std::size_t workers() const { return threads_.size(); }

  // Starts `task` on a strand of its own.
  template <class T>
  [[nodiscard]] JoinHandle<T> spawn(boost::asio::awaitable<T> task, std::string name = {}) {
    return kova_rt::spawn(executor(), std::move(task), std::move(name));
  }

  // Runs `f()` on the blocking pool and resumes the caller with its result (or
  // rethrows what it threw). The call is not cancellable once started.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F f);

  // Runs `main` as a task (named "main") and blocks the calling thread until
  // it ends; returns its value or rethrows what it threw. A shutdown aborts
  // it (operation_aborted). Tasks it spawns and detaches do not hold it up.
  // Never call it from a worker.
  template <class T>
  T block_on(boost::asio::awaitable<T> main);
  // The same, `main` running on `strand` (a connection's, for a caller that
  // uses it).
  template <class T>
  T block_on(const Strand& strand, boost::asio::awaitable<T> main);

  // Aborts live tasks, stops the workers and the blocking pool. Idempotent.
  // From a worker or a blocking-pool thread it starts the shutdown and
  // returns at once; the owner's later shutdown() or destructor completes it.
  void shutdown();

  // True on this runtime's workers and blocking-pool threads.
  bool is_runtime_thread() const;

 private:
  template <class T, class Executor>
  T block_on_at(const Executor& ex, boost::asio::awaitable<T> main);
  explicit Runtime(RuntimeConfig config);
  void worker_main(std::size_t index);
  bool begin_shutdown();

  RuntimeConfig config_;
  boost::asio::io_context ctx_;
  detail::Scheduler* sched_;
  // Keeps the reactor's wait open while the runtime lives.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> io_work_;
  std::optional<Executor> work_;  // tracked: the workers stay until shutdown
  std::unique_ptr<Clock> clock_;
  BlockingPool pool_;
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t running_workers_ = 0;
  bool shut_down_ = false;  // begun
  bool finished_ = false;   // threads joined (or being joined)
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Runtime::spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto run = [this, &f](auto handler) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    pool_.submit(detail::Job([h = std::move(handler), w = std::move(work), fn = std::move(f)]() mutable {
      std::exception_ptr e;
      if constexpr (std::is_void_v<R>) {
        try {
          fn();
        } catch (...) {
          e = std::current_exception();
        }
        auto ex = w.get_executor();
        boost::asio::post(ex, [h = std::move(h), e]() mutable { std::move(h)(e); });
      } else {
        std::optional<R> r;
        try {
          r.emplace(fn());
        } catch (...) {
          e = std::current_exception();
        }
        auto ex = w.get_executor();
        boost::asio::post(ex, [h = std::move(h), e, r = std::move(r)]() mutable { std::move(h)(e, std::move(r)); });
      }
    }));
  };
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(run), boost::asio::use_awaitable);
  } else {
    auto r = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                  void(std::exception_ptr, std::optional<R>)>(
        std::move(run), boost::asio::use_awaitable);
    co_return std::move(*r);
  }
}

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> main) {
  return block_on_at(executor(), std::move(main));
}

template <class T>
T Runtime::block_on(const Strand& strand, boost::asio::awaitable<T> main) {
  return block_on_at(strand, std::move(main));
}

template <class T, class Executor>
T Runtime::block_on_at(const Executor& ex, boost::asio::awaitable<T> main) {
  if (is_runtime_thread()) detail::contract_failure("block_on called from inside the runtime");
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;  // what `main` threw, for the caller alone
  };
  auto done = std::make_shared<Done>();
  {
    std::lock_guard lock(m_);
    if (shut_down_) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  // What `main` throws is caught inside the task and handed to the caller
  // under the lock that wakes it. Were it to leave the task, the spawn
  // machinery would keep copies of it on the worker and drop them after the
  // caller was woken; the exception's count lives in the C++ runtime, where
  // ThreadSanitizer cannot see it, so the worker's last release would look
  // unordered with the caller's reads of the exception.
  auto body = [](boost::asio::awaitable<T> main, std::shared_ptr<Done> done) -> boost::asio::awaitable<void> {
    std::exception_ptr thrown;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(main);
        std::lock_guard lock(done->m);
        done->value = true;
      } else {
        auto v = co_await std::move(main);
        std::lock_guard lock(done->m);
        done->value.emplace(std::move(v));
      }
    } catch (...) {
      thrown = std::current_exception();
    }
    if (!thrown) co_return;
    auto account = detail::task_account_of(thrown);
    {
      std::lock_guard lock(done->m);
      done->error = std::move(thrown);
    }
    std::rethrow_exception(std::move(account));
  };
  detail::start_task(ex, body(std::move(main), done), "main", [done] {
    std::lock_guard lock(done->m);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->m);
  done->cv.wait(lock, [&] { return done->done; });
  if (auto error = std::exchange(done->error, nullptr)) std::rethrow_exception(std::move(error));
  if (!done->value) throw boost::system::system_error(boost::asio::error::operation_aborted);
  if constexpr (!std::is_void_v<T>) return std::move(*done->value);
}

}  // namespace kova_rt
