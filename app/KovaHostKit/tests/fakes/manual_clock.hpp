// The clocks of tests: time moves only when the test says so, and the
// timers that became due fire inside advance(), on the test's thread. Both
// clocks move together. Timers may be scheduled from any thread (the fake
// daemon schedules its delayed answers from its own).
#pragma once

#include <map>
#include <mutex>

#include "kova_host_kit/platform/clocks.hpp"

namespace kova_host_kit::testing {

class ManualClock final : public platform::ContinuousClock, public platform::UptimeClock {
 public:
  // Starts well after 0, so a deadline of now minus something stays positive.
  explicit ManualClock(platform::ContinuousTime start = std::chrono::hours(1)) : now_(start) {}

  platform::ContinuousTime now() const override;
  TimerId schedule(platform::ContinuousTime deadline, std::function<void()> fire) override;
  void cancel(TimerId id) override;
  std::uint64_t now_us() const override;

  // Moves time forward by `d`, firing every timer that falls due on the way
  // in deadline order (ties in the order scheduled), each with now() at its
  // deadline; timers scheduled by those that fall due too fire as well.
  void advance(platform::ContinuousTime d);
  std::size_t pending() const;

 private:
  mutable std::mutex m_;
  platform::ContinuousTime now_;
  TimerId next_ = 1;
  std::map<std::pair<platform::ContinuousTime, TimerId>, std::function<void()>> timers_;
};

}  // namespace kova_host_kit::testing
