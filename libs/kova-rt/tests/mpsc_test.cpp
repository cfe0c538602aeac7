#include "kova_rt/mpsc.hpp"

#include <string>
#include <vector>

#include "kova_rt/test_runtime.hpp"
#include "kova_rt/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kova_rt/notify.hpp"
#include "kova_rt/task.hpp"
#include "kova_test/rt.hpp"

namespace {

using boost::asio::awaitable;
using kova_rt::RecvError;
using kova_rt::TrySendError;
namespace mpsc = kova_rt::mpsc;

TEST(Mpsc, DrainsEverythingQueuedBeforeCloseThenEnds) {
  auto rt = kova_rt::testing::make_runtime();
  struct Case {
    const char* name;
    bool explicit_close;
  };
  for (auto c : {Case{"last sender dropped", false}, Case{"receiver closed", true}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = mpsc::unbounded_channel<std::string>();
    auto tx2 = tx;
    ASSERT_TRUE(tx.try_send("a"));
    ASSERT_TRUE(tx2.try_send("b"));
    ASSERT_TRUE(tx.try_send("c"));
    if (c.explicit_close) {
      rx.close();
      std::string refused = "late";
      EXPECT_EQ(tx.try_send(std::move(refused)).error(), TrySendError::Closed);
      EXPECT_EQ(refused, "late");  // a refused item stays with the caller
    } else {
      { auto gone = std::move(tx); }
      EXPECT_EQ(rx.size(), 3u);
      { auto gone = std::move(tx2); }
    }
    auto got = kova_rt::testing::run(*rt, [](mpsc::Receiver<std::string>& rx) -> awaitable<std::string> {
      std::string all;
      for (;;) {
        auto r = co_await rx.recv();
        if (!r) {
          EXPECT_EQ(r.error(), RecvError::Closed);
          co_return all;
        }
        all += *r;
      }
    }(rx));
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
  }
}

TEST(Mpsc, TrySendAnswersFullThenClosed) {
  auto [tx, rx] = mpsc::channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  int third = 3;
  EXPECT_EQ(tx.try_send(std::move(third)).error(), TrySendError::Full);
  EXPECT_EQ(third, 3);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_TRUE(tx.try_send(std::move(third)));
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(4).error(), TrySendError::Closed);
  EXPECT_TRUE(tx.is_closed());
}

// Senders parked on a full queue get in in arrival order; closing hands the
// parked item back. One worker makes "started" imply "parked".
TEST(Mpsc, WaitingSendersAreServedInOrderAndGetTheirItemBackOnClose) {
  auto rt = kova_rt::testing::make_runtime(1);
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  kova_rt::Notify parked;
  using Result = std::expected<void, kova_rt::SendError<int>>;
  std::vector<kova_rt::JoinHandle<Result>> senders;
  for (int i = 1; i <= 4; ++i) {
    senders.push_back(rt->spawn([](mpsc::Sender<int> tx, int v, kova_rt::Notify& parked) -> awaitable<Result> {
      parked.notify_one();
      co_return co_await tx.send(v);
    }(tx, i, parked)));
    kova_rt::testing::run(*rt, parked.notified());
  }
  for (int expect = 0; expect < 3; ++expect) {
    EXPECT_EQ(kova_rt::testing::run(*rt, [](mpsc::Receiver<int>& rx) -> awaitable<int> {
                co_return (co_await rx.recv()).value();
              }(rx)),
              expect);
  }
  rx.close();  // sender 4 is still parked: refused, item handed back
  for (int i = 0; i < 4; ++i) {
    auto r = kova_rt::testing::run(*rt, senders[i].join());
    ASSERT_TRUE(r);
    if (i < 3) {
      EXPECT_TRUE(*r);
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().value, 4);
    }
  }
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

// Receivers woken inside a batch (nested ones hold into the outermost) resume
// only once the outermost batch ends, and then every one of them, once: a
// small batch and one cut into several jobs. One worker makes "started" imply
// "parked" and a finished probe imply "nothing posted".
TEST(Mpsc, WakeUpsHeldByABatchAreHandedOverWhenItEnds) {
  for (const int receivers_count : {3, 40}) {
    SCOPED_TRACE(receivers_count);
    auto rt = kova_rt::testing::make_runtime(1);
    std::atomic<int> resumed{0};
    kova_rt::Notify parked;
    std::vector<mpsc::Sender<int>> senders;
    std::vector<kova_rt::JoinHandle<int>> receivers;
    for (int i = 0; i < receivers_count; ++i) {
      auto [tx, rx] = mpsc::channel<int>(1);
      senders.push_back(std::move(tx));
      receivers.push_back(rt->spawn(
          [](mpsc::Receiver<int> rx, kova_rt::Notify& parked, std::atomic<int>& resumed) -> awaitable<int> {
            parked.notify_one();
            auto v = co_await rx.recv();
            resumed.fetch_add(1);
            co_return v.value();
          }(std::move(rx), parked, resumed)));
      kova_rt::testing::run(*rt, parked.notified());
    }
    {
      const kova_rt::detail::WakeBatch outer;
      {
        const kova_rt::detail::WakeBatch inner;
        for (int i = 0; i < receivers_count; ++i) ASSERT_TRUE(senders[i].try_send(int{i}));
      }
      kova_rt::testing::run(*rt, []() -> awaitable<void> { co_return; }());
      EXPECT_EQ(resumed.load(), 0);
    }
    for (int i = 0; i < receivers_count; ++i) {
      auto r = kova_rt::testing::run(*rt, receivers[i].join());
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, i);
    }
    EXPECT_EQ(resumed.load(), receivers_count);
  }
}

// Many threads and coroutines send concurrently into a small bounded queue:
// every item arrives exactly once and each producer's items stay in order.
TEST(Mpsc, ManySendersLoseNothingAndKeepPerSenderOrder) {
  auto rt = kova_rt::testing::make_runtime();
  constexpr int kThreads = 4, kTasks = 4, kPerProducer = 5000;
  auto [tx, rx] = mpsc::channel<std::pair<int, int>>(8);
  std::vector<std::thread> threads;
  for (int p = 0; p < kThreads; ++p) {
    threads.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.blocking_send({p, i}));
    });
  }
  for (int p = kThreads; p < kThreads + kTasks; ++p) {
    rt->spawn([](mpsc::Sender<std::pair<int, int>> tx, int p) -> awaitable<void> {
        for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(co_await tx.send({p, i}));
      }(tx, p))
        .detach();
  }
  { auto gone = std::move(tx); }
  auto counts = kova_rt::testing::run(*rt, [](mpsc::Receiver<std::pair<int, int>>& rx) -> awaitable<std::vector<int>> {
    std::vector<int> next(kThreads + kTasks, 0);
    while (auto r = co_await rx.recv()) {
      auto [p, i] = *r;
      EXPECT_EQ(i, next[p]) << "producer " << p;
      next[p] = i + 1;
    }
    co_return next;
  }(rx));
  for (auto& t : threads) t.join();
  for (int c : counts) EXPECT_EQ(c, kPerProducer);
}

// Sends racing with close: whatever a sender was told was accepted is
// received, and nothing else.
TEST(Mpsc, CloseRacingWithSendsLosesNoAcceptedItem) {
  auto rt = kova_rt::testing::make_runtime();
  for (int round = 0; round < 50; ++round) {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 3; ++p) {
      threads.emplace_back([tx = tx, &accepted]() mutable {
        for (int i = 0; i < 2000; ++i) {
          if (tx.try_send(int{i})) accepted.fetch_add(1);
        }
      });
    }
    { auto gone = std::move(tx); }
    auto received = kova_rt::testing::run(*rt, [](mpsc::Receiver<int>& rx, int round) -> awaitable<int> {
      int n = 0;
      while (co_await rx.recv()) {
        if (++n == 100 + round * 50) rx.close();
      }
      co_return n;
    }(rx, round));
    for (auto& t : threads) t.join();
    EXPECT_EQ(received, accepted.load());
  }
}

// A recv that is aborted while it waits takes no item: the next recv gets it.
TEST(Mpsc, AbortedRecvLosesNoItem) {
  auto rt = kova_rt::testing::make_runtime();
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  kova_rt::Notify started;
  auto h = rt->spawn([](mpsc::Receiver<int>& rx, kova_rt::Notify& started) -> awaitable<int> {
    started.notify_one();
    auto r = co_await rx.recv();
    co_return r ? *r : -1;
  }(rx, started));
  kova_rt::testing::run(*rt, started.notified());
  h.abort();
  auto r = kova_rt::testing::run(*rt, h.join());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kova_rt::JoinError::Cancelled);
  ASSERT_TRUE(tx.try_send(7));
  EXPECT_EQ(rx.try_recv().value(), 7);
}

// Cancellation racing with deliveries, many times: a receiver repeatedly
// aborted mid-recv never swallows an item.
TEST(Mpsc, RecvCancelledUnderLoadLosesNothing) {
  auto rt = kova_rt::testing::make_runtime();
  constexpr int kItems = 20000;
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  std::atomic<int> received{0};
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kItems; ++i) {
      ASSERT_TRUE(tx.try_send(int{i}));
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  int expected_next = 0;
  bool closed = false;
  while (!closed) {
    auto h = rt->spawn([](mpsc::Receiver<int>& rx, int& next, bool& closed) -> awaitable<void> {
      for (int k = 0; k < 50; ++k) {
        auto r = co_await rx.recv();
        if (!r) {
          closed = true;
          co_return;
        }
        EXPECT_EQ(*r, next);
        ++next;
      }
    }(rx, expected_next, closed));
    h.abort();
    (void)kova_rt::testing::run(*rt, h.join());
  }
  producer.join();
  EXPECT_EQ(expected_next, kItems);
  (void)received;
}

TEST(Mpsc, DroppingTheReceiverRefusesWaitingSenders) {
  auto rt = kova_rt::testing::make_runtime();
  auto [tx, rx] = mpsc::channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("first"));
  std::thread blocked([tx = tx]() mutable {
    auto r = tx.blocking_send("second");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value, "second");
  });
  // Give the thread a moment to park (the outcome is the same if it has not).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  { auto gone = std::move(rx); }
  blocked.join();
}

}  // namespace

namespace {

// A producer waiting for room while serving its timer: the timer wins without
// costing the item or a place; once the receiver makes room the reservation
// wins, and an unused permit gives its place back.
TEST(Mpsc, ReserveInsideSelectKeepsTheItemUntilThereIsRoom) {
  kova_rt::TestRuntime rt;
  auto [tx, rx] = kova_rt::mpsc::channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("first"));
  EXPECT_EQ(tx.try_reserve().error(), kova_rt::TrySendError::Full);
  kova_rt::Timer timer(rt.clock());
  std::vector<std::string> log;
  auto producer = rt.spawn([](kova_rt::mpsc::Sender<std::string> tx, kova_rt::Timer& timer, kova_rt::Clock& clock,
                              std::vector<std::string>& log) -> awaitable<void> {
    std::string item = "second";
    for (;;) {
      timer.arm(clock.now() + std::chrono::milliseconds(10));
      auto r = co_await kova_rt::select(tx.on_reserve(), timer.on_expiry());
      if (r.index() == 1) {
        log.push_back("tick");
        continue;
      }
      auto permit = std::move(std::get<0>(r)).value();
      EXPECT_TRUE(permit.send(std::move(item)));
      co_return;
    }
  }(tx, timer, rt.clock(), log));
  rt.advance(std::chrono::milliseconds(25));
  EXPECT_EQ(log, (std::vector<std::string>{"tick", "tick"}));
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx.try_recv().value(), "first");
  rt.run_until_idle();
  EXPECT_TRUE(producer.is_finished());
  EXPECT_EQ(rx.try_recv().value(), "second");

  {
    auto unused = tx.try_reserve();
    ASSERT_TRUE(unused);
    EXPECT_EQ(tx.try_send("blocked").error(), kova_rt::TrySendError::Full);
  }
  EXPECT_TRUE(tx.try_send("after"));
  auto gone = kova_rt::mpsc::channel<int>(1).first;  // its receiver is gone
  EXPECT_EQ(gone.try_reserve().error(), kova_rt::TrySendError::Closed);
  auto late = tx.try_reserve();
  ASSERT_FALSE(late);  // "after" fills the queue
  EXPECT_EQ(rx.try_recv().value(), "after");
  auto p = tx.try_reserve();
  ASSERT_TRUE(p);
  rx.close();
  auto back = p->send("too late");
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().value, "too late");
}

// The unbounded receiver hands out a batch it took in one step: order holds,
// size() counts it, and items queued before a close are still delivered.
TEST(Mpsc, UnboundedBatchKeepsOrderAndCount) {
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<int>();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.try_send(int(i)));
  EXPECT_EQ(rx.try_recv().value(), 0);
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(rx.size(), 5u);
  rx.close();
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(rx.try_recv().value(), i);
  EXPECT_EQ(rx.try_recv().error(), kova_rt::RecvError::Closed);
}

// The spent batch becomes the next queue: items of a type that owns memory
// keep their order and values over several rounds, also across a receiver
// moved in the middle of a batch.
TEST(Mpsc, BatchStorageTakesTheNextItems) {
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<std::unique_ptr<int>>();
  int next_sent = 0, next_received = 0;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.try_send(std::make_unique<int>(next_sent++)));
    EXPECT_EQ(*rx.try_recv().value(), next_received++);
    EXPECT_EQ(rx.size(), 4u);
    auto moved = std::move(rx);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(next_sent++)));
    EXPECT_EQ(moved.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(*moved.try_recv().value(), next_received++);
    EXPECT_EQ(moved.try_recv().error(), RecvError::Empty);
    rx = std::move(moved);
  }
}

// A bounded receiver takes its queue in one step too; the items it holds keep
// their places until they are handed out, so the bound is on items sent and
// not yet received, and a thread blocked on a full queue gets in as soon as
// one is.
TEST(Mpsc, BoundedBatchKeepsItsPlacesUntilHandedOut) {
  auto rt = kova_rt::testing::make_runtime();
  auto [tx, rx] = kova_rt::mpsc::channel<int>(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(int(i)));
  EXPECT_EQ(rx.try_recv().value(), 0);  // 1 and 2 now wait in the batch
  ASSERT_TRUE(tx.try_send(3));
  EXPECT_EQ(tx.try_send(4).error(), TrySendError::Full);
  EXPECT_EQ(rx.size(), 3u);

  std::atomic<bool> sent = false;
  std::thread blocked([&, tx = tx]() mutable {
    ASSERT_TRUE(tx.blocking_send(4));
    sent = true;
  });
  EXPECT_EQ(rx.try_recv().value(), 1);
  for (int expect = 2; expect <= 4; ++expect) {
    EXPECT_EQ(kova_rt::testing::run(*rt, [](mpsc::Receiver<int>& rx) -> awaitable<int> {
                co_return (co_await rx.recv()).value();
              }(rx)),
              expect);
  }
  blocked.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

}  // namespace
