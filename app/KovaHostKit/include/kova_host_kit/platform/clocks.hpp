// The application's two clocks. Times of the model are readings of the
// continuous clock, which counts on while the machine sleeps; approval
// deadlines are microseconds of the uptime clock, the clock the daemon's
// `expires_monotonic_us` counts on. Waiting for time goes through the
// continuous clock, so tests drive it with a manual clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kova_host_kit::platform {

// A reading of the continuous clock: time since its (arbitrary) origin.
using ContinuousTime = std::chrono::nanoseconds;

class ContinuousClock {
 public:
  using TimerId = std::uint64_t;

  virtual ~ContinuousClock() = default;

  // Now; never goes back, and counts the time the machine slept.
  virtual ContinuousTime now() const = 0;
  // Calls `fire` once when now() reaches `deadline`, on the thread that
  // scheduled it (the GUI thread); never inside schedule(). The clock must
  // outlive its timers.
  virtual TimerId schedule(ContinuousTime deadline, std::function<void()> fire) = 0;
  // Withdraws a timer; a withdrawn timer never fires. Unknown ids are ignored.
  virtual void cancel(TimerId id) = 0;
};

class UptimeClock {
 public:
  virtual ~UptimeClock() = default;
  // Microseconds since boot, not counting sleep.
  virtual std::uint64_t now_us() const = 0;
};

// CLOCK_BOOTTIME; its timers run on the Qt event loop of the thread that
// schedules them.
std::unique_ptr<ContinuousClock> make_continuous_clock();
// CLOCK_MONOTONIC, as the daemon reads it.
std::unique_ptr<UptimeClock> make_uptime_clock();

}  // namespace kova_host_kit::platform
