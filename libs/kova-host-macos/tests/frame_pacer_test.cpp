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
       {{100, 100, 100}, {103, 10'100, 10'900}, {10'950, 20'100, 20'100}, {21'000, 30'100, 30'400}}},
      // An idle screen: the change goes out at once and starts a new grid,
      // with no frame squeezed in closer than an interval to the last.
      {"change after an idle spell",
       {{100, 100, 100}, {55'000, 55'000, 55'200}, {55'300, 65'200, 65'200}}},
      // A frame a whole interval late (the encode took long): the next waits
      // a full interval instead of catching up in a burst.
      {"behind by a whole interval",
       {{100, 100, 100}, {2'000, 10'100, 25'000}, {25'500, 35'000, std::nullopt}}},
      // Nothing changed: nothing is due, however long it has been.
      {"no change", {{100, 100, 100}, {std::nullopt, std::nullopt, std::nullopt}}},
      // Several changes before a frame: the first one counts.
      {"first change counts", {{100, 100, 100}, {12'000, 12'000, std::nullopt}, {12'500, 12'000, 12'000}}},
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
