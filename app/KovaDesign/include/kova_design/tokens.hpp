// The design tokens every view names instead of raw values: sixteen colours
// (loaded once from the design resource bundle), eight fonts, the spacing and
// radius scales, the three springs with the reduced-motion rule, and the
// environment a view reads (appearance and the accessibility options), which
// a subtree can override the way a parent hands settings to its children.
#pragma once

#include <QtCore/QEasingCurve>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QPalette>

class QWidget;

namespace kova_design {

enum class Appearance { light, dark };

// What a view reads from around it. The process default stands for the
// system settings; a widget can override single values for its subtree.
struct KovaEnvironment {
  Appearance appearance = Appearance::light;
  bool reduceMotion = false;
  bool reduceTransparency = false;
  bool increasedContrast = false;
  bool solidGlass = false;  // kovaSolidGlass: glass below here is drawn solid
};

enum class EnvironmentKey { darkAppearance, reduceMotion, reduceTransparency, increasedContrast, kovaSolidGlass };

const KovaEnvironment& defaultEnvironment();
// Changes the process default and tells every widget (main thread only).
void setDefaultEnvironment(const KovaEnvironment& environment);
// The environment seen by `widget`: the nearest override up its parent chain
// for each value, else the process default. Null gives the default.
KovaEnvironment environment(const QWidget* widget);
// Overrides one value for `widget` and everything inside it; the widgets of
// that subtree receive environmentChangeEvent() and repaint.
void setEnvironmentValue(QWidget* widget, EnvironmentKey key, bool value);
void clearEnvironmentValue(QWidget* widget, EnvironmentKey key);
// The event type sent to a subtree whose environment changed.
int environmentChangeEvent();

// A colour token: the asset of that name in the design bundle's catalog,
// resolved for an appearance. The catalog is read once per process.
class ColorToken {
 public:
  constexpr explicit ColorToken(const char* assetName) : assetName_(assetName) {}
  const char* assetName() const { return assetName_; }
  QColor resolve(Appearance appearance) const;
  QColor resolve(const QWidget* in) const;
  friend bool operator==(const ColorToken& a, const ColorToken& b);

 private:
  const char* assetName_;
};

struct Color {
  static constexpr ColorToken kovaAccent{"kovaAccent"};
  static constexpr ColorToken kovaAccentSoft{"kovaAccentSoft"};
  static constexpr ColorToken kovaOnAccent{"kovaOnAccent"};
  static constexpr ColorToken kovaTint{"kovaTint"};
  static constexpr ColorToken kovaBackground{"kovaBackground"};
  static constexpr ColorToken kovaSidebar{"kovaSidebar"};
  static constexpr ColorToken kovaSurface{"kovaSurface"};
  static constexpr ColorToken kovaSurface2{"kovaSurface2"};
  static constexpr ColorToken kovaStroke{"kovaStroke"};
  static constexpr ColorToken kovaBorder{"kovaBorder"};
  static constexpr ColorToken kovaInk{"kovaInk"};
  static constexpr ColorToken kovaInk2{"kovaInk2"};
  static constexpr ColorToken kovaSuccess{"kovaSuccess"};
  static constexpr ColorToken kovaWarning{"kovaWarning"};
  static constexpr ColorToken kovaDanger{"kovaDanger"};
  static constexpr ColorToken kovaOnDanger{"kovaOnDanger"};
};

// Qt's palette of an appearance, from the colour tokens: windows on the
// background, fields and lists on the surface, buttons on the second
// surface, every text in ink (disabled and placeholder text in the second
// ink), selections in the accent. Every text role meets
// kMinimumTextContrast on its surface, whatever the platform theme handed
// over.
QPalette kovaPalette(Appearance appearance);

// The contrast every text keeps to its surface: 4.5 to 1.
inline constexpr double kMinimumTextContrast = 4.5;
// The contrast ratio of two opaque colours, 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);

// "#" and the red, green and blue digits of a colour (its opacity left out).
QString colorCode(const QColor& color);

// The system's text styles, at their sizes in points (one point a pixel).
enum class TextStyle { largeTitle, title1, title2, title3, headline, body, callout, subheadline, footnote, caption };

// The system font of a text style, optionally at another weight or in the
// monospaced design.
QFont systemFont(TextStyle style, QFont::Weight weight = QFont::Normal, bool monospaced = false);
QFont systemFontOfSize(double points, QFont::Weight weight = QFont::Normal);
double textStyleSize(TextStyle style);

struct Font {
  static const QFont& kovaLargeTitleBold();
  static const QFont& kovaTitle2Semibold();
  static const QFont& kovaHeadline();
  static const QFont& kovaBody();
  static const QFont& kovaSubheadline();
  static const QFont& kovaCaption();
  static const QFont& kovaTitle3MonoMedium();
  static const QFont& kovaCalloutMono();
};

QFont withWeight(QFont font, QFont::Weight weight);

struct KovaSpacing {
  static constexpr double xxs = 2, xs = 4, sm = 8, md = 12, lg = 16, xl = 24, xxl = 32, xxxl = 48;
};
struct KovaRadius {
  static constexpr double sm = 6, md = 10, lg = 16, xl = 24;
};

// A damped spring of unit mass: the angular frequency is 2π / response and
// the damping ratio the damping fraction. value(t) is the position at t
// seconds on the way from 0 to 1.
struct KovaSpring {
  double response;
  double dampingFraction;
  double blendDuration = 0;

  double value(double seconds) const;
  // When the motion stays within 0.001 of its end for good.
  double settlingTime() const;
};

// An animation as Qt's animations take it: an easing curve over a duration.
struct KovaAnimation {
  QEasingCurve curve;
  int durationMs = 0;
  const KovaSpring* spring = nullptr;  // set for the springs

  static KovaAnimation easeInOut(double seconds);
  static KovaAnimation linear(double seconds);
};

struct KovaMotion {
  static const KovaSpring pressSpring;
  static const KovaSpring smoothSpring;
  static const KovaSpring bouncySpring;

  static const KovaAnimation& press();
  static const KovaAnimation& smooth();
  static const KovaAnimation& bouncy();
  // With reduce motion on: an ease-in-out of 0.15 s; otherwise `animation`.
  static KovaAnimation adaptive(const KovaAnimation& animation, bool reduceMotion);
};

// A Kova ID laid out for reading: white space dropped, the user-perceived
// characters cut into groups of three, joined by single spaces.
QString kovaIDString(const QString& id);

}  // namespace kova_design
