// Cross-thread queue throughput: producer threads hand integers to one
// consumer. Our mpsc (consumer: a coroutine on the runtime; producers: plain
// threads using blocking_send) against a baseline queue made of std::mutex and
// std::condition_variable (consumer: a thread). Items per second are reported.
//
//   --benchmark_filter=Mpsc        our queue, bounded and unbounded
//   --benchmark_filter=MutexQueue  the baseline
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "kova_rt/mpsc.hpp"
#include "kova_rt/runtime.hpp"

namespace {

// Shared out evenly among the producers: 200,000 for one, 50,000 each for four.
constexpr std::int64_t kItemsPerRun = 200'000;

// The baseline: one lock, one condition variable for the consumer and one for
// producers waiting on a bounded queue.
class MutexQueue {
 public:
  // A capacity of 0 means unbounded: push() then never waits for room.
  explicit MutexQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits while a bounded queue is full. It doesn't look at `closed_`, so producers must be done
  // before close().
  void push(std::uint64_t v) {
    std::unique_lock lock(m_);
    if (capacity_) not_full_.wait(lock, [&] { return q_.size() < capacity_; });
    q_.push_back(v);
    not_empty_.notify_one();
  }
  // Waits for an item or for close(). Items left at closing are still handed out; nullopt comes
  // only once the queue is both closed and empty.
  std::optional<std::uint64_t> pop() {
    std::unique_lock lock(m_);
    not_empty_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    auto v = q_.front();
    q_.pop_front();
    // One item taken frees one place, so waking one producer is enough.
    if (capacity_) not_full_.notify_one();
    return v;
  }
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    not_empty_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex m_;
  std::condition_variable not_empty_, not_full_;
  std::deque<std::uint64_t> q_;
  bool closed_ = false;
};

// Created on the first call and shared by the mpsc benchmarks; callers fetch it before their loop,
// which keeps its start-up out of the timing.
kova_rt::Runtime& runtime() {
  static auto rt = [] {
    auto r = kova_rt::Runtime::create();
    if (!r) std::abort();
    return std::move(*r);
  }();
  return *rt;
}

void run_mpsc(benchmark::State& state, std::size_t capacity) {
  const int producers = static_cast<int>(state.range(0));
  auto& rt = runtime();
  for (auto _ : state) {
    auto [tx, rx] = capacity ? kova_rt::mpsc::channel<std::uint64_t>(capacity)
                             : kova_rt::mpsc::unbounded_channel<std::uint64_t>();
    std::promise<std::uint64_t> done;
    auto sum = done.get_future();
    // The receiver is passed as a parameter, not captured: parameters live in the coroutine's
    // frame, while captures would die with the temporary lambda at the end of this statement.
    boost::asio::co_spawn(
        rt.executor(),
        [](kova_rt::mpsc::Receiver<std::uint64_t> rx) -> boost::asio::awaitable<std::uint64_t> {
          std::uint64_t s = 0;
          while (auto v = co_await rx.recv()) s += *v;
          co_return s;
        }(std::move(rx)),
        [&done](std::exception_ptr, std::uint64_t s) { done.set_value(s); });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      // Each producer sends through its own copy of the sender. The original is given up after
      // this loop, because the consumer's loop ends only when no sender is left; otherwise
      // sum.get() would block.
      threads.emplace_back([tx = tx, n = kItemsPerRun / producers]() mutable {
        for (std::int64_t i = 0; i < n; ++i) {
          if (!tx.blocking_send(static_cast<std::uint64_t>(i))) std::abort();
        }
      });
    }
    { auto gone = std::move(tx); }
    for (auto& t : threads) t.join();
    // Waits for the consumer's total, so an iteration covers receiving every item, not just
    // sending them.
    benchmark::DoNotOptimize(sum.get());
  }
  // Dividing first and multiplying back counts what was really sent, even if the division had a
  // remainder.
  state.SetItemsProcessed(state.iterations() * (kItemsPerRun / producers) * producers);
}

void run_mutex_queue(benchmark::State& state, std::size_t capacity) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    MutexQueue q(capacity);
    // Needs no atomic: only the consumer writes it, and it is read after the join.
    std::uint64_t sum = 0;
    std::thread consumer([&] {
      while (auto v = q.pop()) sum += *v;
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&q, n = kItemsPerRun / producers] {
        for (std::int64_t i = 0; i < n; ++i) q.push(static_cast<std::uint64_t>(i));
      });
    }
    for (auto& t : threads) t.join();
    // Comes after the producers are joined, so nothing is pushed later. The consumer drains the
    // rest and leaves its loop; without close() its join would hang.
    q.close();
    consumer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * (kItemsPerRun / producers) * producers);
}

void BM_MpscUnbounded(benchmark::State& state) { run_mpsc(state, 0); }
void BM_MpscBounded(benchmark::State& state) { run_mpsc(state, 1024); }
void BM_MutexQueueUnbounded(benchmark::State& state) { run_mutex_queue(state, 0); }
void BM_MutexQueueBounded(benchmark::State& state) { run_mutex_queue(state, 1024); }

// The argument is the number of producers. Wall time is used because the work happens on other
// threads.
BENCHMARK(BM_MpscUnbounded)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MpscBounded)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexQueueUnbounded)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexQueueBounded)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
