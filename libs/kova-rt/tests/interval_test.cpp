#include "kova_rt/interval.hpp"
#include "kova_rt/notify.hpp"
#include "kova_rt/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "kova_test/rt.hpp"

namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using kova_rt::MissedTickPolicy;

// Ticks taken by a task that falls 35 ms behind a 10 ms interval, as offsets
// from the start: (due time, clock time when taken).
TEST(Interval, MissedTickPolicies) {
  auto rt = kova_rt::testing::make_runtime();
  struct Case {
    MissedTickPolicy policy;
    std::vector<std::chrono::milliseconds> due;  // the six ticks after the stall
  };
  const Case cases[] = {
      // Burst: 10, 20, 30 come back to back at 35, then the schedule holds.
      {MissedTickPolicy::Burst, {10ms, 20ms, 30ms, 40ms, 50ms, 60ms}},
      // Delay: the late tick shifts the schedule to 35 + 10k.
      {MissedTickPolicy::Delay, {10ms, 45ms, 55ms, 65ms, 75ms, 85ms}},
      // Skip: the late tick is taken, 20 and 30 are dropped, the grid holds.
      {MissedTickPolicy::Skip, {10ms, 40ms, 50ms, 60ms, 70ms, 80ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    kova_rt::ManualClock clock;
    auto start = clock.now();
    auto got = kova_rt::testing::run(
        *rt, [](kova_rt::ManualClock& clock, MissedTickPolicy policy) -> awaitable<std::vector<kova_rt::Instant>> {
          kova_rt::Interval iv(clock, 10ms, policy);
          std::vector<kova_rt::Instant> ticks;
          ticks.push_back(co_await iv.tick());  // the first tick is due at once
          clock.advance(35ms);                  // the task stalls
          while (ticks.size() < 7) {
            // Take every tick that is due now, then move to the next one.
            auto r = co_await kova_rt::select(kova_rt::on_tick(iv), kova_rt::on_timeout(clock, 0ms));
            if (r.index() == 0) {
              ticks.push_back(std::get<0>(r));
            } else {
              clock.advance(iv.next() - clock.now());
            }
          }
          co_return ticks;
        }(clock, c.policy));
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0], start);
    for (std::size_t i = 0; i < c.due.size(); ++i) EXPECT_EQ(got[i + 1] - start, c.due[i]) << "tick " << i + 1;
  }
}

// A manual clock that counts the timers asked of it.
class CountingClock final : public kova_rt::Clock {
 public:
  kova_rt::Instant now() const override { return inner.now(); }
  kova_rt::WallTime wall_now() const override { return inner.wall_now(); }
  TimerId schedule(kova_rt::Instant deadline, std::function<void()> fire) override {
    ++scheduled;
    return inner.schedule(deadline, std::move(fire));
  }
  void cancel(TimerId id) override { inner.cancel(id); }
  std::unique_ptr<kova_rt::ClockTimer> make_timer(std::function<void()> on_expiry) override {
    ++made;
    return inner.make_timer(std::move(on_expiry));
  }

  kova_rt::ManualClock inner;
  std::atomic<int> scheduled{0};
  std::atomic<int> made{0};
};

// Every tick re-arms the two timers the interval made: ticking allocates no
// timer (and no hook) per tick. While the task waits, the tick after the
// due one is armed already, so the reactor holds it when the due one fires.
TEST(Interval, MakesTwoTimersAndKeepsTheNextTwoTicksArmed) {
  auto rt = kova_rt::testing::make_runtime();
  CountingClock clock;
  kova_rt::Interval iv(clock, 10ms);
  constexpr int kTicks = 20;
  auto ticking = rt->spawn([](kova_rt::Interval& iv) -> awaitable<int> {
    int n = 0;
    for (; n < kTicks; ++n) (void)co_await iv.tick();
    co_return n;
  }(iv));
  for (int i = 1; i < kTicks; ++i) {
    ASSERT_TRUE(clock.inner.wait_for_pending(2)) << "tick " << i;
    EXPECT_EQ(clock.inner.next_deadline(), iv.next()) << "tick " << i;
    clock.inner.advance(10ms);
  }
  const auto taken = kova_rt::testing::run(*rt, ticking.join());
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, kTicks);
  EXPECT_EQ(clock.made.load(), 2);
  EXPECT_EQ(clock.scheduled.load(), 0);
}

// A wait that another branch wins leaves the interval's timers armed for the
// next ticks (the loop that waits again arms nothing new); the hook that comes
// while nobody waits is lost harmlessly and the tick is still taken on time.
TEST(Interval, StaysArmedWhenAnotherBranchWins) {
  auto rt = kova_rt::testing::make_runtime();
  kova_rt::ManualClock clock;
  kova_rt::Notify other;
  const auto start = clock.now();
  auto task = rt->spawn([](kova_rt::ManualClock& clock,
                           kova_rt::Notify& other) -> awaitable<std::pair<std::size_t, kova_rt::Instant>> {
    kova_rt::Interval iv(clock, 10ms, MissedTickPolicy::Delay);
    (void)co_await iv.tick();
    auto r = co_await kova_rt::select(kova_rt::on_tick(iv), kova_rt::on_notified(other));
    EXPECT_EQ(r.index(), 1u);
    const std::size_t pending = clock.pending();
    clock.advance(10ms);  // fires with no task waiting
    co_return std::pair(pending, co_await iv.tick());
  }(clock, other));
  ASSERT_TRUE(clock.wait_for_pending(2));
  other.notify_one();
  const auto got = kova_rt::testing::run(*rt, task.join());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, 2u);
  EXPECT_EQ(got->second - start, 10ms);
}

}  // namespace
