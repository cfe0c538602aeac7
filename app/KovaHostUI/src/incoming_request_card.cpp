/*
 * Puts the model's current prompt on a card with a countdown, permission chips and answer buttons,
 * and hides it when there is none. Changes in the model lead to sync, which refreshes the standing
 * card or, for another request, rebuilds it. While the card is visible, one-shot timers run tick,
 * which takes the time into now_, refreshes and schedules the next. Countdown and accept button
 * both judge by now_, so it must be set before refresh. Answers and chip clicks reach the model
 * after the input's origin has been checked.
 */
#include "kova_host_ui/incoming_request_card.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/buttons.hpp"
#include "kova_design/symbols.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_ui/approval_view.hpp"
#include "kova_host_ui/flow_layout.hpp"
#include "kova_host_ui/input_origin.hpp"
#include "kova_host_ui/key_rules.hpp"
#include "kova_host_ui/settings_page_presets.hpp"
#include "kova_host_ui/setup_card.hpp"
#include "kova_host_ui/viewer_avatar.hpp"

namespace kova_host_ui {

namespace {

namespace kd = kova_design;
using kova_host_kit::ApprovalPrompt;
using kova_host_kit::PermissionKind;
using Request = ApprovalPrompt::Request;

QString kind_name(PermissionKind k) {
  const auto raw = kova_host_kit::raw_value(k);
  return QString::fromLatin1(raw.data(), static_cast<qsizetype>(raw.size()));
}

// One permission of the request: filled while on, dashed while off.
class RequestChip final : public QAbstractButton {
 public:
  RequestChip(PermissionKind kind, QWidget* parent) : QAbstractButton(parent), kind_(kind) {
    setObjectName(QStringLiteral("requestChip.") + kind_name(kind));
    setToolTip(short_label(kind));
    setAccessibleName(short_label(kind));
    setFixedSize(30, 26);
    setCursor(Qt::PointingHandCursor);
  }
  PermissionKind kind() const { return kind_; }
  // The state is a dynamic property that paintEvent reads back; setting one repaints nothing,
  // hence the update.
  void set_on(bool on) {
    setProperty("on", on);
    setAccessibleDescription(on ? QStringLiteral("On") : QStringLiteral("Off"));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const bool on = property("on").toBool();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // Half a pixel in on each side, so the one pixel wide outline, centred on the path, is not cut
    // at the widget's edge.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    p.fillPath(shape, (on ? kd::Color::kovaAccent : kd::Color::kovaSurface2).resolve(this));
    if (!on) {
      QPen dashed(kd::Color::kovaStroke.resolve(this), 1, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
      dashed.setDashPattern({3, 2});
      p.setPen(dashed);
      p.drawPath(shape);
    }
    kd::drawSymbol(p, permission_symbol(kind_), QRectF(rect()).adjusted(8, 6, -8, -6),
                   (on ? kd::Color::kovaOnAccent : kd::Color::kovaInk2).resolve(this));
    if (hasFocus()) kd::drawFocusRing(p, this, QRectF(rect()), 6, on ? kd::Color::kovaOnAccent.resolve(this) : QColor());
  }

 private:
  PermissionKind kind_;
};

kd::KovaText* card_text(QWidget* parent, const char* name, const QString& s, const QFont& font, kd::ColorToken color) {
  auto* t = new kd::KovaText(s, font, color, parent);
  t->setObjectName(QString::fromLatin1(name));
  // Texts can hold the asking device's name; as plain text, a name with tags in it shows them as
  // typed and is not rendered.
  t->setTextFormat(Qt::PlainText);
  return t;
}

}  // namespace

// ---- chips

RequestPermissionChips::RequestPermissionChips(kova_host_kit::HostModel& model, const ApprovalPrompt& prompt,
                                               const InputOrigin& origin, QWidget* parent)
    : QWidget(parent), model_(model), origin_(origin) {
  setObjectName(QStringLiteral("requestChips"));
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(4);
  auto* flow = new FlowLayout(4);
  // Chips exist for the permissions in the prompt's maximum and no others. The set stays as built;
  // refresh only switches them on and off.
  for (const PermissionKind k : kova_host_kit::enabled(prompt.pending.maximum())) {
    auto* chip = new RequestChip(k, this);
    connect(chip, &QAbstractButton::clicked, this, [this, k] { toggle(k); });
    chips_.emplace_back(k, chip);
    flow->addWidget(chip);
  }
  stack->addLayout(flow);
  stack->addWidget(card_text(this, "requestChips.count", QString(), kd::Font::kovaCaption(), kd::Color::kovaInk2));
  refresh(prompt);
}

// Flips the value found in the model at the moment of the edit, not the one the chip shows. The
// chip itself changes with the next refresh.
void RequestPermissionChips::toggle(PermissionKind kind) {
  if (origin_.injected()) return;  // a viewer never widens its own access
  model_.edit_prompt([kind](ApprovalPrompt& p) {
    kova_host_kit::set_flag(p.permissions, kind, !kova_host_kit::flag(p.permissions, kind));
  });
}

// Counts what is on among the offered permissions, so one set outside the maximum does not enter.
// With four offered and three on, the label begins "3 of 4 allowed".
void RequestPermissionChips::refresh(const ApprovalPrompt& prompt) {
  const auto offered = kova_host_kit::enabled(prompt.pending.maximum());
  qsizetype allowed = 0;
  for (auto [kind, chip] : chips_) static_cast<RequestChip*>(chip)->set_on(kova_host_kit::flag(prompt.permissions, kind));
  for (const PermissionKind k : offered) allowed += kova_host_kit::flag(prompt.permissions, k) ? 1 : 0;
  if (auto* count = findChild<QLabel*>(QStringLiteral("requestChips.count")))
    count->setText(QStringLiteral("%1 of %2 allowed \u00B7 tap to change").arg(allowed).arg(offered.size()));
}

// ---- the card

IncomingRequestCard::IncomingRequestCard(kova_host_kit::HostModel& model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      origin_(new InputOrigin(this)),
      outer_(new QVBoxLayout(this)),
      now_(model.clock().now()),
      appeared_(now_) {
  setObjectName(QStringLiteral("requestCard"));
  outer_->setContentsMargins(0, 0, 0, 0);
  connect(&model_, &kova_host_kit::HostModel::changed, this, [this](kova_host_kit::HostModel::Property p) {
    if (p == kova_host_kit::HostModel::Property::prompt || p == kova_host_kit::HostModel::Property::queue) sync();
  });
  sync();
}

// The scheduled callback holds this, so it must not outlive the card.
IncomingRequestCard::~IncomingRequestCard() { stop_ticking(); }

// Accepting has to wait for two delays and ends at the deadline. If the delay is one second, a
// prompt shown at 10 s on a card that appeared at 14 s can be accepted from 15 s on, the deadline
// itself excluded. The time is now_ from the last start or tick, not a fresh reading of the clock.
bool IncomingRequestCard::can_accept(const ApprovalPrompt& prompt) const {
  return now_ - prompt.shown_at >= ApprovalPrompt::kAcceptDelay && now_ < prompt.deadline &&
         now_ - appeared_ >= ApprovalPrompt::kAcceptDelay;
}

// The time check is repeated here rather than left to the button's enabled state, and holds for
// accepting alone: a request can be denied from its first moment.
void IncomingRequestCard::answer(bool allow) {
  if (origin_->injected()) return;  // clicked by a remote viewer
  if (allow && model_.prompt() && !can_accept(*model_.prompt())) return;
  auto task = model_.decide(allow);
  (void)task;
}

// The request string tells whether the prompt is still the same one. If so, the widgets stay: a
// chip whose click edited the prompt is not replaced during that click, and the accept delay does
// not start over. Without a prompt, rebuild hides the card.
void IncomingRequestCard::sync() {
  const auto& prompt = model_.prompt();
  const std::string request = prompt ? prompt->pending.request() : std::string();
  if (content_ && prompt && request == request_) {
    refresh();  // the same request, edited, or the queue moved
    return;
  }
  rebuild();
}

void IncomingRequestCard::stop_ticking() {
  if (has_timer_) model_.clock().cancel(timer_);
  has_timer_ = false;
}

void IncomingRequestCard::rebuild() {
  stop_ticking();
  if (content_) {
    // Hidden at once because the deletion waits for the event loop; until then old and new card
    // would both take room in the layout.
    content_->hide();
    content_->deleteLater();  // a click on it may still be under way
    content_ = nullptr;
    chips_ = nullptr;
  }
  const auto& prompt = model_.prompt();
  request_ = prompt ? prompt->pending.request() : std::string();
  // Showing can run showEvent, and so start_ticking, while content_ is still null; that call
  // refreshes and schedules nothing. The one at the end of this method starts the ticks.
  setVisible(prompt.has_value());
  if (!prompt) return;

  // A new request: the card's second starts again (start_ticking).
  const Request kind = prompt->request();
  const bool verified = prompt->is_org_verified();

  auto* card = new MenuCard(kd::Color::kovaAccentSoft, 12, this);
  content_ = card;
  auto* stack = card->box();
  stack->setSpacing(12);

  auto* head = new QHBoxLayout;
  head->setSpacing(8);
  const QString name = QString::fromStdString(prompt->device_name());
  head->addWidget(new ViewerAvatar(name, 36, verified ? kd::Color::kovaAccent : kd::Color::kovaWarning, false, card));
  auto* words = new QVBoxLayout;
  words->setSpacing(1);
  // Quotes, together with the avatar's warning colour, mark a name for which is_org_verified is
  // false.
  auto* title = card_text(card, "requestCard.title",
                          verified ? name : QStringLiteral("\u201C") + name + QStringLiteral("\u201D"),
                          kd::Font::kovaHeadline(), kd::Color::kovaInk);
  words->addWidget(title);
  auto* sub = new QHBoxLayout;
  sub->setSpacing(4);
  const char* symbol = kind == Request::chat       ? "bubble.left.and.bubble.right.fill"
                       : kind == Request::terminal ? "terminal.fill"
                       : kind == Request::call     ? "phone.fill"
                                                   : nullptr;
  if (symbol) {
    auto* s = new kd::SymbolView(QString::fromLatin1(symbol), 11, kd::Color::kovaInk2, card);
    s->setObjectName(QStringLiteral("requestCard.symbol"));
    sub->addWidget(s);
  }
  sub->addWidget(card_text(card, "requestCard.line", approval_request_line(*prompt), kd::Font::kovaCaption(),
                           kd::Color::kovaInk2));
  sub->addStretch(1);
  words->addLayout(sub);
  head->addLayout(words, 1);
  QFont digits = kd::Font::kovaCaption();
  digits.setWeight(QFont::Medium);
  auto* countdown = new MenuPill(QString(), digits, 8, 2, card);
  // refresh looks labels up by name, so a renamed one would silently stay empty.
  countdown->label()->setObjectName(QStringLiteral("requestCard.countdown"));
  head->addWidget(countdown, 0, Qt::AlignVCenter);
  stack->addLayout(head);

  // Without a row of chips, as for a call or an empty maximum, chips_ stays null and refresh
  // passes over it.
  if (kind != Request::call && !kova_host_kit::enabled(prompt->pending.maximum()).empty())
    stack->addWidget(chips_ = new RequestPermissionChips(model_, *prompt, *origin_, card));

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  auto* deny = new kd::KovaButton(kind == Request::call ? QStringLiteral("Decline") : QStringLiteral("Deny"),
                                  kd::KovaButton::Style::secondary, card);
  deny->setObjectName(QStringLiteral("requestCard.deny"));
  deny->setRole(kd::ButtonRole::cancel);
  connect(deny, &QAbstractButton::clicked, this, [this] { answer(false); });
  auto* accept = new kd::KovaButton(kind == Request::call ? QStringLiteral("Answer") : QStringLiteral("Accept"),
                                    kd::KovaButton::Style::primary, card);
  accept->setObjectName(QStringLiteral("requestCard.accept"));
  accept->setAccessibleDescription(approval_accept_hint(kind));
  connect(accept, &QAbstractButton::clicked, this, [this] { answer(true); });
  // As on the panel: no key accepts, Space on the focused button neither.
  pressed_by_pointer_only(accept);
  buttons->addWidget(deny, 1);
  buttons->addWidget(accept, 1);
  stack->addLayout(buttons);
  stack->addWidget(card_text(card, "requestCard.queue", QString(), kd::Font::kovaCaption(), kd::Color::kovaInk2));

  outer_->addWidget(card);
  // Last, because refresh fills in the countdown and the queue line, which were made with empty
  // texts.
  start_ticking();
}

// Restarts the card's own accept delay, after a rebuild as well as when the card is shown again,
// so a card that was hidden cannot be accepted the instant it returns. The texts are refreshed
// even while invisible; ticks wait for showEvent.
void IncomingRequestCard::start_ticking() {
  stop_ticking();
  appeared_ = now_ = model_.clock().now();
  refresh();
  if (!content_ || !isVisible()) return;
  has_timer_ = true;
  schedule_tick();
}

void IncomingRequestCard::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  start_ticking();
}

void IncomingRequestCard::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  stop_ticking();
}

void IncomingRequestCard::tick() {
  // This timer has fired; stop_ticking must not cancel it any more.
  has_timer_ = false;
  now_ = model_.clock().now();
  refresh();
  if (!content_ || !isVisible()) return;
  has_timer_ = true;
  schedule_tick();
}

// Sets a single timer for the moment ApprovalView names, given the deadline and the end of the
// card's own delay. The callers have set has_timer_ before, so that stop_ticking can cancel it.
void IncomingRequestCard::schedule_tick() {
  const auto now = model_.clock().now();
  const auto& prompt = model_.prompt();
  const auto next = prompt ? ApprovalView::next_change(now, prompt->deadline, appeared_ + ApprovalPrompt::kAcceptDelay)
                           : now + std::chrono::seconds(1);
  timer_ = model_.clock().schedule(next, [this] { tick(); });
}

void IncomingRequestCard::refresh() {
  const auto& prompt = model_.prompt();
  if (!prompt || !content_) return;
  const auto left = ApprovalView::seconds_left(now_, prompt->deadline);
  // Searched under content_ and not under the whole widget, where a replaced card awaiting
  // deletion would still be found.
  if (auto* c = content_->findChild<QLabel*>(QStringLiteral("requestCard.countdown"))) {
    c->setText(QStringLiteral("%1s").arg(left));
    c->setAccessibleName(QStringLiteral("%1 seconds left").arg(left));
  }
  if (auto* a = content_->findChild<QAbstractButton*>(QStringLiteral("requestCard.accept")))
    a->setEnabled(can_accept(*prompt));
  if (chips_) chips_->refresh(*prompt);
  if (auto* q = content_->findChild<QLabel*>(QStringLiteral("requestCard.queue"))) {
    // One is taken off for the request on the card: a queue of 3 gives "2 more waiting", one of 0
    // or 1 hides the line.
    const auto waiting = model_.queue().size();
    q->setVisible(waiting >= 2);
    q->setText(waiting >= 2 ? QStringLiteral("%1 more waiting").arg(waiting - 1) : QString());
  }
}

}  // namespace kova_host_ui
