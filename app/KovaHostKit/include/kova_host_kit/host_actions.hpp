// The app-level actions handed to the views of the main window. The default
// value has no update command and actions that do nothing.
#pragma once

#include <functional>
#include <string>

namespace kova_host_kit {

struct HostActions {
  std::function<void()> check_for_updates;                   // empty: no update command
  std::function<void(bool keep_data)> uninstall = [](bool) {};  // true keeps this computer's Kova ID
  std::function<void()> open_setup = [] {};
  std::function<void(const std::string& session_id)> open_chat = [](const std::string&) {};
  std::function<void()> open_settings = [] {};
};

}  // namespace kova_host_kit
