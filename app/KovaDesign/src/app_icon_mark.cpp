/*
 * Paints the app icon, a face with an antenna on a gradient tile, in three colour variants, and
 * converts the variants to and from their names. paintEvent() hands over to the static paint(),
 * which needs no widget: it takes its measures from geometry() and its colours from paletteOf().
 * Lengths are fractions of the tile or the shorter side, so the mark scales. The drawing order
 * runs from back to front and must stay so.
 */
#include "kova_design/app_icon_mark.hpp"

#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QRadialGradient>

#include "drawing.hpp"

namespace kova_design {
namespace {

struct Palette {
  QColor backgroundTop, backgroundBottom, faceTop, faceBottom, eye, antenna;
};

Palette paletteOf(AppIconMark::Variant variant) {
  switch (variant) {
    case AppIconMark::Variant::dark:
      return {QColor(34, 30, 61), QColor(14, 13, 24), QColor(167, 157, 255), QColor(108, 90, 255),
              QColor(14, 13, 24), QColor(167, 157, 255)};
    case AppIconMark::Variant::tinted:
      return {QColor(26, 26, 26), QColor(Qt::black), QColor(Qt::white), QColor(221, 221, 221),
              QColor(48, 48, 48), QColor(Qt::white)};
    case AppIconMark::Variant::standard:
    default:
      return {QColor(123, 109, 255), QColor(70, 50, 220), QColor(Qt::white), QColor(233, 230, 255),
              QColor(84, 64, 230), QColor(Qt::white)};
  }
}

}  // namespace

AppIconMark::AppIconMark(Variant variant, bool macShape, QWidget* parent)
    : QWidget(parent), variant_(variant), macShape_(macShape) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

QString AppIconMark::rawValue(Variant variant) {
  switch (variant) {
    case Variant::standard: return QStringLiteral("standard");
    case Variant::dark: return QStringLiteral("dark");
    case Variant::tinted: return QStringLiteral("tinted");
  }
  return {};
}

// Searches allVariants() through rawValue(), so the two directions cannot disagree; the match is
// exact and case-sensitive. A new variant is found only once it is in that list.
std::optional<AppIconMark::Variant> AppIconMark::fromRawValue(const QString& raw) {
  for (Variant v : allVariants())
    if (raw == rawValue(v)) return v;
  return std::nullopt;
}

const QList<AppIconMark::Variant>& AppIconMark::allVariants() {
  static const QList<Variant> all = {Variant::standard, Variant::dark, Variant::tinted};
  return all;
}

// The tile is a centred square on the shorter side; the Mac shape shrinks it to leave a margin and
// rounds it. A space of 1024 by 1024 gives a tile of 824 at (100, 100) with corners of 0.225 × 824
// = 185.4. The last two lengths follow the whole side, not the tile. A negative side counts as 0,
// and paint() then draws nothing.
AppIconMark::Geometry AppIconMark::geometry(QSizeF size, bool macShape) {
  const double s = std::max(0.0, std::min(size.width(), size.height()));
  const double t = macShape ? s * 824.0 / 1024.0 : s;
  const QRectF tile(size.width() / 2 - t / 2, size.height() / 2 - t / 2, t, t);
  return Geometry{tile, macShape ? 0.225 * t : 0, macShape ? 0.28 : 0, 0.014 * s, 0.01 * s};
}

void AppIconMark::paint(QPainter& painter, const QRectF& space, Variant variant, bool macShape) {
  const Geometry g = geometry(space.size(), macShape);
  const double t = g.tile.width();
  if (t <= 0) return;
  const Palette colors = paletteOf(variant);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(space.topLeft());

  const QPainterPath tileShape = detail::roundedRect(g.tile, g.cornerRadius);
  detail::paintSoftShadow(painter, tileShape, QColor(0, 0, 0, static_cast<int>(255 * g.shadowOpacity)), g.shadowRadius,
                          QPointF(0, g.shadowOffset));
  // Clipped only after the shadow, which spreads beyond the tile. Until restore(), nothing can
  // leave the rounded tile, the antenna's glow included.
  painter.setClipPath(tileShape);
  QLinearGradient background(g.tile.topLeft(), g.tile.bottomLeft());
  background.setColorAt(0, colors.backgroundTop);
  background.setColorAt(1, colors.backgroundBottom);
  painter.fillRect(g.tile, background);

  // The face group, placed by centres in tile coordinates.
  painter.translate(g.tile.topLeft());
  auto centred = [t](double cx, double cy, double w, double h) {
    return QRectF((cx - w / 2) * t, (cy - h / 2) * t, w * t, h * t);
  };
  painter.setPen(Qt::NoPen);
  painter.setBrush(colors.antenna);
  // The stem runs from 0.26 to 0.37 of the tile's height: its foot meets the panel's top edge and
  // its head ends under the tip.
  painter.drawPath(detail::capsule(centred(0.5, 0.315, 0.03, 0.11)));
  // Antenna tip with its glow.
  const QPointF tip(0.5 * t, 0.235 * t);
  const double tipRadius = 0.115 * t / 2;
  QColor glowColor = colors.antenna;
  glowColor.setAlphaF(0.9);
  QRadialGradient glow(tip, tipRadius + 0.035 * t * 2);
  // The glow starts to fade at the tip's rim, not its centre: with t = 100 the tip's radius is
  // 5.75 and the glow's 12.75, so this stop lies at 0.45.
  glow.setColorAt(tipRadius / (tipRadius + 0.07 * t), glowColor);
  QColor clear = glowColor;
  clear.setAlphaF(0);
  glow.setColorAt(1, clear);
  painter.setBrush(glow);
  painter.drawEllipse(tip, tipRadius + 0.07 * t, tipRadius + 0.07 * t);
  painter.setBrush(colors.antenna);
  painter.drawEllipse(tip, tipRadius, tipRadius);
  // Face panel.
  const QRectF panel = centred(0.5, 0.58, 0.62, 0.42);
  const QPainterPath panelShape = detail::roundedRect(panel, 0.165 * t);
  const double panelShadow = variant == Variant::tinted ? 0 : 0.18;
  detail::paintSoftShadow(painter, panelShape, QColor(0, 0, 0, static_cast<int>(255 * panelShadow)), 0.02 * t,
                          QPointF(0, 0.012 * t));
  QLinearGradient face(panel.topLeft(), panel.bottomLeft());
  face.setColorAt(0, colors.faceTop);
  face.setColorAt(1, colors.faceBottom);
  painter.fillPath(panelShape, face);
  // Eyes.
  painter.setBrush(colors.eye);
  // With t = 100 the eyes are 7.5 by 16, centred at x 38 and 62 on the panel's middle height.
  for (int offset : {-1, 1}) painter.drawPath(detail::capsule(centred(0.5 + 0.12 * offset, 0.58, 0.075, 0.16)));
  painter.restore();
}

void AppIconMark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, QRectF(rect()), variant_, macShape_);
}

}  // namespace kova_design
