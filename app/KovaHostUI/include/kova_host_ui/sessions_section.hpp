// The menu's list of sessions: a header with the count, a line when nobody
// is connected, and one row per session with who it is, what it does and
// the controls that act on it. Main thread only.
#pragma once

#include <functional>
#include <string>

#include <QtWidgets/QWidget>

#include "kova_host_kit/host_session.hpp"

class QVBoxLayout;

namespace kova_host_kit {
class HostModel;
}

namespace kova_host_ui {

using OpenChat = std::function<void(const std::string& session_id)>;

class InputOrigin;

class SessionRow final : public QWidget {
 public:
  // Without `open_chat` the row offers no chat button. A viewer's injected
  // input (as `origin` tells) ends nothing.
  SessionRow(kova_host_kit::HostModel& model, kova_host_kit::HostSession session, const OpenChat& open_chat,
             const InputOrigin& origin, QWidget* parent = nullptr);
};

class SessionsSection final : public QWidget {
 public:
  SessionsSection(kova_host_kit::HostModel& model, OpenChat open_chat, QWidget* parent = nullptr);
  // The menu hands the chat closure over only while the daemon has chat.
  void set_open_chat(OpenChat open_chat);

 private:
  void schedule();
  void rebuild();

  kova_host_kit::HostModel& model_;
  OpenChat open_chat_;
  QVBoxLayout* box_;
  InputOrigin* origin_;
  QWidget* content_ = nullptr;
  bool queued_ = false;
};

}  // namespace kova_host_ui
