// The desktop's workspace: opening web addresses, moving files to the Trash,
// showing a file in the file manager and starting an application. On Linux
// addresses and folders open with `xdg-open` and the Trash is the desktop's
// shared one in the user's data folder.
#pragma once

#include <functional>
#include <memory>
#include <optional>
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

// The user's data folder, which holds the Trash: XDG_DATA_HOME when absolute,
// else HOME + "/.local/share" when HOME is absolute, else none.
std::optional<std::string> linux_data_home(const char* xdg_data_home, const char* home);

// Moves the file, link or folder at `path` (a link itself, not what it
// points to) into the Trash of `data_home` ("Trash/files" under a free name,
// its "Trash/info" record beside), in the desktop's shared layout. The Trash
// folders are made when missing, but only inside a `data_home` that exists;
// an item on another disk than the Trash is refused. On a failure the item
// stays where it was and no record of it is left.
std::expected<void, std::string> move_to_trash(const std::string& path, const std::optional<std::string>& data_home);

}  // namespace kova_host_kit::platform
