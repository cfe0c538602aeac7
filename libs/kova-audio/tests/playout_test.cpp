#include <gtest/gtest.h>

#include "link_sim.hpp"

namespace kova_audio {
namespace {

double mean_abs_error(const test::LinkRun& run, std::size_t from) {
  double sum = 0;
  for (std::size_t i = from; i < run.delays.size(); ++i) sum += std::abs(run.delays[i].first - run.delays[i].second);
  return sum / static_cast<double>(run.delays.size() - from);
}

TEST(Playout, HoldsTheTargetOnAJitteryLossyLink) {
  JitterBuffer jb(PlayoutMode::LowLatency, 1);
  test::LinkParams p;
  p.seconds = 30;
  p.jitter = 0.015;
  p.loss = 0.03;
  p.seed = 11;
  p.reported_loss = 0.03f;
  p.signal = [](std::size_t start, std::size_t n) {
    auto s = test::bursts(start + n, 3);
    return std::vector<float>(s.begin() + static_cast<std::ptrdiff_t>(start), s.end());
  };
  const auto run = test::run_link(jb, p);
  const double target = jb.target_delay();
  EXPECT_GT(target, 0.020 + 0.010);  // the jitter raised it above the floor
  EXPECT_LT(target, 0.020 + 0.015 + 0.010 + 0.005 + 0.005);
  EXPECT_LT(mean_abs_error(run, 2000), 0.008);
  EXPECT_GT(jb.stats().restored_from_red, run.lost / 2);
  EXPECT_EQ(jb.stats().glitches, 0u);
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
    const auto run = test::run_link(jb, p, [&](double t, JitterBuffer& b) {
      if (t > 30) ratios.push_back(b.ratio());
    });
    // A fast sender delivers more samples than we play: drift < 0, speed > 1.
    EXPECT_NEAR(jb.drift(), 1.0 - clock, 0.0003) << clock;
    double mean_ratio = 0;
    for (double r : ratios) mean_ratio += r;
    mean_ratio /= static_cast<double>(ratios.size());
    EXPECT_NEAR(mean_ratio, clock, 0.0003) << clock;
    EXPECT_LT(mean_abs_error(run, 1500), 0.005) << clock;
    EXPECT_EQ(jb.stats().frames_stretched, 0u) << clock;
    EXPECT_EQ(jb.stats().skipped_by_control, 0u) << clock;
    EXPECT_EQ(jb.stats().concealed, 0u) << clock;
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
    if (t > 3.5) max_delay_after = std::max(max_delay_after, b.current_delay());
  });
  const double skipped = static_cast<double>(jb.stats().skipped_by_control) / 48000.0;
  EXPECT_GT(skipped, 0.100);
  EXPECT_LT(skipped, 0.300);
  EXPECT_LT(max_delay_after, 0.125);
  EXPECT_LT(test::max_step(run.out), 0.1);
}

TEST(Playout, SpikyDelayIsCompressedAfterwards) {
  JitterBuffer jb(PlayoutMode::Normal, 1);
  test::LinkParams p;
  p.seconds = 20;
  // 5 s into the call the path delay rises by 60 ms for good... then falls back.
  p.extra_delay = [](double send) { return send >= 5 && send < 10 ? 0.060 : 0.0; };
  const auto run = test::run_link(jb, p);
  EXPECT_GT(jb.stats().frames_stretched, 0u);
  // back on target within the last seconds
  EXPECT_LT(mean_abs_error(run, 1800), 0.01);
  EXPECT_LT(test::max_step(run.out), 0.1);
}

}  // namespace
}  // namespace kova_audio
