#include "kova_rt/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "kova_rt/mpsc.hpp"
#include "rt_test_support.hpp"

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

bool running_in_strand(const boost::asio::any_io_executor& ex) {
  if (auto* s = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>())
    return s->running_in_this_thread();
  if (auto* s = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) return s->running_in_this_thread();
  return false;
}

// A task spawned from inside a task (through the parent's own executor) does
// not run inside the parent's strand, so the two are not serialised.
TEST(Runtime, TasksSpawnedFromTasksAreNotSerialisedWithTheirParent) {
  auto rt = kova_rt::testing::make_runtime(2);
  auto parent = rt->spawn([]() -> awaitable<bool> {
    auto own = co_await boost::asio::this_coro::executor;
    EXPECT_TRUE(running_in_strand(own));
    auto child = kova_rt::spawn(own, [](boost::asio::any_io_executor parent) -> awaitable<bool> {
      co_return !running_in_strand(parent);
    }(own));
    co_return (co_await child.join()).value_or(false);
  }());
  EXPECT_TRUE(kova_rt::testing::run(*rt, parent.join()).value_or(false));
}

TEST(Runtime, BlockOnDrivesTheMainCoroutineOnTheCallingThread) {
  auto rt = kova_rt::testing::make_runtime();
  auto caller = std::this_thread::get_id();
  int code = rt->block_on([](kova_rt::Runtime& rt, std::thread::id caller) -> awaitable<int> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    auto h = rt.spawn([]() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
    auto worker = (co_await h.join()).value();
    EXPECT_NE(worker, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    co_return 3;
  }(*rt, caller));
  EXPECT_EQ(code, 3);
  EXPECT_THROW(rt->block_on([]() -> awaitable<void> {
    throw std::runtime_error("fatal");
    co_return;
  }()),
               std::runtime_error);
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

}  // namespace
