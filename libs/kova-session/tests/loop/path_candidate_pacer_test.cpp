#include "kova_session/loop/path_candidate_pacer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova_session {
namespace {

using namespace std::chrono_literals;
using kova::v1::PathCandidates;

PathCandidates generation(std::uint32_t g, std::size_t candidates = 1, std::string ufrag = {}) {
  PathCandidates c;
  c.set_generation(g);
  for (std::size_t i = 0; i < candidates; ++i) {
    kova::v1::PathCandidate one;
    one.set_addr("10.0.0." + std::to_string(i + 1) + ":4000");
    c.add_candidates(std::move(one));
  }
  if (!ufrag.empty()) c.mutable_ice()->set_ufrag(ufrag);
  return c;
}

// A viewer raising the generation with every message gets a burst of
// restarts, then one per interval, always the newest generation, and none of
// its candidates for that generation lost.
TEST(PathCandidatePacer, RestartsAreABurstThenOnePerIntervalOfTheNewestGeneration) {
  PathCandidatePacer pacer;
  const auto t0 = kova_rt::Instant(100h);
  std::vector<std::uint32_t> handed;
  for (std::uint32_t g = 1; g <= 10; ++g) {
    if (auto now = pacer.offer(generation(g), t0)) handed.push_back(now->generation());
  }
  EXPECT_EQ(handed, (std::vector<std::uint32_t>{1, 2, 3}));
  // Candidates of a generation already running pass; an older one held back
  // behind the newest is dropped; more of the held one join it.
  EXPECT_TRUE(pacer.offer(generation(3), t0));
  EXPECT_TRUE(pacer.offer(generation(0), t0));
  EXPECT_FALSE(pacer.offer(generation(9), t0));
  EXPECT_FALSE(pacer.offer(generation(10, 2, "late"), t0));
  EXPECT_FALSE(pacer.due(t0 + PathCandidatePacer::kInterval - 1ms));
  auto due = pacer.due(t0 + PathCandidatePacer::kInterval);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->generation(), 10u);
  EXPECT_EQ(due->candidates_size(), 3u);
  EXPECT_EQ(due->ice().ufrag(), "late");
  EXPECT_FALSE(pacer.holding());
  EXPECT_TRUE(pacer.offer(generation(10), t0 + PathCandidatePacer::kInterval));
  // No token left: the next generation waits a whole interval.
  EXPECT_FALSE(pacer.offer(generation(11), t0 + PathCandidatePacer::kInterval + 1s));
  EXPECT_FALSE(pacer.due(t0 + PathCandidatePacer::kInterval + 1s));
  EXPECT_TRUE(pacer.due(t0 + 2 * PathCandidatePacer::kInterval));
  // A quiet viewer earns its burst back, and no more.
  const auto later = t0 + 60s;
  for (std::uint32_t g = 12; g < 12 + PathCandidatePacer::kBurst; ++g) EXPECT_TRUE(pacer.offer(generation(g), later));
  EXPECT_FALSE(pacer.offer(generation(20), later));
}

TEST(PathCandidatePacer, AHeldGenerationKeepsABoundedListOfCandidates) {
  PathCandidatePacer pacer;
  const auto t0 = kova_rt::Instant(1h);
  for (std::uint32_t g = 1; g <= PathCandidatePacer::kBurst; ++g) ASSERT_TRUE(pacer.offer(generation(g), t0));
  EXPECT_FALSE(pacer.offer(generation(7, 50), t0));
  EXPECT_FALSE(pacer.offer(generation(7, 50), t0));
  auto due = pacer.due(t0 + 1h);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->candidates_size(), PathCandidatePacer::kMaxHeldCandidates);
}

}  // namespace
}  // namespace kova_session
