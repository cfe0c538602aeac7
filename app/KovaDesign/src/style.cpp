#include "kova_design/style.hpp"

#include <algorithm>

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QProxyStyle>
#include <QtWidgets/QStyleFactory>
#include <QtWidgets/QStyleOption>
#include <QtWidgets/QWidget>

#include "kova_design/buttons.hpp"
#include "kova_design/tokens.hpp"

namespace kova_design {
namespace {

constexpr auto kStyleName = "kova";

class KovaStyle final : public QProxyStyle {
 public:
  KovaStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) { setObjectName(QLatin1String(kStyleName)); }

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (element == PE_FrameFocusRect) {
      // The design's ring wherever a control has the focus, not only after
      // a Tab: Space presses the focused control however the focus came
      // there. A checkbox's or radio button's ring is on its box instead.
      if (widget != nullptr && (widget->inherits("QCheckBox") || widget->inherits("QRadioButton"))) return;
      drawFocusRing(*painter, widget, QRectF(option->rect), 4);
      return;
    }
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
    if (option->state & State_HasFocus) {
      painter->setOpacity(1);
      painter->setPen(QPen(color(Color::kovaTint), 1.5));
      painter->setBrush(Qt::NoBrush);
      painter->drawRoundedRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
    painter->restore();
  }

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    QProxyStyle::drawControl(element, option, painter, widget);
    // The base style marks a focused push button by its outline alone, and
    // a flat one not at all.
    if (element == CE_PushButton && (option->state & State_HasFocus))
      drawFocusRing(*painter, widget, QRectF(option->rect), 4);
  }

  // Scroll bars: a capsule handle on the colour of the page they sit on,
  // with no arrow buttons. The groove is the whole bar, so dragging and
  // paging work out from it as usual.
  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl part,
                       const QWidget* widget) const override {
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || !bar) return QProxyStyle::subControlRect(control, option, part, widget);
    const QRect r = bar->rect;
    const bool horizontal = bar->orientation == Qt::Horizontal;
    const int length = horizontal ? r.width() : r.height();
    const qint64 range = qint64(bar->maximum) - bar->minimum;
    int handle = length;
    if (range > 0) {
      handle = int(qint64(bar->pageStep) * length / (range + bar->pageStep));
      handle = std::min(length, std::max(handle, proxy()->pixelMetric(PM_ScrollBarSliderMin, bar, widget)));
    }
    const int start =
        sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition, length - handle, bar->upsideDown);
    const auto along = [&](int from, int size) {
      return horizontal ? QRect(r.x() + from, r.y(), size, r.height()) : QRect(r.x(), r.y() + from, r.width(), size);
    };
    switch (part) {
      case SC_ScrollBarGroove: return r;
      case SC_ScrollBarSlider: return along(start, handle);
      case SC_ScrollBarSubPage: return along(0, start);
      case SC_ScrollBarAddPage: return along(start + handle, length - start - handle);
      default: return {};
    }
  }

  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget) const override {
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || !bar) {
      QProxyStyle::drawComplexControl(control, option, painter, widget);
      return;
    }
    painter->fillRect(bar->rect, bar->palette.color(QPalette::Window));
    if (bar->maximum <= bar->minimum) return;
    const bool horizontal = bar->orientation == Qt::Horizontal;
    QRectF handle = QRectF(proxy()->subControlRect(control, bar, SC_ScrollBarSlider, widget));
    handle = horizontal ? handle.adjusted(2, 3, -2, -3) : handle.adjusted(3, 2, -3, -2);
    const bool held = (bar->state & State_Sunken) && (bar->activeSubControls & SC_ScrollBarSlider);
    QColor color = Color::kovaInk2.resolve(widget);
    // At 0.75 the handle still reads at 3:1 on the background of either
    // appearance; held, it is the full second ink.
    color.setAlphaF(!(bar->state & State_Enabled) ? 0.35 : held ? 1.0 : 0.75);
    const double radius = std::min(handle.width(), handle.height()) / 2;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(color);
    painter->drawRoundedRect(handle, radius, radius);
    painter->restore();
  }
};

}  // namespace

QStyle* makeKovaStyle() { return new KovaStyle; }

bool isKovaStyle(const QStyle* style) { return style && style->objectName() == QLatin1String(kStyleName); }

}  // namespace kova_design
