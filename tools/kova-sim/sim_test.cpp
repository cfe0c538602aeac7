// The network scenarios with fixed seeds. Scenarios longer than the test
// suite can afford run shortened here (the times of their changes kept);
// `make sim` runs them at full length.
#include <gtest/gtest.h>

#include "sim.hpp"

namespace kova_sim {
namespace {

Scenario named(const std::string& name, double duration) {
  for (auto s : scenarios())
    if (s.name == name) {
      s.duration = duration;
      return s;
    }
  ADD_FAILURE() << "no scenario " << name;
  return {};
}

TEST(Scenario, StartupReachesCapacityWithoutStandingQueue) {
  const auto r = run(named("startup", 25));
  const auto reached = first_at_least(r, 0, 0.8 * 20e6);
  ASSERT_TRUE(reached);
  EXPECT_LE(*reached, 15.0);
  EXPECT_LT(max_queue_ms(r, *reached, 25), 100.0);
  EXPECT_EQ(r.viewer.decode_mismatches, 0u);
}

TEST(Scenario, CapacityDropIsFollowedAndFramesStayOnTime) {
  const auto r = run(named("capacity-drop", 30));
  const auto followed = first_at_most(r, 20, 5e6);
  ASSERT_TRUE(followed);
  EXPECT_LE(*followed - 20, 2.0);
  EXPECT_GE(on_time_share(r, 24, 29), 0.95);
}

TEST(Scenario, RandomLossNeitherCollapsesTheRateNorLeavesShardsLost) {
  const auto r = run(named("random-loss", 20));
  EXPECT_GE(mean_rate(r, 10, 20), 0.5 * 20e6);
  EXPECT_GT(r.viewer.repaired_by_parity + r.viewer.repaired_by_resend, 0u);
  EXPECT_GE(on_time_share(r, 5, 19), 0.95);
  EXPECT_EQ(r.viewer.decode_mismatches, 0u);
}

TEST(Scenario, PolicerIsDetectedAndTheRateSettlesBelowIt) {
  const auto r = run(named("policer", 30));
  EXPECT_GE(r.policer_detections, 1u);
  EXPECT_LT(mean_rate(r, 20, 30), 8e6);
}

TEST(Scenario, RouteChangeResetsTheController) {
  const auto r = run(named("route-change", 16));
  ASSERT_EQ(r.route_resets.size(), 1u);
  const auto [before, after] = r.route_resets[0];
  // A route change without a low RTT restarts at the start rate or below.
  EXPECT_DOUBLE_EQ(after, std::min(before, kova_flow::FlowSender::kStartRate));
}

TEST(Scenario, CompetingFlowEntersCompetitiveModeAndKeepsItsShare) {
  const auto r = run(named("competing-flow", 40));
  EXPECT_GE(r.competitive_entries, 1u);
  EXPECT_GE(mean_rate(r, 25, 40), 0.25 * 20e6);
}

}  // namespace
}  // namespace kova_sim
