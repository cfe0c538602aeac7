/*
 * Tests timers and sleeps on two clocks. With ManualClock the test moves time itself, so firing
 * order and wake-up times are compared exactly. With the runtime's real clock a wake-up may come
 * late, so those tests check lower bounds and leave generous room above.
 */
#include "kova_rt/clock.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "kova_rt/task.hpp"
#include "kova_test/rt.hpp"

namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

TEST(ManualClock, TimersFireInDeadlineOrderOnlyWhenTimeReachesThem) {
  kova_rt::ManualClock clock;
  auto t0 = clock.now();
  auto w0 = clock.wall_now();
  std::vector<int> fired;
  // Scheduled in the order 30, 20, 10, so that firing in order of registration would not pass.
  clock.schedule(t0 + 30ms, [&] { fired.push_back(30); });
  auto id = clock.schedule(t0 + 20ms, [&] { fired.push_back(20); });
  clock.schedule(t0 + 10ms, [&] { fired.push_back(10); });
  clock.schedule(t0, [&] { fired.push_back(0); });  // already due: at once
  EXPECT_EQ(fired, std::vector<int>{0});
  clock.cancel(id);
  clock.advance(9ms);
  EXPECT_EQ(fired, std::vector<int>{0});
  // Goes from 9 to 34 ms in one step, past both remaining deadlines; 10 must still come before 30,
  // and the cancelled 20 not at all.
  clock.advance(25ms);
  EXPECT_EQ(fired, (std::vector<int>{0, 10, 30}));
  EXPECT_EQ(clock.now() - t0, 34ms);
  EXPECT_EQ(clock.wall_now() - w0, 34ms);
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(ManualClock, SleepingTaskWakesWhenATestAdvancesTime) {
  auto rt = kova_rt::testing::make_runtime();
  kova_rt::ManualClock clock;
  auto start = clock.now();
  auto h = rt->spawn([](kova_rt::ManualClock& clock) -> awaitable<kova_rt::Instant> {
    co_await kova_rt::sleep_for(clock, 5s);
    co_return clock.now();
  }(clock));
  // Time may move only once the sleep is registered. Were the 4 s to pass before the task read the
  // clock, its deadline would be 9 s, and the last second would not reach it.
  ASSERT_TRUE(clock.wait_for_pending(1));
  clock.advance(4s);
  EXPECT_FALSE(h.is_finished());
  clock.advance(1s);
  EXPECT_EQ(kova_rt::testing::run(*rt, h.join()).value(), start + 5s);
}

TEST(ManualClock, AbortedSleepWithdrawsItsTimer) {
  auto rt = kova_rt::testing::make_runtime();
  kova_rt::ManualClock clock;
  auto h = rt->spawn(kova_rt::sleep_for(clock, 1h));
  ASSERT_TRUE(clock.wait_for_pending(1));
  h.abort();
  EXPECT_EQ(kova_rt::testing::run(*rt, h.join()).error(), kova_rt::JoinError::Cancelled);
  // The hour has not passed, so only the abort can have removed the entry.
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(SystemClock, ShortSleepEndsAfterItsDeadline) {
  auto rt = kova_rt::testing::make_runtime();
  auto& clock = rt->clock();
  auto start = clock.now();
  kova_rt::testing::run(*rt, kova_rt::sleep_for(clock, 5ms));
  EXPECT_GE(clock.now() - start, 5ms);
}

// A re-armed timer of the real clock fires once, at the last deadline it
// was given, whether that moved later, earlier, or went away.
TEST(SystemClock, ReArmedTimerFiresOnceAtItsLastDeadline) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::chrono::milliseconds>> arms;  // none: disarm
    std::optional<std::chrono::milliseconds> fires;
  };
  const std::vector<Case> cases = {
      {"moved later", {10ms, 60ms}, 60ms},
      // The second move follows the first at once: the wait stays where the
      // first put it and waits again from there.
      {"moved later twice at once", {10ms, 40ms, 60ms}, 60ms},
      {"moved earlier", {2s, 20ms}, 20ms},
      {"armed again at the same time", {30ms, 30ms}, 30ms},
      {"disarmed", {10ms, std::nullopt}, std::nullopt},
      {"disarmed and armed again", {10ms, std::nullopt, 40ms}, 40ms},
  };
  auto rt = kova_rt::testing::make_runtime();
  auto& clock = rt->clock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::vector<kova_rt::Instant> fired;
    // The hook uses m and fired by reference, so the timer is declared after them and destroyed
    // before them.
    auto timer = clock.make_timer([&] {
      std::lock_guard lock(m);
      fired.push_back(std::chrono::steady_clock::now());
    });
    const auto start = clock.now();
    for (const auto& a : c.arms) {
      if (a) {
        // Deadlines are offsets from one start, so time spent between the calls does not shift
        // them.
        timer->arm(start + *a);
      } else {
        timer->disarm();
      }
    }
    // Sleeps 40 ms past the expected firing, or 100 ms in all when none is expected, so that a
    // second firing or one left from an earlier arming shows up.
    kova_rt::testing::run(*rt, kova_rt::sleep_for(clock, c.fires.value_or(60ms) + 40ms));
    std::lock_guard lock(m);
    if (!c.fires) {
      EXPECT_TRUE(fired.empty());
      continue;
    }
    ASSERT_EQ(fired.size(), 1u);
    // A firing left from the first arming fails here: 10 ms is short of the 60 ms asked for last.
    EXPECT_GE(fired[0] - start, *c.fires);
    // Well before any earlier deadline it was armed for and then left.
    EXPECT_LT(fired[0] - start, 1s + *c.fires);
  }
}

}  // namespace
