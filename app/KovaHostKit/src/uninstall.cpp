/*
 * Removes the app together with its services, settings and per-user files. uninstall runs the
 * steps in order: it stops the model, unregisters the services, clears permissions and defaults,
 * deletes the listed items, and trashes the app last. Failed deletions are logged and the
 * remaining steps still run. Each item carries the folder it must lie in, which remove_item checks
 * before it deletes anything.
 */
#include "kova_host_kit/uninstall.hpp"

#include <filesystem>
#include <system_error>

#include <QtCore/QCoreApplication>
#include <QtCore/QString>

#include <fmt/format.h>

#include "kova_host_kit/defaults_store.hpp"
#include "kova_host_kit/host_service.hpp"
#include "kova_host_kit/platform/alert.hpp"
#include "kova_host_kit/platform/workspace.hpp"
#include "kova_rt/log.hpp"

namespace kova_host_kit {
namespace {

namespace fs = std::filesystem;

constexpr kova_rt::log::Logger kUninstallLog("kova_host_kit::uninstall");

void run_tool_logged(platform::ToolRunner& tools, const std::string& path, const std::vector<std::string>& args) {
  if (auto r = tools.run(path, args); !r) kUninstallLog.error(fmt::format("{} failed: {}", path, r.error()));
}

void remove_item(const RemovalItem& item) {
  // This guards the recursive delete below: an item equal to its folder, or outside it, is
  // refused.
  if (!strictly_inside(item.path, item.inside)) {
    kUninstallLog.error(fmt::format("could not remove {}: it is not inside {}", item.path, item.inside));
    return;
  }
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link is still removed. remove_all
  // does not follow links either. An item that does not exist is skipped without a log entry.
  const auto st = fs::symlink_status(item.path, ec);
  if (!fs::exists(st)) return;
  fs::remove_all(item.path, ec);
  if (ec) kUninstallLog.error(fmt::format("could not remove {}: {}", item.path, ec.message()));
}

}  // namespace

// Compares whole path parts after resolving "." and ".." in the text alone, without touching the
// disk. "/a/b" is inside "/a", while "/ab", "/a/" and "/a/../b" are not. Relative paths are never
// inside.
bool strictly_inside(std::string_view path, std::string_view folder) {
  const fs::path p = fs::path(path).lexically_normal();
  const fs::path f = fs::path(folder).lexically_normal();
  if (!p.is_absolute() || !f.is_absolute()) return false;
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
    ++pi;
  }
  // Something other than an empty trailing part must remain.
  for (; pi != p.end(); ++pi) {
    if (!pi->empty()) return true;
  }
  return false;
}

std::vector<RemovalItem> uninstall_items(const std::optional<std::string>& home, std::string_view bundle_identifier,
                                         bool keep_data) {
  // Without an absolute home the paths below would be relative to the working directory, so
  // nothing is listed; uninstall logs the empty result.
  if (!home || home->empty() || home->front() != '/') return {};
  const std::string id(bundle_identifier.empty() ? kAppIdentifier : bundle_identifier);
  const fs::path library = fs::path(*home) / "Library";
  auto in = [&](std::string_view folder, std::string name) {
    const fs::path f = library / folder;
    return RemovalItem{(f / name).string(), f.string()};
  };
  const fs::path data = per_user_data_folder(*home);
  std::vector<RemovalItem> items = {
      in("Caches", id),
      in("HTTPStorages", id),
      in("Saved Application State", id + ".savedState"),
      in("Preferences", id + ".plist"),
      {(data / "run").string(), data.string()},
  };
  // The whole data folder, checked against its parent because an item may not equal its own
  // enclosing folder.
  if (!keep_data) items.push_back({data.string(), data.parent_path().string()});
  return items;
}

namespace {

// The app, by its own name: a folder may hold far more than the app (the
// program's folder on Linux is ~/.local/bin or /usr/bin).
std::expected<void, std::string> trash_app(platform::Workspace& workspace, const std::string& app) {
  std::error_code ec;
  if (app.empty()) return std::unexpected(std::string("the app's location is unknown"));
  // A link to a folder passes this test, since symlink_status reports the link and not what it
  // points to.
  if (fs::is_directory(fs::symlink_status(app, ec))) {
    return std::unexpected(fmt::format("{} is a folder, not the app itself", app));
  }
  return workspace.trash(app);
}

// run_modal gets a translated warning with the reason put in for %1.
void tell_not_trashed(platform::Alerts& alerts, const std::string& why) {
  platform::Alert alert;
  alert.style = platform::AlertStyle::warning;
  alert.message = QCoreApplication::translate("Uninstall", "The app could not be moved to the Trash").toStdString();
  alert.informative = QCoreApplication::translate("Uninstall", "%1. It stays where it is; the rest was removed.")
                          .arg(QString::fromStdString(why))
                          .toStdString();
  alerts.run_modal(alert);
}

}  // namespace

void uninstall(UninstallContext& c, bool keep_data) {
  // Comes first, before the services and files are taken away. The callback is optional, as is
  // terminate at the end.
  if (c.stop_model) c.stop_model();
  c.service.unregister_host_services();
  if (c.tool_paths.permission_reset) {
    // The daemon and the app have separate identifiers, so each needs its own reset call.
    for (std::string_view id : {kDaemonIdentifier, kAppIdentifier}) {
      run_tool_logged(c.tools, *c.tool_paths.permission_reset, {"reset", "All", std::string(id)});
    }
  }
  c.defaults.remove_domain();
  const auto items = uninstall_items(c.home, c.bundle_identifier, keep_data);
  if (items.empty()) kUninstallLog.error("could not remove the per-user files: no absolute home folder");
  for (const auto& item : items) remove_item(item);
  // These items come from the caller and do not depend on the home folder, so they are handled
  // even when the per-user list is empty.
  for (const auto& item : c.installed) remove_item(item);
  if (auto r = trash_app(c.workspace, c.bundle_path); !r) {
    kUninstallLog.error(fmt::format("could not move the app to the Trash: {}", r.error()));
    tell_not_trashed(c.alerts, r.error());
  }
  // Must stay last: the alert about an app that could not be trashed is shown before this.
  if (c.terminate) c.terminate();
}

}  // namespace kova_host_kit
