// One session's page in the main window (header, tab strip, the tab's
// content) and its row in the sidebar. The page follows the model and keeps
// its tab in the navigation, so a session reopens on the tab last used.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QPointer>

#include <QtWidgets/QWidget>

#include "kova_host_kit/host_navigation.hpp"
#include "kova_host_kit/host_session.hpp"

class QVBoxLayout;

namespace kova_host_kit {
class HostModel;
}

namespace kova_host_ui {

struct AccessNotes;

// The tabs a session offers: all three while a viewer is connected, Overview
// and Chat when only chat applies, else Overview alone.
std::vector<kova_host_kit::SessionTab> available_tabs(const kova_host_kit::HostModel& model,
                                                      const kova_host_kit::HostSession& session);
// The stored tab when it is available, else Overview (the entry is kept).
kova_host_kit::SessionTab shown_tab(const kova_host_kit::HostModel& model, const kova_host_kit::HostSession& session,
                                    const kova_host_kit::HostNavigation& nav);
// Whether the call runs on the session's main connection.
bool call_on_main_connection(const kova_host_kit::HostSession& session);

class SessionPage final : public QWidget {
  Q_OBJECT

 public:
  // Shows the session with `session_id` as the model knows it now; the
  // model and the navigation must outlive the page.
  SessionPage(kova_host_kit::HostModel& model, std::string session_id, kova_host_kit::HostNavigation& nav,
              QWidget* parent = nullptr);

  const std::string& session_id() const { return id_; }
  bool confirming_end() const { return confirm_end_; }
  void set_confirming_end(bool on);

 Q_SIGNALS:
  void confirm_end_changed();

 private:
  void rebuild();

  kova_host_kit::HostModel& model_;
  std::string id_;
  kova_host_kit::HostNavigation& nav_;
  QVBoxLayout* outer_ = nullptr;
  QWidget* body_ = nullptr;
  // What the page was last built from; an equal state keeps the page.
  struct Shown {
    kova_host_kit::HostSession session;
    kova_host_kit::SessionTab tab;
    bool chat_available, sessions_available, can_call;
    int unread;
    friend bool operator==(const Shown&, const Shown&) = default;
  };
  std::optional<Shown> shown_;
  // The chat view lives across rebuilds, so a draft survives model changes.
  QPointer<QWidget> chat_;
  bool confirm_end_ = false;
  bool rebuilding_ = false;
  // The Access tab's notes outlive the tab's rebuilds.
  std::shared_ptr<AccessNotes> access_notes_;
};

// The sidebar row's content: avatar, name, verified seal, activity or kept
// text, and the unread badge.
class SessionSidebarRow final : public QWidget {
  Q_OBJECT

 public:
  SessionSidebarRow(const kova_host_kit::HostSession& session, int unread, QWidget* parent = nullptr);
  // "3 unread", or empty without unread messages.
  QString accessibility_value() const;

 private:
  int unread_;
};

}  // namespace kova_host_ui
