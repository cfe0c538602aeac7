/*
 * Draws the tray icon for a menu bar state in plain shapes, and gives the matching text for screen
 * readers. icon looks the state up in a cache by its key and, the first time, paints it at two
 * scales through draw_icon. The cache is static, has no lock and drops nothing, so it belongs to
 * the GUI thread.
 */
#include "kova_host_ui/menu_bar_label.hpp"

#include <map>

#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPixmap>

namespace kova_host_ui {

namespace {

using State = kova_host_kit::HostModel::MenuBarState;

// The count is part of the key though draw_icon does not read it: connected(1) and connected(2)
// are two cache entries with the same picture.
QString state_key(const State& s) {
  switch (s.kind) {
    case State::Kind::connected: return QStringLiteral("connected(%1)").arg(s.connected_count);
    case State::Kind::idle: return QStringLiteral("idle");
    case State::Kind::message: return QStringLiteral("message");
    case State::Kind::attention: return QStringLiteral("attention");
  }
  return {};
}

std::map<QString, QIcon>& icon_cache() {
  static std::map<QString, QIcon> cache;
  return cache;
}

QPainterPath label_rounded(const QRectF& r, qreal radius) {
  QPainterPath p;
  p.addRoundedRect(r, radius, radius);
  return p;
}

}  // namespace

void MenuBarLabel::draw_icon(QPainter& painter, const State& state) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  painter.drawEllipse(QRectF(8.4, 0.6, 3.2, 3.2));   // antenna knob
  painter.drawRect(QRectF(9.35, 3.4, 1.3, 2.8));     // antenna stem

  const QRectF head(2.5, 6, 15, 10.5);
  const QPainterPath left_eye = label_rounded(QRectF(7.15, 8.6, 1.7, 5.2), 0.85);
  const QPainterPath right_eye = label_rounded(QRectF(11.35, 8.6, 1.7, 5.2), 0.85);
  const bool solid = state.kind == State::Kind::connected || state.kind == State::Kind::message;
  if (solid) {
    QPainterPath face = label_rounded(head, 4);
    face.addPath(left_eye);
    face.addPath(right_eye);
    // A point in an eye lies inside two outlines, an even number, and stays unpainted; the winding
    // rule would fill it.
    face.setFillRule(Qt::OddEvenFill);  // the eyes are holes
    painter.drawPath(face);
  } else {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Qt::black, 1.5));
    // Half the pen's 1.5 goes outward, so the outline's outer edge falls on the edge of the solid
    // head.
    painter.drawPath(label_rounded(head.adjusted(0.75, 0.75, -0.75, -0.75), 3.4));
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawPath(left_eye);
    painter.drawPath(right_eye);
  }

  if (state.kind == State::Kind::message || state.kind == State::Kind::attention) {
    // Erases a circle of radius 4 around (16.6, 4.2), after the head and before the badge. The
    // attention dot has the same centre and radius 2.6, which leaves a clear ring of 1.4.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.drawEllipse(QRectF(12.6, 0.2, 8, 8));  // the gap the badge sits in
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (state.kind == State::Kind::message) {
      QPainterPath bubble = label_rounded(QRectF(13.6, 1.6, 6, 4.4), 1.6);
      bubble.moveTo(15.0, 5.8);
      bubble.lineTo(14.2, 7.4);
      bubble.lineTo(16.6, 5.8);
      bubble.closeSubpath();
      painter.drawPath(bubble);
    } else {
      painter.drawEllipse(QRectF(14.0, 1.6, 5.2, 5.2));
    }
  }
  painter.restore();
}

QIcon MenuBarLabel::icon(const State& state) {
  auto& cache = icon_cache();
  const QString key = state_key(state);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  QIcon made;
  for (const int scale : {1, 2}) {
    QPixmap pixmap(kWidth * scale, kHeight * scale);
    // With the ratio set, draw_icon uses the same coordinates at both scales.
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    draw_icon(painter, state);
    // The painter has to let go of the pixmap before it is copied into the icon.
    painter.end();
    made.addPixmap(pixmap);
  }
  made.setIsMask(true);  // tinted by the tray, never shown black on dark
  cache.emplace(key, made);
  return made;
}

QString MenuBarLabel::accessibility_text(const State& state) {
  switch (state.kind) {
    case State::Kind::connected: return QStringLiteral("Orvane Kova Host, %1 connected").arg(state.connected_count);
    case State::Kind::idle: return QStringLiteral("Orvane Kova Host");
    case State::Kind::message: return QStringLiteral("Orvane Kova Host, new chat message");
    case State::Kind::attention: return QStringLiteral("Orvane Kova Host needs attention");
  }
  return {};
}

std::size_t MenuBarLabel::cached_count() { return icon_cache().size(); }

}  // namespace kova_host_ui
