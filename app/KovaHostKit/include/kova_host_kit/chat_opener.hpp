// The rule that brings up a chat panel when a viewer writes: for each new
// viewer line, unless the main window already shows that session's chat,
// show the session's panel. The panels themselves belong to the views.
#pragma once

#include <functional>
#include <string>

namespace kova_host_kit {

class HostModel;

class ChatOpener {
 public:
  using IsChatVisible = std::function<bool(const std::string& session_id)>;
  using ShowPanel = std::function<void(const std::string& session_id)>;

  // Installs itself as the model's viewer-line hook; the model must outlive
  // the opener, which takes the hook away again when it goes.
  ChatOpener(HostModel& model, IsChatVisible is_chat_visible, ShowPanel show_panel);
  ~ChatOpener();
  ChatOpener(const ChatOpener&) = delete;
  ChatOpener& operator=(const ChatOpener&) = delete;

 private:
  HostModel& model_;
};

}  // namespace kova_host_kit
