/*
 * Pins down what a broadcast receiver may rely on: where its view starts, how loss is reported and
 * when the channel closes. The first tests step through this on one thread with try_recv, so each
 * result is exact. The last one races coroutine readers against a sender thread and can therefore
 * check only order and totals.
 */
#include "kova_rt/broadcast.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kova_test/rt.hpp"

namespace {

using boost::asio::awaitable;
using kova_rt::RecvError;
namespace broadcast = kova_rt::broadcast;

TEST(Broadcast, EveryReceiverSeesItemsSentAfterItSubscribed) {
  auto [tx, rx1] = broadcast::channel<int>(8);
  ASSERT_EQ(tx.send(1).value(), 1u);
  auto rx2 = tx.subscribe();
  ASSERT_EQ(tx.send(2).value(), 2u);
  EXPECT_EQ(rx1.try_recv().value(), 1);
  EXPECT_EQ(rx1.try_recv().value(), 2);
  EXPECT_EQ(rx1.try_recv().error(), RecvError::Empty);
  EXPECT_EQ(rx2.try_recv().value(), 2);
  EXPECT_EQ(rx2.try_recv().error(), RecvError::Empty);
}

TEST(Broadcast, SlowReceiverIsToldOnceHowManyItMissed) {
  auto [tx, rx] = broadcast::channel<int>(4);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(int{i}));
  // Ten items through a capacity of 4 leave 6 to 9, so 0 to 5 are the six missed. The report
  // itself takes no item: reading goes on at 6.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Lagged(6));
  for (int i = 6; i < 10; ++i) EXPECT_EQ(rx.try_recv().value(), i);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Broadcast, ClosesWhenEverySenderIsGoneAfterDraining) {
  auto [tx, rx] = broadcast::channel<int>(4);
  // The copy counts as a sender of its own, so dropping tx alone must not close the channel.
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(1));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);  // tx2 still alive
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST(Broadcast, SendWithoutReceiversHandsTheItemBack) {
  auto [tx, rx] = broadcast::channel<int>(4);
  { auto gone = std::move(rx); }
  auto r = tx.send(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value, 3);
}

// Receivers on the runtime against a fast sender thread: each sees a strictly
// increasing sequence, and what it saw plus what it was told it missed is
// exactly what was sent.
TEST(Broadcast, ConcurrentReceiversAccountForEveryItem) {
  auto rt = kova_rt::testing::make_runtime();
  constexpr int kItems = 20000;
  auto [tx, rx] = broadcast::channel<int>(16);
  std::vector<kova_rt::JoinHandle<std::uint64_t>> readers;
  for (int r = 0; r < 3; ++r) {
    // All three readers subscribe before the sender thread starts, so each has to account for the
    // full 20000.
    auto sub = r == 0 ? std::move(rx) : tx.subscribe();
    // The receiver is passed as a parameter, which lives in the coroutine frame; a capture would
    // die with the temporary lambda.
    readers.push_back(rt->spawn([](broadcast::Receiver<int> rx) -> awaitable<std::uint64_t> {
      std::uint64_t seen = 0, missed = 0;
      int last = -1;
      for (;;) {
        auto r = co_await rx.recv();
        if (r) {
          EXPECT_GT(*r, last);
          last = *r;
          ++seen;
        } else if (r.error().kind == RecvError::Kind::Lagged) {
          missed += r.error().missed;
        } else {
          EXPECT_EQ(r.error(), RecvError::Closed);
          co_return seen + missed;
        }
      }
    }(std::move(sub))));
  }
  // The thread owns the last sender. It is destroyed when the thread ends, and that is what brings
  // the readers to Closed and lets the joins below finish.
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.send(int{i}));
  });
  sender.join();
  for (auto& h : readers) EXPECT_EQ(kova_rt::testing::run(*rt, h.join()).value(), std::uint64_t{kItems});
}

}  // namespace
