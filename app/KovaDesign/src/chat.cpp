/*
 * Builds a chat row and the send button. A row holds a column with the message on a painted fill
 * and, when a date is given, the time under it; free space on the opposite side pushes the column
 * to the sender's edge. The message reports its one-line width as its size hint, and the layout
 * narrows and wraps it from there. The send button draws a round symbol and takes mouse clicks
 * only within the circle.
 */
#include "kova_design/chat.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QLocale>
#include <QtCore/QRegularExpression>
#include <QtGui/QPainter>
#include <QtWidgets/QBoxLayout>

#include <cmath>

#include "drawing.hpp"
#include "kova_design/resource_bundle.hpp"
#include "kova_design/symbols.hpp"
#include "kova_design/text.hpp"

namespace kova_design {
namespace {

constexpr int kFreeSide = 32;

// The message on its rounded fill.
class BubbleText : public KovaText {
 public:
  BubbleText(const QString& text, bool mine, QWidget* parent)
      : KovaText(text, Font::kovaBody(), mine ? Color::kovaOnAccent : Color::kovaInk, parent), mine_(mine) {
    setWordWrap(true);
    setContentsMargins(12, 8, 12, 8);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  }

  // A short message keeps one line; a long one wraps in the width the row
  // leaves it (the layout asks heightForWidth).
  QSize sizeHint() const override {
    // 24 is the two side margins of 12, and the extra 1 keeps rounding from wrapping a text that
    // just fits: an advance of 100.3 gives 101 + 24 + 1 = 126.
    const int natural = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 24 + 1;
    return QSize(natural, heightForWidth(natural));
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    {
      // This painter must end before the base class paints, since a widget takes one active
      // painter at a time; the braces close it.
      QPainter painter(this);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.fillPath(detail::roundedRect(QRectF(rect()), 16),
                       (mine_ ? Color::kovaAccent : Color::kovaSurface2).resolve(this));
    }
    KovaText::paintEvent(event);
  }

 private:
  bool mine_;
};

}  // namespace

QString chatTimeText(const QDateTime& when, const QLocale& locale) {
  // The locale's short time, hour and minutes only: some locales' short
  // format carries seconds.
  QString format = locale.timeFormat(QLocale::ShortFormat);
  // Drops the seconds together with the separator before them, so "HH:mm:ss" becomes "HH:mm" and
  // "h:mm:ss AP" becomes "h:mm AP".
  format.remove(QRegularExpression(QStringLiteral("[:.]?s+")));
  return locale.toString(when.toLocalTime().time(), format);
}

KovaChatBubble::KovaChatBubble(const QString& text, bool mine, std::optional<QDateTime> date, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  column_ = new QWidget(this);
  auto* column = new QVBoxLayout(column_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  const Qt::Alignment side = mine ? Qt::AlignRight : Qt::AlignLeft;
  message_ = new BubbleText(text, mine, column_);
  column->addWidget(message_, 0, side);
  if (date) {
    time_ = new KovaText(chatTimeText(*date, locale()), Font::kovaCaption(), Color::kovaInk2, column_);
    column->addWidget(time_, 0, side);
  }
  // The free space comes before the column for own messages and after it for the other side's. The
  // fixed part stays even when a long text uses up the stretch.
  if (mine) row->addSpacing(kFreeSide);
  if (mine) row->addStretch(1);
  row->addWidget(column_, 0, Qt::AlignVCenter);
  if (!mine) row->addStretch(1);
  if (!mine) row->addSpacing(kFreeSide);
  setAccessibleName(mine ? QCoreApplication::translate("KovaDesign", "You: %1",
                                                       "Chat message you sent, read by VoiceOver")
                               .arg(text)
                         : QCoreApplication::translate("KovaDesign", "Them: %1",
                                                       "Chat message the other side sent, read by VoiceOver")
                               .arg(text));
}

KovaChatSendButton::KovaChatSendButton(bool enabled, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), action_(std::move(action)) {
  setEnabled(enabled);
  setAccessibleName(designText("Send"));
  setToolTip(designText("Send"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(this, &QAbstractButton::clicked, this, [this] {
    // Calling an empty std::function throws, so a button without an action ignores the click.
    if (action_) action_();
  });
}

bool KovaChatSendButton::hitButton(const QPoint& pos) const {
  const QRectF r(rect());
  const double radius = std::min(r.width(), r.height()) / 2;
  // The half pixel moves the test to the pixel's centre. In a 28 by 28 rect the radius is 14: (0,
  // 14) gives 182.5 against 196 and hits, while the corner (0, 0) gives 364.5 and misses.
  const QPointF d = QPointF(pos) + QPointF(0.5, 0.5) - r.center();
  return d.x() * d.x() + d.y() * d.y() <= radius * radius;
}

void KovaChatSendButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const bool enabled = isEnabled();
  const QColor arrow = (enabled ? Color::kovaOnAccent : Color::kovaInk2).resolve(this);
  const QColor disc = (enabled ? Color::kovaAccent : Color::kovaSurface2).resolve(this);
  const double side = 28;
  drawSymbol(painter, QStringLiteral("arrow.up.circle.fill"),
             QRectF(width() / 2.0 - side / 2, height() / 2.0 - side / 2, side, side), arrow, disc);
}

}  // namespace kova_design
