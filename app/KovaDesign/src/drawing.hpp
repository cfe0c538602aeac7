// Drawing helpers shared by the design module's sources (not installed).
#pragma once

#include <QtGui/QColor>
#include <QtGui/QPainterPath>

class QPainter;

namespace kova_design::detail {

// A soft shadow of `shape`: layers of the shape, offset and spread out to
// `radius`, fading out; a stand-in for a Gaussian blur that costs nothing.
void paintSoftShadow(QPainter& painter, const QPainterPath& shape, const QColor& color, double radius,
                     QPointF offset);

// A rounded rectangle with the given corner radius (clamped to half the
// shorter side).
QPainterPath roundedRect(const QRectF& rect, double radius);
QPainterPath capsule(const QRectF& rect);

// `path` stroked inside its outline: `rect` inset by half the line width.
void strokeInside(QPainter& painter, const QRectF& rect, double radius, const QColor& color, double width);

}  // namespace kova_design::detail
