// Where the agent runs its blocking work: capture starts, requests, the
// Screen Recording probe and the periodic platform jobs.
//
// The process hands the runtime's blocking pool; tests hand a runner they
// drive themselves, so that a job runs exactly when the test says.
#pragma once

#include <functional>

namespace kova_rt {
class BlockingPool;
}

namespace kova_agent {

class BlockingRunner {
 public:
  virtual ~BlockingRunner() = default;
  // Runs `job` on a blocking thread. False when the job was refused (the
  // runtime is shutting down); the job is then destroyed without running.
  virtual bool submit(std::function<void()> job) = 0;
};

// The runtime's blocking pool; it must outlive the runner. `first_job_hook`
// runs once on each pool thread, before the first job the runner puts there
// (the agent raises the thread's scheduling class).
class PoolRunner final : public BlockingRunner {
 public:
  explicit PoolRunner(kova_rt::BlockingPool& pool, std::function<void()> first_job_hook = {})
      : pool_(&pool), hook_(std::move(first_job_hook)) {}
  bool submit(std::function<void()> job) override;

 private:
  kova_rt::BlockingPool* pool_;
  std::function<void()> hook_;
};

}  // namespace kova_agent
