/*
 * Draws the setup reminder as one large button, along with the rounded card and the pill it shares
 * its look with. SetupCard works out its steps from the host model and the setup guide, and throws
 * its rows away and builds them anew whenever either reports a relevant change. A press anywhere
 * on the card runs the `open` callback, apart from the round close button, which tells the guide
 * that the card was dismissed. The model and the guide are held by reference and have to outlive
 * the card.
 */
#include "kova_host_ui/setup_card.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/buttons.hpp"
#include "kova_design/symbols.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/setup_guide.hpp"

namespace kova_host_ui {

namespace {

namespace kd = kova_design;
using OsPermission = kova::local::v1::OsPermission;

// The round close button in the card's corner.
class SetupDismissButton final : public QAbstractButton {
 public:
  explicit SetupDismissButton(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("setupCard.dismiss"));
    setToolTip(QStringLiteral("Dismiss"));
    setAccessibleName(QStringLiteral("Dismiss setup reminder"));
    setFixedSize(28, 28);  // 20 and a padding of 4 around it
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A circle of 20 centred in the 28 square, so its centre is (14, 14) with a radius of 10.
    // hitButton() repeats these numbers, and both have to change together. The symbol inside is 20
    // - 2 * 5.5 = 9 wide.
    const QRectF circle(4, 4, 20, 20);
    p.setPen(Qt::NoPen);
    p.setBrush(kd::Color::kovaSurface.resolve(this));
    p.drawEllipse(circle);
    kd::drawSymbol(p, QStringLiteral("xmark"), circle.adjusted(5.5, 5.5, -5.5, -5.5), kd::Color::kovaInk2.resolve(this));
    if (hasFocus()) kd::drawFocusRing(p, this, QRectF(rect()), 14);
  }
  // Only the circle takes the press. At (14, 5) the distance is 9, a hit; at (4, 4) it is about
  // 14.1, a miss. QAbstractButton ignores a missed press, so it goes on to the parent and counts
  // as a press on the card.
  bool hitButton(const QPoint& pos) const override {
    return QLineF(QPointF(pos), QPointF(14, 14)).length() <= 10;
  }
};

}  // namespace

MenuCard::MenuCard(std::optional<kd::ColorToken> fill, int padding, QWidget* parent)
    : QWidget(parent), fill_(fill), box_(new QVBoxLayout(this)) {
  box_->setContentsMargins(padding, padding, padding, padding);
  box_->setSpacing(0);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// A card made without a fill uses the plain surface colour. What is kept is a token and not a
// colour: paintEvent() resolves it for this widget at each repaint.
kd::ColorToken MenuCard::fill() const { return fill_.value_or(kd::Color::kovaSurface); }

void MenuCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  p.fillPath(shape, fill().resolve(this));
  p.setPen(QPen(kd::Color::kovaStroke.resolve(this), 1));
  p.drawPath(shape);
  if (focus_ring_) kd::drawFocusRing(p, this, QRectF(rect()), 10);
}

// For an owner that holds the keyboard focus itself while this card covers it. The flag alone
// changes nothing on screen, hence the update().
void MenuCard::set_focus_ring(bool on) {
  focus_ring_ = on;
  update();
}

MenuPill::MenuPill(const QString& text, const QFont& font, int horizontal_padding, int vertical_padding,
                   QWidget* parent)
    : QWidget(parent), label_(new kd::KovaText(text, font, kd::Color::kovaInk2, this)) {
  // Keeps Qt from guessing at rich text: a text with angle brackets is shown as it was typed.
  label_->setTextFormat(Qt::PlainText);
  label_->setAlignment(Qt::AlignCenter);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(horizontal_padding, vertical_padding, horizontal_padding, vertical_padding);
  box->addWidget(label_);
  // Fixed both ways, so a layout with room to spare does not stretch the pill past its text and
  // padding.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void MenuPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  const QRectF r(rect());
  // A radius of half the height makes the ends full half circles: a pill 20 high gets a radius of
  // 10.
  shape.addRoundedRect(r, r.height() / 2, r.height() / 2);
  p.fillPath(shape, kd::Color::kovaSurface2.resolve(this));
}

SetupCard::SetupCard(kova_host_kit::HostModel& model, kova_host_kit::SetupGuide& guide, std::function<void()> open,
                     QWidget* parent)
    : QAbstractButton(parent),
      model_(model),
      guide_(guide),
      card_(new MenuCard(kd::Color::kovaAccentSoft, 12, this)),
      dismiss_(new SetupDismissButton(this)) {
  setObjectName(QStringLiteral("setupCard"));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // Only the card is in the layout. The close button lies on top of it and is placed by
  // resizeEvent().
  outer->addWidget(card_);
  // The trailing padding leaves room for the close button.
  card_->box()->setContentsMargins(12, 12, 28, 12);
  // `open` is moved into the connection, which keeps it alive as long as the card. An empty
  // function is allowed and makes the press do nothing.
  connect(this, &QAbstractButton::clicked, this, [open = std::move(open)] {
    if (open) open();
  });
  // The count is read when the button is pressed, not when the card is made, so the guide gets the
  // number of permissions missing at that moment.
  connect(dismiss_, &QAbstractButton::clicked, this,
          [this] { guide_.set_card_dismissed(static_cast<int>(model_.missing_permissions().size())); });
  // The model reports every kind of change through one signal. Only the OS permissions affect the
  // steps, and without this check each other change would rebuild all rows for nothing.
  connect(&model_, &kova_host_kit::HostModel::changed, this, [this](kova_host_kit::HostModel::Property p) {
    if (p == kova_host_kit::HostModel::Property::osPermissions) rebuild();
  });
  connect(&guide_, &kova_host_kit::SetupGuide::access_chosen_changed, this, [this] { rebuild(); });
  // Fills the card for the first time. It uses `card_`, its box and `dismiss_`, so it comes after
  // they are set up.
  rebuild();
}

// The first step is always there; the others follow the order of the model's checklist, and
// entries for other permissions are skipped. With access chosen, screen recording granted and
// accessibility not, the result is three steps, two of them done. An empty checklist leaves a
// single step.
std::vector<SetupCard::Step> SetupCard::steps(const kova_host_kit::HostModel& model,
                                               const kova_host_kit::SetupGuide& guide) {
  std::vector<Step> out{{QStringLiteral("Choose how people connect"), guide.access_chosen()}};
  for (const auto& entry : model.permission_checklist()) {
    if (entry.permission() == OsPermission::OS_PERMISSION_SCREEN)
      out.push_back({QStringLiteral("Screen & System Audio Recording"), entry.granted()});
    else if (entry.permission() == OsPermission::OS_PERMISSION_ACCESSIBILITY)
      out.push_back({QStringLiteral("Accessibility"), entry.granted()});
  }
  return out;
}

// Builds all rows from scratch instead of updating them, since the number of steps can change with
// the checklist. Title, count and accessible name come from the same list of steps and so agree.
void SetupCard::rebuild() {
  const auto all = steps(model_, guide_);
  qsizetype done = 0;
  for (const auto& s : all) done += s.done ? 1 : 0;
  const auto total = static_cast<qsizetype>(all.size());
  // The rows are only labels inside a button, so the progress is put into the button's own name
  // for screen readers.
  setAccessibleName(QStringLiteral("Finish setup, %1 of %2 done").arg(done).arg(total));

  if (rows_) {
    // deleteLater() leaves the old rows alive until control is back in the event loop. Hidden,
    // they take no room in the layout and do not show beside the new ones in the meantime.
    rows_->hide();
    rows_->deleteLater();
  }
  rows_ = new QWidget(card_);
  rows_->setAttribute(Qt::WA_TransparentForMouseEvents);  // the whole card takes the click
  auto* stack = new QVBoxLayout(rows_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(8);
  auto* head = new QHBoxLayout;
  head->addWidget(new kd::KovaText(QStringLiteral("Finish setup"), kd::Font::kovaHeadline(), kd::Color::kovaInk, rows_));
  head->addStretch(1);
  auto* count = new kd::KovaText(QStringLiteral("%1 of %2").arg(done).arg(total), kd::Font::kovaCaption(),
                                 kd::Color::kovaInk2, rows_);
  count->setObjectName(QStringLiteral("setupCard.count"));
  head->addWidget(count);
  stack->addLayout(head);
  for (const auto& s : all) {
    auto* row = new QWidget(rows_);
    row->setObjectName(QStringLiteral("setupCard.step"));
    // The state is kept on the row as a dynamic property, so it can be read from the widget
    // without going by its symbol or colour.
    row->setProperty("done", s.done);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    line->addWidget(new kd::SymbolView(s.done ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle"), 14,
                                       s.done ? kd::Color::kovaSuccess : kd::Color::kovaInk2, row));
    auto* title = new kd::KovaText(s.title, kd::Font::kovaSubheadline(), kd::Color::kovaInk, row);
    title->setObjectName(QStringLiteral("setupCard.stepTitle"));
    line->addWidget(title, 1);
    stack->addWidget(row);
  }
  card_->box()->addWidget(rows_);
  // The close button overlaps its sibling `card_` in the corner and has to be above it, both to be
  // seen and to get its presses.
  dismiss_->raise();
  // The number of rows may differ now, so the layout around the card has to ask for its size
  // again.
  updateGeometry();
}

void SetupCard::paintEvent(QPaintEvent*) {}  // the card and its rows draw themselves

// The card covers the button: it draws the button's focus ring.
void SetupCard::focusInEvent(QFocusEvent* event) {
  // The base class goes first and does the button's own focus handling; the ring on the card is
  // added to that. focusOutEvent() mirrors it.
  QAbstractButton::focusInEvent(event);
  card_->set_focus_ring(true);
}

void SetupCard::focusOutEvent(QFocusEvent* event) {
  QAbstractButton::focusOutEvent(event);
  card_->set_focus_ring(false);
}

void SetupCard::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  // Keeps the close button in the top right corner: in a card 300 wide it goes to x = 300 - 28 =
  // 272.
  dismiss_->move(width() - dismiss_->width(), 0);
}

}  // namespace kova_host_ui
