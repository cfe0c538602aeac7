#include "kova_rt/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kova_rt/log.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/notify.hpp"
#include "kova_test/rt.hpp"

namespace {

using boost::asio::awaitable;

// A count-down gate (std::latch of g++ 12 can miss its wake-up).
class Gate {
 public:
  explicit Gate(int n) : n_(n) {}
  void arrive_and_wait() {
    std::unique_lock lock(m_);
    if (--n_ <= 0) cv_.notify_all();
    cv_.wait(lock, [&] { return n_ <= 0; });
  }
  void count_down() {
    std::lock_guard lock(m_);
    if (--n_ <= 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return n_ <= 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_;
};

TEST(Runtime, SpawnedTasksRunOnExactlyTheConfiguredWorkers) {
  auto rt = kova_rt::testing::make_runtime(2);
  EXPECT_EQ(rt->workers(), 2u);
  std::mutex m;
  std::set<std::thread::id> ids;
  Gate both(2);
  kova_rt::TaskSet set(rt->executor());
  // Two tasks that block their thread until both run: needs two workers.
  for (int i = 0; i < 2; ++i) {
    set.spawn([](std::mutex& m, std::set<std::thread::id>& ids, Gate& both) -> awaitable<void> {
      both.arrive_and_wait();
      std::lock_guard lock(m);
      ids.insert(std::this_thread::get_id());
      co_return;
    }(m, ids, both));
  }
  for (int i = 0; i < 50; ++i) {
    set.spawn([](std::mutex& m, std::set<std::thread::id>& ids) -> awaitable<void> {
      std::lock_guard lock(m);
      ids.insert(std::this_thread::get_id());
      co_return;
    }(m, ids));
  }
  kova_rt::testing::run(*rt, [](kova_rt::TaskSet& set) -> awaitable<void> {
    while (co_await set.join_next()) {
    }
  }(set));
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

// The hook runs once on each worker, on that worker, before it takes work.
TEST(Runtime, BeforeFirstWaitRunsOncePerWorker) {
  std::mutex m;
  std::vector<std::thread::id> hooked;
  kova_rt::RuntimeConfig config;
  config.workers = 2;
  config.before_first_wait = [&] {
    std::lock_guard lock(m);
    hooked.push_back(std::this_thread::get_id());
  };
  auto rt = kova_rt::Runtime::create(config);
  ASSERT_TRUE(rt.has_value());
  for (int i = 0; i < 20; ++i) {
    (*rt)->spawn([]() -> awaitable<void> { co_return; }()).detach();
  }
  kova_rt::testing::run(**rt, []() -> awaitable<void> { co_return; }());
  (*rt)->shutdown();
  std::lock_guard lock(m);
  ASSERT_EQ(hooked.size(), 2u);
  EXPECT_NE(hooked[0], hooked[1]);
  EXPECT_EQ(std::count(hooked.begin(), hooked.end(), std::this_thread::get_id()), 0);
}

bool running_in_strand(const boost::asio::any_io_executor& ex) {
  if (auto* s = ex.target<kova_rt::Strand>())
    return s->running_in_this_thread();
  if (auto* s = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) return s->running_in_this_thread();
  return false;
}

// Tasks given one strand (a connection's read loop, write loop and timer)
// never run at the same time, however many workers there are; each entry
// point can check that it runs there.
TEST(Runtime, TasksOnOneStrandNeverRunInParallel) {
  auto rt = kova_rt::testing::make_runtime(2);
  auto strand = rt->make_strand();
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<kova_rt::JoinHandle<void>> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.push_back(kova_rt::spawn(
        strand,
        [](kova_rt::Strand strand, std::atomic<int>& inside, std::atomic<int>& overlaps) -> awaitable<void> {
          for (int i = 0; i < 200; ++i) {
            kova_rt::assert_on(strand);
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            // Long enough for a second worker to enter if the strand let it.
            auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
            while (std::chrono::steady_clock::now() < until) {
            }
            inside.fetch_sub(1);
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
          }
        }(strand, inside, overlaps),
        "strand-user"));
  }
  for (auto& h : tasks) EXPECT_TRUE(kova_rt::testing::run(*rt, h.join()));
  EXPECT_EQ(overlaps.load(), 0);
}

// A task spawned through its parent's own executor shares the parent's
// strand; one spawned on the runtime's executor gets a strand of its own.
TEST(Runtime, SpawnHonoursTheExecutorItIsGiven) {
  auto rt = kova_rt::testing::make_runtime(2);
  auto parent = rt->spawn([](kova_rt::Runtime& rt) -> awaitable<std::pair<bool, bool>> {
    auto own = co_await boost::asio::this_coro::executor;
    EXPECT_TRUE(running_in_strand(own));
    auto check = [](boost::asio::any_io_executor parent) -> awaitable<bool> { co_return running_in_strand(parent); };
    auto same = kova_rt::spawn(own, check(own));
    auto other = kova_rt::spawn(rt.executor(), check(own));
    co_return std::pair{(co_await same.join()).value_or(false), (co_await other.join()).value_or(true)};
  }(*rt));
  EXPECT_EQ(kova_rt::testing::run(*rt, parent.join()).value(), (std::pair{true, false}));
}

// A worker busy with a long job does not hold up the jobs it queued: the
// other worker takes them, from wherever it waited (parked or in the
// reactor). One queued job alone stays with the worker that queued it, so
// the test queues two; the other worker may already be up and take the
// first before the second is queued, which also counts.
TEST(Runtime, AnIdleWorkerTakesTheJobsABusyOneQueued) {
  auto rt = kova_rt::testing::make_runtime(2);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::promise<bool> outcome;
    auto result = outcome.get_future();
    boost::asio::post(rt->executor(), [&] {
      struct Elsewhere {
        std::thread::id busy = std::this_thread::get_id();
        std::once_flag once;
        std::promise<void> ran;
      };
      auto elsewhere = std::make_shared<Elsewhere>();
      auto ran = elsewhere->ran.get_future();
      auto job = [elsewhere] {
        if (std::this_thread::get_id() != elsewhere->busy)
          std::call_once(elsewhere->once, [&] { elsewhere->ran.set_value(); });
      };
      boost::asio::post(rt->executor(), job);
      boost::asio::post(rt->executor(), job);
      // This worker stays busy until one of its jobs has run elsewhere.
      outcome.set_value(ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    });
    ASSERT_TRUE(result.get());
  }
}

TEST(RuntimeDeathTest, AssertOnCatchesACallFromTheWrongStrand) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled out";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto rt = kova_rt::testing::make_runtime(1);
        auto mine = rt->make_strand();
        auto theirs = rt->make_strand();
        kova_rt::testing::run(*rt, boost::asio::co_spawn(
                                       theirs, [mine]() -> awaitable<void> {
                                         kova_rt::assert_on(mine);
                                         co_return;
                                       },
                                       boost::asio::use_awaitable));
      },
      "called outside its strand");
}

// The main coroutine runs as a task; what it spawns and detaches (here on its
// own executor, waiting forever) does not keep block_on from returning, and a
// shutdown afterwards ends it.
TEST(Runtime, BlockOnReturnsWhenMainEndsWhateverItLeftRunning) {
  auto rt = kova_rt::testing::make_runtime();
  auto returned = std::async(std::launch::async, [&] {
    return rt->block_on([](kova_rt::Runtime& rt) -> awaitable<int> {
      auto ex = co_await boost::asio::this_coro::executor;
      kova_rt::spawn(ex, []() -> awaitable<void> {
        kova_rt::Notify never;
        co_await never.notified();
      }(), "left-behind").detach();
      auto h = rt.spawn([]() -> awaitable<int> { co_return 3; }());
      co_return (co_await h.join()).value();
    }(*rt));
  });
  EXPECT_EQ(kova_rt::testing::wait_or_die(returned, "block_on"), 3);
  rt->shutdown();
  EXPECT_THROW(rt->block_on([]() -> awaitable<void> {
    throw std::runtime_error("fatal");
    co_return;
  }()),
               boost::system::system_error);  // after shutdown nothing runs
}

TEST(Runtime, BlockOnRethrowsWhatMainThrowsAndEndsAtShutdown) {
  auto rt = kova_rt::testing::make_runtime();
  EXPECT_THROW(rt->block_on([]() -> awaitable<void> {
    throw std::runtime_error("fatal");
    co_return;
  }()),
               std::runtime_error);
  kova_rt::Notify started, never;
  auto waiting = std::async(std::launch::async, [&] {
    try {
      rt->block_on([](kova_rt::Notify& started, kova_rt::Notify& never) -> awaitable<void> {
        started.notify_one();
        co_await never.notified();
      }(started, never));
      return false;
    } catch (const boost::system::system_error& e) {
      return e.code() == boost::asio::error::operation_aborted;
    }
  });
  kova_rt::testing::run(*rt, started.notified());
  rt->shutdown();
  EXPECT_TRUE(kova_rt::testing::wait_or_die(waiting, "block_on"));
}

// The caller gets the very exception main threw, of its own type, whatever
// the runtime logs of it; a value comes back as it was returned.
TEST(Runtime, BlockOnHandsTheCallerWhatMainThrewAndReturned) {
  struct Refused : std::exception {
    int code = 0;
    const char* what() const noexcept override { return "refused"; }
  };
  auto rt = kova_rt::testing::make_runtime();
  try {
    rt->block_on([]() -> awaitable<void> {
      Refused r;
      r.code = 41;
      throw r;
      co_return;
    }());
    ADD_FAILURE() << "nothing thrown";
  } catch (const Refused& r) {
    EXPECT_EQ(r.code, 41);
  }
  EXPECT_EQ(rt->block_on([]() -> awaitable<std::string> { co_return std::string("kept"); }()), "kept");
}

// A task may stop the runtime (a fatal error seen on a worker): the call
// returns, the other tasks are aborted, and the owner's shutdown completes.
TEST(Runtime, ShutdownFromAWorkerDoesNotDeadlock) {
  auto rt = kova_rt::testing::make_runtime(2);
  kova_rt::Notify never;
  auto idle = rt->spawn(never.notified(), "idle");
  auto stopper = rt->spawn([](kova_rt::Runtime& rt) -> awaitable<int> {
    rt.shutdown();
    co_return 1;
  }(*rt), "stopper");
  auto done = std::async(std::launch::async, [&] { rt->shutdown(); });
  kova_rt::testing::wait_or_die(done, "shutdown");
  EXPECT_TRUE(stopper.is_finished());
  EXPECT_TRUE(idle.is_finished());
}

TEST(Runtime, SpawnBlockingReturnsResultsAndFailures) {
  auto rt = kova_rt::testing::make_runtime();
  auto r = kova_rt::testing::run(*rt, [](kova_rt::Runtime& rt) -> awaitable<int> {
    int v = co_await rt.spawn_blocking([] { return 6 * 7; });
    try {
      co_await rt.spawn_blocking([] { throw std::runtime_error("disk"); });
    } catch (const std::runtime_error&) {
      v += 1;
    }
    co_return v;
  }(*rt));
  EXPECT_EQ(r, 43);
}

TEST(Runtime, BlockingPoolNeverExceedsItsCap) {
  kova_rt::BlockingPool pool(3, std::chrono::seconds(10));
  std::atomic<int> running{0}, peak{0}, finished{0};
  Gate release(1);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.submit(kova_rt::detail::Job([&] {
      int now = running.fetch_add(1) + 1;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      if (now == 3) release.count_down();
      release.wait();
      running.fetch_sub(1);
      finished.fetch_add(1);
    })));
  }
  release.wait();
  while (finished.load() < 10) std::this_thread::yield();
  EXPECT_EQ(peak.load(), 3);
  EXPECT_EQ(pool.threads(), 3u);
}

// Shutdown aborts tasks that wait forever and returns; nothing hangs.
TEST(Runtime, ShutdownAbortsLiveTasks) {
  auto rt = kova_rt::testing::make_runtime();
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<int>();
  auto h = rt->spawn([](kova_rt::mpsc::Receiver<int> rx) -> awaitable<void> { (void)co_await rx.recv(); }(std::move(rx)));
  rt->shutdown();
  EXPECT_TRUE(h.is_finished());
  EXPECT_TRUE(tx.is_closed());  // the aborted task dropped its receiver
}

// Shutdown names the tasks it had to abort, so a hang at exit points at its cause.
TEST(Runtime, ShutdownLogsTheNamesOfLiveTasks) {
  kova_rt::log::init(*kova_rt::log::Filter::parse("kova_rt::runtime=info"));
  auto rt = kova_rt::testing::make_runtime();
  kova_rt::Notify never;
  auto a = rt->spawn(never.notified(), "conn-reader");
  auto b = rt->spawn([]() -> awaitable<void> { co_return; }(), "finished-early");
  kova_rt::testing::run(*rt, b.join());
  ::testing::internal::CaptureStderr();
  rt->shutdown();
  const std::string out = ::testing::internal::GetCapturedStderr();
  kova_rt::log::init(kova_rt::log::Filter());
  EXPECT_NE(out.find("aborting tasks at shutdown count=1 tasks=conn-reader"), std::string::npos) << out;
  EXPECT_EQ(out.find("finished-early"), std::string::npos);
}

}  // namespace
