/*
 * Turns session data into short texts and icons: the kinds of connection a session has, its call
 * state, when a kept session ends, its title and a readable fingerprint. The functions keep no
 * state and work from their arguments, apart from relative_date, which also reads the system
 * clock. SessionActivityIcons takes a snapshot of the session in its constructor and does not
 * follow it afterwards, so a changed session needs a new widget.
 */
#include "kova_host_ui/host_session_ui.hpp"

#include <chrono>

#include <QtCore/QPropertyAnimation>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>

#include "kova_design/symbols.hpp"

namespace kova_host_ui {

namespace {

namespace hk = kova_host_kit;
namespace kd = kova_design;
using Purpose = kova::v1::SessionPurpose;
using Call = hk::HostSession::Call;
using Activity = hk::HostSession::Activity;

const QString kDot = QStringLiteral(" \u00B7 ");

struct ActivityLook {
  const char* symbol;
  const char* help;
};

ActivityLook look(Activity a) {
  switch (a) {
    case Activity::screen: return {"display", "Screen"};
    case Activity::chat: return {"bubble.left.and.bubble.right", "Chat only"};
    case Activity::terminal: return {"terminal", "Terminal"};
    case Activity::files: return {"folder", "Files"};
    case Activity::tunnel: return {"point.3.connected.trianglepath.dotted", "Tunnels"};
  }
  return {"", ""};
}

// The end of a kept session relative to now, in words: "in 3 hours",
// "tomorrow", "2 days ago".
QString relative_date(hk::HostSession::Time when) {
  using namespace std::chrono;
  // The cast drops fractions and each later division rounds down: 7500 seconds ahead is 7500 /
  // 3600 = 2, so "in 2 hours", and 13 days back is 13 / 7 = 1, so "1 week ago".
  const auto seconds = duration_cast<std::chrono::seconds>(when - system_clock::now()).count();
  const bool future = seconds >= 0;
  const long long s = future ? seconds : -seconds;
  auto phrase = [future](long long n, const char* one, const char* many) {
    const QString unit = QString::fromLatin1(n == 1 ? one : many);
    const QString amount = QStringLiteral("%1 %2").arg(n).arg(unit);
    return future ? QStringLiteral("in ") + amount : amount + QStringLiteral(" ago");
  };
  if (s < 60) return QStringLiteral("now");
  if (s < 3600) return phrase(s / 60, "minute", "minutes");
  if (s < 86400) return phrase(s / 3600, "hour", "hours");
  const long long days = s / 86400;
  // A day is 24 hours counted from now, not a calendar date: anything from 24 up to 48 hours away
  // reads as tomorrow or yesterday.
  if (days == 1) return future ? QStringLiteral("tomorrow") : QStringLiteral("yesterday");
  if (days < 7) return phrase(days, "day", "days");
  return phrase(days / 7, "week", "weeks");
}

}  // namespace

// A purpose with its own case decides the label alone. Everything else, an unknown value included,
// counts as a screen connection and is told apart by permission. Control is tested before view, so
// a connection with both reads "Screen and control".
QString kind_label(const kova::local::v1::SessionSummary& connection) {
  switch (connection.purpose()) {
    case Purpose::SESSION_PURPOSE_FILES: return QStringLiteral("Files");
    case Purpose::SESSION_PURPOSE_TERMINAL: return QStringLiteral("Terminal");
    case Purpose::SESSION_PURPOSE_TUNNEL: return QStringLiteral("Tunnels");
    case Purpose::SESSION_PURPOSE_COMPANION: return QStringLiteral("Chat only");
    default: break;
  }
  const auto& p = connection.permissions();
  if (p.control()) return QStringLiteral("Screen and control");
  if (p.view()) return QStringLiteral("Screen, view only");
  return QStringLiteral("Screen");
}

QString call_label(Call call) {
  switch (call) {
    case Call::none: return {};
    case Call::incoming: return QStringLiteral("Calling you");
    case Call::outgoing: return QStringLiteral("Ringing");
    case Call::active: return QStringLiteral("On a call");
  }
  return {};
}

// A session that is not connected is described by its expiry, a connected one by its distinct
// connection labels followed by the call. A screen with control, a companion, two file connections
// and an active call give "Screen and control · Files · On a call".
QString summary_line(const hk::HostSession& session) {
  if (!session.is_connected()) {
    if (!session.expires) return QStringLiteral("Kept");
    return QStringLiteral("Kept") + kDot + QStringLiteral("ends %1").arg(relative_date(*session.expires));
  }
  // Settled in a pass of its own, as a companion connection may stand before the screen one in the
  // list and its label is dropped in either order.
  bool screen = false;
  for (const auto& c : session.connections) {
    const auto p = c.purpose();
    screen |= p == Purpose::SESSION_PURPOSE_DESKTOP || p == Purpose::SESSION_PURPOSE_UNSPECIFIED;
  }
  QStringList parts;
  for (const auto& c : session.connections) {
    if (screen && c.purpose() == Purpose::SESSION_PURPOSE_COMPANION) continue;
    const QString label = kind_label(c);
    if (!parts.contains(label)) parts << label;
  }
  if (session.call != Call::none) parts << call_label(session.call);
  return parts.join(kDot);
}

QString kept_text(const hk::HostSession& session) {
  if (session.kept_terminals < 1) return QStringLiteral("Kept");
  const auto n = session.kept_terminals;
  return QStringLiteral("Kept") + kDot + QStringLiteral("%1 %2").arg(n).arg(n == 1 ? "shell" : "shells");
}

// Lower-case hex in groups of four digits: the bytes AB CD EF give "abcd ef". The blank goes in
// just before a digit that starts a new group, so none trails at the end, and empty input gives an
// empty string.
QString fingerprint_text(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  QString out;
  int in_group = 0;
  for (const char ch : bytes) {
    // Without the cast a byte above 0x7F could be a negative char, and the shift would index
    // outside kHex.
    const auto b = static_cast<unsigned char>(ch);
    for (const char digit : {kHex[b >> 4], kHex[b & 0xF]}) {
      if (in_group == 4) {
        out += QLatin1Char(' ');
        in_group = 0;
      }
      out += QLatin1Char(digit);
      ++in_group;
    }
  }
  return out;
}

QString title_name(const hk::HostSession& session) {
  const auto name = QString::fromStdString(session.name);
  // Curly quotes mark a name that org_verified does not back.
  return session.org_verified ? name : QStringLiteral("\u201C") + name + QStringLiteral("\u201D");
}

QWidget* verified_seal(QWidget* parent) {
  auto* seal = new kd::SymbolView(QStringLiteral("checkmark.seal.fill"), 12, kd::Color::kovaSuccess, parent);
  seal->setObjectName(QStringLiteral("verifiedSeal"));
  seal->setAccessibleName(QStringLiteral("Verified organisation"));
  return seal;
}

SessionActivityIcons::SessionActivityIcons(const hk::HostSession& session, double size, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("activityIcons"));
  setAccessibleName(accessibility_text(session));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  for (const auto a : session.activities()) {
    const auto l = look(a);
    auto* icon = new kd::SymbolView(QString::fromLatin1(l.symbol), size, kd::Color::kovaInk2, this);
    icon->setToolTip(QString::fromLatin1(l.help));
    row->addWidget(icon);
  }
  if (session.call != Call::none) {
    const bool active = session.call == Call::active;
    auto* phone = new kd::SymbolView(active ? QStringLiteral("phone.fill") : QStringLiteral("phone.badge.waveform.fill"),
                                     size + 1, active ? kd::Color::kovaSuccess : kd::Color::kovaAccent, this);
    phone->setObjectName(QStringLiteral("activityIcons.call"));
    phone->setToolTip(call_label(session.call));
    row->addWidget(phone);
    if (!active) {
      // The phone pulses while it rings, either way.
      pulsing_ = true;
      // The phone owns both the effect and the animation, so the endless loop ends when the phone
      // is deleted. Opacity starts and ends at 1.0, which lets each one-second round run into the
      // next without a jump.
      auto* fade = new QGraphicsOpacityEffect(phone);
      phone->setGraphicsEffect(fade);
      auto* pulse = new QPropertyAnimation(fade, "opacity", phone);
      pulse->setDuration(1000);
      pulse->setKeyValueAt(0, 1.0);
      pulse->setKeyValueAt(0.5, 0.35);
      pulse->setKeyValueAt(1, 1.0);
      pulse->setLoopCount(-1);
      pulse->start();
    }
  }
}

// Uses the tooltips' words in the icons' order, such as "Screen, Files, On a call", so the one
// name on the widget covers what its icons show.
QString SessionActivityIcons::accessibility_text(const hk::HostSession& session) {
  QStringList names;
  for (const auto a : session.activities()) names << QString::fromLatin1(look(a).help);
  if (session.call != Call::none) names << call_label(session.call);
  return names.join(QStringLiteral(", "));
}

QStringList SessionActivityIcons::symbols() const {
  QStringList out;
  for (auto* s : findChildren<kd::SymbolView*>(Qt::FindDirectChildrenOnly)) out << s->symbol();
  return out;
}

}  // namespace kova_host_ui
