/*
 * Turns a raw failure reason into wording a user can read, and shows a raw text on demand.
 * classify() reduces the reason to a kind, and the ConnectionFailure constructor uses that kind to
 * fill in the title, hint and action and, for unknown reasons, the details. The widget is a
 * collapsible block with a text and a copy button; the checked state of its toggle is the single
 * record of whether it is open.
 */
#include "kova_design/connection_failure.hpp"

#include <QtCore/QCoreApplication>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/resource_bundle.hpp"
#include "kova_design/symbols.hpp"
#include "kova_design/text.hpp"
#include "kova_design/tokens.hpp"

namespace kova_design {
namespace {

using Kind = ConnectionFailure::Kind;
using Action = ConnectionFailure::Action;

// Both strings are untranslated keys that the ConnectionFailure constructor passes to
// designText(). A missing hint has to be an empty string, not null, because the constructor reads
// its first character.
struct Wording {
  const char* title;  // "%1" stands for the device's name
  const char* hint;
  Action action;
};

// QT_TRANSLATE_NOOP only marks a literal for extraction and yields it as is. A value without its
// own case gets the unknown wording through default.
Wording wordingOf(Kind kind) {
  switch (kind) {
    case Kind::unreachable:
      return {QT_TRANSLATE_NOOP("KovaDesign", "%1 isn't reachable."),
              QT_TRANSLATE_NOOP("KovaDesign", "Check it's on and awake."), Action::tryAgain};
    case Kind::declined: return {QT_TRANSLATE_NOOP("KovaDesign", "The person at %1 declined."), "", Action::ok};
    case Kind::noAnswer: return {QT_TRANSLATE_NOOP("KovaDesign", "No one answered on %1."), "", Action::askAgain};
    case Kind::screenPermission:
      return {QT_TRANSLATE_NOOP("KovaDesign", "%1 can't share its screen yet."),
              QT_TRANSLATE_NOOP("KovaDesign", "Open Orvane Kova Host on that Mac to finish setup."), Action::ok};
    case Kind::otherPermission:
      return {QT_TRANSLATE_NOOP("KovaDesign", "%1 needs a permission first."),
              QT_TRANSLATE_NOOP("KovaDesign", "Open Orvane Kova Host on that Mac to finish setup."), Action::ok};
    case Kind::invalidID:
      return {QT_TRANSLATE_NOOP("KovaDesign", "That ID doesn't look right."),
              QT_TRANSLATE_NOOP("KovaDesign", "Check the ID and try again."), Action::ok};
    case Kind::service:
      return {QT_TRANSLATE_NOOP("KovaDesign", "Can't reach the Orvane service."),
              QT_TRANSLATE_NOOP("KovaDesign", "Check your connection."), Action::tryAgain};
    case Kind::lockedOut:
      return {QT_TRANSLATE_NOOP("KovaDesign", "Too many tries on %1."),
              QT_TRANSLATE_NOOP("KovaDesign", "Wait a few minutes, then try again."), Action::ok};
    case Kind::busy: return {QT_TRANSLATE_NOOP("KovaDesign", "%1 is busy right now."), "", Action::tryAgain};
    case Kind::notAllowed:
      return {QT_TRANSLATE_NOOP("KovaDesign", "%1 doesn't allow this connection."), "", Action::ok};
    case Kind::hostRestarting:
      return {QT_TRANSLATE_NOOP("KovaDesign", "%1 is restarting."),
              QT_TRANSLATE_NOOP("KovaDesign", "Try again in a minute."), Action::tryAgain};
    case Kind::hostEnded: return {QT_TRANSLATE_NOOP("KovaDesign", "%1 ended the session."), "", Action::reconnect};
    case Kind::ended: return {QT_TRANSLATE_NOOP("KovaDesign", "The session ended."), "", Action::reconnect};
    case Kind::appUnavailable:
      return {QT_TRANSLATE_NOOP("KovaDesign", "Orvane Kova couldn't start."),
              QT_TRANSLATE_NOOP("KovaDesign", "Quit and reopen it."), Action::ok};
    case Kind::unknown:
    default:
      return {QT_TRANSLATE_NOOP("KovaDesign", "The session ended unexpectedly."), "", Action::reconnect};
  }
}

// A rule matches when the lower-cased reason contains one of its fragments, so fragments must be
// written in lower case. Order decides between other rules too: a reason with both ": refused:"
// and "no usable path" ends as unknown, because that rule stands before the unreachable one.
struct Rule {
  std::initializer_list<const char*> fragments;
  Kind kind;
};

// First match wins; the screen-permission code must come before the other
// permission codes, which it also contains.
const Rule kRules[] = {
    {{"kova networking is not part of this build"}, Kind::appUnavailable},
    {{"host.permission.screen"}, Kind::screenPermission},
    {{"host.permission."}, Kind::otherPermission},
    {{"auth.denied"}, Kind::declined},
    {{"auth.timeout", "auth.no_one_there"}, Kind::noAnswer},
    {{"auth.locked_out"}, Kind::lockedOut},
    {{"auth.busy"}, Kind::busy},
    {{"auth.policy", "auth.revoked"}, Kind::notAllowed},
    {{"host.restarting"}, Kind::hostRestarting},
    {{"is not a kova id", "is not a kova fingerprint", "does not exist on your server", "enter a device id",
      "unknown device"},
     Kind::invalidID},
    {{"rate limited"}, Kind::lockedOut},
    {{"signal:", "signal server", "could not reach the id server", "the id server did not answer"}, Kind::service},
    {{": refused:", "identity mismatch"}, Kind::unknown},
    {{"peer is offline", "remote device is offline", "no usable path", "could not reach the kova host",
      "did not answer. check the address", "idle timeout or path death"},
     Kind::unreachable},
    {{"host.ended"}, Kind::hostEnded},
};

bool isTrimmed(QChar c) { return c.isSpace() || c.isPunct(); }

}  // namespace

QString ConnectionFailure::appUnavailableMessage() {
  return designText("Orvane Kova couldn't start. Quit and reopen it.");
}

ConnectionFailure::Kind ConnectionFailure::classify(const QString& reason) {
  // The app's own message is translated and may match no English fragment, so it is compared
  // whole, before lower-casing.
  if (reason == appUnavailableMessage()) return Kind::appUnavailable;
  const QString lower = reason.toLower();
  for (const Rule& rule : kRules) {
    for (const char* fragment : rule.fragments) {
      if (lower.contains(QLatin1String(fragment))) return rule.kind;
    }
  }
  // Strips spaces and punctuation from the two ends only: "Session ended." becomes "session
  // ended", while the dot in "viewer.goodbye" stays. A reason of nothing but punctuation leaves an
  // empty view, which matches no word.
  qsizetype start = 0;
  qsizetype end = lower.size();
  while (start < end && isTrimmed(lower.at(start))) ++start;
  while (end > start && isTrimmed(lower.at(end - 1))) --end;
  const QStringView trimmed = QStringView(lower).mid(start, end - start);
  for (const char* word : {"the session ended", "session ended", "disconnected", "closed", "viewer.goodbye",
                           "control stream ended"}) {
    // The whole trimmed text must match, as a word like "closed" could also appear in a longer
    // error: "disconnected: code 5" falls through to unknown.
    if (trimmed == QLatin1String(word)) return Kind::ended;
  }
  // Text may follow this prefix. It is tried after the rules, so a reason that goes on with
  // "host.ended" has already become hostEnded.
  if (lower.startsWith(QLatin1String("closed by peer: session ended"))) return Kind::ended;
  return Kind::unknown;
}

// kind is set in the initialiser list, before the body looks up its wording. An empty device name
// is replaced by a generic one; for busy, the name "Studio" gives "Studio is busy right now." in
// the untranslated text.
ConnectionFailure::ConnectionFailure(const QString& reason, const QString& deviceName) : kind(classify(reason)) {
  const Wording wording = wordingOf(kind);
  const QString name = deviceName.isEmpty() ? designText("The remote device") : deviceName;
  const QString format = designText(wording.title);
  // QString::arg() warns when there is no placeholder to replace, so titles without "%1", such as
  // the one for invalidID, skip it.
  title = format.contains(QLatin1String("%1")) ? format.arg(name) : format;
  hint = *wording.hint != '\0' ? designText(wording.hint) : QString();
  action = wording.action;
  // The other kinds have wording of their own; for this one the raw reason is the only clue left.
  if (kind == Kind::unknown) details = reason;
}

bool ConnectionFailure::retries(Action action) { return action != Action::ok; }

QString ConnectionFailure::message() const { return hint.isEmpty() ? title : title + QLatin1Char(' ') + hint; }

QString ConnectionFailure::actionTitle() const {
  switch (action) {
    case Action::tryAgain: return designText("Try again");
    case Action::askAgain: return designText("Ask again");
    case Action::reconnect: return designText("Reconnect");
    case Action::ok: return designText("OK");
  }
  // Reached only if action holds a value outside the enumerators listed above.
  return {};
}

ConnectionFailureDetails::ConnectionFailureDetails(const QString& text, QWidget* parent)
    : QWidget(parent), text_(text) {
  setMaximumWidth(360);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  toggle_ = new QToolButton(this);
  toggle_->setText(designText("Details"));
  toggle_->setFont(Font::kovaSubheadline());
  toggle_->setCheckable(true);
  toggle_->setChecked(false);
  toggle_->setArrowType(Qt::RightArrow);
  toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toggle_->setAutoRaise(true);
  layout->addWidget(toggle_, 0, Qt::AlignLeft);

  body_ = new QWidget(this);
  auto* stack = new QVBoxLayout(body_);
  stack->setContentsMargins(0, 8, 0, 0);
  stack->setSpacing(8);
  auto* details = new KovaText(text_, Font::kovaCalloutMono(), Color::kovaInk2, body_);
  details->setWordWrap(true);
  details->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  stack->addWidget(details);
  copyButton_ = new QToolButton(body_);
  copyButton_->setAutoRaise(true);
  copyButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  copyButton_->setText(copyButtonTitle());
  copyButton_->setIcon(symbolPixmap(QStringLiteral("doc.on.doc"), Color::kovaAccent.resolve(this), 16));
  stack->addWidget(copyButton_, 0, Qt::AlignLeft);
  layout->addWidget(body_);
  // Hidden explicitly, so showing the parent later does not bring the body up with it.
  body_->setVisible(false);

  connect(toggle_, &QToolButton::toggled, this, [this](bool on) { setExpanded(on); });
  connect(copyButton_, &QToolButton::clicked, this, [this] { copy(); });
}

bool ConnectionFailureDetails::isExpanded() const { return toggle_->isChecked(); }

void ConnectionFailureDetails::setExpanded(bool expanded) {
  // setChecked() emits toggled only on a real change, and that signal calls back into this method.
  // The nested call finds the state already set and emits nothing, so the recursion ends after one
  // level; both calls then set the same arrow and visibility.
  toggle_->setChecked(expanded);
  toggle_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
  body_->setVisible(expanded);
}

QString ConnectionFailureDetails::copyButtonTitle() const {
  return copied_ ? designText("Copied") : designText("Copy Details");
}

void ConnectionFailureDetails::copy() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(text_);
  // Set before the title is asked for, as copyButtonTitle() reads it. It is not set back here, so
  // the button keeps the "Copied" wording after the first copy.
  copied_ = true;
  copyButton_->setText(copyButtonTitle());
  copyButton_->setIcon(symbolPixmap(QStringLiteral("checkmark"), Color::kovaAccent.resolve(this), 16));
}

}  // namespace kova_design
