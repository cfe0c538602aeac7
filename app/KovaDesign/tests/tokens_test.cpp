/*
 * Tests the text, colour, palette and motion parts of the design library. Colours are resolved in
 * light and dark and measured with contrastRatio(), both as tokens and as Qt palette roles; the
 * spring checks compare each timing curve with the spring it came from and with closed formulas.
 * The tests share no state of their own, but those that build widgets need the application object
 * that the test environment sets up first.
 */
#include <gtest/gtest.h>

#include <QtGui/QPalette>
#include <QtWidgets/QWidget>

#include "kova_design/resource_bundle.hpp"
#include "kova_design/text.hpp"
#include "kova_design/tokens.hpp"

namespace kova_design {
namespace {

// Whitespace in the input is dropped before counting, and groups fill from the left, so the last
// one may be short: 12345678 gives 123 456 78. Empty or blank input gives an empty string.
TEST(KovaIDText, GroupsUserPerceivedCharactersInThrees) {
  const struct {
    QString in;
    QString out;
  } cases[] = {
      {QStringLiteral("123456789"), QStringLiteral("123 456 789")},
      {QStringLiteral("12345678"), QStringLiteral("123 456 78")},
      {QStringLiteral("1"), QStringLiteral("1")},
      {QStringLiteral("123 456 789"), QStringLiteral("123 456 789")},
      {QStringLiteral("12 34 56 78 9"), QStringLiteral("123 456 789")},
      {QStringLiteral("123\t456\n789"), QStringLiteral("123 456 789")},
      {QString::fromUtf8("123\u00A0456\u2003789"), QStringLiteral("123 456 789")},
      // e + combining acute is one character
      {QString::fromUtf8("ae\u0301bcd"), QString::fromUtf8("ae\u0301b cd")},
      {QString(), QString()},
      {QStringLiteral(" \t\n "), QString()},
  };
  for (const auto& c : cases) EXPECT_EQ(kovaIDString(c.in), c.out) << c.in.toStdString();
}

// The tag characters count as ordinary characters: all 11 split into groups of 3, 3, 3 and 2, and
// the label shows them literally instead of turning the text bold.
TEST(KovaIDText, IsAPlainTextLabel) {
  std::unique_ptr<KovaText> label(kovaIDText(QStringLiteral("<b>1234</b>"), Font::kovaTitle3MonoMedium()));
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(label->text(), QStringLiteral("<b> 123 4</ b>"));
}

TEST(ColorTokens, EveryTokenComesFromTheEmbeddedBundle) {
  const ColorToken tokens[] = {Color::kovaAccent, Color::kovaAccentSoft, Color::kovaOnAccent, Color::kovaTint,
                               Color::kovaBackground, Color::kovaSidebar, Color::kovaSurface, Color::kovaSurface2,
                               Color::kovaStroke, Color::kovaBorder, Color::kovaInk, Color::kovaInk2,
                               Color::kovaSuccess, Color::kovaWarning, Color::kovaDanger, Color::kovaOnDanger};
  EXPECT_TRUE(designBundlePath().startsWith(QLatin1Char(':')));
  for (const ColorToken& token : tokens) {
    for (Appearance a : {Appearance::light, Appearance::dark}) {
      const QColor c = token.resolve(a);
      EXPECT_TRUE(c.isValid()) << token.assetName();
      // Magenta is what an unknown name resolves to, as the last check of this test shows, so
      // another colour means the token was found.
      EXPECT_NE(c, QColor(255, 0, 255)) << token.assetName();
    }
  }
  EXPECT_NE(Color::kovaBackground.resolve(Appearance::light), Color::kovaBackground.resolve(Appearance::dark));
  EXPECT_EQ(ColorToken("noSuchColour").resolve(Appearance::light), QColor(255, 0, 255));
}

TEST(ColorTokens, FollowTheEnvironmentOfTheSubtree) {
  QWidget outer;
  // The child sets nothing itself at first, so it reads light by default, then its parent's dark
  // value, and last its own light value, which wins over the parent's without changing it. The
  // parent owns and deletes it.
  auto* inner = new QWidget(&outer);
  EXPECT_EQ(Color::kovaInk.resolve(inner), Color::kovaInk.resolve(Appearance::light));
  setEnvironmentValue(&outer, EnvironmentKey::darkAppearance, true);
  EXPECT_EQ(Color::kovaInk.resolve(inner), Color::kovaInk.resolve(Appearance::dark));
  setEnvironmentValue(inner, EnvironmentKey::darkAppearance, false);
  EXPECT_EQ(Color::kovaInk.resolve(inner), Color::kovaInk.resolve(Appearance::light));
  EXPECT_EQ(Color::kovaInk.resolve(&outer), Color::kovaInk.resolve(Appearance::dark));
}

// Qt's palette of each appearance: every text role on every surface it is
// drawn on keeps the text contrast, enabled or not, and the palette is the
// appearance's, not the theme's.
TEST(KovaPalette, EveryTextRoleReadsOnItsSurfaces) {
  // Black on white is the top of the scale: (1 + 0.05) / (0 + 0.05) = 21. The grey also tests the
  // gamma step, which leaves black and white unchanged: 0x77 becomes a luminance of about 0.1845,
  // and 1.05 / 0.2345 is about 4.48.
  EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21, 1e-9);
  EXPECT_NEAR(contrastRatio(QColor(0x77, 0x77, 0x77), Qt::white), 4.48, 0.01);
  struct Pair {
    QPalette::ColorRole text;
    QPalette::ColorRole surface;
  };
  const Pair pairs[] = {
      {QPalette::WindowText, QPalette::Window},     {QPalette::WindowText, QPalette::Base},
      {QPalette::WindowText, QPalette::AlternateBase}, {QPalette::Text, QPalette::Base},
      {QPalette::Text, QPalette::Window},           {QPalette::PlaceholderText, QPalette::Base},
      {QPalette::ButtonText, QPalette::Button},     {QPalette::ToolTipText, QPalette::ToolTipBase},
      {QPalette::HighlightedText, QPalette::Highlight},
  };
  for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
    const QPalette palette = kovaPalette(appearance);
    EXPECT_EQ(palette.color(QPalette::Window), Color::kovaBackground.resolve(appearance));
    EXPECT_EQ(palette.color(QPalette::WindowText), Color::kovaInk.resolve(appearance));
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
      for (const auto& [text, surface] : pairs) {
        EXPECT_GE(contrastRatio(palette.color(group, text), palette.color(group, surface)), kMinimumTextContrast)
            << (appearance == Appearance::dark ? "dark " : "light ") << group << " " << text << " on " << surface;
      }
    }
  }
}

// Every colour that text is drawn in, the signal colours included, reads on
// every surface the views put text on, and a button's label on its fill.
TEST(ColorTokens, EveryTextColourReadsOnEverySurface) {
  const ColorToken texts[] = {Color::kovaInk,     Color::kovaInk2,   Color::kovaAccent,
                              Color::kovaSuccess, Color::kovaWarning, Color::kovaDanger};
  const ColorToken surfaces[] = {Color::kovaBackground, Color::kovaSidebar, Color::kovaSurface, Color::kovaSurface2,
                                 Color::kovaAccentSoft};
  struct OnFill {
    ColorToken label;
    ColorToken fill;
  };
  const OnFill fills[] = {{Color::kovaOnAccent, Color::kovaAccent}, {Color::kovaOnDanger, Color::kovaDanger}};
  for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
    const char* look = appearance == Appearance::dark ? "dark " : "light ";
    for (const auto& text : texts)
      for (const auto& surface : surfaces)
        EXPECT_GE(contrastRatio(text.resolve(appearance), surface.resolve(appearance)), kMinimumTextContrast)
            << look << text.assetName() << " on " << surface.assetName();
    for (const auto& [label, fill] : fills)
      EXPECT_GE(contrastRatio(label.resolve(appearance), fill.resolve(appearance)), kMinimumTextContrast)
          << look << label.assetName() << " on " << fill.assetName();
  }
}

TEST(ColorTokens, CodeShowsHashAndSixDigitsWithoutOpacity) {
  // The alpha of 0x80 is left out of the code; the next check shows that each channel is padded to
  // two digits.
  EXPECT_EQ(colorCode(QColor(0x5B, 0x4B, 0xF0, 0x80)), QStringLiteral("#5B4BF0"));
  EXPECT_EQ(colorCode(QColor(0, 1, 2)), QStringLiteral("#000102"));
}

// Highest value of the curve at 2001 evenly spaced points, both ends included. Anything above 1 is
// overshoot. The true top can fall between two points, which the tolerances of the overshoot
// checks allow for.
double peak(const KovaAnimation& animation) {
  double best = 0;
  for (int i = 0; i <= 2000; ++i) best = std::max(best, animation.curve.valueForProgress(i / 2000.0));
  return best;
}

TEST(KovaMotion, SpringsFollowTheDampedOscillator) {
  // Critically damped smooth spring after one response time: 1 - e^-2π (1 + 2π).
  EXPECT_NEAR(KovaMotion::smoothSpring.value(0.3), 0.986398, 1e-5);
  // Overshoot of an underdamped spring is e^(-πζ/√(1-ζ²)).
  EXPECT_NEAR(peak(KovaMotion::bouncy()), 1.0681, 0.002);
  // By that formula a damping ratio ζ of 0.65 peaks at 1.0681 and one of 0.85 at 1.0063.
  EXPECT_NEAR(peak(KovaMotion::press()), 1.0063, 0.001);
  EXPECT_LE(peak(KovaMotion::smooth()), 1.0);
  for (const KovaAnimation* a : {&KovaMotion::press(), &KovaMotion::smooth(), &KovaMotion::bouncy()}) {
    // Both ends are exact, not near: a spring only approaches its target, so the curve has to be
    // pinned for an animation to start and stop on its end values.
    EXPECT_EQ(a->curve.valueForProgress(0), 0);
    EXPECT_EQ(a->curve.valueForProgress(1), 1);
    // The curve is the spring over its settling time.
    EXPECT_NEAR(a->curve.valueForProgress(0.25), a->spring->value(0.25 * a->durationMs / 1000.0), 0.002);
  }
  // Settling times: faster springs settle sooner.
  EXPECT_LT(KovaMotion::press().durationMs, KovaMotion::smooth().durationMs);
  EXPECT_LT(KovaMotion::smooth().durationMs, KovaMotion::bouncy().durationMs);
}

TEST(KovaMotion, ReduceMotionTurnsSpringsIntoAShortEaseInOut) {
  const KovaAnimation reduced = KovaMotion::adaptive(KovaMotion::bouncy(), true);
  EXPECT_EQ(reduced.durationMs, 150);
  EXPECT_EQ(reduced.spring, nullptr);
  // An ease-in-out is symmetric about its middle and starts slowly; a linear curve would pass the
  // first of these two checks but not the second.
  EXPECT_NEAR(reduced.curve.valueForProgress(0.5), 0.5, 1e-3);
  EXPECT_LT(reduced.curve.valueForProgress(0.1), 0.1);
  const KovaAnimation kept = KovaMotion::adaptive(KovaMotion::bouncy(), false);
  // Compared by address: the animation refers to the shared spring object and does not hold a copy
  // of it.
  EXPECT_EQ(kept.spring, &KovaMotion::bouncySpring);
  EXPECT_EQ(kept.durationMs, KovaMotion::bouncy().durationMs);
}

}  // namespace
}  // namespace kova_design
