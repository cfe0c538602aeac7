// The words and symbols every view uses for a session: the one-line summary,
// the label of one connection, the kept text, the call's words, the key's
// fingerprint, and the small row of activity symbols. Main thread only.
#pragma once

#include <string_view>

#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include "kova_host_kit/host_session.hpp"

namespace kova_host_ui {

// "Screen and control", "Screen, view only", "Screen", "Files", "Terminal",
// "Tunnels" or "Chat only"; an unknown purpose reads as a screen.
QString kind_label(const kova::local::v1::SessionSummary& connection);
// "" without a call, else "Calling you", "Ringing" or "On a call".
QString call_label(kova_host_kit::HostSession::Call call);
// The connections' labels (each once) and the call, joined with " · "; a
// kept session reads "Kept", with its end when it has one.
QString summary_line(const kova_host_kit::HostSession& session);
// "Kept", or "Kept · 2 shells" while the Mac keeps shells for the session.
QString kept_text(const kova_host_kit::HostSession& session);
// Lower-case hex in groups of four characters: "0a1b 2c3d 4e".
QString fingerprint_text(std::string_view bytes);
// The name as a title: plain when an organisation vouched for it, else in
// curly double quotation marks.
QString title_name(const kova_host_kit::HostSession& session);
// The seal after a verified name.
QWidget* verified_seal(QWidget* parent);

// One symbol per activity, then the call's phone while a call is on. Read
// by assistive technologies as one element.
class SessionActivityIcons final : public QWidget {
 public:
  SessionActivityIcons(const kova_host_kit::HostSession& session, double size, QWidget* parent = nullptr);
  // The activities' names, then the call's words, joined with ", ".
  static QString accessibility_text(const kova_host_kit::HostSession& session);
  // The symbol names in order, the phone last.
  QStringList symbols() const;
  // Whether the phone pulses (a call rings either way).
  bool pulsing() const { return pulsing_; }

 private:
  bool pulsing_ = false;
};

}  // namespace kova_host_ui
