/*
 * Paints rounded surfaces and lays out the widgets built on them: a plain card, a card with an
 * icon badge, texts and an optional control, and a highlight ring that floats over another widget.
 * Colours and border widths are looked up inside the paint handlers, so a repaint picks up the
 * current environment. The action card builds its children once and afterwards only turns its box
 * layout between a row and a column as its width changes. The ring is a sibling of its target and
 * copies the target's geometry and visibility through an event filter.
 */
#include "kova_design/cards.hpp"

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QBoxLayout>

#include "drawing.hpp"
#include "kova_design/symbols.hpp"
#include "kova_design/text.hpp"

namespace kova_design {

KovaCard::KovaCard(double radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

ColorToken KovaCard::borderColor() const {
  return environment(this).increasedContrast ? Color::kovaBorder : Color::kovaStroke;
}

double KovaCard::borderWidth() const {
  return environment(this).increasedContrast ? KovaMetrics::cardBorderIncreasedContrast : KovaMetrics::cardBorder;
}

void KovaCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds(rect());
  // The fill goes first, since the border is stroked inside the same rounded outline and a later
  // fill would cover it.
  painter.fillPath(detail::roundedRect(bounds, radius_), Color::kovaSurface.resolve(this));
  detail::strokeInside(painter, bounds, radius_, borderColor().resolve(this), borderWidth());
}

KovaCard* kovaCard(QWidget* content, double radius, QWidget* parent) {
  auto* card = new KovaCard(radius, parent);
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  return card;
}

KovaIconBadge::KovaIconBadge(const QString& symbol, ColorToken tint, QWidget* parent)
    : QWidget(parent), symbol_(symbol), tint_(tint) {
  // Inside the constructor this call resolves to KovaIconBadge::sizeHint(), which reads size_, so
  // size_ must already hold its value here.
  setFixedSize(sizeHint());
}

QSize KovaIconBadge::sizeHint() const {
  const int s = static_cast<int>(size_);
  return QSize(s, s);
}

void KovaIconBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(tint_.resolve(this));
  painter.drawEllipse(QRectF(rect()));
  // The symbol at the title-3 size.
  const double side = textStyleSize(TextStyle::title3) * 1.25;
  drawSymbol(painter, symbol_, QRectF(width() / 2.0 - side / 2, height() / 2.0 - side / 2, side, side),
             Color::kovaOnAccent.resolve(this));
}

KovaActionCard::KovaActionCard(const QString& symbol, ColorToken tint, const QString& title,
                               std::optional<QString> subtitle, QWidget* action, QWidget* parent)
    : KovaCard(KovaMetrics::cardRadius, parent), action_(action) {
  leading_ = new QWidget(this);
  auto* leading = new QHBoxLayout(leading_);
  leading->setContentsMargins(0, 0, 0, 0);
  leading->setSpacing(12);
  badge_ = new KovaIconBadge(symbol, tint, leading_);
  leading->addWidget(badge_, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* titleText = new KovaText(title, Font::kovaHeadline(), Color::kovaInk, leading_);
  titleText->setAccessibleDescription(QStringLiteral("heading"));
  texts->addWidget(titleText);
  if (subtitle) {
    auto* sub = new KovaText(*subtitle, Font::kovaSubheadline(), Color::kovaInk2, leading_);
    sub->setWordWrap(true);
    texts->addWidget(sub);
  }
  leading->addLayout(texts, 1);

  arrangement_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
  arrangement_->setContentsMargins(16, 16, 16, 16);
  // The card may be as narrow as its narrow arrangement; the layout would
  // otherwise hold it at the wide one's minimum.
  arrangement_->setSizeConstraint(QLayout::SetNoConstraint);
  arrangement_->addWidget(leading_, 1);
  spacer_ = new QSpacerItem(16, 0, QSizePolicy::Minimum, QSizePolicy::Minimum);
  arrangement_->addSpacerItem(spacer_);
  if (action_ != nullptr) {
    action_->setParent(this);
    arrangement_->addWidget(action_, 0, Qt::AlignVCenter);
  }
  arrange(width());
}

QSize KovaActionCard::minimumSizeHint() const {
  // Takes the wider of the two parts, not their sum, because stacked they need only that plus 16
  // of padding on each side: texts of 150 and a control of 90 give 150 + 32 = 182.
  const int actionWidth = action_ != nullptr ? action_->minimumSizeHint().expandedTo(action_->minimumSize()).width() : 0;
  const int width = std::max(leading_->minimumSizeHint().width(), actionWidth) + 32;
  return QSize(width, KovaCard::minimumSizeHint().height());
}

void KovaActionCard::setAccessibilityTextSize(bool on) {
  badge_->setVisible(!on);
  arrange(width());
}

void KovaActionCard::resizeEvent(QResizeEvent* event) {
  KovaCard::resizeEvent(event);
  arrange(width());
}

void KovaActionCard::arrange(int width) {
  // Wide when the texts, at least 16 of space and the control fit side by
  // side inside the padding; otherwise the control goes under the texts.
  const int actionWidth = action_ != nullptr ? action_->sizeHint().width() : 0;
  // With texts of 200 and a control of 80 this is 200 + 16 + 80 + 32 = 328, so a card 320 wide
  // stacks and one of 328 stays a row. Without a control, or at width 0, the row is kept.
  const int needed = leading_->sizeHint().width() + 16 + actionWidth + 32;
  const bool narrow = action_ != nullptr && width > 0 && width < needed;
  // resizeEvent() calls this on each resize; leaving early when nothing flips spares the layout a
  // needless invalidation.
  if (narrow == narrow_ && arrangement_->direction() == (narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight))
    return;
  narrow_ = narrow;
  arrangement_->setDirection(narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  arrangement_->setSpacing(0);
  // The gap is 16 wide in a row and 12 high in a column. Resizing a spacer that is already in a
  // layout takes effect only once the layout is invalidated, hence the last line.
  spacer_->changeSize(narrow ? 0 : 16, narrow ? 12 : 0, QSizePolicy::Minimum, QSizePolicy::Minimum);
  if (action_ != nullptr) arrangement_->setAlignment(action_, narrow ? Qt::AlignLeft : Qt::AlignVCenter);
  arrangement_->invalidate();
}

QRectF kovaAccentRingRect(const QRectF& bounds, bool emphasized) {
  const double w = emphasized ? KovaMetrics::accentRingEmphasized : KovaMetrics::accentRing;
  // Grows each side by the stroke width plus 1: with w = 2, a 100 by 40 rect at (10, 10) becomes
  // 106 by 46 at (7, 7).
  return bounds.adjusted(-(w + 1), -(w + 1), w + 1, w + 1);
}

// The target must not be null. Its parent becomes the ring's parent, so both share one coordinate
// system and follow() can use the target's geometry() unchanged.
KovaAccentRing::KovaAccentRing(QWidget* target, bool shown, bool emphasized, double cornerRadius)
    : QWidget(target->parentWidget()),
      target_(target),
      shown_(shown),
      emphasized_(emphasized),
      cornerRadius_(cornerRadius) {
  // The ring lies over the target, so it has to let mouse events through to it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_TranslucentBackground);
  target_->installEventFilter(this);
  follow();
  if (target_->isVisible()) show();
}

void KovaAccentRing::setShown(bool shown) {
  // Only painting depends on shown_; a ring that is not shown still follows its target, so it is
  // in place when turned on.
  shown_ = shown;
  update();
}

bool KovaAccentRing::eventFilter(QObject* watched, QEvent* event) {
  if (watched == target_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize ||
                             event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
    follow();
    setVisible(target_->isVisible());
  }
  return QWidget::eventFilter(watched, event);
}

void KovaAccentRing::follow() {
  // toAlignedRect() rounds outwards, so a fractional ring width never cuts the ring off.
  setGeometry(kovaAccentRingRect(QRectF(target_->geometry()), emphasized_).toAlignedRect());
  raise();
}

void KovaAccentRing::paintEvent(QPaintEvent*) {
  if (!shown_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double w = emphasized_ ? KovaMetrics::accentRingEmphasized : KovaMetrics::accentRing;
  detail::strokeInside(painter, QRectF(rect()), cornerRadius_ + w, Color::kovaAccent.resolve(this), w);
}

}  // namespace kova_design
