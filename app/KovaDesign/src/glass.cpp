/*
 * Paints translucent panels and control bars, and works out where a draggable button rests at the
 * left or right edge of an area. One look, picked from the environment and system glass support,
 * is turned into a fill, border and shadow; the widget reads that style both when it paints and
 * when it sets its shadow effect, so the two agree. The button's place is kept as a side and a
 * fraction of the usable height, which survives a change of area size and is stored as JSON.
 */
#include "kova_design/glass.hpp"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtGui/QPainter>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QGraphicsDropShadowEffect>

#include <algorithm>

#include "drawing.hpp"

namespace kova_design {

GlassLook glassLook(const KovaEnvironment& environment, bool systemGlassAvailable) {
  // Checked first, so either setting gives an opaque surface even where system glass is available.
  if (environment.reduceTransparency || environment.solidGlass) return GlassLook::solid;
  if (systemGlassAvailable) return GlassLook::systemGlass;
  return GlassLook::material;
}

GlassStyle glassStyle(GlassLook look, Appearance appearance) {
  QColor surface = Color::kovaSurface.resolve(appearance);
  switch (look) {
    case GlassLook::solid: return {surface, 1, 0.18};
    // With no border and no shadow, painting comes down to the fill alone and applyShadow()
    // removes the effect.
    case GlassLook::systemGlass: surface.setAlphaF(0.55); return {surface, 0, 0};
    case GlassLook::material:
    default:
      // The regular material: the surface, mostly opaque, over what lies behind.
      surface.setAlphaF(0.78);
      return {surface, 0.5, 0.12};
  }
}

KovaGlass::KovaGlass(double cornerRadius, QWidget* parent)
    : QWidget(parent), shape_(Shape::roundedRect), radius_(cornerRadius) {
  applyShadow();
}

KovaGlass::KovaGlass(Shape shape, QWidget* parent) : QWidget(parent), shape_(shape), radius_(0) { applyShadow(); }

bool KovaGlass::event(QEvent* event) {
  // A new environment can change the look or appearance, and the shadow lives in an effect that
  // paintEvent() does not touch, so it is refreshed here.
  if (event->type() == environmentChangeEvent()) applyShadow();
  return QWidget::event(event);
}

void KovaGlass::applyShadow() {
  const GlassStyle style = glassStyle(look(), environment(this).appearance);
  if (style.shadowOpacity <= 0) {
    // QWidget deletes the installed effect here, so no pointer to it may be kept across calls.
    setGraphicsEffect(nullptr);
    return;
  }
  // An existing shadow is adjusted in place; a new one is made only on first use or after a look
  // without a shadow.
  auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(graphicsEffect());
  if (shadow == nullptr) {
    shadow = new QGraphicsDropShadowEffect(this);
    setGraphicsEffect(shadow);
  }
  shadow->setBlurRadius(12 * 2);
  shadow->setOffset(0, 4);
  // The cast truncates: an opacity of 0.18 gives 45.9, so alpha 45, and 0.12 gives alpha 30.
  shadow->setColor(QColor(0, 0, 0, static_cast<int>(255 * style.shadowOpacity)));
}

void KovaGlass::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds(rect());
  // Half the shorter side makes the ends full semicircles: a 200 by 40 capsule gets radius 20. It
  // follows the current size, so resizing needs no stored value.
  const double radius = shape_ == Shape::capsule ? std::min(bounds.width(), bounds.height()) / 2 : radius_;
  const GlassStyle style = glassStyle(look(), environment(this).appearance);
  painter.fillPath(detail::roundedRect(bounds, radius), style.fill);
  if (style.borderWidth > 0)
    detail::strokeInside(painter, bounds, radius, Color::kovaStroke.resolve(this), style.borderWidth);
}

KovaGlassBar::KovaGlassBar(Qt::Orientation axis, double spacing, QWidget* parent)
    : KovaGlass(Shape::capsule, parent), axis_(axis) {
  controls_ = new QBoxLayout(axis == Qt::Horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, this);
  controls_->setSpacing(static_cast<int>(spacing));
  if (axis == Qt::Horizontal) {
    controls_->setContentsMargins(8, 4, 8, 4);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  } else {
    controls_->setContentsMargins(4, 8, 4, 8);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  }
  // The layout keeps the bar at its size hint, so the bar grows as controls and dividers are
  // added.
  controls_->setSizeConstraint(QLayout::SetFixedSize);
}

void KovaGlassBar::addControl(QWidget* control) {
  control->setParent(this);
  controls_->addWidget(control, 0, Qt::AlignCenter);
}

namespace {

class GlassDivider : public QWidget {
 public:
  GlassDivider(Qt::Orientation barAxis, double length, QWidget* parent) : QWidget(parent) {
    const int l = static_cast<int>(length);
    // The line runs across the bar's axis: a horizontal bar gets a divider one pixel wide and `l`
    // tall.
    if (barAxis == Qt::Horizontal) setFixedSize(1, l);
    else setFixedSize(l, 1);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Color::kovaStroke.resolve(this));
  }
};

}  // namespace

void KovaGlassBar::addDivider(double length) {
  controls_->addWidget(new GlassDivider(axis_, length, this), 0, Qt::AlignCenter);
}

KeyboardButtonPlacement::KeyboardButtonPlacement(Side side, double height)
    : side(side), height(std::clamp(height, 0.0, 1.0)) {}

// Gives the lowest and highest y the button's centre may take; y grows downwards, so the first
// value is the top position.
std::pair<double, double> KeyboardButtonPlacement::verticalRange(const QRectF& area) {
  const double lower = area.top() + topInset + buttonSize / 2;
  const double upper = area.bottom() - bottomInset - buttonSize / 2;
  // An area too short for the button and both insets collapses the range to its middle, so the
  // pair is never reversed and every height gives the same y.
  if (lower > upper) {
    const double middle = area.center().y();
    return {middle, middle};
  }
  return {lower, upper};
}

QPointF KeyboardButtonPlacement::center(const QRectF& area) const {
  const auto [lower, upper] = verticalRange(area);
  const double x = side == Side::right ? area.right() - edgeInset - buttonSize / 2
                                       : area.left() + edgeInset + buttonSize / 2;
  // A stored height outside 0...1 places the button as its clamped value.
  const double h = std::clamp(height, 0.0, 1.0);
  return QPointF(x, lower + h * (upper - lower));
}

// The inverse of center(), with the side chosen by the nearer half; a point exactly on the centre
// line goes right.
KeyboardButtonPlacement KeyboardButtonPlacement::nearest(QPointF point, const QRectF& area) {
  const Side side = point.x() >= area.center().x() ? Side::right : Side::left;
  const auto [lower, upper] = verticalRange(area);
  const double span = upper - lower;
  // With a range of 40 to 240, y = 90 gives 0.25, and y = 300 gives 1.3, which the constructor
  // clamps to 1. A collapsed range would divide by zero, so it yields 1.
  const double raw = span > 0 ? (point.y() - lower) / span : 1;
  return KeyboardButtonPlacement(side, raw);
}

// Seventeen significant digits let the height read back as exactly the same double.
QByteArray KeyboardButtonPlacement::toJson() const {
  // Keys in the stored order: side, then height.
  return QByteArray("{\"side\":\"") + (side == Side::left ? "left" : "right") + "\",\"height\":" +
         QByteArray::number(height, 'g', 17) + "}";
}

std::optional<KeyboardButtonPlacement> KeyboardButtonPlacement::fromJson(const QByteArray& json) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  const QJsonObject object = document.object();
  const QJsonValue side = object.value(QStringLiteral("side"));
  const QJsonValue height = object.value(QStringLiteral("height"));
  // Both keys must be present with the right type: a height written as the string "0.5" is
  // rejected.
  if (!side.isString() || !height.isDouble()) return std::nullopt;
  KeyboardButtonPlacement placement;
  if (side.toString() == QLatin1String("left")) placement.side = Side::left;
  else if (side.toString() == QLatin1String("right")) placement.side = Side::right;
  else return std::nullopt;
  // Assigned past the constructor's clamp, so a stored 1.7 stays 1.7 and toJson() writes it back
  // unchanged; only center() limits it.
  placement.height = height.toDouble();
  return placement;
}

}  // namespace kova_design
