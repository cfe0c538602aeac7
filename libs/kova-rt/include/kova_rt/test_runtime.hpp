// A deterministic runtime for tests and simulations: one thread (the caller's),
// a ManualClock, and nothing runs unless the test drives it.
//
//   kova_rt::TestRuntime rt;
//   auto h = rt.spawn(connection.run());
//   rt.run_until_idle();            // everything that can run now has run
//   rt.advance(250ms);              // timers fire one deadline at a time
//   auto r = rt.block_on(h.join()); // runs, jumping to the next timer when idle
//
// Work runs in the order it became ready and timers fire in deadline order,
// so a test built on it (and a simulation seeded the same way) takes the same
// course every time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "kova_rt/clock.hpp"
#include "kova_rt/executor.hpp"
#include "kova_rt/task.hpp"

namespace kova_rt {

class TestRuntime {
 public:
  using executor_type = Executor;

  explicit TestRuntime(WallTime wall = WallTime(std::chrono::seconds(1'700'000'000)));
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;
  // Aborts the tasks still alive and lets them unwind.
  ~TestRuntime();

  executor_type executor() { return executor_of(ctx_); }
  Strand make_strand() { return boost::asio::make_strand(executor()); }
  ManualClock& clock() { return clock_; }

  template <class T>
  [[nodiscard]] JoinHandle<T> spawn(boost::asio::awaitable<T> task, std::string name = {}) {
    return kova_rt::spawn(executor(), std::move(task), std::move(name));
  }

  // Runs ready work on the calling thread until none is left; time does not
  // move. Returns the number of handlers run.
  std::size_t run_until_idle();

  // Moves time forward by `d`, one timer deadline at a time, running what
  // became ready after each.
  void advance(Duration d);

  // Runs until idle, then moves time to the next timer and runs again; false
  // when nothing is pending at all.
  bool advance_to_next();

  // Runs `main` to its end, moving time to the next timer whenever nothing
  // else can run. If it can make no progress (no ready work, no timer) it is
  // aborted, which throws operation_aborted here.
  template <class T>
  T block_on(boost::asio::awaitable<T> main);

  // Number of tasks alive.
  std::size_t live_tasks();

 private:
  template <class T>
  void drive(const std::shared_ptr<detail::TaskState<T>>& st);

  ManualClock clock_;
  boost::asio::io_context ctx_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

template <class T>
void TestRuntime::drive(const std::shared_ptr<detail::TaskState<T>>& st) {
  auto done = [&] {
    std::lock_guard lock(st->m);
    return st->done;
  };
  for (;;) {
    run_until_idle();
    if (done()) return;
    if (!clock_.advance_to_next()) break;
  }
  detail::TaskCore::abort(st);
  run_until_idle();
}

template <class T>
T TestRuntime::block_on(boost::asio::awaitable<T> main) {
  auto st = detail::start_task(executor(), std::move(main), "main");
  drive(st);
  std::lock_guard lock(st->m);
  if (!st->done) throw boost::system::system_error(boost::asio::error::operation_aborted);
  if (st->error) std::rethrow_exception(st->error);
  if (!st->result->has_value()) throw boost::system::system_error(boost::asio::error::operation_aborted);
  if constexpr (!std::is_void_v<T>) return std::move(**st->result);
}

}  // namespace kova_rt
