#include "kova_design/symbols.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPixmap>

#include <cmath>
#include <numbers>

namespace kova_design {
namespace {

QPainterPath starPath(double cx, double cy, double outer, double inner) {
  QPainterPath path;
  for (int i = 0; i < 10; ++i) {
    const double r = (i % 2 == 0) ? outer : inner;
    const double a = -std::numbers::pi / 2 + i * std::numbers::pi / 5;
    const QPointF p(cx + r * std::cos(a), cy + r * std::sin(a));
    if (i == 0) path.moveTo(p);
    else path.lineTo(p);
  }
  path.closeSubpath();
  return path;
}

QPen linePen(const QColor& color, double width) {
  QPen pen(color, width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

}  // namespace

bool isKnownSymbol(const QString& name) {
  static const QStringList known = {
      QStringLiteral("display"),        QStringLiteral("gauge.with.dots.needle.67percent"),
      QStringLiteral("keyboard"),       QStringLiteral("folder"),
      QStringLiteral("speaker.wave.2"), QStringLiteral("xmark"),
      QStringLiteral("desktopcomputer"), QStringLiteral("star"),
      QStringLiteral("star.fill"),      QStringLiteral("arrow.up.circle.fill"),
      QStringLiteral("doc.on.doc"),     QStringLiteral("checkmark"),
      QStringLiteral("bubble.left.and.bubble.right"), QStringLiteral("info.circle"),
      QStringLiteral("lock.shield"),    QStringLiteral("bell"),
  };
  return known.contains(name);
}

void drawSymbol(QPainter& painter, const QString& name, const QRectF& box, const QColor& primary,
                const QColor& secondary) {
  const double side = std::min(box.width(), box.height());
  if (side <= 0) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
  painter.scale(side / 24.0, side / 24.0);
  const QPen pen = linePen(primary, 1.8);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);

  if (name == QLatin1String("display")) {
    painter.drawRoundedRect(QRectF(3, 4, 18, 12), 2, 2);
    painter.drawLine(QPointF(12, 16), QPointF(12, 19.5));
    painter.drawLine(QPointF(8, 20), QPointF(16, 20));
  } else if (name == QLatin1String("desktopcomputer")) {
    painter.drawRoundedRect(QRectF(2.5, 3.5, 19, 13), 2, 2);
    painter.drawLine(QPointF(2.5, 13.5), QPointF(21.5, 13.5));
    painter.drawLine(QPointF(10, 16.5), QPointF(9, 20.5));
    painter.drawLine(QPointF(14, 16.5), QPointF(15, 20.5));
    painter.drawLine(QPointF(7.5, 20.5), QPointF(16.5, 20.5));
  } else if (name == QLatin1String("gauge.with.dots.needle.67percent")) {
    painter.drawEllipse(QRectF(3, 3, 18, 18));
    painter.setBrush(primary);
    for (int i = 0; i < 5; ++i) {
      const double a = std::numbers::pi * (0.75 + 0.375 * i);
      painter.drawEllipse(QPointF(12 + 6 * std::cos(a), 12 + 6 * std::sin(a)), 0.9, 0.9);
    }
    painter.drawEllipse(QPointF(12, 12), 1.6, 1.6);
    painter.drawLine(QPointF(12, 12), QPointF(16, 8.5));
  } else if (name == QLatin1String("keyboard")) {
    painter.drawRoundedRect(QRectF(2, 6, 20, 12), 2, 2);
    painter.setBrush(primary);
    painter.setPen(Qt::NoPen);
    for (int row = 0; row < 2; ++row)
      for (int i = 0; i < 5; ++i) painter.drawRect(QRectF(4.6 + i * 3.2, 8.4 + row * 3, 1.8, 1.6));
    painter.drawRect(QRectF(7.5, 14.4, 9, 1.6));
  } else if (name == QLatin1String("folder")) {
    QPainterPath path;
    path.moveTo(2.5, 7);
    path.lineTo(2.5, 18.5);
    path.quadTo(2.5, 19.5, 3.5, 19.5);
    path.lineTo(20.5, 19.5);
    path.quadTo(21.5, 19.5, 21.5, 18.5);
    path.lineTo(21.5, 8.5);
    path.quadTo(21.5, 7.5, 20.5, 7.5);
    path.lineTo(11, 7.5);
    path.lineTo(9, 5);
    path.lineTo(3.5, 5);
    path.quadTo(2.5, 5, 2.5, 6);
    path.closeSubpath();
    painter.drawPath(path);
    painter.drawLine(QPointF(2.5, 10), QPointF(21.5, 10));
  } else if (name == QLatin1String("speaker.wave.2")) {
    QPainterPath body;
    body.moveTo(3, 9.5);
    body.lineTo(6.5, 9.5);
    body.lineTo(11, 5.5);
    body.lineTo(11, 18.5);
    body.lineTo(6.5, 14.5);
    body.lineTo(3, 14.5);
    body.closeSubpath();
    painter.setBrush(primary);
    painter.drawPath(body);
    painter.setBrush(Qt::NoBrush);
    painter.drawArc(QRectF(9.5, 8.5, 7, 7), -60 * 16, 120 * 16);
    painter.drawArc(QRectF(8, 5, 13, 14), -60 * 16, 120 * 16);
  } else if (name == QLatin1String("xmark")) {
    painter.setPen(linePen(primary, 2.2));
    painter.drawLine(QPointF(6, 6), QPointF(18, 18));
    painter.drawLine(QPointF(18, 6), QPointF(6, 18));
  } else if (name == QLatin1String("checkmark")) {
    painter.setPen(linePen(primary, 2.2));
    painter.drawPolyline(QPolygonF({QPointF(5, 12.5), QPointF(10, 17.5), QPointF(19, 6.5)}));
  } else if (name == QLatin1String("star") || name == QLatin1String("star.fill")) {
    if (name == QLatin1String("star.fill")) painter.setBrush(primary);
    painter.setPen(linePen(primary, 1.6));
    painter.drawPath(starPath(12, 12.8, 9.5, 4.2));
  } else if (name == QLatin1String("arrow.up.circle.fill")) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(secondary.isValid() ? secondary : primary);
    painter.drawEllipse(QRectF(1, 1, 22, 22));
    painter.setPen(linePen(secondary.isValid() ? primary : QColor(Qt::white), 2.4));
    painter.drawLine(QPointF(12, 17.5), QPointF(12, 6.8));
    painter.drawPolyline(QPolygonF({QPointF(7.3, 11.2), QPointF(12, 6.5), QPointF(16.7, 11.2)}));
  } else if (name == QLatin1String("doc.on.doc")) {
    painter.drawRoundedRect(QRectF(8, 7, 11, 14), 2, 2);
    painter.drawPolyline(QPolygonF({QPointF(5, 16), QPointF(5, 4.5), QPointF(14.5, 4.5)}));
  } else if (name == QLatin1String("bubble.left.and.bubble.right")) {
    painter.drawRoundedRect(QRectF(2, 4, 12, 9), 3, 3);
    painter.drawRoundedRect(QRectF(10, 11, 12, 9), 3, 3);
  } else if (name == QLatin1String("info.circle")) {
    painter.drawEllipse(QRectF(3, 3, 18, 18));
    painter.drawLine(QPointF(12, 11), QPointF(12, 16.5));
    painter.setBrush(primary);
    painter.drawEllipse(QPointF(12, 7.8), 0.6, 0.6);
  } else if (name == QLatin1String("lock.shield")) {
    QPainterPath shield;
    shield.moveTo(12, 2.5);
    shield.lineTo(20, 5.5);
    shield.cubicTo(20, 13, 17, 18.5, 12, 21.5);
    shield.cubicTo(7, 18.5, 4, 13, 4, 5.5);
    shield.closeSubpath();
    painter.drawPath(shield);
    painter.drawRect(QRectF(9, 11, 6, 5));
  } else if (name == QLatin1String("bell")) {
    QPainterPath bell;
    bell.moveTo(5, 17);
    bell.cubicTo(7, 14, 6, 6, 12, 5);
    bell.cubicTo(18, 6, 17, 14, 19, 17);
    bell.closeSubpath();
    painter.drawPath(bell);
    painter.drawLine(QPointF(10.5, 19.5), QPointF(13.5, 19.5));
  } else {
    painter.drawRoundedRect(QRectF(4, 4, 16, 16), 4, 4);
  }
  painter.restore();
}

QPixmap symbolPixmap(const QString& name, const QColor& color, int side) {
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  drawSymbol(painter, name, QRectF(0, 0, side, side), color);
  return pixmap;
}

SymbolView::SymbolView(const QString& name, double side, ColorToken color, QWidget* parent)
    : QWidget(parent), name_(name), side_(side), color_(color) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(sizeHint());
}

void SymbolView::setSymbol(const QString& name) {
  name_ = name;
  update();
}

void SymbolView::setColorToken(ColorToken color) {
  color_ = color;
  primary_ = QColor();
  update();
}

void SymbolView::setColors(const QColor& primary, const QColor& secondary) {
  primary_ = primary;
  secondary_ = secondary;
  update();
}

QSize SymbolView::sizeHint() const {
  const int s = static_cast<int>(std::ceil(side_));
  return QSize(s, s);
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor primary = primary_.isValid() ? primary_ : color_.resolve(this);
  drawSymbol(painter, name_, QRectF(rect()), primary, secondary_);
}

}  // namespace kova_design
