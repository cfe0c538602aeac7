#include "kova_rt/test_runtime.hpp"

namespace kova_rt {

TestRuntime::TestRuntime(WallTime wall) : clock_(wall), work_(ctx_.get_executor()) {
  detail::mark_serial(ctx_);
  boost::asio::use_service<detail::Scheduler>(ctx_);
}

TestRuntime::~TestRuntime() {
  boost::asio::use_service<detail::TaskRegistry>(ctx_).abort_all();
  run_until_idle();
}

std::size_t TestRuntime::run_until_idle() {
  // The work guard keeps the context from stopping when it runs dry, so
  // the reactor's poll simply returns once nothing is ready.
  return boost::asio::use_service<detail::Scheduler>(ctx_).run_ready();
}

void TestRuntime::advance(Duration d) {
  const Instant target = clock_.now() + d;
  run_until_idle();
  while (auto next = clock_.next_deadline()) {
    if (*next > target) break;
    clock_.advance(*next - clock_.now());
    run_until_idle();
  }
  if (clock_.now() < target) clock_.advance(target - clock_.now());
  run_until_idle();
}

bool TestRuntime::advance_to_next() {
  run_until_idle();
  if (!clock_.advance_to_next()) return false;
  run_until_idle();
  return true;
}

std::size_t TestRuntime::live_tasks() { return boost::asio::use_service<detail::TaskRegistry>(ctx_).size(); }

}  // namespace kova_rt
