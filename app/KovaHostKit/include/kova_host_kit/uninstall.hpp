// Removes this app from the user's account: the host service and login
// item, the privacy permissions of the app and the daemon, the app's
// preferences, caches, per-user data and the files it installed, then moves
// the app to the Trash and quits. Each step runs even when an earlier one
// failed; failures are logged, and an app that could not go to the Trash is
// also told in an alert. Only paths strictly inside their expected folders
// are deleted, and only below an absolute home folder. The app is moved by
// its own name, and never when it is a folder: on Linux it is the program
// file, and the folder holding it holds other programs too.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova_host_kit/platform/tool_runner.hpp"

namespace kova_host_kit {

class DefaultsStore;
class HostService;
namespace platform {
class Alerts;
class Workspace;
}  // namespace platform

inline constexpr std::string_view kAppIdentifier = "io.orvane.kovahost";
inline constexpr std::string_view kDaemonIdentifier = "io.orvane.kovahost.hostd";

// One item the uninstall deletes, and the folder it must lie strictly inside.
struct RemovalItem {
  std::string path;
  std::string inside;
  friend bool operator==(const RemovalItem&, const RemovalItem&) = default;
};

// The per-user items, in deletion order. None without an absolute `home`;
// an empty `bundle_identifier` counts as absent (the app's own identifier).
std::vector<RemovalItem> uninstall_items(const std::optional<std::string>& home, std::string_view bundle_identifier,
                                         bool keep_data);

// Whether `path` lies strictly inside `folder` once "." and ".." are resolved
// as text.
bool strictly_inside(std::string_view path, std::string_view folder);

struct UninstallContext {
  std::function<void()> stop_model;  // ends the model's connection loop
  HostService& service;
  platform::ToolRunner& tools;
  platform::ToolPaths tool_paths;
  DefaultsStore& defaults;
  platform::Workspace& workspace;
  std::optional<std::string> home;  // the user's home folder, absolute
  std::string bundle_identifier;    // empty: the bundle has none
  std::string bundle_path;          // the app to move to the Trash
  std::function<void()> terminate;  // ends the app (posts to the main loop)
  platform::Alerts& alerts;         // tells when the app could not go to the Trash
  // Files the app wrote for the desktop (on Linux the sign-in link's
  // desktop entry), each deleted by name like the per-user items.
  std::vector<RemovalItem> installed = {};
};

// `keep_data` keeps the per-user data folder (this computer's Kova ID) but
// still deletes its "run" folder. Ends with `terminate`, in every case.
void uninstall(UninstallContext& context, bool keep_data);

}  // namespace kova_host_kit
