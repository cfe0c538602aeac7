#include "kova_audio/delay_estimator.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kova_audio {
namespace {

using std::chrono::milliseconds;
const Instant kT0 = Instant{} + std::chrono::hours(1);

Instant at_s(double s) {
  return kT0 + std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(s));
}

TEST(DelayEstimator, DriftIsFittedFromTenCompletedSecondsAndClamped) {
  struct Case {
    double clock;  // sender samples per local second, relative
    double drift;
  };
  // A slow sender clock makes frames arrive ever later: a positive drift.
  for (const auto& c : {Case{1.0, 0.0}, Case{0.999, 0.001}, Case{0.995, 0.003}, Case{1.005, -0.003}}) {
    DelayEstimator est(PlayoutMode::LowLatency);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> jitter(0, 0.004);
    for (int i = 0; i <= 50 * 9; ++i) {
      const double x = i * 0.02;
      est.record_arrival(at_s(x + jitter(rng)), std::llround(x * 48000 * c.clock));
    }
    EXPECT_EQ(est.drift(), 0.0) << "fitted before ten completed seconds";
    for (int i = 50 * 9 + 1; i <= 50 * 30; ++i) {
      const double x = i * 0.02;
      est.record_arrival(at_s(x + jitter(rng)), std::llround(x * 48000 * c.clock));
    }
    EXPECT_NEAR(est.drift(), c.drift, 0.0003) << c.clock;
  }
}

TEST(DelayEstimator, TargetFollowsThe97thPercentileWithinModeBounds) {
  DelayEstimator empty(PlayoutMode::LowLatency);
  empty.target(kT0, 0.010, 0);
  EXPECT_DOUBLE_EQ(empty.target_delay(), 0.020);  // 10 ms need raised to the minimum

  struct Case {
    double late_ms;
    double target;
  };
  for (const auto& c : {Case{14.5, 0.025}, Case{200.5, 0.120}}) {
    DelayEstimator est(PlayoutMode::LowLatency);
    // One on-time frame sets the base; then every frame is late by late_ms.
    est.record_arrival(kT0, 0);
    for (int i = 1; i < 100; ++i) est.record_arrival(at_s(i * 0.02 + c.late_ms / 1000), i * 960);
    est.target(at_s(2.5), 0.010, 0);
    EXPECT_NEAR(est.target_delay(), c.target, 1e-9) << c.late_ms;
  }

  DelayEstimator red(PlayoutMode::Normal);
  red.record_arrival(kT0, 0);
  red.target(kT0, 0.010, 1920);  // 40 ms of redundancy reach
  EXPECT_NEAR(red.target_delay(), 0.001 + 0.040 + 0.010, 1e-9);
}

// Feeds 20 ms frames with a spike episode of `peak` extra delay at each given
// second.
DelayEstimator with_spikes(std::vector<double> starts, double peak) {
  DelayEstimator est(PlayoutMode::LowLatency);
  const double end = starts.back() + 2;
  for (int i = 0; i * 0.02 <= end; ++i) {
    const double x = i * 0.02;
    double extra = 0;
    for (double s : starts) {
      if (x >= s && x < s + 0.1) extra = peak;
    }
    est.record_arrival(at_s(x + extra), i * 960);
  }
  return est;
}

TEST(DelayEstimator, SpikeEpisodesSetAHoldAndAnAllowance) {
  struct Case {
    std::vector<double> starts;
    std::optional<double> hold_s;  // from the closing arrival
  };
  const Case cases[] = {
      {{20, 80}, 180}, {{20, 40}, 120}, {{20, 320}, std::nullopt}, {{20}, std::nullopt}};
  for (const auto& c : cases) {
    auto est = with_spikes(c.starts, 0.080);
    EXPECT_EQ(est.episode_count(), c.starts.size());
    ASSERT_EQ(est.hold_until().has_value(), c.hold_s.has_value());
    if (!c.hold_s) continue;
    const double until = std::chrono::duration<double>(*est.hold_until() - kT0).count();
    // closes 100 ms into the calm after the 100 ms spike
    EXPECT_NEAR(until - c.starts.back(), *c.hold_s + 0.2, 0.05);
  }

  auto est = with_spikes({20, 40}, 0.080);
  const double last = 42;
  est.target(at_s(last), 0.010, 0);
  EXPECT_TRUE(est.spike_allowance());
  EXPECT_NEAR(est.target_delay(), 0.080 + 0.010 + 0.005, 0.002);
  est.target(at_s(40 + 130), 0.010, 0);
  EXPECT_FALSE(est.spike_allowance());
}

}  // namespace
}  // namespace kova_audio
