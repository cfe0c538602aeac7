/*
 * Tests a wait list on its own, then select with sources that are ready beforehand, that fire
 * while it waits, and that are fired from other threads during a loop. The index of a select
 * result is the position of the winning branch in the argument list, and std::get with that index
 * yields what the branch delivered. Timers run on a ManualClock that is not advanced here, so no
 * result depends on real time passing.
 */
#include "kova_rt/select.hpp"
#include "kova_rt/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kova_rt/broadcast.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/notify.hpp"
#include "kova_rt/oneshot.hpp"
#include "kova_rt/watch.hpp"
#include "kova_test/rt.hpp"

namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
namespace mpsc = kova_rt::mpsc;

// A source's wait list keeps arrival order while registrations come and go
// on reused nodes, lets go of a withdrawn registration's waiter, and fires
// what is left in order.
TEST(WaitList, RegistrationsComeAndGoInArrivalOrder) {
  using kova_rt::detail::ThreadWaiter;
  using kova_rt::detail::WaitEntry;
  kova_rt::detail::WaitList list;
  std::vector<std::shared_ptr<ThreadWaiter>> waiters;
  std::vector<kova_rt::detail::WaitList::iterator> at;
  // Each call adds one element to both vectors, and the indexes are passed as 0, 1, 2 and so on,
  // so waiters[i] and at[i] belong to the entry with index i.
  auto add = [&](int index) {
    waiters.push_back(std::make_shared<ThreadWaiter>());
    at.push_back(list.emplace(list.end(), WaitEntry{waiters.back(), index}));
  };
  for (int i = 0; i < 8; ++i) add(i);
  // erase returns the position after the removed entry: entry 2 here, and end() when the last
  // entry goes.
  EXPECT_EQ(list.erase(at[1])->index, 2);
  for (int i : {3, 5}) list.erase(at[i]);
  EXPECT_EQ(list.erase(at[7]), list.end());
  // One reference is the vector's own, so the list has dropped its share.
  EXPECT_EQ(waiters[1].use_count(), 1);
  for (int i = 8; i < 14; ++i) add(i);
  // Entry 8 went in behind 0, 2, 4 and 6; its iterator must survive the five insertions that
  // followed.
  EXPECT_EQ(at[8]->index, 8);
  std::vector<int> order;
  for (auto& e : list) order.push_back(e.index);
  EXPECT_EQ(order, (std::vector<int>{0, 2, 4, 6, 8, 9, 10, 11, 12, 13}));
  kova_rt::detail::wake_all(list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(waiters[13]->fired(), 13);
  // Waiter 1 was withdrawn before wake_all, so nothing may have fired it.
  EXPECT_EQ(waiters[1]->fired(), kova_rt::detail::Waiter::kPending);
}

// When several sources are ready, the first listed wins and the others keep
// what they hold.
TEST(Select, FirstReadyBranchWinsAndTheOthersKeepTheirItems) {
  auto rt = kova_rt::testing::make_runtime();
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto [btx, brx] = kova_rt::broadcast::channel<int>(4);
  auto [wtx, wrx] = kova_rt::watch::channel<int>(0);
  kova_rt::Notify n;
  kova_rt::ManualClock clock;
  // Every source is made ready before the first select, so the argument order alone decides each
  // round.
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(btx.send(2));
  wtx.send(3);
  n.notify_one();
  auto order = kova_rt::testing::run(*rt, [](auto& rx, auto& brx, auto& wrx, auto& n, auto& clock) -> awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> order;
    // Each win uses up what made that branch ready: round 0 takes the notification, round 1 the
    // queued item, and so on until only the timer is left. A loser that gave up its item would be
    // missing from the order.
    for (int i = 0; i < 5; ++i) {
      auto r = co_await kova_rt::select(kova_rt::on_notified(n), mpsc::on_recv(rx), kova_rt::broadcast::on_recv(brx),
                                        kova_rt::watch::on_changed(wrx), kova_rt::on_timeout(clock, 0ms));
      order.push_back(r.index());
    }
    co_return order;
  }(rx, brx, wrx, n, clock));
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(Select, WaitsForWhicheverSourceFiresLater) {
  auto rt = kova_rt::testing::make_runtime();
  auto [otx, orx] = kova_rt::oneshot::channel<std::string>();
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  kova_rt::ManualClock clock;
  auto h = rt->spawn([](auto& orx, auto& rx, auto& clock) -> awaitable<std::string> {
    auto r = co_await kova_rt::select(mpsc::on_recv(rx), kova_rt::oneshot::on_recv(orx),
                                      kova_rt::on_timeout(clock, 1s));
    co_return r.index() == 1 ? std::get<1>(r).value() : "wrong branch";
  }(orx, rx, clock));
  // The reply is held back until the timer is registered, so that select has to wait for it.
  ASSERT_TRUE(clock.wait_for_pending(1));
  ASSERT_TRUE(otx.send("reply"));
  EXPECT_EQ(kova_rt::testing::run(*rt, h.join()).value(), "reply");
  EXPECT_EQ(clock.pending(), 0u);  // the losing timer was withdrawn
  EXPECT_EQ(rx.try_recv().error(), kova_rt::RecvError::Empty);
  (void)tx;
}

// Two producers racing into one select loop (items on a queue, wake-ups on a
// Notify): every item is received exactly once however the races fall.
TEST(Select, RacingSourcesLoseNoItem) {
  auto rt = kova_rt::testing::make_runtime();
  constexpr int kItems = 20000;
  // A capacity of 4 keeps the producer blocking and resuming, which gives the races many chances
  // to happen.
  auto [tx, rx] = mpsc::channel<int>(4);
  kova_rt::Notify poke;
  std::atomic<bool> done{false};
  std::thread poker([&] {
    while (!done.load()) poke.notify_one();
  });
  // The thread owns the only sender, so its end closes the queue, and the empty item that follows
  // ends the receiving loop.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.blocking_send(int{i}));
  });
  auto got = kova_rt::testing::run(*rt, [](auto& rx, auto& poke) -> awaitable<int> {
    int next = 0;
    for (;;) {
      auto r = co_await kova_rt::select(kova_rt::on_notified(poke), mpsc::on_recv(rx));
      if (r.index() == 0) continue;
      auto& item = std::get<1>(r);
      if (!item) co_return next;
      // Comparing with a running count catches a lost, repeated or reordered item, where a total
      // alone could miss it.
      EXPECT_EQ(*item, next);
      ++next;
    }
  }(rx, poke));
  // The poker loops until this is set, so it must come before the join.
  done = true;
  poker.join();
  producer.join();
  EXPECT_EQ(got, kItems);
}

}  // namespace
