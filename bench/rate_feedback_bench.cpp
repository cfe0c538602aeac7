// One RATE_FEEDBACK through the rate controller with every window full:
// 10 s of send bins (the policer sorts 41 of them), a second of loss
// records, 5 % random loss so the loss gate and the random-loss step both
// run the policer detector. Time per iteration is the cost of one report of
// 20 packets.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "kova_flow/rate_controller.hpp"

namespace {

using namespace kova_flow;
using std::chrono::microseconds;
using std::chrono::seconds;

constexpr int kPerReport = 20;
constexpr std::int64_t kSpacingUs = 1'000;  // 1,000 packets/s, 8 Mbit/s

struct Source {
  Instant epoch = Instant{} + seconds(1000);
  std::uint64_t seq = 0;
  std::int64_t send_us = 0;
  std::vector<FeedbackResult> batch;

  const std::vector<FeedbackResult>& next() {
    batch.clear();
    for (int i = 0; i < kPerReport; ++i) {
      FeedbackResult r;
      r.seq = ++seq;
      r.received = seq % 20 != 7;
      r.send_time = epoch + microseconds(send_us);
      // A little jitter keeps the groups and the trend busy.
      r.arrival_us = send_us + 30'000 + static_cast<std::int64_t>(seq % 5) * 300;
      r.size = 1'000;
      batch.push_back(r);
      send_us += kSpacingUs;
    }
    return batch;
  }
  Instant now() const { return epoch + microseconds(send_us + 31'000); }
};

void RateFeedback(benchmark::State& state) {
  Source src;
  RateController rc(src.epoch);
  rc.policer_enabled = true;
  rc.rtt = std::chrono::milliseconds(40);
  // Fill every window: 12 s of reports.
  for (int i = 0; i < 12'000 / kPerReport; ++i) {
    const auto& b = src.next();
    rc.on_feedback(b, 0, src.now());
  }
  for (auto _ : state) {
    const auto& b = src.next();
    rc.on_feedback(b, 0, src.now());
    benchmark::DoNotOptimize(rc.rate);
  }
  state.counters["bins"] = static_cast<double>(rc.bins.size());
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("per report of 20 packets");
}
BENCHMARK(RateFeedback);

}  // namespace
