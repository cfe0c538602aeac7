/*
 * Shows the model's pending approval prompt and sends the person's answer back to the model. Each
 * change of the prompt leads to rebuild(): a prompt with the same request string only has its
 * widgets updated by refresh(), a different one gets new content, and no prompt leaves the view
 * empty. While content is shown, a one-shot timer on the model's clock arms itself again after
 * each tick, which stores the time in now_, refreshes from it and lets the model expire the
 * prompt. The check boxes write straight into the model's prompt and are set again from it, so the
 * model holds the choices, not the view.
 */
#include "kova_host_ui/approval_view.hpp"

#include <algorithm>

#include <QtGui/QFontMetrics>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/buttons.hpp"
#include "kova_design/symbols.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_ui/key_rules.hpp"

namespace kova_host_ui {

namespace {

using kova_design::Font;
using kova_design::KovaButton;
using kova_design::KovaText;
using Token = kova_design::Color;
using kova_host_kit::ApprovalPrompt;
using kova_host_kit::HostModel;
using kova_host_kit::PermissionKind;
using Request = ApprovalPrompt::Request;

// These literals are read with fromLatin1, so a character outside Latin-1 would come out garbled
// here. The suffix starts with a space because it is appended directly to the name.
struct RequestWords {
  const char* verified_suffix;  // after the name
  const char* line;             // the card's line
  const char* hint;             // the accept button's hint
};

// The switch has no default, so a compiler that checks enum switches can point out a request kind
// added later without its words.
RequestWords words(Request r) {
  switch (r) {
    case Request::connect:
      return {" wants to connect", "Wants to connect", "Allows this device to connect with the permissions above"};
    case Request::chat: return {" wants to chat", "Wants to chat", "Lets this device chat with you"};
    case Request::terminal:
      return {" wants a terminal", "Wants a terminal", "Allows this device to connect with the permissions above"};
    case Request::call: return {" is calling", "Voice call", "Answers the call: you talk with them through this Mac"};
    case Request::moreAccess:
      return {" asks for more access", "Asks for more access", "Gives this device the permissions above"};
  }
  // Reached only for a value outside the cases above; the empty strings keep the pointers valid
  // for fromLatin1.
  return {"", "", ""};
}

// The object name matters: refresh() finds the countdown by it. Wrapping is on from the start, so
// a label that must stay on one line has to turn it off afterwards.
KovaText* text(QWidget* parent, const char* name, const QString& s, const QFont& font, kova_design::ColorToken color) {
  auto* t = new KovaText(s, font, color, parent);
  t->setObjectName(QString::fromLatin1(name));
  t->setWordWrap(true);
  return t;
}

// A label of a symbol and a text side by side; the text keeps its name.
QWidget* labelled(QWidget* parent, const char* symbol, double side, kova_design::ColorToken color, KovaText* label,
                  const char* symbol_name = nullptr) {
  auto* row = new QWidget(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(4);
  auto* icon = new kova_design::SymbolView(QString::fromLatin1(symbol), side, color, row);
  if (symbol_name) icon->setObjectName(QString::fromLatin1(symbol_name));
  // Aligned to the top so that the symbol stays beside the first line when the label wraps.
  h->addWidget(icon, 0, Qt::AlignTop);
  // The label moves from the parent it was made with to the row, which owns it from here on.
  label->setParent(row);
  h->addWidget(label, 1);
  return row;
}

}  // namespace

// For a chat request from a device named Studio, a verified prompt gives "Studio wants to chat"
// and an unverified one gives "A device that says it is “Studio” wants to chat". The name is the
// device's own claim in the second form, hence the different wording.
QString approval_title(const ApprovalPrompt& prompt) {
  const QString name = QString::fromStdString(prompt.device_name());
  const QString suffix = QString::fromLatin1(words(prompt.request()).verified_suffix);
  if (prompt.is_org_verified()) return name + suffix;
  // The unverified form: the name between typographic quotation marks.
  return QStringLiteral("A device that says it is \u201C") + name + QStringLiteral("\u201D") + suffix;
}

// The same chat request reads "Wants to chat" when verified and "Wants to chat · Unverified"
// otherwise.
QString approval_request_line(const ApprovalPrompt& prompt) {
  const QString line = QString::fromLatin1(words(prompt.request()).line);
  return prompt.is_org_verified() ? line : line + QStringLiteral(" \u00B7 Unverified");
}

QString approval_accept_hint(Request request) { return QString::fromLatin1(words(request).hint); }

QString short_label(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::view: return QStringLiteral("See screen");
    case PermissionKind::control: return QStringLiteral("Control");
    case PermissionKind::clipboard: return QStringLiteral("Clipboard");
    case PermissionKind::files: return QStringLiteral("Files");
    case PermissionKind::audio: return QStringLiteral("Hear sound");
    case PermissionKind::microphone: return QStringLiteral("Talk (microphone)");
    case PermissionKind::terminal: return QStringLiteral("Terminal");
    case PermissionKind::tunnel: return QStringLiteral("Tunnels");
    case PermissionKind::power: return QStringLiteral("Restart and lock");
    case PermissionKind::privacy: return QStringLiteral("Privacy mode");
    case PermissionKind::record: return QStringLiteral("Record");
  }
  // A kind outside the cases gives a null string, which leaves its check box without a label.
  return {};
}

ApprovalView::ApprovalView(HostModel& model, QWidget* parent)
    : QWidget(parent), model_(model), now_(model.clock().now()) {
  setObjectName(QStringLiteral("approvalView"));
  setFixedWidth(kWidth);
  setAutoFillBackground(true);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  connect(&model_, &HostModel::changed, this, [this](HostModel::Property p) {
    if (p == HostModel::Property::prompt) rebuild();
  });
  // Return presses Deny and Escape refuses as well, whatever has the focus;
  // no key accepts.
  keys_run(this, {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}, [this] {
    // The keys do nothing while no prompt is pending.
    if (model_.prompt()) refuse();
  });
  // A prompt may already be pending when the view is made, and no change signal would announce it,
  // so the first content is built here.
  rebuild();
}

// The timer's callback captures this, so a timer left running could call into a destroyed view.
ApprovalView::~ApprovalView() {
  if (has_timer_) model_.clock().cancel(timer_);
}

// Rounds up, so 9.3 seconds left shows as 10 and 0.1 as 1. Zero appears only once the deadline is
// reached, and a deadline already past gives zero rather than a negative figure.
std::int64_t ApprovalView::seconds_left(kova_host_kit::platform::ContinuousTime now,
                                        kova_host_kit::platform::ContinuousTime deadline) {
  if (deadline <= now) return 0;
  return std::chrono::ceil<std::chrono::seconds>(deadline - now).count();
}

void ApprovalView::rebuild() {
  const auto& prompt = model_.prompt();
  const std::string request = prompt ? prompt->pending.request() : std::string();
  // Edits keep the widgets, and with them the focus. Building anew could also delete a check box
  // in the middle of its own toggled signal, since that is where an edit starts.
  if (content_ && request == request_ && prompt) {
    refresh();  // an edit of the shown prompt
    return;
  }
  request_ = request;
  // Deleting the content takes its child widgets and their connections along. The pointer is
  // cleared because refresh() and the timer's callback test it.
  delete content_;
  content_ = nullptr;
  // The old loop has to stop before a new one starts: schedule_tick() overwrites timer_, and a
  // timer whose handle is lost could no longer be cancelled.
  if (has_timer_) {
    model_.clock().cancel(timer_);
    has_timer_ = false;
  }
  if (!prompt) {
    updateGeometry();
    return;
  }

  // A new request: its own content, a fresh time and its own tick loop.
  now_ = model_.clock().now();
  content_ = new QWidget(this);
  auto* box = new QVBoxLayout(content_);
  box->setContentsMargins(24, 24, 24, 24);
  box->setSpacing(16);
  const Request kind = prompt->request();
  const bool verified = prompt->is_org_verified();

  auto* heading = new QVBoxLayout;
  heading->setSpacing(4);
  auto* top = new QHBoxLayout;
  // The other kinds, connect and moreAccess, have a title without a symbol.
  const char* symbol = kind == Request::call       ? "phone.fill"
                       : kind == Request::terminal ? "terminal.fill"
                       : kind == Request::chat     ? "bubble.left.and.bubble.right.fill"
                                                   : nullptr;
  if (symbol) {
    const double side = kova_design::textStyleSize(kova_design::TextStyle::title2) + 2;
    auto* s = new kova_design::SymbolView(QString::fromLatin1(symbol), side, Token::kovaAccent, content_);
    s->setObjectName(QStringLiteral("approvalSymbol"));
    s->setAccessibleName(QString());
    top->addWidget(s, 0, Qt::AlignTop);
  }
  top->addWidget(text(content_, "approvalTitle", approval_title(*prompt), Font::kovaTitle2Semibold(), Token::kovaInk), 1);
  // A long title wraps before the countdown, with room to spare.
  top->addSpacing(12);
  auto* countdown = text(content_, "approvalCountdown", QString(), Font::kovaCalloutMono(), Token::kovaInk2);
  countdown->setWordWrap(false);
  auto* timer = labelled(content_, "timer", 13, Token::kovaInk2, countdown, "approvalTimerSymbol");
  // On the title's first baseline.
  timer->setContentsMargins(
      0, std::max(0, QFontMetrics(Font::kovaTitle2Semibold()).ascent() - QFontMetrics(countdown->font()).ascent()), 0, 0);
  top->addWidget(timer, 0, Qt::AlignTop);
  heading->addLayout(top);
  auto* sub = new QHBoxLayout;
  sub->setSpacing(8);
  auto* verified_text = text(content_, "approvalVerified",
                             verified ? QStringLiteral("Verified organisation") : QStringLiteral("Unverified device"),
                             Font::kovaCaption(), verified ? Token::kovaSuccess : Token::kovaInk2);
  verified_text->setWordWrap(false);
  sub->addWidget(labelled(content_, verified ? "checkmark.seal.fill" : "questionmark.circle", 12,
                          verified ? Token::kovaSuccess : Token::kovaInk2, verified_text, "approvalVerifiedSymbol"));
  sub->addWidget(text(content_, "approvalKey", QStringLiteral("Key ") + QString::fromStdString(prompt->fingerprint_text()),
                      Font::kovaCalloutMono(), Token::kovaInk2),
                 1);
  heading->addLayout(sub);
  box->addLayout(heading);

  // Only an unverified device brings this warning.
  if (!verified) {
    box->addWidget(labelled(content_, "exclamationmark.triangle.fill", 15, Token::kovaWarning,
                            text(content_, "approvalWarning",
                                 QStringLiteral("First check who this is. Never accept if someone called you unexpectedly."),
                                 Font::kovaSubheadline(), Token::kovaWarning),
                            "approvalWarningSymbol"));
  }
  const auto offered = prompt->offered_kinds();
  if (kind == Request::call)
    box->addWidget(text(content_, "approvalExplanation",
                        QStringLiteral("They talk, you hear them on this Mac. They can\u2019t see or control it."),
                        Font::kovaBody(), Token::kovaInk2));
  else if (kind == Request::chat && kova_host_kit::enabled(prompt->pending.maximum()).empty())
    box->addWidget(text(content_, "approvalExplanation",
                        QStringLiteral("Messages only. They can\u2019t see or control this Mac."), Font::kovaBody(),
                        Token::kovaInk2));

  // A call offers no permissions. For the other kinds there is a box for each permission enabled
  // in the request's maximum, while its tick comes from the prompt's current permissions in
  // refresh().
  if (kind != Request::call) {
    auto* grid = new QGridLayout;
    grid->setVerticalSpacing(8);
    int i = 0;
    for (const PermissionKind k : kova_host_kit::enabled(prompt->pending.maximum())) {
      auto* box_k = new QCheckBox(short_label(k), content_);
      box_k->setObjectName(QStringLiteral("approvalPermission.") +
                           QString::fromLatin1(kova_host_kit::raw_value(k).data(),
                                               static_cast<int>(kova_host_kit::raw_value(k).size())));
      box_k->setFont(Font::kovaBody());
      // The kind is captured by value because the loop variable is gone when the box is toggled.
      connect(box_k, &QCheckBox::toggled, this, [this, k](bool on) {
        model_.edit_prompt([k, on](ApprovalPrompt& p) { kova_host_kit::set_flag(p.permissions, k, on); });
      });
      // Lets refresh() find the permission that a box stands for.
      box_k->setProperty("kind", static_cast<int>(k));
      // Two columns, filled row by row: the third box has i = 2 and lands in row 1, column 0.
      grid->addWidget(box_k, i / 2, i % 2);
      ++i;
    }
    box->addLayout(grid);
  }
  // A request for permissions only gets no choice about remembering the device.
  if (!prompt->pending.permissions_only()) {
    auto* remember = new QCheckBox(QStringLiteral("Remember this device"), content_);
    remember->setObjectName(QStringLiteral("approvalRemember"));
    remember->setFont(Font::kovaBody());
    connect(remember, &QCheckBox::toggled, this,
            [this](bool on) { model_.edit_prompt([on](ApprovalPrompt& p) { p.remember = on; }); });
    box->addWidget(remember);
  }

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* deny = new KovaButton(kind == Request::call ? QStringLiteral("Decline") : QStringLiteral("Deny"),
                              KovaButton::Style::secondary, content_);
  deny->setObjectName(QStringLiteral("approvalDeny"));
  deny->setRole(kova_design::ButtonRole::cancel);
  deny->setMinimumWidth(80);
  connect(deny, &QAbstractButton::clicked, this, [this] { refuse(); });
  auto* accept_button = new KovaButton(kind == Request::call ? QStringLiteral("Answer") : QStringLiteral("Accept"),
                                       KovaButton::Style::primary, content_);
  accept_button->setObjectName(QStringLiteral("approvalAccept"));
  accept_button->setMinimumWidth(80);
  accept_button->setAccessibleDescription(QString::fromLatin1(words(kind).hint));
  connect(accept_button, &QAbstractButton::clicked, this, [this] { accept(); });
  pressed_by_pointer_only(accept_button);
  buttons->addWidget(deny);
  buttons->addWidget(accept_button);
  box->addLayout(buttons);

  // The cast holds because the constructor installs a QVBoxLayout as this widget's layout.
  static_cast<QVBoxLayout*>(layout())->addWidget(content_);
  // Each request opens on Deny, whose ring shows: Space there refuses, where
  // on the first permission it would change unseen what the viewer gets.
  deny->setFocus(Qt::OtherFocusReason);
  // Must come before the width is measured: the countdown was made with an empty text and gets its
  // first figure here, as the boxes get their ticks and the accept button its state.
  refresh();
  // The countdown keeps the width of its first figure, so the title does
  // not wrap anew as the seconds lose a digit.
  countdown->setMinimumWidth(countdown->sizeHint().width());
  schedule_tick();
  adjustSize();
}

// Works from the stored now_ instead of reading the clock, so the countdown and the accept button
// are judged at the same instant.
void ApprovalView::refresh() {
  const auto& prompt = model_.prompt();
  if (!prompt || !content_) return;
  // The search goes through all descendants, which is needed because labelled() moved the
  // countdown into a row of its own.
  if (auto* c = content_->findChild<KovaText*>(QStringLiteral("approvalCountdown")))
    c->setText(QStringLiteral("%1 s").arg(seconds_left(now_, prompt->deadline)));
  if (auto* a = content_->findChild<QAbstractButton*>(QStringLiteral("approvalAccept")))
    a->setEnabled(prompt->can_accept(now_));
  for (auto* box : content_->findChildren<QCheckBox*>()) {
    // Without the blocker, setting a box from the model would emit toggled and send the same value
    // back as an edit.
    const QSignalBlocker quiet(box);
    if (box->objectName() == QLatin1String("approvalRemember"))
      box->setChecked(prompt->remember);
    else
      box->setChecked(kova_host_kit::flag(prompt->permissions, static_cast<PermissionKind>(box->property("kind").toInt())));
  }
}

kova_host_kit::platform::ContinuousTime ApprovalView::next_change(kova_host_kit::platform::ContinuousTime now,
                                                                   kova_host_kit::platform::ContinuousTime deadline,
                                                                   kova_host_kit::platform::ContinuousTime accept_from) {
  constexpr kova_host_kit::platform::ContinuousTime second = std::chrono::seconds(1);
  auto next = now + second;
  if (deadline > now) {
    const auto part = (deadline - now) % second;
    if (part.count() != 0) next = now + part;
  }
  // An earlier start of acceptance wins, so the accept button is checked again at that instant and
  // not up to a second later. If it were 0.2 seconds away in the example above, the tick would
  // come after 0.2 seconds.
  if (accept_from > now && accept_from < next) next = accept_from;
  return next;
}

void ApprovalView::schedule_tick() {
  has_timer_ = true;
  const auto now = model_.clock().now();
  const auto& prompt = model_.prompt();
  const auto next = prompt ? next_change(now, prompt->deadline, prompt->shown_at + ApprovalPrompt::kAcceptDelay)
                           : now + std::chrono::seconds(1);
  // The flag is cleared first because this timer has fired and is no longer there to cancel.
  // During tick() the prompt may change and rebuild() may start a loop for a new request; the
  // check afterwards then avoids a second one. Without content the loop ends.
  timer_ = model_.clock().schedule(next, [this] {
    has_timer_ = false;
    tick();
    if (!has_timer_ && content_) schedule_tick();
  });
}

void ApprovalView::tick() {
  // The time is stored before refresh() reads it, and expiry comes last because it may take away
  // the prompt being shown.
  now_ = model_.clock().now();
  refresh();
  // The model refuses a request whose deadline has passed by its own clock.
  auto expiry = model_.expire_prompt_if_due();
  (void)expiry;
}

// Shared by the Deny button and the refusing keys. The content is left alone here; it goes when
// the model reports that the prompt has changed.
void ApprovalView::refuse() {
  auto task = model_.decide(false);
  (void)task;
}

// Reached from the accept button's click, which a disabled button does not emit, so the state set
// by refresh() decides whether an answer can get this far.
void ApprovalView::accept() {
  auto task = model_.decide(true);
  (void)task;
}

}  // namespace kova_host_ui
