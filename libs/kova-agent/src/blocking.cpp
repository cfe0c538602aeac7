/*
 * Runs the hook once on each pool thread, ahead of the first job submitted through a PoolRunner
 * that the thread executes.
 */
#include "kova_agent/blocking.hpp"

#include "kova_rt/runtime.hpp"

namespace kova_agent {

namespace {
thread_local bool pool_thread_prepared = false;
}  // namespace

bool PoolRunner::submit(std::function<void()> job) {
  return pool_->submit(kova_rt::detail::Job([hook = hook_, job = std::move(job)] {
    if (!pool_thread_prepared) {
      pool_thread_prepared = true;
      if (hook) hook();
    }
    job();
  }));
}

}  // namespace kova_agent
