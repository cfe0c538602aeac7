#include "kova_host_macos/capture/frame_pacer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using kova_host_macos::capture::FramePacer;

constexpr std::int64_t kInterval = 10'000;

// One step of a capture: the screen changes at `changed` (if any), then the
// frame is taken at `taken` (if any); `due` is what the pacer said between.
struct Step {
  std::optional<std::int64_t> changed;
  std::optional<std::int64_t> due;
  std::optional<std::int64_t> taken;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(FramePacer, FramesFollowChangesAtMostOncePerInterval) {
  const std::vector<Case> cases = {
      // Changes faster than the rate: each frame waits for its slot, and a
      // frame taken late keeps the grid, so the rate stays the one asked for.
      {"steady grid through late wake-ups",
       {{100, 100, 100}, {5'000, 10'100, 10'900}, {12'000, 20'100, 20'100}, {21'000, 30'100, 30'400}}},
      // An idle screen: the change goes out once the drawing pauses (a 32nd
      // of an interval) and starts a new grid, with no frame squeezed in
      // closer than an interval to the last.
      {"change after an idle spell",
       {{100, 100, 100}, {55'000, 55'312, 55'400}, {55'500, 65'400, 65'400}}},
      // A frame a whole interval late (the encode took long): the next waits
      // a full interval instead of catching up in a burst.
      {"behind by a whole interval",
       {{100, 100, 100}, {2'000, 10'100, 25'000}, {25'500, 35'000, std::nullopt}}},
      // Nothing changed: nothing is due, however long it has been.
      {"no change", {{100, 100, 100}, {std::nullopt, std::nullopt, std::nullopt}}},
      // A run of changes: the frame waits for a pause, but no longer than a
      // quarter of an interval after the first.
      {"run of changes",
       {{100, 100, 100},
        {12'000, 12'312, std::nullopt},
        {12'200, 12'512, std::nullopt},
        {14'400, 14'500, 14'500}}},
      // Drawing at the rate that waits for its slots (a program drawing at
      // the display's rate, out of phase with the grid): the grid moves
      // toward it by an eighth of an interval a frame, until the slot comes
      // as the drawing pauses. A picture drawn as a run goes out as the run
      // pauses, wherever the slot is.
      {"grid follows drawing at the rate",
       {{0, 0, 0},
        {4'000, 10'000, 10'000},
        {14'000, 20'000, 20'000},
        {24'000, 28'750, 28'750},
        {34'000, 37'500, 37'500},
        {44'000, 46'250, 46'250},
        {54'000, 55'000, 55'000},
        {64'000, 64'312, 64'312},
        {74'000, 74'312, std::nullopt},
        {75'000, 75'312, std::nullopt},
        {76'000, 76'312, 76'312},
        {84'000, 84'312, std::nullopt},
        {86'000, 86'312, 86'312}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramePacer pacer;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "step " << i);
      const Step& step = c.steps[i];
      if (step.changed) pacer.damaged(*step.changed);
      EXPECT_EQ(pacer.due(), step.due);
      if (step.taken) pacer.taken(*step.taken, kInterval);
    }
  }
}

}  // namespace
