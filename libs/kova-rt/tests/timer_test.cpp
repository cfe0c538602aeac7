#include "kova_rt/timer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova_rt/mpsc.hpp"
#include "kova_rt/notify.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/test_runtime.hpp"

namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// A connection-style loop: one timer re-armed after every step, serving a
// command queue at the same time. Re-arming replaces the deadline (also while
// the select waits), a disarmed timer never fires, and each expiry is taken once.
TEST(Timer, ReArmedTimerFiresOnlyAtItsLatestDeadline) {
  kova_rt::TestRuntime rt;
  auto& clock = rt.clock();
  const auto t0 = clock.now();
  kova_rt::Timer timer(clock);
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<kova_rt::Duration>();
  std::vector<std::string> log;
  auto h = rt.spawn([](kova_rt::Timer& timer, kova_rt::mpsc::Receiver<kova_rt::Duration> rx,
                       std::vector<std::string>& log, kova_rt::Clock& clock, kova_rt::Instant t0) -> awaitable<void> {
    for (;;) {
      auto r = co_await kova_rt::select(rx.on_recv(), timer.on_expiry());
      if (r.index() == 1) {
        log.push_back("expired@" + std::to_string((std::get<1>(r) - t0) / 1ms));
        continue;
      }
      auto cmd = std::move(std::get<0>(r));
      if (!cmd) co_return;
      if (*cmd == kova_rt::Duration::zero()) {
        timer.disarm();
      } else {
        timer.arm(clock.now() + *cmd);
      }
    }
  }(timer, std::move(rx), log, clock, t0));
  ASSERT_TRUE(tx.try_send(100ms));
  rt.advance(50ms);
  ASSERT_TRUE(tx.try_send(30ms));  // now due at 80 ms, not 100
  rt.advance(40ms);
  EXPECT_EQ(log, std::vector<std::string>{"expired@80"});
  ASSERT_TRUE(tx.try_send(10ms));
  rt.run_until_idle();
  ASSERT_TRUE(tx.try_send(kova_rt::Duration::zero()));  // disarmed before it is due
  rt.advance(1s);
  EXPECT_EQ(log, std::vector<std::string>{"expired@80"});
  ASSERT_TRUE(tx.try_send(1ms));
  rt.advance(5ms);
  EXPECT_EQ(log, (std::vector<std::string>{"expired@80", "expired@1091"}));
  EXPECT_FALSE(timer.deadline());
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rt.block_on(h.join()));
}

TEST(Timer, RunsOnTheRealClockToo) {
  auto rt = kova_rt::Runtime::create();
  ASSERT_TRUE(rt);
  auto& clock = (*rt)->clock();
  kova_rt::Timer timer(clock);
  const auto start = clock.now();
  timer.arm(start + 1h);
  timer.arm(start + 5ms);
  auto fired = (*rt)->block_on(timer.wait());
  EXPECT_EQ(fired, start + 5ms);
  EXPECT_GE(clock.now(), start + 5ms);
}

// The test runtime takes the same course every time: three tasks with timers
// and a queue interleave identically across runs, and block_on jumps time to
// the next timer whenever nothing else can run.
std::vector<std::string> scenario() {
  kova_rt::TestRuntime rt;
  auto& clock = rt.clock();
  const auto t0 = clock.now();
  std::vector<std::string> trace;
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<int>();
  auto strand = rt.make_strand();
  std::vector<kova_rt::JoinHandle<void>> tasks;
  for (int id = 0; id < 3; ++id) {
    tasks.push_back(kova_rt::spawn(strand, [](int id, kova_rt::Clock& clock, kova_rt::mpsc::Sender<int> tx) -> awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        co_await kova_rt::sleep_for(clock, std::chrono::milliseconds(7 * (id + 1)));
        (void)tx.try_send(id * 10 + i);
      }
    }(id, clock, tx)));
  }
  { auto gone = std::move(tx); }
  rt.block_on([](kova_rt::mpsc::Receiver<int> rx, std::vector<std::string>& trace, kova_rt::Clock& clock,
                 kova_rt::Instant t0) -> awaitable<void> {
    while (auto v = co_await rx.recv()) trace.push_back(std::to_string(*v) + "@" + std::to_string((clock.now() - t0) / 1ms));
  }(std::move(rx), trace, clock, t0));
  EXPECT_EQ(rt.live_tasks(), 0u);
  return trace;
}

TEST(TestRuntime, SameCourseEveryRun) {
  auto first = scenario();
  // Equal deadlines fire in the order they were armed.
  EXPECT_EQ(first, (std::vector<std::string>{"0@7", "10@14", "1@14", "20@21", "2@21", "11@28", "21@42", "12@42",
                                              "22@63"}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(scenario(), first);
}

// With nothing ready and no timer, block_on gives up instead of hanging; the
// runtime's destructor ends what is left.
TEST(TestRuntime, StuckMainIsAbortedAndLeftoversEnd) {
  kova_rt::Notify never;  // outlives the runtime, which ends the task waiting on it
  kova_rt::TestRuntime rt;
  auto left = rt.spawn(never.notified());
  EXPECT_THROW(rt.block_on(never.notified()), boost::system::system_error);
  EXPECT_EQ(rt.live_tasks(), 1u);
  EXPECT_FALSE(rt.advance_to_next());
}

TEST(ManualClock, AdvanceToNextMovesExactlyToTheEarliestTimer) {
  kova_rt::ManualClock clock;
  const auto t0 = clock.now();
  std::vector<int> fired;
  auto t = clock.make_timer([&] { fired.push_back(2); });
  clock.schedule(t0 + 30ms, [&] { fired.push_back(30); });
  t->arm(t0 + 20ms);
  t->arm(t0 + 10ms);  // replaces 20 ms
  EXPECT_EQ(clock.pending(), 2u);
  EXPECT_EQ(clock.next_deadline(), t0 + 10ms);
  ASSERT_TRUE(clock.advance_to_next());
  EXPECT_EQ(clock.now(), t0 + 10ms);
  EXPECT_EQ(fired, std::vector<int>{2});
  ASSERT_TRUE(clock.advance_to_next());
  EXPECT_EQ(clock.now(), t0 + 30ms);
  EXPECT_FALSE(clock.advance_to_next());
  t->arm(t0);  // already due: at once
  EXPECT_EQ(fired, (std::vector<int>{2, 30, 2}));
  t->arm(t0 + 1h);
  t.reset();  // a destroyed timer is withdrawn
  EXPECT_EQ(clock.pending(), 0u);
}

}  // namespace
