// Linux stand-ins of the two clocks: CLOCK_BOOTTIME counts on through
// suspend like the continuous clock; CLOCK_MONOTONIC is the uptime clock
// the daemon reads for approval deadlines.
#include <time.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include <QTimer>

#include "kova_host_kit/platform/clocks.hpp"

namespace kova_host_kit::platform {

namespace {

std::chrono::nanoseconds read_clock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// One QTimer for the earliest deadline: the client schedules a time-out for
// every request, so schedule() and cancel() must be cheap map operations.
class BootTimeClock final : public ContinuousClock {
 public:
  BootTimeClock() {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { expire(); });
  }

  ContinuousTime now() const override { return read_clock(CLOCK_BOOTTIME); }

  TimerId schedule(ContinuousTime deadline, std::function<void()> fire) override {
    const TimerId id = next_++;
    timers_.emplace(std::pair(deadline, id), std::move(fire));
    deadlines_.emplace(id, deadline);
    if (!armed_ || deadline < *armed_) arm(deadline);
    return id;
  }

  void cancel(TimerId id) override {
    auto it = deadlines_.find(id);
    if (it == deadlines_.end()) return;
    timers_.erase(std::pair(it->second, id));
    deadlines_.erase(it);
    // The timer stays armed; firing early finds nothing due and re-arms.
  }

 private:
  void arm(ContinuousTime deadline) {
    armed_ = deadline;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
    timer_.start(static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT32_MAX)));
  }

  void expire() {
    armed_.reset();
    // QTimer runs on the monotonic clock; what is due is decided by boot time.
    const ContinuousTime t = now();
    std::vector<std::function<void()>> due;
    while (!timers_.empty() && timers_.begin()->first.first <= t) {
      auto node = timers_.extract(timers_.begin());
      deadlines_.erase(node.key().second);
      due.push_back(std::move(node.mapped()));
    }
    if (!timers_.empty()) arm(timers_.begin()->first.first);
    for (auto& fire : due) fire();
  }

  QTimer timer_;
  TimerId next_ = 1;
  std::optional<ContinuousTime> armed_;
  std::map<std::pair<ContinuousTime, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, ContinuousTime> deadlines_;
};

class MonotonicUptimeClock final : public UptimeClock {
 public:
  std::uint64_t now_us() const override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(read_clock(CLOCK_MONOTONIC)).count());
  }
};

}  // namespace

std::unique_ptr<ContinuousClock> make_continuous_clock() { return std::make_unique<BootTimeClock>(); }
std::unique_ptr<UptimeClock> make_uptime_clock() { return std::make_unique<MonotonicUptimeClock>(); }

}  // namespace kova_host_kit::platform
