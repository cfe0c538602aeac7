// Holds a downloaded update back until nobody is connected to this computer:
// the update framework hands over its install action, and the action runs
// once the host is idle, re-tested every 30 seconds for as long as it takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "kova_host_kit/platform/updater.hpp"

namespace kova_rt {
class Clock;
}

namespace kova_host_kit {

// What the updater needs of the host model to decide whether anyone is here.
struct IdleFacts {
  enum class Connection { connecting, unavailable, connected };
  Connection connection = Connection::connecting;
  bool sessions_empty = true;  // no live session
  bool queue_empty = true;     // no approval request waiting
};

// Idle while the daemon is not connected (it cannot be asked), or connected
// with no session and no approval waiting.
bool host_is_idle(const IdleFacts& facts);

class HostUpdater final : public platform::UpdaterDelegate {
 public:
  static constexpr std::chrono::seconds kIdleCheckInterval{30};

  // Starts `updater` with this object as its delegate. `facts` reads the
  // model; `clock` drives the idle re-test and must fire its timers on the
  // main thread and outlive this object.
  HostUpdater(std::unique_ptr<platform::Updater> updater, std::function<IdleFacts()> facts, kova_rt::Clock& clock);
  ~HostUpdater() override;
  HostUpdater(const HostUpdater&) = delete;
  HostUpdater& operator=(const HostUpdater&) = delete;

  // platform::UpdaterDelegate: keeps `install` (replacing an earlier one),
  // restarts the 30-second re-test, tries at once; always true.
  bool schedule_install(std::function<void()> install) override;

  // Runs the waiting install action, once, if the host is idle.
  void install_if_idle();
  bool is_idle() const { return host_is_idle(facts_()); }
  bool install_waiting() const { return static_cast<bool>(pending_install_); }

  // The user's update check; empty when this platform has no updater (the
  // update command is then left out).
  std::function<void()> check_for_updates_action();

 private:
  void arm_idle_check(std::chrono::steady_clock::time_point deadline);
  void cancel_idle_check();

  std::unique_ptr<platform::Updater> updater_;
  std::function<IdleFacts()> facts_;
  kova_rt::Clock& clock_;
  std::function<void()> pending_install_;
  std::uint64_t idle_check_ = 0;  // the clock's timer id; 0: none
  // Timers hold this weakly, so one that fires after the updater is gone,
  // or after it was replaced, does nothing.
  std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
};

}  // namespace kova_host_kit
