// Linux stand-ins of the two clocks: CLOCK_BOOTTIME counts on through
// suspend like the continuous clock; CLOCK_MONOTONIC is the uptime clock
// the daemon reads for approval deadlines.
#include <time.h>

#include <map>

#include <QTimer>

#include "kova_host_kit/platform/clocks.hpp"

namespace kova_host_kit::platform {

namespace {

std::chrono::nanoseconds read_clock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class BootTimeClock final : public ContinuousClock {
 public:
  ContinuousTime now() const override { return read_clock(CLOCK_BOOTTIME); }

  TimerId schedule(ContinuousTime deadline, std::function<void()> fire) override {
    const TimerId id = next_++;
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [this, id] { expire(id); });
    QTimer* raw = timer.get();
    timers_.emplace(id, Entry{deadline, std::move(fire), std::move(timer)});
    arm(*raw, deadline);
    return id;
  }

  void cancel(TimerId id) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second.timer.release()->deleteLater();
    timers_.erase(it);
  }

  ~BootTimeClock() override {
    for (auto& [id, entry] : timers_) entry.timer.release()->deleteLater();
  }

 private:
  struct Entry {
    ContinuousTime deadline;
    std::function<void()> fire;
    std::unique_ptr<QTimer> timer;
  };

  void arm(QTimer& timer, ContinuousTime deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
    timer.start(std::max<std::chrono::milliseconds::rep>(0, left.count()));
  }

  // Runs from the timer's own signal, so the timer is deleted later, not here.
  void expire(TimerId id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    // QTimer runs on the monotonic clock; re-arm until boot time agrees.
    if (now() < it->second.deadline) {
      arm(*it->second.timer, it->second.deadline);
      return;
    }
    auto fire = std::move(it->second.fire);
    it->second.timer.release()->deleteLater();
    timers_.erase(it);
    fire();
  }

  TimerId next_ = 1;
  std::map<TimerId, Entry> timers_;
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
