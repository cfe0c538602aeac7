// The desktop's workspace: opening web addresses, moving files to the Trash,
// showing a file in the file manager and starting an application. On Linux
// addresses and folders open with `xdg-open` and the Trash is the desktop's
// shared one in the user's data folder.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kova_rt/expected.hpp"

namespace kova_host_kit::platform {

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens `url` in the user's chosen program; an error when none could be started.
  [[nodiscard]] virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // Moves the file or folder at `path` into the Trash; the error says why not.
  [[nodiscard]] virtual std::expected<void, std::string> trash(const std::string& path) = 0;
  // Shows the folder holding `path` in the file manager.
  [[nodiscard]] virtual std::expected<void, std::string> reveal(const std::string& path) = 0;
  // Starts a new instance of the application at `path` (a bundle folder or a
  // program) without waiting for it.
  [[nodiscard]] virtual std::expected<void, std::string> open_application(const std::string& path) = 0;
};

// `program_name` is the file name of the program inside an application
// folder, used when `open_application` is given a folder.
std::unique_ptr<Workspace> make_linux_workspace(std::string program_name);

}  // namespace kova_host_kit::platform
