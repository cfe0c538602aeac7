/*
 * Draws and animates the design's push buttons: filled ones with a title and an optional icon, and
 * round bar buttons showing a symbol. Presses and hovers move pressAmount_ and hoverAmount_
 * between 0 and 1, by animation or at once depending on the style, and each change asks for a
 * repaint that reads them. sizeHint() and paintBody() measure with the same font, padding and icon
 * size and must be changed together, or titles wrap or are cut in buttons of their own natural
 * size.
 */
#include "kova_design/buttons.hpp"

#include <QtCore/QVariantAnimation>
#include <QtGui/QEnterEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QTextLayout>

#include <cmath>

#include "kova_design/symbols.hpp"

namespace kova_design {
namespace {

constexpr double kButtonRadius = 10;
constexpr double kHorizontalPadding = 16;
constexpr double kIconGap = 6;
// A title's icon: a little smaller than its line.
double iconSide(double lineHeight) { return std::round(lineHeight * 0.85); }
constexpr int kMaxLines = 2;
constexpr double kFocusRingWidth = 2;
// The ring is 2 wide, so at this inset it covers 2.5 to 4.5 from the edge and leaves a band of
// fill visible outside it.
constexpr double kFocusRingInsetOnFill = 3.5;

QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(color.alphaF() * alpha);
  return color;
}

}  // namespace

void drawFocusRing(QPainter& painter, const QWidget* widget, const QRectF& bounds, double radius,
                   const QColor& onFill) {
  // Without a fill colour the inset is half the pen's width, which puts the stroke's outer edge
  // exactly on the bounds. The corner radius shrinks by the same inset to stay parallel to the
  // button's edge: 10 becomes 9 here, or 6.5 on a fill.
  const double inset = onFill.isValid() ? kFocusRingInsetOnFill : kFocusRingWidth / 2;
  QPainterPath ring;
  ring.addRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), std::max(0.0, radius - inset),
                      std::max(0.0, radius - inset));
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.strokePath(ring, QPen(onFill.isValid() ? onFill : Color::kovaTint.resolve(widget), kFocusRingWidth));
  painter.restore();
}

// The disabled state is tested before the destructive role, so a disabled destructive button looks
// like any other disabled one. Only buttons that are not prominent have a border.
KovaButtonLook kovaButtonLook(bool prominent, bool destructive, bool enabled) {
  if (prominent) {
    if (!enabled) return {Color::kovaInk2, Color::kovaSurface2, false};
    if (destructive) return {Color::kovaOnDanger, Color::kovaDanger, false};
    return {Color::kovaOnAccent, Color::kovaAccent, false};
  }
  if (!enabled) return {Color::kovaInk2, Color::kovaSurface2, true};
  return {destructive ? Color::kovaDanger : Color::kovaInk, Color::kovaSurface2, true};
}

double kovaButtonVerticalPadding(ControlSize size) { return size == ControlSize::large ? 12 : 8; }
double kovaButtonMinimumHeight(ControlSize size) { return size == ControlSize::large ? 40 : 32; }

KovaButton::KovaButton(const QString& title, Style style, QWidget* parent)
    : QAbstractButton(parent),
      style_(style),
      pressAnimation_(new QVariantAnimation(this)),
      hoverAnimation_(new QVariantAnimation(this)) {
  setText(title);
  setAttribute(Qt::WA_Hover);
  // Focus comes with the Tab key only, so a click does not leave a focus ring behind.
  setFocusPolicy(Qt::TabFocus);
  connect(pressAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    pressAmount_ = v.toDouble();
    update();
  });
  connect(hoverAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    hoverAmount_ = v.toDouble();
    update();
  });
  // The signals are used rather than mouse events, so a press from the keyboard animates as well.
  connect(this, &QAbstractButton::pressed, this, [this] { animatePress(true); });
  connect(this, &QAbstractButton::released, this, [this] { animatePress(false); });
  // Primary and secondary buttons may be resized in width by a layout; the other styles keep their
  // size hint. setFullWidth() replaces this choice.
  if (style_ == Style::primary || style_ == Style::secondary) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  } else {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
}

KovaButton::KovaButton(const QString& title, const QString& symbol, QWidget* parent)
    : KovaButton(title, Style::bar, parent) {
  symbol_ = symbol;
}

KovaButton::~KovaButton() = default;

void KovaButton::setRole(ButtonRole role) {
  role_ = role;
  update();
}

void KovaButton::setFullWidth(bool fullWidth) {
  fullWidth_ = fullWidth;
  setSizePolicy(fullWidth ? QSizePolicy::Expanding : QSizePolicy::Preferred, QSizePolicy::Fixed);
  updateGeometry();
}

void KovaButton::setControlSize(ControlSize size) {
  size_ = size;
  updateGeometry();
  update();
}

// A full press shrinks the button to 0.98. The amount is not clamped here, unlike in the shade of
// paintBody(), so a curve that runs past its end carries the scale with it.
double KovaButton::scale() const { return style_ == Style::bar ? 1.0 : 1.0 - 0.02 * pressAmount_; }

void KovaButton::animatePress(bool down) {
  if (style_ == Style::bar) {
    // The bar button's pressed shade comes and goes without animation.
    pressAmount_ = down ? 1 : 0;
    update();
    return;
  }
  const KovaAnimation motion = KovaMotion::adaptive(KovaMotion::press(), environment(this).reduceMotion);
  // Stopped first because start() does nothing on a running animation. The new run begins at the
  // current amount: a button released at 0.4 goes from 0.4 back to 0 without a jump.
  pressAnimation_->stop();
  pressAnimation_->setStartValue(pressAmount_);
  pressAnimation_->setEndValue(down ? 1.0 : 0.0);
  pressAnimation_->setEasingCurve(motion.curve);
  pressAnimation_->setDuration(motion.durationMs);
  pressAnimation_->start();
}

// The reverse of animatePress(): here the bar button is the animated one. The filled buttons read
// hovering_ when painting, so callers set it before calling this.
void KovaButton::animateHover(bool on) {
  if (style_ != Style::bar) {
    // Hover of the filled buttons is not animated.
    hoverAmount_ = on ? 1 : 0;
    update();
    return;
  }
  const KovaAnimation motion = KovaMotion::adaptive(KovaMotion::press(), environment(this).reduceMotion);
  hoverAnimation_->stop();
  hoverAnimation_->setStartValue(hoverAmount_);
  hoverAnimation_->setEndValue(on ? 1.0 : 0.0);
  hoverAnimation_->setEasingCurve(motion.curve);
  hoverAnimation_->setDuration(motion.durationMs);
  hoverAnimation_->start();
}

void KovaButton::enterEvent(QEnterEvent* event) {
  // A disabled button does not react to the pointer. paintBody() checks the enabled state again,
  // since the button may be disabled while the pointer is on it.
  hovering_ = isEnabled();
  animateHover(hovering_);
  QAbstractButton::enterEvent(event);
}

void KovaButton::leaveEvent(QEvent* event) {
  hovering_ = false;
  animateHover(false);
  QAbstractButton::leaveEvent(event);
}

// Only the visible shape takes clicks. In a bar button of 32 by 32 the corner (0, 0) is 16 away
// from the centre on both axes, and 512 exceeds the squared radius of 256, so it misses. The
// filled shape is tested unscaled, so the press shrinking the drawing does not move the clickable
// edge.
bool KovaButton::hitButton(const QPoint& pos) const {
  if (style_ == Style::bar) {
    const QRectF r(rect());
    const double radius = std::min(r.width(), r.height()) / 2;
    const QPointF d = QPointF(pos) - r.center();
    return d.x() * d.x() + d.y() * d.y() <= radius * radius;
  }
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), kButtonRadius, kButtonRadius);
  return shape.contains(QPointF(pos));
}

// Breaks a title into at most kMaxLines lines for `width`. An empty title gives one empty line,
// because its advance of 0 fits any width that is not negative.
QStringList kovaButtonLabelLines(const QString& text, const QFont& font, int width) {
  QFontMetricsF metrics(font);
  // A title as wide as the button's own size allows stays on one line: the
  // text layout's measure may come out a fraction wider than the metrics'.
  if (metrics.horizontalAdvance(text) <= width) return {text};
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  QStringList lines;
  layout.beginLayout();
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // At least 1, as the icon and the padding may leave no room at all in a narrow button.
    line.setLineWidth(std::max(1, width));
    if (lines.size() == kMaxLines - 1) {
      // The last allowed line takes the rest, cut with an ellipsis.
      const QString rest = text.mid(line.textStart()).simplified();
      lines << metrics.elidedText(rest, Qt::ElideRight, std::max(1, width));
      break;
    }
    // The line's text includes the space it was broken at, which would push the centred line off
    // its middle.
    lines << text.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return lines;
}

void KovaButton::setSymbol(const QString& symbol) {
  symbol_ = symbol;
  updateGeometry();
  update();
}

QSize KovaButton::sizeHint() const {
  if (style_ == Style::bar) return QSize(32, 32);
  const QFont font = systemFont(TextStyle::body, style_ == Style::primary ? QFont::DemiBold : QFont::Medium);
  QFontMetricsF metrics(font);
  const double lineHeight = std::ceil(metrics.height());
  const double icon = symbol_.isEmpty() ? 0 : iconSide(metrics.height()) + kIconGap;
  const double textWidth = std::ceil(metrics.horizontalAdvance(text())) + icon;
  const double padding = kovaButtonVerticalPadding(size_);
  const double height = std::max(kovaButtonMinimumHeight(size_), lineHeight + 2 * padding);
  return QSize(static_cast<int>(textWidth + 2 * kHorizontalPadding), static_cast<int>(std::ceil(height)));
}

QSize KovaButton::minimumSizeHint() const {
  if (style_ == Style::bar) return QSize(32, 32);
  const QSize hint = sizeHint();
  // A layout may squeeze the button to 64, or to its hint if that is smaller; the title then wraps
  // or is elided.
  return QSize(std::min(hint.width(), 64), hint.height());
}

void KovaButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  if (style_ == Style::bar) paintBar(painter);
  else paintBody(painter);
}

void KovaButton::paintBody(QPainter& painter) {
  const bool prominent = style_ == Style::primary;
  const bool enabled = isEnabled();
  const KovaButtonLook look = kovaButtonLook(prominent, isDestructive(), enabled);
  const QRectF bounds(rect());
  // Scale about the centre while pressed.
  const double s = scale();
  // Moving the centre to the origin and back keeps the button in place while it shrinks: at 0.98 a
  // width of 100 covers 1 to 99. All that follows is scaled too, the focus ring included.
  painter.translate(bounds.center());
  painter.scale(s, s);
  painter.translate(-bounds.center());

  QPainterPath shape;
  shape.addRoundedRect(bounds, kButtonRadius, kButtonRadius);
  painter.fillPath(shape, look.fill.resolve(this));
  if (look.border) {
    QPainterPath inner;
    // Inset by half the pen's width, so the border lies wholly inside the filled shape.
    inner.addRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), kButtonRadius - 0.5, kButtonRadius - 0.5);
    painter.strokePath(inner, QPen(Color::kovaStroke.resolve(this), 1));
  }

  const QFont font = systemFont(TextStyle::body, prominent ? QFont::DemiBold : QFont::Medium);
  painter.setFont(font);
  painter.setPen(look.label.resolve(this));
  QRectF textBox = bounds.adjusted(kHorizontalPadding, 0, -kHorizontalPadding, 0);
  const QFontMetricsF metrics(font);
  const double lineHeight = metrics.height();
  const double icon = symbol_.isEmpty() ? 0 : iconSide(lineHeight);
  if (icon > 0) textBox.setWidth(std::max(0.0, textBox.width() - icon - kIconGap));
  const QStringList lines = kovaButtonLabelLines(text(), font, static_cast<int>(textBox.width()));
  if (icon > 0) {
    // Icon and title as one group, centred.
    double widest = 0;
    for (const QString& line : lines) widest = std::max(widest, std::ceil(metrics.horizontalAdvance(line)));
    // In a button 100 wide, an icon of 14 and a title of 40 make a group of 60: the icon starts at
    // 20 and the title at 40.
    const double left = bounds.center().x() - (icon + kIconGap + widest) / 2;
    drawSymbol(painter, symbol_, QRectF(left, bounds.center().y() - icon / 2, icon, icon), look.label.resolve(this));
    textBox = QRectF(left + icon + kIconGap, 0, widest, bounds.height());
  }
  // The lines are centred as a block: two lines of 17 in a height of 40 start at 3 and 20.
  double y = bounds.center().y() - lines.size() * lineHeight / 2;
  for (const QString& line : lines) {
    painter.drawText(QRectF(textBox.left(), y, textBox.width(), lineHeight), Qt::AlignHCenter | Qt::AlignVCenter, line);
    y += lineHeight;
  }

  // Press shade over everything, then the hover highlight (never while pressed).
  const double shade = 0.12 * std::clamp(pressAmount_, 0.0, 1.0);
  if (shade > 0) painter.fillPath(shape, QColor(0, 0, 0, static_cast<int>(std::lround(255 * shade))));
  // The highlight lightens a primary button with white, and tints the others with ink, which
  // follows the appearance.
  if (hovering_ && !isDown() && enabled) {
    const QColor base = prominent ? QColor(Qt::white) : Color::kovaInk.resolve(this);
    painter.fillPath(shape, withAlpha(base, 0.08));
  }
  // The empty QColor() selects the tint ring along the edge; an enabled primary button gets an
  // inner ring in its label's colour, which stands out from its fill.
  if (hasFocus()) drawFocusRing(painter, this, bounds, kButtonRadius, prominent && enabled ? look.label.resolve(this) : QColor());
}

void KovaButton::paintBar(QPainter& painter) {
  const bool enabled = isEnabled();
  // Applies to everything drawn below, so shade, ring and symbol fade together.
  painter.setOpacity(enabled ? 1.0 : 0.6);
  const QRectF bounds(rect());
  const double side = std::min(bounds.width(), bounds.height());
  const QRectF circle(bounds.center().x() - side / 2, bounds.center().y() - side / 2, side, side);
  double shadeAlpha = 0;
  // The pressed shade replaces the hover shade instead of adding to it, and depends on isDown()
  // directly, not on pressAmount_.
  if (isDown()) shadeAlpha = 0.16;
  else if (enabled) shadeAlpha = 0.08 * std::clamp(hoverAmount_, 0.0, 1.0);
  if (shadeAlpha > 0) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(Color::kovaInk.resolve(this), shadeAlpha));
    painter.drawEllipse(circle);
  }
  // With half the side as its radius the ring stays a circle: a side of 32 gives a box of 30 with
  // corners of 15.
  if (hasFocus()) drawFocusRing(painter, this, circle, side / 2);
  const ColorToken color = isDestructive() ? Color::kovaDanger : Color::kovaInk;
  const double symbolSide = 18;
  drawSymbol(painter, symbol_,
             QRectF(bounds.center().x() - symbolSide / 2, bounds.center().y() - symbolSide / 2, symbolSide, symbolSide),
             color.resolve(this));
}

}  // namespace kova_design
