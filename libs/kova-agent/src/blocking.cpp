#include "kova_agent/blocking.hpp"

#include "kova_rt/runtime.hpp"

namespace kova_host::agent {

bool PoolRunner::submit(std::function<void()> job) {
  return pool_->submit(kova_rt::detail::Job(std::move(job)));
}

}  // namespace kova_host::agent
