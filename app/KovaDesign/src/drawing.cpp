/*
 * Builds the rounded paths and paints the shadows and inner borders that the module's widgets
 * share. Every rounded shape goes through roundedRect(), which limits the radius, and
 * paintSoftShadow() restores the painter it was given.
 */
#include "drawing.hpp"

#include <QtGui/QPainter>

#include <algorithm>

namespace kova_design::detail {

void paintSoftShadow(QPainter& painter, const QPainterPath& shape, const QColor& color, double radius,
                     QPointF offset) {
  if (color.alphaF() <= 0) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(offset);
  painter.setBrush(Qt::NoBrush);
  // Between 1 and 8 strokes. A radius of 2 gives 4 layers with widths 4, 3, 2 and 1, each at a
  // fifth of the colour's alpha, so they add up towards the shape's edge.
  const int layers = std::max(1, std::min(8, static_cast<int>(radius * 2)));
  // Stroke widths grow outward while the opacity falls, so the sum reads as
  // a blur of `radius`.
  for (int i = layers; i >= 1; --i) {
    QColor c = color;
    c.setAlphaF(color.alphaF() / (layers + 1));
    painter.setPen(QPen(c, 2.0 * radius * i / layers, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(shape);
  }
  QColor core = color;
  core.setAlphaF(color.alphaF() * 0.5);
  painter.fillPath(shape, core);
  painter.restore();
}

QPainterPath roundedRect(const QRectF& rect, double radius) {
  QPainterPath path;
  const double r = std::max(0.0, std::min(radius, std::min(rect.width(), rect.height()) / 2));
  path.addRoundedRect(rect, r, r);
  return path;
}

QPainterPath capsule(const QRectF& rect) { return roundedRect(rect, std::min(rect.width(), rect.height()) / 2); }

void strokeInside(QPainter& painter, const QRectF& rect, double radius, const QColor& color, double width) {
  // Half of a stroke falls on either side of its path, so this inset keeps all of it within rect.
  const QRectF inner = rect.adjusted(width / 2, width / 2, -width / 2, -width / 2);
  QPen pen(color, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  pen.setMiterLimit(10);
  painter.strokePath(roundedRect(inner, std::max(0.0, radius - width / 2)), pen);
}

}  // namespace kova_design::detail
