// Display list, layout description and mode changes: the algorithms on the
// scripted port, then the XRandR port on an Xvfb of the test's own.
#include <gtest/gtest.h>

#include <cmath>

#include "kova_host_macos/display.hpp"
#include "kova_host_macos/linux/x11_display.hpp"
#include "kova_test/fake_display.hpp"
#include "xvfb.hpp"

namespace kova_host_macos::display {
namespace {

using kova_test::FakeDisplayPort;

// Leaving points_w at 0 makes the mode as wide in points as in pixels, which is scale 1; a smaller
// value makes it HiDPI, so 3024 pixels over 1512 points is scale 2. The native value serves as a
// tag by which a test can tell which mode was picked.
SystemMode mode(std::uint32_t pw, std::uint32_t ph, double hz, std::uint32_t points_w = 0, std::uint64_t native = 0) {
  return SystemMode{pw, ph, points_w == 0 ? pw : points_w, hz, native};
}

// The mode list starts empty and the rotation at 0; tests that need either set the field on the
// returned value before handing it to the port.
FakeDisplayPort::Display display(std::uint32_t id, double x, double y, double w, double h, bool main,
                                 std::optional<SystemMode> current) {
  return FakeDisplayPort::Display{SystemDisplay{id, x, y, w, h, main}, current, {}, 0};
}

// Sizes use each display's own scale, but origins all use the largest one, so the layout shares
// one pixel grid. The second display is scale 1 and stays 1920 wide, yet its x of 1512 becomes
// 1512 × 2 = 3024 and its y of -0.25 becomes -0.5 before rounding.
TEST(ActiveDisplays, RetinaBesideStandardUsesLargestScaleForOrigins) {
  FakeDisplayPort port;
  port.set_displays(std::vector{display(1, 0, 0, 1512, 982, true, mode(3024, 1964, 120, 1512)),
                                display(2, 1512, -0.25, 1920, 1080, false, mode(1920, 1080, 0))});
  const auto list = active_displays(port);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].scale, 2.0);
  EXPECT_EQ(list[0].pixel_width, 3024u);
  EXPECT_EQ(list[0].pixel_height, 1964u);
  EXPECT_EQ(list[0].refresh_rate, 120.0);
  EXPECT_EQ(list[1].pixel_x, 3024);
  EXPECT_EQ(list[1].pixel_y, -1);  // -0.5 rounds away from zero
  EXPECT_EQ(list[1].pixel_width, 1920u);
  EXPECT_EQ(list[1].refresh_rate, 60.0);  // a mode without refresh reports 60
  EXPECT_TRUE(list[0].main);
}

// A list the port can't read gives no displays rather than an error. A display without a current
// mode is still listed, with scale 1 and 60 Hz, and its x of 10.5 rounds up to 11.
TEST(ActiveDisplays, UnreadableListIsEmptyAndNoModeMeansScaleOne) {
  FakeDisplayPort port;
  port.set_displays(std::nullopt);
  EXPECT_TRUE(active_displays(port).empty());

  port.set_displays(std::vector{display(7, 10.5, 0, 800, 600, true, std::nullopt)});
  const auto list = active_displays(port);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].scale, 1.0);
  EXPECT_EQ(list[0].refresh_rate, 60.0);
  EXPECT_EQ(list[0].pixel_x, 11);

  // The list is capped: of 40 displays offered, 32 come back.
  std::vector<FakeDisplayPort::Display> many;
  for (std::uint32_t i = 0; i < 40; ++i) many.push_back(display(i + 1, i * 100.0, 0, 100, 100, i == 0, std::nullopt));
  port.set_displays(many);
  EXPECT_EQ(active_displays(port).size(), 32u);
}

TEST(DescribeDisplay, NamesModesRotationAndOriginal) {
  FakeDisplayPort port;
  auto first = display(5, 0, 0, 1280, 800, false, mode(2560, 1600, 60, 1280));
  // The first two entries are equal neighbours and merge. The third has no points width, so it
  // isn't HiDPI and separates the fourth from its equals; three modes remain.
  first.modes = {mode(2560, 1600, 60, 1280), mode(2560, 1600, 60, 1280), mode(2560, 1600, 60),
                 mode(2560, 1600, 60, 1280)};
  first.rotation = 359.6;
  // Without a current mode there is nothing to report as the original mode, which is checked
  // below.
  auto second = display(9, 1280, 0, 1920, 1080, true, std::nullopt);
  second.rotation = 90.0;
  port.set_displays(std::vector{first, second});

  const auto list = active_displays(port);
  const kova::v1::DisplayLayout layout = describe_display(port, list, 7);
  EXPECT_EQ(layout.generation(), 7u);
  ASSERT_EQ(layout.displays().size(), 2u);
  const auto& a = layout.displays()[0];
  const auto& b = layout.displays()[1];
  // The number follows the display's place in the list, not its id, which is 5.
  EXPECT_EQ(a.name(), "Display 1");
  EXPECT_EQ(b.name(), "Main display");
  EXPECT_TRUE(b.primary());
  EXPECT_EQ(a.id(), 5u);
  EXPECT_EQ(a.frame().width(), 2560u);
  EXPECT_EQ(b.frame().x(), 2560);  // origin scaled by the largest scale
  // Adjacent equal modes collapse; equal modes further apart stay.
  ASSERT_EQ(a.modes().size(), 3u);
  EXPECT_TRUE(a.modes()[0].hidpi());
  EXPECT_FALSE(a.modes()[1].hidpi());
  EXPECT_TRUE(a.modes()[2].hidpi());
  ASSERT_TRUE(a.has_original_mode());
  EXPECT_EQ(a.original_mode().size().width(), 2560u);
  EXPECT_FALSE(b.has_original_mode());
  EXPECT_EQ(a.rotation(), 0u);  // 359.6 rounds to 360
  EXPECT_EQ(b.rotation(), 90u);
  EXPECT_EQ(a.color_space(), kova::v1::ColorSpace::COLOR_SPACE_DISPLAY_P3);
}

kova::v1::DisplayMode wanted(std::uint32_t w, std::uint32_t h, float hz, bool hidpi) {
  kova::v1::DisplayMode m;
  kova::v1::Size s;
  s.set_width(w);
  s.set_height(h);
  m.set_size(std::move(s));
  m.set_refresh_hz(hz);
  m.set_hidpi(hidpi);
  return m;
}

// The lowest score among modes of the requested pixel size wins: the distance in refresh rate,
// plus 1000 when HiDPI differs. In the first case that is 0.06 + 1000 against 30, so the 30 Hz
// mode is chosen; in the second both score 10 and the earlier one stays.
TEST(ApplyDisplayMode, ChoosesByScoreAndReportsFailures) {
  struct Case {
    const char* what;
    std::vector<SystemMode> modes;
    std::optional<kova::v1::DisplayMode> request;  // none: without size
    // Results the port returns for the three steps of a configuration; 0 is success.
    int begin, configure, complete;
    // Set whenever the configure step is reached, even if that step then fails.
    std::optional<std::uint64_t> chosen;  // native of the mode configured
    std::optional<AgentError> error;
  };
  const Case cases[] = {
      {"hidpi mismatch costs 1000", {mode(1920, 1080, 59.94, 960, 1), mode(1920, 1080, 30, 0, 2)},
       wanted(1920, 1080, 60, false), 0, 0, 0, 2, std::nullopt},
      {"equal scores keep the first", {mode(1920, 1080, 50, 0, 1), mode(1920, 1080, 70, 0, 2)},
       wanted(1920, 1080, 60, false), 0, 0, 0, 1, std::nullopt},
      {"NaN refresh loses to any number", {mode(1920, 1080, std::nan(""), 0, 1), mode(1920, 1080, 24, 0, 2)},
       wanted(1920, 1080, 60, false), 0, 0, 0, 2, std::nullopt},
      {"no mode of that size", {mode(1280, 720, 60, 0, 1)}, wanted(1920, 1080, 60, false), 0, 0, 0, std::nullopt,
       AgentError::not_found()},
      {"no size", {mode(1920, 1080, 60, 0, 1)}, std::nullopt, 0, 0, 0, std::nullopt,
       AgentError::failed("mode without size")},
      {"begin refused", {mode(1920, 1080, 60, 0, 1)}, wanted(1920, 1080, 60, false), 1001, 0, 0, std::nullopt,
       AgentError::failed("display configuration refused")},
      {"configure fails, complete still runs", {mode(1920, 1080, 60, 0, 1)}, wanted(1920, 1080, 60, false), 0, 1004,
       0, 1, AgentError::failed("display mode change failed (CGError(1004)/CGError(0))")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDisplayPort port;
    // The current mode keeps native 0 while the candidates are tagged 1 and 2, so the configured
    // tag can only come from the candidates.
    auto d = display(3, 0, 0, 1920, 1080, true, mode(1920, 1080, 60));
    d.modes = c.modes;
    port.set_displays(std::vector{d});
    port.set_results(c.begin, c.configure, c.complete);
    // A case without a request passes a default message, whose size is unset.
    const auto result = apply_display_mode(port, 3, c.request.value_or(kova::v1::DisplayMode{}));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result);
    }
    const auto configured = port.configured();
    if (c.chosen) {
      ASSERT_EQ(configured.size(), 1u);
      EXPECT_EQ(configured[0].second.native, *c.chosen);
      // Once begun, a configuration is completed exactly once, also after a failed configure; the
      // error text then carries both codes, configure's first.
      EXPECT_EQ(port.completes(), 1);
    } else {
      EXPECT_TRUE(configured.empty());
    }
  }
}

// The counter decides whether anything is restored: at 0 the port is left alone, while 2 changes
// lead to a single restore and a counter back at 0.
TEST(RestoreDisplayModes, RestoresOnlyAfterChanges) {
  FakeDisplayPort port;
  std::atomic<std::uint32_t> changes{0};
  restore_display_modes(port, changes);
  EXPECT_EQ(port.restores(), 0);
  changes = 2;
  restore_display_modes(port, changes);
  EXPECT_EQ(port.restores(), 1);
  EXPECT_EQ(changes.load(), 0u);
}

TEST(X11Displays, ListsTheScreenAndAppliesItsMode) {
  // Declared before the port so that it is destroyed after it, keeping the server up for as long
  // as the port exists.
  kova_test::Xvfb xvfb("800x600x24");
  auto port = make_x11_display_port(xvfb.name());
  ASSERT_TRUE(port) << port.error().detail();
  const auto list = active_displays(**port);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].pixel_width, 800u);
  EXPECT_EQ(list[0].pixel_height, 600u);
  EXPECT_EQ(list[0].scale, 1.0);
  EXPECT_TRUE(list[0].main);
  // The exact rate isn't pinned, only that it is positive.
  EXPECT_GT(list[0].refresh_rate, 0.0);

  const auto layout = describe_display(**port, list, 1);
  ASSERT_EQ(layout.displays().size(), 1u);
  EXPECT_EQ(layout.displays()[0].name(), "Main display");
  ASSERT_TRUE(layout.displays()[0].has_original_mode());
  EXPECT_EQ(layout.displays()[0].original_mode().size().width(), 800u);
  EXPECT_FALSE(layout.displays()[0].modes().empty());

  // The current mode can be applied again; an unknown size is not found.
  const auto& original = layout.displays()[0].original_mode();
  // Feeds the described mode back in, so the description and the lookup must agree on size,
  // refresh and HiDPI.
  EXPECT_TRUE(apply_display_mode(**port, list[0].display_id, original));
  EXPECT_EQ(apply_display_mode(**port, list[0].display_id, wanted(123, 45, 60, false)).error().kind(),
            AgentError::Kind::NotFound);

  // Starts at 1 because a count of 0 would skip the restore; afterwards the display list must
  // equal the one read at the start.
  std::atomic<std::uint32_t> changes{1};
  restore_display_modes(**port, changes);
  EXPECT_EQ(active_displays(**port), list);
}

}  // namespace
}  // namespace kova_host_macos::display
