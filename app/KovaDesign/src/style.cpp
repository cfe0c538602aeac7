#include "kova_design/style.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QProxyStyle>
#include <QtWidgets/QStyleFactory>
#include <QtWidgets/QStyleOption>
#include <QtWidgets/QWidget>

#include "kova_design/tokens.hpp"

namespace kova_design {
namespace {

constexpr auto kStyleName = "kova";

class KovaStyle final : public QProxyStyle {
 public:
  KovaStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) { setObjectName(QLatin1String(kStyleName)); }

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (element != PE_IndicatorCheckBox) {
      QProxyStyle::drawPrimitive(element, option, painter, widget);
      return;
    }
    const auto color = [widget](const ColorToken& token) { return token.resolve(widget); };
    const bool on = option->state & State_On;
    const bool partly = option->state & State_NoChange;
    const bool enabled = option->state & State_Enabled;
    const QRectF box = QRectF(option->rect).adjusted(1.5, 1.5, -1.5, -1.5);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (!enabled) painter->setOpacity(0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, 3, 3);
    const bool filled = on || partly;
    painter->fillPath(shape, filled ? color(Color::kovaAccent) : color(Color::kovaSurface));
    painter->setPen(QPen(filled ? color(Color::kovaAccent) : color(Color::kovaInk2), 1));
    painter->drawPath(shape);
    if (option->state & State_Sunken) painter->fillPath(shape, QColor(0, 0, 0, 40));
    // Ticked marks are the dark background on the lighter dark accent, as
    // selected text is.
    const QColor mark = option->palette.color(QPalette::HighlightedText);
    painter->setPen(QPen(mark, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (partly) {
      painter->drawLine(QPointF(box.left() + box.width() * 0.25, box.center().y()),
                        QPointF(box.right() - box.width() * 0.25, box.center().y()));
    } else if (on) {
      QPainterPath tick;
      tick.moveTo(box.left() + box.width() * 0.22, box.top() + box.height() * 0.52);
      tick.lineTo(box.left() + box.width() * 0.42, box.top() + box.height() * 0.72);
      tick.lineTo(box.left() + box.width() * 0.78, box.top() + box.height() * 0.3);
      painter->drawPath(tick);
    }
    if ((option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange)) {
      painter->setOpacity(1);
      painter->setPen(QPen(color(Color::kovaTint), 1.5));
      painter->setBrush(Qt::NoBrush);
      painter->drawRoundedRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
    painter->restore();
  }
};

}  // namespace

QStyle* makeKovaStyle() { return new KovaStyle; }

bool isKovaStyle(const QStyle* style) { return style && style->objectName() == QLatin1String(kStyleName); }

}  // namespace kova_design
