// The receiving side of the QUIC datagram benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kova_bench {

// Counts datagrams at the viewer, and the time of the last, until its
// connection stops. `Conn` is anything with read_datagram(): a QUIC driver
// or a link.
template <class Conn>
boost::asio::awaitable<void> count_datagrams(std::shared_ptr<Conn> d, std::atomic<std::size_t>* got,
                                             std::atomic<std::int64_t>* last_ns) {
  for (;;) {
    auto r = co_await d->read_datagram();
    if (!r) co_return;
    got->fetch_add(1, std::memory_order_relaxed);
    last_ns->store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
}

// Times the steady part of a round where the datagrams arrive: from the
// `warmup`th datagram of the round to its last one. Neither the start of a
// burst (an empty pipe, a sender that has not found its pace) nor the quiet
// time that tells a round is over counts, so that both sides of a pair are
// measured over the same phase. Used from one thread (or one strand) at a
// time; the benchmark reads it once the round is over.
class SteadyWindow {
 public:
  explicit SteadyWindow(std::size_t warmup) : warmup_(warmup) {}

  void start_round() {
    count_ = 0;
    warm_at_ = last_ = 0;
  }
  void on_datagram() {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (++count_ == warmup_) warm_at_ = now;
    last_ = now;
  }
  // Nanoseconds since the clock's epoch; 0 before the first datagram.
  std::int64_t last_ns() const { return last_; }
  std::size_t count() const { return count_; }

  // Ends the round: its steady time and datagrams go to the totals, and
  // its time is the iteration's (the benchmark runs on manual time).
  // False when the round never got past its warm-up.
  bool finish_round(benchmark::State& state) {
    if (count_ <= warmup_) {
      state.SkipWithError("a round ended before its warm-up was over");
      return false;
    }
    const double seconds = static_cast<double>(last_ - warm_at_) * 1e-9;
    state.SetIterationTime(seconds);
    steady_items_ += count_ - warmup_;
    received_ += count_;
    return true;
  }

  // Datagrams per second over the steady windows, and the share of all
  // sent datagrams that arrived.
  void report(benchmark::State& state, std::size_t sent_per_round) const {
    state.SetItemsProcessed(static_cast<std::int64_t>(steady_items_));
    state.counters["received_share"] =
        static_cast<double>(received_) / static_cast<double>(sent_per_round * state.iterations());
  }

 private:
  std::size_t warmup_;
  std::size_t count_ = 0;
  std::int64_t warm_at_ = 0;
  std::int64_t last_ = 0;
  std::size_t steady_items_ = 0;
  std::size_t received_ = 0;
};

// Runs the benchmarks with the repetitions of a pair's two sides shuffled
// among each other unless the command line says otherwise, so that a
// stretch of load elsewhere on the machine falls on both sides alike
// rather than on whichever ran at the time.
inline int run_interleaved(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).starts_with("--benchmark_enable_random_interleaving")) given = true;
  }
  if (!given) args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace kova_bench
