#include "kova_rt/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "kova_rt/clock.hpp"
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kova_rt/mpsc.hpp"
#include "kova_rt/mutex.hpp"
#include "kova_rt/notify.hpp"
#include "kova_test/rt.hpp"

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

// Every misuse of a handle is an answer, not a hang or a crash: joining after
// a select took the result, after detach, a second time, or through a handle
// that was moved while the join waited.
TEST(Task, HandleMisuseGivesDefinedErrors) {
  auto rt = kova_rt::testing::make_runtime();
  auto taken = rt->spawn([]() -> awaitable<int> { co_return 1; }());
  auto via_select = kova_rt::testing::run(*rt, [](kova_rt::JoinHandle<int>& h) -> awaitable<int> {
    kova_rt::Notify never;
    auto r = co_await kova_rt::select(h.on_join(), never.on_notified());
    co_return std::get<0>(r).value();
  }(taken));
  EXPECT_EQ(via_select, 1);
  EXPECT_EQ(kova_rt::testing::run(*rt, taken.join()).error(), JoinError::AlreadyJoined);

  auto twice = rt->spawn([]() -> awaitable<int> { co_return 2; }());
  EXPECT_EQ(kova_rt::testing::run(*rt, twice.join()).value(), 2);
  EXPECT_EQ(kova_rt::testing::run(*rt, twice.join()).error(), JoinError::AlreadyJoined);

  auto detached = rt->spawn([]() -> awaitable<int> { co_return 3; }());
  detached.detach();
  EXPECT_FALSE(detached);
  EXPECT_EQ(kova_rt::testing::run(*rt, detached.join()).error(), JoinError::NotJoinable);
  EXPECT_EQ(kova_rt::testing::run(*rt, kova_rt::JoinHandle<int>().join()).error(), JoinError::NotJoinable);

  // The handle is moved away and destroyed while its join waits.
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<int>();
  auto moving = std::make_unique<kova_rt::JoinHandle<int>>(rt->spawn(
      [](kova_rt::mpsc::Receiver<int> rx) -> awaitable<int> { co_return (co_await rx.recv()).value(); }(std::move(rx))));
  auto waiting = rt->spawn(moving->join());
  auto elsewhere = std::move(*moving);
  moving.reset();
  ASSERT_TRUE(tx.try_send(4));
  EXPECT_EQ(kova_rt::testing::run(*rt, waiting.join()).value().value(), 4);
  EXPECT_EQ(kova_rt::testing::run(*rt, elsewhere.join()).error(), JoinError::AlreadyJoined);
  EXPECT_EQ(kova_rt::to_string(JoinError::NotJoinable), "no task to join");
}

// A component holding a Notify, a Mutex and a TaskSet: shutdown() returns only
// once every task has unwound, so destroying the component afterwards is safe
// (an abort still in flight would unwind into the freed Notify and Mutex).
struct Component {
  explicit Component(boost::asio::any_io_executor ex) : tasks(std::move(ex)) {}
  kova_rt::Notify wake;
  kova_rt::Mutex lock;
  kova_rt::TaskSet tasks;
};

TEST(TaskSet, ShutdownWaitsUntilEveryTaskHasUnwound) {
  auto rt = kova_rt::testing::make_runtime(2);
  for (int round = 0; round < 20; ++round) {
    auto c = std::make_unique<Component>(rt->make_strand());
    std::atomic<int> unwound{0};
    for (int i = 0; i < 4; ++i) {
      c->tasks.spawn([](Component& c, std::atomic<int>& unwound) -> awaitable<void> {
        struct Mark {
          std::atomic<int>& n;
          ~Mark() { n.fetch_add(1); }
        } mark{unwound};
        auto guard = co_await c.lock.lock();
        co_await c.wake.notified();  // the others queue on the lock
      }(*c, unwound), "worker");
    }
    kova_rt::testing::run(*rt, c->tasks.shutdown());
    EXPECT_EQ(unwound.load(), 4);
    EXPECT_EQ(c->tasks.size(), 0u);
    c.reset();
  }
}

TEST(TaskSetDeathTest, DestroyingASetWithLiveTasksIsAnError) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds only";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto rt = kova_rt::testing::make_runtime(1);
        kova_rt::Notify never;
        kova_rt::TaskSet set(rt->executor());
        set.spawn(never.notified());
      },
      "co_await shutdown.. first");
}

// A Drop set keeps nothing of the tasks that ended, so a long-lived accept
// loop does not grow; a Keep set holds results for join_next.
TEST(TaskSet, DropSetForgetsEndedTasks) {
  auto rt = kova_rt::testing::make_runtime();
  for (auto mode : {kova_rt::TaskSet::Results::Drop, kova_rt::TaskSet::Results::Keep}) {
    kova_rt::TaskSet set(rt->executor(), mode);
    for (int i = 0; i < 50; ++i) set.spawn([]() -> awaitable<void> { co_return; }());
    auto idle = [](kova_rt::TaskSet& set) -> awaitable<void> {
      while (set.running() != 0) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    };
    kova_rt::testing::run(*rt, idle(set));
    EXPECT_EQ(set.size(), mode == kova_rt::TaskSet::Results::Drop ? 0u : 50u);
    kova_rt::testing::run(*rt, set.shutdown());
    EXPECT_EQ(set.size(), 0u);
  }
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
