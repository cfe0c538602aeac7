/*
 * Holds the selected destination and the tab each session shows, and emits a Qt signal when either
 * is set. A session with no entry in tabs_ reads as overview.
 */
#include "kova_host_kit/host_navigation.hpp"

namespace kova_host_kit {

std::string_view raw_value(SessionTab tab) {
  switch (tab) {
    case SessionTab::overview: return "overview";
    case SessionTab::chat: return "chat";
    case SessionTab::access: return "access";
  }
  return "overview";
}

// Matching is exact, so "chat" gives the chat tab and "Chat" gives nullopt.
std::optional<SessionTab> session_tab(std::string_view raw) {
  for (auto tab : {SessionTab::overview, SessionTab::chat, SessionTab::access})
    if (raw_value(tab) == raw) return tab;
  return std::nullopt;
}

void HostNavigation::set_tabs(std::map<std::string, SessionTab> tabs) {
  if (tabs == tabs_) return;
  tabs_ = std::move(tabs);
  Q_EMIT tabs_changed();
}

void HostNavigation::set_selection(std::optional<HostDestination> selection) {
  if (selection == selection_) return;
  selection_ = std::move(selection);
  Q_EMIT selection_changed();
}

// Unlike set_tabs, this emits even when the session already had this tab.
void HostNavigation::set_tab(const std::string& session_id, SessionTab tab) {
  tabs_[session_id] = tab;
  Q_EMIT tabs_changed();
}

SessionTab HostNavigation::tab(const std::string& session_id) const {
  auto it = tabs_.find(session_id);
  return it == tabs_.end() ? SessionTab::overview : it->second;
}

// The tab is stored before the selection, so tab() already gives the new value when
// selection_changed is emitted.
void HostNavigation::open(const std::string& session_id, SessionTab tab) {
  set_tab(session_id, tab);
  set_selection(HostDestination::session(session_id));
}

}  // namespace kova_host_kit

#include "kova_host_kit/moc_host_navigation.cpp"
