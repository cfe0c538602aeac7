// What the main window shows: the selected destination and each session's
// remembered tab. The window center owns one for the life of the app; the
// main window's views read and change it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <QtCore/QObject>

namespace kova_host_kit {

enum class SessionTab { overview, chat, access };

// "overview", "chat", "access"; building a tab from text is exact and
// case-sensitive.
std::string_view raw_value(SessionTab tab);
std::optional<SessionTab> session_tab(std::string_view raw);

struct HostDestination {
  enum class Kind { session, home, permissions, settings };
  Kind kind = Kind::home;
  std::string session_id;  // the id's bytes, for `session` only

  static HostDestination session(std::string id) { return {Kind::session, std::move(id)}; }
  static HostDestination home() { return {Kind::home, {}}; }
  static HostDestination permissions() { return {Kind::permissions, {}}; }
  static HostDestination settings() { return {Kind::settings, {}}; }
  friend bool operator==(const HostDestination& a, const HostDestination& b) {
    return a.kind == b.kind && (a.kind != Kind::session || a.session_id == b.session_id);
  }
};

class HostNavigation final : public QObject {
  Q_OBJECT

 public:
  explicit HostNavigation(QObject* parent = nullptr) : QObject(parent) {}

  const std::optional<HostDestination>& selection() const { return selection_; }
  // Announced only when the value changes.
  void set_selection(std::optional<HostDestination> selection);

  const std::map<std::string, SessionTab>& tabs() const { return tabs_; }
  // A whole new map; announced only when it differs from the old one.
  void set_tabs(std::map<std::string, SessionTab> tabs);
  // Every write is announced.
  void set_tab(const std::string& session_id, SessionTab tab);
  // The remembered tab of a session; `overview` when none is remembered.
  SessionTab tab(const std::string& session_id) const;
  // Remembers `tab` for the session, then selects the session.
  void open(const std::string& session_id, SessionTab tab);

 Q_SIGNALS:
  void selection_changed();
  void tabs_changed();

 private:
  std::optional<HostDestination> selection_ = HostDestination::home();
  std::map<std::string, SessionTab> tabs_;
};

}  // namespace kova_host_kit
