/*
 * Builds the parts of a detail page: a header that turns from a row into a column when its actions
 * no longer fit, a tab strip with a sliding pill, and cards of info rows. In the strip, a click on
 * a tab runs choose(), then setSelection(), which lays the tabs out again and starts the pill, and
 * then the signal goes out. The buttons ask the strip which tab is selected, through an index into
 * its items, so items_ must be filled before they are made. Painting relies on the geometry that
 * relayout() last set.
 */
#include "kova_design/detail_page.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QVariantAnimation>
#include <QtGui/QPainter>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QBoxLayout>

#include <cmath>

#include "drawing.hpp"
#include "kova_design/buttons.hpp"
#include "kova_design/cards.hpp"
#include "kova_design/symbols.hpp"
#include "kova_design/text.hpp"

namespace kova_design {

// badge, status and actions may each be null and are then left out. Those given become children of
// the header's inner widgets and are deleted along with them.
KovaDetailHeader::KovaDetailHeader(const QString& title, QWidget* badge, QWidget* status, QWidget* actions,
                                   QWidget* parent)
    : QWidget(parent) {
  heading_ = new QWidget(this);
  auto* heading = new QHBoxLayout(heading_);
  heading->setContentsMargins(0, 0, 0, 0);
  heading->setSpacing(12);
  if (badge != nullptr) heading->addWidget(badge, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  title_ = new KovaText(title, Font::kovaTitle2Semibold(), Color::kovaInk, heading_);
  title_->setAccessibleDescription(QStringLiteral("heading"));
  // Ignored takes the title's own width out of the layout's demands, so a long title gives way
  // instead of pushing the header wider.
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  title_->setMinimumWidth(0);
  texts->addWidget(title_);
  if (status != nullptr) {
    status->setFont(Font::kovaSubheadline());
    if (auto* text = qobject_cast<KovaText*>(status)) text->setColorToken(Color::kovaInk2);
    texts->addWidget(status);
  }
  // texts belongs to no widget until this call, which also makes status a child of heading_.
  heading->addLayout(texts, 1);

  actions_ = new QWidget(this);
  auto* actionRow = new QHBoxLayout(actions_);
  actionRow->setContentsMargins(0, 0, 0, 0);
  actionRow->setSpacing(8);
  if (actions != nullptr) actionRow->addWidget(actions);
  // The actions keep their ideal size: never squeezed or stretched.
  actions_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

  arrangement_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
  arrangement_->setContentsMargins(0, 0, 0, 0);
  arrangement_->setSpacing(0);
  arrangement_->setSizeConstraint(QLayout::SetNoConstraint);
  arrangement_->addWidget(heading_, 1);
  // Kept as a member because arrange() turns this gap from 12 across to 12 down. The layout owns
  // it.
  spacer_ = new QSpacerItem(12, 0, QSizePolicy::Minimum, QSizePolicy::Minimum);
  arrangement_->addSpacerItem(spacer_);
  arrangement_->addWidget(actions_, 0, Qt::AlignVCenter);
}

void KovaDetailHeader::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  arrange(width());
}

void KovaDetailHeader::arrange(int width) {
  // Wide when the heading at its natural width, 12 of space and the actions fit.
  QFontMetrics metrics(title_->font());
  const int headingWidth = heading_->layout()->sizeHint().width() - title_->sizeHint().width() +
                           metrics.horizontalAdvance(title_->text());
  // With a headingWidth of 300 and actions 150 wide the row needs 462, so the header is wide at
  // 462 and narrow at 461. An empty actions area has a hint of 0 and keeps the header wide at any
  // width.
  const bool narrow = actions_->sizeHint().width() > 0 && headingWidth + 12 + actions_->sizeHint().width() > width;
  // This runs on every resize, so the layout is touched only when the answer flips.
  if (narrow == narrow_) return;
  narrow_ = narrow;
  arrangement_->setDirection(narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  spacer_->changeSize(narrow ? 0 : 12, narrow ? 12 : 0, QSizePolicy::Minimum, QSizePolicy::Minimum);
  arrangement_->setAlignment(actions_, narrow ? Qt::AlignLeft : Qt::AlignVCenter);
  // A spacer that is already in a layout takes its new size only after the layout is invalidated.
  arrangement_->invalidate();
}

// Zero and negative counts give no text, so no badge is drawn for them. 99 is still shown as a
// number, and from 100 on the text stays "99+", which bounds the badge's width.
std::optional<QString> tabCountText(int count) {
  if (count <= 0) return std::nullopt;
  if (count >= 100) return QStringLiteral("99+");
  return QCoreApplication::translate("KovaDesign", "%1").arg(count);
}

namespace {

constexpr double kStripPadding = 2;
constexpr double kTabGap = 2;
constexpr double kTabMinHeight = 28;

// The weight depends on the selection, so a title's width does too. That is why changing the
// selection needs a new layout and not just a repaint.
QFont tabFont(bool selected) { return withWeight(Font::kovaSubheadline(), selected ? QFont::DemiBold : QFont::Medium); }
QFont badgeFont() { return withWeight(Font::kovaCaption(), QFont::Bold); }

}  // namespace

// One tab of the strip: symbol, title (when shown) and count badge.
class TabButton : public QAbstractButton {
 public:
  // The button keeps an index rather than a copy of its item, so its place in buttons_ must stay
  // the same as the item's place in items_.
  TabButton(KovaTabStrip* strip, int index) : QAbstractButton(strip), strip_(strip), index_(index) {
    const KovaTabStrip::Item& item = strip->items_[index];
    setAccessibleName(item.title);
    setObjectName(QStringLiteral("tab.") + item.tab);
    setToolTip(item.title);
    // Checked stands for selected, so assistive technologies report it.
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    connect(this, &QAbstractButton::clicked, strip, [this] { strip_->choose(strip_->items_[index_].tab); });
  }

  // Compares ids, not positions. Ids should be unique: two items with the same id would both look
  // selected, while indexOf() finds only the first for the pill.
  bool selected() const { return strip_->items_[index_].tab == strip_->selection_; }
  bool showsTitle(bool compact) const { return !compact || selected(); }

  // Adds up the same parts as paintEvent(), so the two must change together. A title 50.3 wide and
  // a badge 17 wide give 14 + 4 + 50.3 + 4 + 17 = 89.3, rounded up to 90, plus 24 for 12 on either
  // side: 114.
  double contentWidth(bool compact) const {
    const KovaTabStrip::Item& item = strip_->items_[index_];
    double w = 14;  // the symbol at the small scale
    if (showsTitle(compact)) w += 4 + QFontMetricsF(tabFont(selected())).horizontalAdvance(item.title);
    if (auto count = tabCountText(item.count)) w += 4 + badgeWidth(*count);
    return std::ceil(w) + 24;
  }

  static double badgeWidth(const QString& text) { return QFontMetricsF(badgeFont()).horizontalAdvance(text) + 10; }

 protected:
  // Clicks in the corners outside the rounded shape do not count as hits on the tab.
  bool hitButton(const QPoint& pos) const override {
    return detail::capsule(QRectF(rect())).contains(QPointF(pos));
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const KovaTabStrip::Item& item = strip_->items_[index_];
    const bool isSelected = selected();
    const bool title = showsTitle(strip_->compact_);
    const QColor ink = (isSelected ? Color::kovaInk : Color::kovaInk2).resolve(this);
    const QFont font = tabFont(isSelected);
    QFontMetricsF metrics(font);
    double w = 14;
    if (title) w += 4 + metrics.horizontalAdvance(item.title);
    const auto count = tabCountText(item.count);
    if (count) w += 4 + badgeWidth(*count);
    // Centres the content, so any extra width that relayout() hands out is split evenly between
    // both sides.
    double x = (width() - w) / 2;
    const double cy = height() / 2.0;
    drawSymbol(painter, item.symbol, QRectF(x, cy - 7, 14, 14), ink);
    x += 14;
    if (title) {
      x += 4;
      painter.setFont(font);
      painter.setPen(ink);
      const double tw = metrics.horizontalAdvance(item.title);
      // The rectangle is 1 wider than the measured text, so rounding cannot clip the last glyph. x
      // moves on by tw alone, which keeps the badge where contentWidth() expects it.
      painter.drawText(QRectF(x, 0, tw + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, item.title);
      x += tw;
    }
    if (count) {
      x += 4;
      const double bw = badgeWidth(*count);
      const double bh = QFontMetricsF(badgeFont()).height();
      const QRectF badge(x, cy - bh / 2, bw, bh);
      painter.fillPath(detail::capsule(badge), Color::kovaAccent.resolve(this));
      painter.setFont(badgeFont());
      painter.setPen(Color::kovaOnAccent.resolve(this));
      painter.drawText(badge, Qt::AlignCenter, *count);
    }
    if (hasFocus()) drawFocusRing(painter, this, QRectF(rect()), height() / 2.0);
  }

 private:
  KovaTabStrip* strip_;
  int index_;
};

KovaTabStrip::KovaTabStrip(QList<Item> items, const QString& selection, QWidget* parent)
    : QWidget(parent), items_(std::move(items)), selection_(selection), pillAnimation_(new QVariantAnimation(this)) {
  // Every entry of buttons_ is a TabButton made here, in item order. The static casts elsewhere
  // and the shared index into both lists depend on that.
  for (int i = 0; i < items_.size(); ++i) {
    buttons_ << new TabButton(this, i);
    static_cast<QAbstractButton*>(buttons_.back())->setChecked(items_[i].tab == selection_);
  }
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  pillAnimation_->setStartValue(0.0);
  pillAnimation_->setEndValue(1.0);
  connect(pillAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    pillProgress_ = v.toDouble();
    update();
  });
  relayout();
}

QList<QWidget*> KovaTabStrip::tabs() const { return buttons_; }

int KovaTabStrip::indexOf(const QString& tab) const {
  for (int i = 0; i < items_.size(); ++i)
    if (items_[i].tab == tab) return i;
  return -1;
}

void KovaTabStrip::choose(const QString& tab) {
  // Choosing writes the selection (again, for the selected tab) inside the
  // press spring, or a short ease-in-out with reduce motion.
  setSelection(tab, true);
  // The signal comes after the new state is in place, and also when the selected tab is clicked
  // again. setSelection() itself does not emit, so changing the selection from code notifies
  // nobody.
  Q_EMIT selectionChanged(tab);
}

void KovaTabStrip::setSelection(const QString& tab, bool animated) {
  const int from = indexOf(selection_);
  // Must be read before relayout(), which moves the buttons. This is the old tab's own place, even
  // when an earlier slide is still under way.
  pillFrom_ = from >= 0 ? QRectF(buttons_[from]->geometry()) : QRectF();
  selection_ = tab;
  relayout();
  pillAnimation_->stop();
  // The pill slides only between two different tabs that both exist. In other cases it appears at
  // its target at once, and an id that matches no item leaves the strip without a pill.
  if (animated && from >= 0 && indexOf(tab) >= 0 && from != indexOf(tab)) {
    const KovaAnimation motion = KovaMotion::adaptive(KovaMotion::press(), environment(this).reduceMotion);
    pillAnimation_->setEasingCurve(motion.curve);
    pillAnimation_->setDuration(motion.durationMs);
    pillProgress_ = 0;
    pillAnimation_->start();
  } else {
    pillProgress_ = 1;
  }
  // Clicking a checkable button flips its checked state before clicked is emitted, so a click on
  // the selected tab would leave it unchecked. Setting each button again from selection_ corrects
  // that.
  for (int i = 0; i < buttons_.size(); ++i) {
    static_cast<QAbstractButton*>(buttons_[i])->setChecked(items_[i].tab == selection_);
    buttons_[i]->update();
  }
  update();
}

// Only x and width are blended. From x 2, width 80 to x 84, width 120, half way gives x 43, width
// 100. The target is read from the button on each call, so a resize during the slide still ends in
// the right place.
QRectF KovaTabStrip::pillRect() const {
  const int index = indexOf(selection_);
  if (index < 0) return {};
  const QRectF to(buttons_[index]->geometry());
  if (pillProgress_ >= 1 || pillFrom_.isEmpty()) return to;
  const double p = pillProgress_;
  auto lerp = [p](double a, double b) { return a + (b - a) * p; };
  return QRectF(lerp(pillFrom_.x(), to.x()), to.y(), lerp(pillFrom_.width(), to.width()), to.height());
}

// Width needed with all titles shown, which relayout() compares with the real width. Three tabs
// add 4 of padding and 4 of gaps to their contents. The max() keeps an empty strip from counting a
// gap of -1.
int KovaTabStrip::fullWidth() const {
  double w = 2 * kStripPadding + std::max<qsizetype>(0, items_.size() - 1) * kTabGap;
  for (QWidget* b : buttons_) w += static_cast<TabButton*>(b)->contentWidth(false);
  return static_cast<int>(std::ceil(w));
}

QSize KovaTabStrip::sizeHint() const {
  // Text up to 20 high gives 28 + 4 = 32, and text 22 high gives 30 + 4 = 34. The selected font is
  // measured for every state, so the height does not depend on the selection.
  const int h = static_cast<int>(
      std::max(kTabMinHeight, std::ceil(QFontMetricsF(tabFont(true)).height()) + 8) + 2 * kStripPadding);
  return QSize(fullWidth(), h);
}

// The compact form sets the lower limit: only the selected tab counts its title, the others just
// symbol and badge.
QSize KovaTabStrip::minimumSizeHint() const {
  double w = 2 * kStripPadding + std::max<qsizetype>(0, items_.size() - 1) * kTabGap;
  for (QWidget* b : buttons_) w += static_cast<TabButton*>(b)->contentWidth(true);
  return QSize(static_cast<int>(std::ceil(w)), sizeHint().height());
}

void KovaTabStrip::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

// Spare width is split equally, on top of what each tab needs. In a strip 308 wide, three tabs
// needing 80, 90 and 100 have 300 to share, so each gains 10 and they become 90, 100 and 110. If
// even the compact form does not fit, the extra is 0 and the tabs run past the end.
void KovaTabStrip::relayout() {
  // Full when every tab fits with its title, compact otherwise; the tabs
  // share the strip's width in proportion to what they need.
  compact_ = width() < fullWidth();
  QList<double> needs;
  double total = 0;
  for (QWidget* b : buttons_) {
    needs << static_cast<TabButton*>(b)->contentWidth(compact_);
    total += needs.back();
  }
  const double inner = width() - 2 * kStripPadding - std::max<qsizetype>(0, items_.size() - 1) * kTabGap;
  const double extra = std::max(0.0, inner - total) / std::max<qsizetype>(1, items_.size());
  double x = kStripPadding;
  const double h = height() - 2 * kStripPadding;
  for (int i = 0; i < buttons_.size(); ++i) {
    const double w = needs[i] + extra;
    // Only the geometry is rounded, while x keeps its fraction, so rounding errors do not add up
    // along the strip.
    buttons_[i]->setGeometry(QRectF(x, kStripPadding, w, h).toAlignedRect());
    x += w + kTabGap;
  }
  update();
}

// Draws just the track and the pill. The tabs are child widgets, so their symbols and titles are
// painted afterwards, on top of the pill.
void KovaTabStrip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds(rect());
  painter.fillPath(detail::capsule(bounds), Color::kovaSurface2.resolve(this));
  detail::strokeInside(painter, bounds, bounds.height() / 2, Color::kovaStroke.resolve(this), 1);
  const QRectF pill = pillRect();
  if (!pill.isEmpty()) {
    const QPainterPath shape = detail::capsule(pill);
    detail::paintSoftShadow(painter, shape, QColor(0, 0, 0, 31), 2, QPointF(0, 1));
    painter.fillPath(shape, Color::kovaSurface.resolve(this));
  }
}

KovaInfoRow::KovaInfoRow(const QString& title, std::optional<QString> detail, const QString& symbol, ColorToken tint,
                         QWidget* trailing, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 8, 0, 8);
  row->setSpacing(12);
  auto* icon = new SymbolView(symbol, 18, tint, this);
  auto* iconFrame = new QWidget(this);
  // A fixed frame lets symbols of different widths share one centre line and keeps the titles of
  // stacked rows aligned.
  iconFrame->setFixedWidth(24);
  auto* iconLayout = new QHBoxLayout(iconFrame);
  iconLayout->setContentsMargins(0, 0, 0, 0);
  iconLayout->addWidget(icon, 0, Qt::AlignCenter);
  row->addWidget(iconFrame);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(new KovaText(title, Font::kovaBody(), Color::kovaInk, this));
  if (detail) {
    detail_ = new KovaText(*detail, Font::kovaCaption(), Color::kovaInk2, this);
    detail_->setWordWrap(true);
    texts->addWidget(detail_);
  }
  row->addLayout(texts, 1);
  // Comes on top of the row's spacing of 12, so a trailing widget stands 20 away from the texts.
  row->addSpacing(8);
  if (trailing != nullptr) row->addWidget(trailing, 0, Qt::AlignVCenter);
  // At least 39.6 tall: rounded up to whole pixels.
  setMinimumHeight(40);
}

KovaInfoCard::KovaInfoCard(const QString& title, QWidget* parent) : QWidget(parent) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(8);
  auto* heading = new KovaText(title, withWeight(Font::kovaSubheadline(), QFont::DemiBold), Color::kovaInk2, this);
  heading->setAccessibleDescription(QStringLiteral("heading"));
  heading->setContentsMargins(4, 0, 4, 0);
  stack->addWidget(heading);
  auto* body = new KovaCard(16, this);
  rows_ = new QVBoxLayout(body);
  rows_->setContentsMargins(16, 4, 16, 4);
  rows_->setSpacing(0);
  stack->addWidget(body);
}

// Adding the row to the layout makes the card body its parent, so the row is deleted with the
// card.
void KovaInfoCard::addRow(QWidget* row) { rows_->addWidget(row); }

}  // namespace kova_design
