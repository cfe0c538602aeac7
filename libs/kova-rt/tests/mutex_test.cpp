/*
 * Checks that the coroutine mutex serves waiters in arrival order, forgets an aborted waiter and
 * stays held across a suspension. The first two tests run on one worker, so once `parked` has been
 * received the task has already gone on into lock() and is waiting there.
 */
#include "kova_rt/mutex.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kova_rt/notify.hpp"
#include "kova_rt/task.hpp"
#include "kova_test/rt.hpp"

namespace {

using boost::asio::awaitable;

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  auto rt = kova_rt::testing::make_runtime(1);
  kova_rt::Mutex m;
  kova_rt::Notify parked;
  std::vector<int> order;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::vector<kova_rt::JoinHandle<void>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(rt->spawn([](kova_rt::Mutex& m, kova_rt::Notify& parked, std::vector<int>& order, int i) -> awaitable<void> {
      parked.notify_one();
      auto g = co_await m.lock();
      order.push_back(i);
    }(m, parked, order, i)));
    // Waiting for each task before spawning the next fixes the arrival order as 0 to 4.
    kova_rt::testing::run(*rt, parked.notified());
  }
  EXPECT_FALSE(m.try_lock());  // no barging past waiters
  held->unlock();
  for (auto& t : tasks) EXPECT_TRUE(kova_rt::testing::run(*rt, t.join()));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // Each guard is released as its coroutine ends, which lets the next waiter in; after the fifth
  // join nobody holds the lock.
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, CancelledWaiterNeitherTakesNorBlocksTheLock) {
  auto rt = kova_rt::testing::make_runtime(1);
  kova_rt::Mutex m;
  kova_rt::Notify parked;
  auto held = m.try_lock();
  auto h = rt->spawn([](kova_rt::Mutex& m, kova_rt::Notify& parked) -> awaitable<void> {
    parked.notify_one();
    auto g = co_await m.lock();
  }(m, parked));
  kova_rt::testing::run(*rt, parked.notified());
  h.abort();
  EXPECT_EQ(kova_rt::testing::run(*rt, h.join()).error(), kova_rt::JoinError::Cancelled);
  // The only waiter is gone, so this unlock has to leave the mutex free rather than hand it to a
  // cancelled task.
  held->unlock();
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock());
}

// Exclusion across suspension points: a read-modify-write with a yield in the
// middle never interleaves.
TEST(AsyncMutex, ExcludesAcrossSuspensionPoints) {
  auto rt = kova_rt::testing::make_runtime();
  kova_rt::Mutex m;
  int counter = 0;
  kova_rt::TaskSet set(rt->executor());
  for (int t = 0; t < 8; ++t) {
    set.spawn([](kova_rt::Mutex& m, int& counter) -> awaitable<void> {
      for (int i = 0; i < 500; ++i) {
        auto g = co_await m.lock();
        int v = counter;
        // Posting lets another task run between the read and the write. Without exclusion two
        // tasks could both read 7 and both store 8, and the total would miss 4000.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        counter = v + 1;
      }
    }(m, counter));
  }
  kova_rt::testing::run(*rt, [](kova_rt::TaskSet& set) -> awaitable<void> {
    while (auto r = co_await set.join_next()) EXPECT_TRUE(*r);
  }(set));
  // A plain int can be read here because the loop above has joined all eight tasks.
  EXPECT_EQ(counter, 8 * 500);
}

}  // namespace
