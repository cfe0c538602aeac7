#include <gtest/gtest.h>

#include "link_sim.hpp"

namespace kova_audio {
namespace {

// Mean distance from the target over ticks [from, to), before the stream ends.
double mean_abs_error(const test::LinkRun& run, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += std::abs(run.delays[i].first - run.delays[i].second);
  return sum / static_cast<double>(to - from);
}

TEST(Playout, HoldsTheTargetOnAJitteryLossyLink) {
  JitterBuffer jb(PlayoutMode::LowLatency, 1);
  test::LinkParams p;
  p.seconds = 30;
  p.jitter = 0.015;
  p.loss = 0.03;
  p.seed = 11;
  p.reported_loss = 0.03f;
  const auto speech = test::bursts(48000 * 31, 3);
  p.signal = [&](std::size_t start, std::size_t n) {
    return std::vector<float>(speech.begin() + static_cast<std::ptrdiff_t>(start),
                              speech.begin() + static_cast<std::ptrdiff_t>(start + n));
  };
  const auto run = test::run_link(jb, p);
  const double target = jb.target_delay();
  EXPECT_GT(target, 0.020 + 0.010);  // the jitter raised it above the floor
  EXPECT_LT(target, 0.020 + 0.015 + 0.010 + 0.005 + 0.005);
  EXPECT_LT(mean_abs_error(run, 2000, 3000), 0.008);
  EXPECT_GT(jb.stats().restored_from_red, run.lost / 2);
  // only the rare double losses RED cannot repair are concealed
  EXPECT_LT(static_cast<double>(jb.stats().concealed_gap), 0.01 * static_cast<double>(jb.stats().frames_played));
}

TEST(Playout, RedRepairsEverySingleLoss) {
  JitterBuffer jb(PlayoutMode::LowLatency, 1);
  test::LinkParams p;
  p.seconds = 10;
  p.drop = [](std::uint32_t counter) { return counter % 7 == 3; };
  const auto run = test::run_link(jb, p);
  EXPECT_GT(run.lost, 60u);
  EXPECT_EQ(jb.stats().restored_from_red, run.lost);
  EXPECT_EQ(jb.stats().concealed_gap, 0u);
  EXPECT_EQ(jb.stats().concealed_decode, 0u);
}

TEST(Playout, TracksSenderClockDriftBySpeedAlone) {
  for (double clock : {1.0015, 0.9985}) {
    JitterBuffer jb(PlayoutMode::LowLatency, 1);
    test::LinkParams p;
    p.seconds = 40;
    p.clock = clock;
    std::vector<double> ratios;
    std::uint64_t stretched_at_20s = 0;
    std::uint64_t concealed_by_end = 0;
    const auto run = test::run_link(jb, p, [&](double t, JitterBuffer& b) {
      if (t > 30) ratios.push_back(b.ratio());
      if (t < 20) stretched_at_20s = b.stats().frames_stretched;
      if (t < 39.9) concealed_by_end = b.stats().concealed;
    });
    const std::uint64_t stretched_late = jb.stats().frames_stretched;
    // A fast sender delivers more samples than we play: drift < 0, speed > 1.
    EXPECT_NEAR(jb.drift(), 1.0 - clock, 0.0003) << clock;
    double mean_ratio = 0;
    for (double r : ratios) mean_ratio += r;
    mean_ratio /= static_cast<double>(ratios.size());
    EXPECT_NEAR(mean_ratio, clock, 0.0003) << clock;
    // Until the fit has ten seconds the delay wanders; afterwards speed alone
    // brings it back without stretching or jumping.
    EXPECT_LT(mean_abs_error(run, 3000, 4000), 0.003) << clock;
    EXPECT_EQ(stretched_late, stretched_at_20s) << clock;
    EXPECT_EQ(jb.stats().skipped_by_control, 0u) << clock;
    EXPECT_EQ(concealed_by_end, 0u) << clock;
  }
}

TEST(Playout, HeldBurstIsCutByAJumpWithFades) {
  JitterBuffer jb(PlayoutMode::LowLatency, 1);
  test::LinkParams p;
  p.seconds = 8;
  // Everything sent between 3.0 and 3.3 s arrives together at 3.34 s.
  p.extra_delay = [](double send) { return send >= 3.0 && send < 3.3 ? 3.3 - send : 0.0; };
  double max_delay_after = 0;
  const auto run = test::run_link(jb, p, [&](double t, JitterBuffer& b) {
    if (t > 3.35 && t < 7.9) max_delay_after = std::max(max_delay_after, b.current_delay());
  });
  const double skipped = static_cast<double>(jb.stats().skipped_by_control) / 48000.0;
  EXPECT_GT(skipped, 0.100);
  EXPECT_LT(skipped, 0.300);
  // the late arrivals raise the target to the mode's maximum, no further
  EXPECT_LT(max_delay_after, 0.120 + 0.015);
  EXPECT_LT(test::max_step(run.out), 0.1);
}

TEST(Playout, DelayStepIsAbsorbedByStretching) {
  JitterBuffer jb(PlayoutMode::Normal, 1);
  test::LinkParams p;
  p.seconds = 20;
  // From 5 s to 10 s the path is 60 ms slower.
  p.extra_delay = [](double send) { return send >= 5 && send < 10 ? 0.060 : 0.0; };
  const auto run = test::run_link(jb, p);
  EXPECT_GT(jb.stats().frames_stretched, 0u);
  EXPECT_EQ(jb.stats().concealed, jb.stats().concealed_underrun);  // only after the stream ends
  EXPECT_LT(mean_abs_error(run, 1500, 2000), 0.005);
  EXPECT_LT(test::max_step(run.out), 0.1);
}

}  // namespace
}  // namespace kova_audio
