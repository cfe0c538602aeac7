#include "kova_rt/notify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kova_rt/clock.hpp"
#include "kova_rt/timer.hpp"
#include "kova_rt/task.hpp"
#include "kova_test/rt.hpp"

namespace {

using boost::asio::awaitable;

awaitable<bool> notified_within(kova_rt::Notify& n, kova_rt::ManualClock& clock) {
  // Deadline on a manual clock that is never advanced: only a stored permit or
  // an earlier notification can win.
  auto r = co_await kova_rt::select(kova_rt::on_notified(n), kova_rt::on_timeout(clock, std::chrono::hours(1)));
  co_return r.index() == 0;
}

TEST(Notify, NotifyOneWithoutWaiterStoresOnePermit) {
  auto rt = kova_rt::testing::make_runtime();
  kova_rt::Notify n;
  n.notify_one();
  n.notify_one();  // permits do not add up
  kova_rt::testing::run(*rt, n.notified());
  auto poll = kova_rt::Notify::Branch(n);
  EXPECT_FALSE(poll.poll());
}

TEST(Notify, NotifyWaitersWakesEveryCurrentWaiterAndStoresNothing) {
  auto rt = kova_rt::testing::make_runtime(1);
  kova_rt::Notify n, parked;
  std::vector<kova_rt::JoinHandle<void>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(rt->spawn([](kova_rt::Notify& n, kova_rt::Notify& parked) -> awaitable<void> {
      parked.notify_one();
      co_await n.notified();
    }(n, parked)));
    kova_rt::testing::run(*rt, parked.notified());  // one worker: started means waiting
  }
  n.notify_waiters();
  for (auto& h : waiters) EXPECT_TRUE(kova_rt::testing::run(*rt, h.join()));
  EXPECT_FALSE(kova_rt::Notify::Branch(n).poll());
}

// A waiter aborted before a notify_one does not swallow it: it goes to the
// next waiter, or is stored.
TEST(Notify, AbortedWaiterDoesNotSwallowTheNotification) {
  auto rt = kova_rt::testing::make_runtime(1);
  kova_rt::Notify n, parked;
  auto h = rt->spawn([](kova_rt::Notify& n, kova_rt::Notify& parked) -> awaitable<void> {
    parked.notify_one();
    co_await n.notified();
  }(n, parked));
  kova_rt::testing::run(*rt, parked.notified());
  h.abort();
  EXPECT_EQ(kova_rt::testing::run(*rt, h.join()).error(), kova_rt::JoinError::Cancelled);
  n.notify_one();
  kova_rt::ManualClock clock;
  EXPECT_TRUE(kova_rt::testing::run(*rt, notified_within(n, clock)));
}

// Two tasks on different workers hand a turn back and forth; a single missed
// wake-up stalls the exchange (and the test's watchdog fires).
TEST(Notify, PingPongMissesNoWakeUp) {
  auto rt = kova_rt::testing::make_runtime(2);
  kova_rt::Notify ping, pong;
  constexpr int kRounds = 20000;
  auto ponger = rt->spawn([](kova_rt::Notify& ping, kova_rt::Notify& pong) -> awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      co_await ping.notified();
      pong.notify_one();
    }
  }(ping, pong));
  kova_rt::testing::run(*rt, [](kova_rt::Notify& ping, kova_rt::Notify& pong) -> awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      ping.notify_one();
      co_await pong.notified();
    }
  }(ping, pong));
  EXPECT_TRUE(kova_rt::testing::run(*rt, ponger.join()));
}

}  // namespace

namespace {

// A flag set and notify_waiters() called between a waiter's check and its
// wait: registering first (enable) sees it. Run on two workers many times, the
// setter racing the waiter's check.
TEST(Notify, EnabledWaitSeesANotificationBetweenCheckAndWait) {
  auto rt = kova_rt::testing::make_runtime(2);
  for (int round = 0; round < 500; ++round) {
    kova_rt::Notify n;
    std::atomic<bool> flag{false};
    auto waiter = rt->spawn([](kova_rt::Notify& n, std::atomic<bool>& flag) -> awaitable<void> {
      auto ready = n.enable();
      if (flag.load()) co_return;
      co_await ready.wait();
    }(n, flag));
    auto setter = rt->spawn([](kova_rt::Notify& n, std::atomic<bool>& flag) -> awaitable<void> {
      flag.store(true);
      n.notify_waiters();
      co_return;
    }(n, flag));
    EXPECT_TRUE(kova_rt::testing::run(*rt, setter.join()));
    EXPECT_TRUE(kova_rt::testing::run(*rt, waiter.join()));
  }
}

// The window itself, without threads: enable, then the notification, then the
// wait (alone and in a select); a wait enabled after it still waits.
TEST(Notify, EnableRegistersBeforeTheWait) {
  auto rt = kova_rt::testing::make_runtime(1);
  kova_rt::ManualClock clock;
  kova_rt::Notify n;
  auto early = n.enable();
  n.notify_waiters();
  kova_rt::testing::run(*rt, early.wait());
  auto r = kova_rt::testing::run(*rt, [](kova_rt::Notify::Enabled e, kova_rt::ManualClock& clock) -> awaitable<std::size_t> {
    auto r = co_await kova_rt::select(kova_rt::on_notified(e), kova_rt::on_timeout(clock, std::chrono::hours(1)));
    co_return r.index();
  }(early, clock));
  EXPECT_EQ(r, 0u);
  auto late = n.enable();
  EXPECT_FALSE(late.on_notified().poll());
}

}  // namespace
