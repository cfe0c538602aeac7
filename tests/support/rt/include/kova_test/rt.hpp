// Test helpers shared by every component: run a coroutine on a runtime and
// wait for it with a generous real-time guard, so a deadlock fails the test
// instead of hanging it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kova_rt/runtime.hpp"

namespace kova_rt::testing {

inline std::unique_ptr<Runtime> make_runtime(std::size_t workers = 2) {
  RuntimeConfig cfg;
  cfg.workers = workers;
  auto rt = Runtime::create(cfg);
  if (!rt) std::abort();
  return std::move(*rt);
}

// Waits for `f`, aborting the process (a clear test failure) if it takes more
// than a minute: that only happens on a deadlock or a lost wake-up.
template <class T>
T wait_or_die(std::future<T>& f, const char* what = "coroutine") {
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish: deadlock or lost wake-up\n", what);
    std::abort();
  }
  return f.get();
}

// Runs `a` on `ex` (the runtime's executor, or a connection's strand for a
// step that uses the connection); returns its result or rethrows.
template <class T, class Executor>
T run_on(const Executor& ex, boost::asio::awaitable<T> a) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  boost::asio::co_spawn(ex, std::move(a), [p](std::exception_ptr e, auto... v) {
    if (e) {
      p->set_exception(e);
    } else {
      p->set_value(std::move(v)...);
    }
  });
  return wait_or_die(f);
}

// Runs `a` on the runtime's executor; returns its result or rethrows.
template <class T>
T run(Runtime& rt, boost::asio::awaitable<T> a) {
  return run_on(rt.executor(), std::move(a));
}

// Runs `f()` on `strand` and waits for it: a look at or a change of state
// that only that strand touches, from a test's own thread.
template <class F>
std::invoke_result_t<F&> run_on_strand(const Strand& strand, F f) {
  using R = std::invoke_result_t<F&>;
  return run_on(strand, [](F g) -> boost::asio::awaitable<R> { co_return g(); }(std::move(f)));
}

// Runs `a` on `strand` from inside a coroutine and gives its result: a step
// on another connection's strand.
template <class T>
boost::asio::awaitable<T> on_strand(const Strand& strand, boost::asio::awaitable<T> a) {
  co_return co_await boost::asio::co_spawn(strand, std::move(a), boost::asio::use_awaitable);
}

}  // namespace kova_rt::testing
