// The design environment follows the desktop: the portal's colour scheme
// over the platform theme's palette, its animation switch for reduce
// motion, and a palette change while the app runs.
#include "kova_host_ui/desktop_environment.hpp"

#include <gtest/gtest.h>

#include <QtGui/QPalette>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include "test_application.hpp"

namespace {

using kova_design::Appearance;
using kova_host_ui::DesktopPreferences;

QPalette palette(bool dark) {
  QPalette p;
  p.setColor(QPalette::Window, dark ? QColor(0x24, 0x24, 0x24) : QColor(0xEF, 0xEF, 0xEF));
  p.setColor(QPalette::WindowText, dark ? QColor(0xEE, 0xEE, 0xEE) : QColor(0, 0, 0));
  return p;
}

TEST(DesktopEnvironment, SchemeOverPaletteAndAnimationsForReduceMotion) {
  struct Case {
    bool darkPalette;
    DesktopPreferences preferences;
    Appearance appearance;
    bool reduceMotion;
  };
  const Case cases[] = {
      {false, {}, Appearance::light, false},
      {true, {}, Appearance::dark, false},
      {false, {true, std::nullopt}, Appearance::dark, false},   // the portal's dark wins over a light theme
      {true, {false, std::nullopt}, Appearance::light, false},  // and its light over a dark one
      {false, {std::nullopt, false}, Appearance::light, true},
      {true, {std::nullopt, true}, Appearance::dark, false},
  };
  for (const auto& c : cases) {
    kova_design::KovaEnvironment base;
    base.reduceTransparency = true;  // what the desktop does not decide stays
    const auto got = kova_host_ui::desktopEnvironment(palette(c.darkPalette), c.preferences, base);
    EXPECT_EQ(got.appearance, c.appearance) << &c - cases;
    EXPECT_EQ(got.reduceMotion, c.reduceMotion) << &c - cases;
    EXPECT_TRUE(got.reduceTransparency);
  }
}

// The theme's palette turns dark while the app runs: the default environment
// and every open widget follow; back to light, and back again.
TEST(DesktopEnvironment, FollowsAPaletteChangeLive) {
  kova_host_ui::test_application();
  const QPalette before = QApplication::palette();
  QApplication::setPalette(palette(false));
  kova_host_ui::DesktopEnvironmentWatch watch;
  EXPECT_EQ(kova_design::defaultEnvironment().appearance, Appearance::light);

  QWidget open;
  QApplication::setPalette(palette(true));
  EXPECT_EQ(kova_design::defaultEnvironment().appearance, Appearance::dark);
  EXPECT_EQ(kova_design::environment(&open).appearance, Appearance::dark);
  QApplication::setPalette(palette(false));
  EXPECT_EQ(kova_design::environment(&open).appearance, Appearance::light);
  QApplication::setPalette(before);
}

}  // namespace
