/*
 * Supplies the values Kova widgets draw with: environment flags, colours, fonts, animations and
 * grouped ID text. Flags are dynamic properties on widgets over one process-wide default, and a
 * lookup walks from a widget up through its parents. A colour token finds the appearance that way,
 * then looks its name up in a catalog parsed once from JSON. Changing a flag stores it first and
 * then sends a custom event to the affected widgets, so handlers already read the new value. Fonts
 * are built on first use and kept, so the application object has to exist by then.
 */
#include "kova_design/tokens.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTextBoundaryFinder>
#include <QtGui/QFontDatabase>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "kova_design/resource_bundle.hpp"

namespace kova_design {
namespace {

KovaEnvironment& processEnvironment() {
  static KovaEnvironment value;
  return value;
}

// Setting, clearing and reading a flag all take the property name from here, so they stay in step.
// The enumerators must also keep the values 0 to 4, because environment() casts a loop index to
// the key.
const char* propertyName(EnvironmentKey key) {
  switch (key) {
    case EnvironmentKey::darkAppearance: return "kovaEnvDark";
    case EnvironmentKey::reduceMotion: return "kovaEnvReduceMotion";
    case EnvironmentKey::reduceTransparency: return "kovaEnvReduceTransparency";
    case EnvironmentKey::increasedContrast: return "kovaEnvIncreasedContrast";
    case EnvironmentKey::kovaSolidGlass: return "kovaEnvSolidGlass";
  }
  return "";
}

// sendEvent delivers at once, so the handlers have run by the time this returns. findChildren goes
// through all depths and collects its list before the loop, so a handler must not delete widgets
// of the subtree.
void notifySubtree(QWidget* root) {
  QEvent event(static_cast<QEvent::Type>(environmentChangeEvent()));
  QCoreApplication::sendEvent(root, &event);
  root->update();
  for (QWidget* child : root->findChildren<QWidget*>()) {
    QCoreApplication::sendEvent(child, &event);
    child->update();
  }
}

struct ColorPair {
  QColor light;
  QColor dark;
};

// The colour catalog of the bundle: {"colors": {"name": {"light": "#rrggbb", "dark": "#rrggbb"}}}.
const QHash<QString, ColorPair>& catalog() {
  // Parsed on the first call and kept for the life of the process. If the JSON cannot be parsed,
  // the chain of conversions yields an empty object, the catalog stays empty and resolve() answers
  // magenta for each name.
  static const QHash<QString, ColorPair> colors = [] {
    QHash<QString, ColorPair> out;
    const QByteArray bytes = designResource(QStringLiteral("colors.json"));
    const QJsonObject root = QJsonDocument::fromJson(bytes).object().value(QStringLiteral("colors")).toObject();
    for (auto it = root.begin(); it != root.end(); ++it) {
      const QJsonObject entry = it.value().toObject();
      out.insert(it.key(), ColorPair{QColor::fromString(entry.value(QStringLiteral("light")).toString()),
                                     QColor::fromString(entry.value(QStringLiteral("dark")).toString())});
    }
    return out;
  }();
  return colors;
}

// Text-style sizes in points.
constexpr double kStyleSizes[] = {26, 22, 17, 15, 13, 13, 12, 11, 10, 10};

QString sansFamily() {
  static const QString family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  return family;
}
QString monoFamily() {
  static const QString family = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  return family;
}

// The springs as Qt easing functions: Qt takes a plain function pointer, so
// each spring gets its own, over the spring's settling time.
template <const KovaSpring& spring>
qreal springEasing(qreal progress) {
  static const double settle = spring.settlingTime();
  // At the settling time the spring can still be up to 0.001 off its target, so the end is pinned
  // to exactly 1.
  if (progress >= 1) return 1;
  return spring.value(progress * settle);
}

// fn must be the springEasing instance of the same spring: it stretches progress 0 to 1 over that
// spring's settling time, and the duration set here plays it back in real time. The animation
// keeps the spring's address, so the spring has to outlive it.
KovaAnimation springAnimation(const KovaSpring& spring, QEasingCurve::EasingFunction fn) {
  KovaAnimation animation;
  animation.curve.setCustomType(fn);
  animation.durationMs = static_cast<int>(std::lround(spring.settlingTime() * 1000));
  animation.spring = &spring;
  return animation;
}

}  // namespace

const KovaEnvironment& defaultEnvironment() { return processEnvironment(); }

// A dialog with a parent is both a top-level widget and a child of its parent, so it can get the
// event twice and handlers must bear repeats.
void setDefaultEnvironment(const KovaEnvironment& value) {
  processEnvironment() = value;
  for (QWidget* top : QApplication::topLevelWidgets()) notifySubtree(top);
}

// Each flag is settled separately by the nearest widget that sets it, and the process default
// fills the rest. With dark true on a window and false on a panel inside it, a label in the panel
// resolves to light, yet still takes reduceMotion from the window. A null widget gives the plain
// defaults.
KovaEnvironment environment(const QWidget* widget) {
  KovaEnvironment out = processEnvironment();
  bool seen[5] = {};
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    // The keys are dynamic properties. Most widgets have none, and a lookup
    // by name searches every declared property of the class first: painting
    // resolves colours through here many times a frame.
    const QList<QByteArray> names = w->dynamicPropertyNames();
    if (names.isEmpty()) continue;
    for (int k = 0; k < 5; ++k) {
      if (seen[k] || !names.contains(propertyName(static_cast<EnvironmentKey>(k)))) continue;
      const QVariant v = w->property(propertyName(static_cast<EnvironmentKey>(k)));
      if (!v.isValid()) continue;
      seen[k] = true;
      const bool on = v.toBool();
      switch (static_cast<EnvironmentKey>(k)) {
        case EnvironmentKey::darkAppearance: out.appearance = on ? Appearance::dark : Appearance::light; break;
        case EnvironmentKey::reduceMotion: out.reduceMotion = on; break;
        case EnvironmentKey::reduceTransparency: out.reduceTransparency = on; break;
        case EnvironmentKey::increasedContrast: out.increasedContrast = on; break;
        case EnvironmentKey::kovaSolidGlass: out.solidGlass = on; break;
      }
    }
  }
  return out;
}

// A stored false still overrides a true further up; only clearEnvironmentValue() makes the widget
// inherit again.
void setEnvironmentValue(QWidget* widget, EnvironmentKey key, bool value) {
  widget->setProperty(propertyName(key), value);
  notifySubtree(widget);
}

void clearEnvironmentValue(QWidget* widget, EnvironmentKey key) {
  widget->setProperty(propertyName(key), QVariant());
  notifySubtree(widget);
}

int environmentChangeEvent() {
  static const int type = QEvent::registerEventType();
  return type;
}

QColor ColorToken::resolve(Appearance appearance) const {
  const auto& colors = catalog();
  const auto it = colors.constFind(QLatin1String(assetName_));
  // A name missing from the catalog shows as a loud magenta rather than
  // passing for a real colour.
  if (it == colors.constEnd()) return QColor(255, 0, 255);
  return appearance == Appearance::dark ? it->dark : it->light;
}

QColor ColorToken::resolve(const QWidget* in) const { return resolve(environment(in).appearance); }

bool operator==(const ColorToken& a, const ColorToken& b) { return std::strcmp(a.assetName_, b.assetName_) == 0; }

// The result holds plain colours for one appearance and does not follow later changes; it has to
// be built again when the appearance changes.
QPalette kovaPalette(Appearance appearance) {
  const auto c = [appearance](const ColorToken& token) { return token.resolve(appearance); };
  const bool dark = appearance == Appearance::dark;
  QPalette p;
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    const bool off = group == QPalette::Disabled;
    const QColor ink = off ? c(Color::kovaInk2) : c(Color::kovaInk);
    p.setColor(group, QPalette::Window, c(Color::kovaBackground));
    p.setColor(group, QPalette::WindowText, ink);
    p.setColor(group, QPalette::Base, c(Color::kovaSurface));
    p.setColor(group, QPalette::AlternateBase, c(Color::kovaSurface2));
    p.setColor(group, QPalette::Text, ink);
    p.setColor(group, QPalette::PlaceholderText, c(Color::kovaInk2));
    p.setColor(group, QPalette::Button, c(Color::kovaSurface2));
    p.setColor(group, QPalette::ButtonText, ink);
    p.setColor(group, QPalette::ToolTipBase, c(Color::kovaSurface));
    p.setColor(group, QPalette::ToolTipText, c(Color::kovaInk));
    p.setColor(group, QPalette::Highlight, off ? c(Color::kovaSurface2) : c(Color::kovaAccent));
    p.setColor(group, QPalette::HighlightedText, off ? c(Color::kovaInk2) : c(Color::kovaOnAccent));
    p.setColor(group, QPalette::BrightText, c(Color::kovaOnDanger));
    p.setColor(group, QPalette::Link, c(Color::kovaAccent));
    p.setColor(group, QPalette::LinkVisited, c(Color::kovaAccent));
    // The frame shades: lines between the surfaces and the background.
    p.setColor(group, QPalette::Light, c(Color::kovaSurface));
    p.setColor(group, QPalette::Midlight, c(Color::kovaStroke));
    p.setColor(group, QPalette::Mid, c(Color::kovaBorder));
    p.setColor(group, QPalette::Dark, c(Color::kovaBorder));
    p.setColor(group, QPalette::Shadow, dark ? QColor(0, 0, 0) : c(Color::kovaInk2));
  }
  return p;
}

// Runs from 1 for equal colours to 21 for black on white, (1 + 0.05) / (0 + 0.05), whichever comes
// first. Alpha is ignored, so a translucent colour has to be blended beforehand.
double contrastRatio(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& color) {
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    const QColor rgb = color.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QString colorCode(const QColor& color) {
  // The resolved colour's description is #RRGGBBAA; the swatch shows its first 7 characters.
  const QString description = QStringLiteral("#%1%2%3%4")
                                  .arg(color.red(), 2, 16, QLatin1Char('0'))
                                  .arg(color.green(), 2, 16, QLatin1Char('0'))
                                  .arg(color.blue(), 2, 16, QLatin1Char('0'))
                                  .arg(color.alpha(), 2, 16, QLatin1Char('0'))
                                  .toUpper();
  return description.left(7);
}

// The enumerator's value is the index, so the order of TextStyle and of the table must match.
double textStyleSize(TextStyle style) { return kStyleSizes[static_cast<int>(style)]; }

QFont systemFontOfSize(double points, QFont::Weight weight) {
  QFont font(sansFamily());
  // Points are used as pixels one to one, which keeps the size independent of screen DPI. Qt
  // refuses a pixel size of 0, so points must be at least 0.5.
  font.setPixelSize(static_cast<int>(std::lround(points)));
  font.setWeight(weight);
  return font;
}

QFont systemFont(TextStyle style, QFont::Weight weight, bool monospaced) {
  QFont font = systemFontOfSize(textStyleSize(style), weight);
  // A headline asked for at Normal comes out Bold; to get a Normal headline, pass the result
  // through withWeight().
  if (style == TextStyle::headline && weight == QFont::Normal) font.setWeight(QFont::Bold);
  if (monospaced) {
    font.setFamily(monoFamily());
    font.setStyleHint(QFont::Monospace);
  }
  return font;
}

// Takes the font by value, so passing one of the shared Font constants leaves it unchanged.
QFont withWeight(QFont font, QFont::Weight weight) {
  font.setWeight(weight);
  return font;
}

const QFont& Font::kovaLargeTitleBold() {
  static const QFont f = systemFont(TextStyle::largeTitle, QFont::Bold);
  return f;
}
const QFont& Font::kovaTitle2Semibold() {
  static const QFont f = systemFont(TextStyle::title2, QFont::DemiBold);
  return f;
}
const QFont& Font::kovaHeadline() {
  static const QFont f = systemFont(TextStyle::headline);
  return f;
}
const QFont& Font::kovaBody() {
  static const QFont f = systemFont(TextStyle::body);
  return f;
}
const QFont& Font::kovaSubheadline() {
  static const QFont f = systemFont(TextStyle::subheadline);
  return f;
}
const QFont& Font::kovaCaption() {
  static const QFont f = systemFont(TextStyle::caption);
  return f;
}
const QFont& Font::kovaTitle3MonoMedium() {
  static const QFont f = systemFont(TextStyle::title3, QFont::Medium, true);
  return f;
}
const QFont& Font::kovaCalloutMono() {
  static const QFont f = systemFont(TextStyle::callout, QFont::Normal, true);
  return f;
}

double KovaSpring::value(double t) const {
  if (t <= 0) return 0;
  const double omega = 2 * std::numbers::pi / response;
  const double zeta = dampingFraction;
  // omegaD below becomes 0 at a damping of 1 and would be divided by, so that case has its own
  // formula; higher values are treated as 1.
  if (zeta >= 1) {
    // Critically damped: no overshoot.
    return 1 - std::exp(-omega * t) * (1 + omega * t);
  }
  const double decay = zeta * omega;
  const double omegaD = omega * std::sqrt(1 - zeta * zeta);
  // With response 0.5 and damping 0.65 this peaks near 1.07 after about 0.33 seconds and then
  // swings back, so callers must accept values above 1.
  return 1 - std::exp(-decay * t) * (std::cos(omegaD * t) + decay / omegaD * std::sin(omegaD * t));
}

double KovaSpring::settlingTime() const {
  const double omega = 2 * std::numbers::pi / response;
  const double zeta = dampingFraction;
  // Step forward in milliseconds until the envelope of the motion is below 0.001.
  for (int ms = 1; ms < 60000; ++ms) {
    const double t = ms / 1000.0;
    // The envelope is tested rather than the value, because a swinging spring crosses its target
    // while still moving. With response 0.3 and damping 1 it first drops below 0.001 at 441 ms.
    const double envelope = zeta >= 1 ? std::exp(-omega * t) * (1 + omega * t)
                                      : std::exp(-zeta * omega * t) / std::sqrt(1 - zeta * zeta);
    if (envelope < 0.001) return t;
  }
  return 60;
}

KovaAnimation KovaAnimation::easeInOut(double seconds) {
  KovaAnimation animation;
  animation.curve = QEasingCurve(QEasingCurve::BezierSpline);
  animation.curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
  animation.durationMs = static_cast<int>(std::lround(seconds * 1000));
  return animation;
}

KovaAnimation KovaAnimation::linear(double seconds) {
  KovaAnimation animation;
  animation.curve = QEasingCurve(QEasingCurve::Linear);
  animation.durationMs = static_cast<int>(std::lround(seconds * 1000));
  return animation;
}

const KovaSpring KovaMotion::pressSpring{0.15, 0.85, 0};
const KovaSpring KovaMotion::smoothSpring{0.3, 1.0, 0};
const KovaSpring KovaMotion::bouncySpring{0.5, 0.65, 0};

const KovaAnimation& KovaMotion::press() {
  static const KovaAnimation a = springAnimation(pressSpring, &springEasing<pressSpring>);
  return a;
}
const KovaAnimation& KovaMotion::smooth() {
  static const KovaAnimation a = springAnimation(smoothSpring, &springEasing<smoothSpring>);
  return a;
}
const KovaAnimation& KovaMotion::bouncy() {
  static const KovaAnimation a = springAnimation(bouncySpring, &springEasing<bouncySpring>);
  return a;
}

KovaAnimation KovaMotion::adaptive(const KovaAnimation& animation, bool reduceMotion) {
  return reduceMotion ? KovaAnimation::easeInOut(0.15) : animation;
}

// Groups the visible characters in threes: "1234567" becomes "123 456 7". Existing spaces are
// dropped, so an already grouped ID comes out the same. Counting grapheme clusters keeps a
// combining mark with its letter.
QString kovaIDString(const QString& id) {
  int count = 0;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, id);
  qsizetype start = 0;
  QString out;
  for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
    const QStringView cluster = QStringView(id).mid(start, end - start);
    start = end;
    if (cluster.isEmpty() || QChar(cluster.at(0)).isSpace()) continue;
    if (count > 0 && count % 3 == 0) out += QLatin1Char(' ');
    out += cluster;
    ++count;
  }
  return out;
}

}  // namespace kova_design
