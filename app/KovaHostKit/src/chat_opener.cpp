/*
 * Asks for the chat panel when a viewer writes and that chat is not visible; it holds the model's
 * callback until destroyed, so the model must outlive it.
 */
#include "kova_host_kit/chat_opener.hpp"

#include "kova_host_kit/host_model.hpp"

namespace kova_host_kit {

ChatOpener::ChatOpener(HostModel& model, IsChatVisible is_chat_visible, ShowPanel show_panel) : model_(model) {
  model_.on_viewer_chat = [visible = std::move(is_chat_visible), show = std::move(show_panel)](const std::string& id) {
    if (visible && visible(id)) return;
    if (show) show(id);
  };
}

ChatOpener::~ChatOpener() { model_.on_viewer_chat = nullptr; }

}  // namespace kova_host_kit
