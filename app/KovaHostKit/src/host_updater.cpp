/*
 * Holds back an update's install callback until the host is idle. schedule_install stores the
 * callback, arms a repeating check and tries once right away; each tick arms the next one and
 * tries again until the callback has run.
 */
#include "kova_host_kit/host_updater.hpp"

#include "kova_rt/clock.hpp"

namespace kova_host_kit {

bool host_is_idle(const IdleFacts& facts) {
  // Without a connection the other two facts are not consulted.
  if (facts.connection != IdleFacts::Connection::connected) return true;
  return facts.sessions_empty && facts.queue_empty;
}

HostUpdater::HostUpdater(std::unique_ptr<platform::Updater> updater, std::function<IdleFacts()> facts,
                         kova_rt::Clock& clock)
    : updater_(std::move(updater)), facts_(std::move(facts)), clock_(clock) {
  updater_->start(this);
}

HostUpdater::~HostUpdater() { cancel_idle_check(); }

bool HostUpdater::schedule_install(std::function<void()> install) {
  pending_install_ = std::move(install);
  cancel_idle_check();
  arm_idle_check(clock_.now() + kIdleCheckInterval);
  install_if_idle();
  return true;
}

void HostUpdater::install_if_idle() {
  if (!pending_install_ || !is_idle()) return;
  // Moved out and cleared before the call, so an install that schedules another one does not have
  // it wiped afterwards.
  auto install = std::move(pending_install_);
  pending_install_ = nullptr;
  cancel_idle_check();
  install();
}

// The action holds a plain pointer to the updater, so it must not be called after this object is
// destroyed.
std::function<void()> HostUpdater::check_for_updates_action() {
  if (!updater_->available()) return {};
  return [u = updater_.get()] { u->check_for_updates(); };
}

void HostUpdater::arm_idle_check(std::chrono::steady_clock::time_point deadline) {
  // Ticks missed while the main thread was busy are skipped, not caught up.
  const auto now = clock_.now();
  while (deadline <= now) deadline += kIdleCheckInterval;
  // A tick does nothing if the object is gone or cancel_idle_check has since raised the
  // generation.
  const std::uint64_t generation = *generation_;
  std::weak_ptr<std::uint64_t> weak = generation_;
  idle_check_ = clock_.schedule(deadline, [this, weak, generation, deadline] {
    auto alive = weak.lock();
    if (!alive || *alive != generation) return;
    // A repeating timer: the next tick is due one interval after this one.
    arm_idle_check(deadline + kIdleCheckInterval);
    // Runs after re-arming, so a successful install also cancels the new tick.
    install_if_idle();
  });
}

void HostUpdater::cancel_idle_check() {
  ++*generation_;
  if (idle_check_ != 0) clock_.cancel(idle_check_);
  idle_check_ = 0;
}

}  // namespace kova_host_kit
