#include "kova_rt/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/notify.hpp"
#include "rt_test_support.hpp"

namespace {

using boost::asio::awaitable;
using kova_rt::JoinError;
using namespace std::chrono_literals;

awaitable<int> forever(kova_rt::Notify& never) {
  co_await never.notified();
  co_return 1;
}

TEST(Task, JoinGivesTheValueOrHowTheTaskEnded) {
  auto rt = kova_rt::testing::make_runtime();
  kova_rt::Notify never;
  auto ok = rt->spawn([]() -> awaitable<int> { co_return 42; }());
  auto failed = rt->spawn([]() -> awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }());
  auto aborted = rt->spawn(forever(never));
  aborted.abort();
  EXPECT_EQ(kova_rt::testing::run(*rt, ok.join()).value(), 42);
  EXPECT_EQ(kova_rt::testing::run(*rt, failed.join()).error(), JoinError::Failed);
  EXPECT_EQ(kova_rt::testing::run(*rt, aborted.join()).error(), JoinError::Cancelled);
  EXPECT_EQ(kova_rt::to_string(JoinError::Cancelled), "task cancelled");
}

// A task that catches the cancellation keeps running only until its next
// suspension point; a task that finishes with a value after an abort keeps it.
TEST(Task, AbortReachesEveryLaterSuspensionPoint) {
  auto rt = kova_rt::testing::make_runtime();
  kova_rt::Notify never;
  std::atomic<int> caught{0};
  auto h = rt->spawn([](kova_rt::Notify& never, std::atomic<int>& caught) -> awaitable<int> {
    try {
      co_await never.notified();
    } catch (const boost::system::system_error&) {
      caught.fetch_add(1);
    }
    co_await never.notified();  // throws at once
    co_return 0;
  }(never, caught));
  h.abort();
  EXPECT_EQ(kova_rt::testing::run(*rt, h.join()).error(), JoinError::Cancelled);
  EXPECT_EQ(caught.load(), 1);
}

TEST(Task, JoinWithTimeoutLeavesTheTaskRunning) {
  auto rt = kova_rt::testing::make_runtime();
  kova_rt::ManualClock clock;
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<int>();
  auto h = rt->spawn([](kova_rt::mpsc::Receiver<int> rx) -> awaitable<int> {
    co_return (co_await rx.recv()).value();
  }(std::move(rx)));
  auto timed = rt->spawn([](kova_rt::JoinHandle<int>& h, kova_rt::ManualClock& clock) -> awaitable<std::expected<int, JoinError>> {
    co_return co_await h.join_for(clock, 1s);
  }(h, clock));
  ASSERT_TRUE(clock.wait_for_pending(1));
  clock.advance(1s);
  EXPECT_EQ(kova_rt::testing::run(*rt, timed.join()).value().error(), JoinError::TimedOut);
  EXPECT_FALSE(h.is_finished());
  ASSERT_TRUE(tx.try_send(9));
  EXPECT_EQ(kova_rt::testing::run(*rt, h.join()).value(), 9);
}

TEST(TaskSet, DestroyingTheSetAbortsItsTasks) {
  auto rt = kova_rt::testing::make_runtime();
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<int>();
  {
    kova_rt::TaskSet set(rt->executor());
    for (int i = 0; i < 4; ++i) {
      set.spawn([](kova_rt::mpsc::Sender<int> tx) -> awaitable<void> {
        kova_rt::Notify never;
        co_await never.notified();
        (void)tx.try_send(1);
      }(tx));
    }
    EXPECT_EQ(set.size(), 4u);
  }
  { auto gone = std::move(tx); }
  // The channel closes only when the aborted tasks dropped their senders.
  auto r = kova_rt::testing::run(*rt, [](kova_rt::mpsc::Receiver<int>& rx) -> awaitable<std::expected<int, kova_rt::RecvError>> {
    co_return co_await rx.recv();
  }(rx));
  EXPECT_EQ(r.error(), kova_rt::RecvError::Closed);
}

TEST(TaskSet, JoinNextCollectsEachResultOnce) {
  auto rt = kova_rt::testing::make_runtime();
  kova_rt::TaskSet set(rt->executor());
  set.spawn([]() -> awaitable<void> { co_return; }());
  set.spawn([]() -> awaitable<void> {
    throw std::runtime_error("bad");
    co_return;
  }());
  auto counts = kova_rt::testing::run(*rt, [](kova_rt::TaskSet& set) -> awaitable<std::pair<int, int>> {
    int ok = 0, failed = 0;
    while (auto r = co_await set.join_next()) (*r ? ok : failed)++;
    co_return std::pair{ok, failed};
  }(set));
  EXPECT_EQ(counts, (std::pair{1, 1}));
  EXPECT_EQ(set.size(), 0u);
}

}  // namespace
