/*
 * Offers to move the app's bundle into the Applications folder and opens it from there.
 * move_if_needed leads the way: it checks the location, asks, has move_bundle do the file work and
 * then relaunches. It returns true only after a completed move; in the other cases the app carries
 * on from where it is. A refusal is stored with the path it was given for.
 */
#include "kova_host_kit/app_mover.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <QtCore/QCoreApplication>
#include <QtCore/QString>

#include <fmt/format.h>

#include "kova_host_kit/defaults_store.hpp"
#include "kova_host_kit/platform/activation_policy.hpp"
#include "kova_host_kit/platform/tool_runner.hpp"
#include "kova_host_kit/platform/workspace.hpp"
#include "kova_rt/log.hpp"

namespace kova_host_kit::app_mover {
namespace {

namespace fs = std::filesystem;

constexpr kova_rt::log::Logger kMoveLog("kova_host_kit::move");

std::string localized(const char* text) { return QCoreApplication::translate("AppMover", text).toStdString(); }

bool starts_with_folder(const std::string& path, std::string folder) {
  // An empty folder would become "/" below and match every absolute path.
  if (folder.empty()) return false;
  // The slash keeps "/ApplicationsOld/X.app" from counting as inside "/Applications".
  if (folder.back() != '/') folder += '/';
  return path.starts_with(folder);
}

}  // namespace

std::string app_name(const std::optional<std::string>& display_name, const std::optional<std::string>& bundle_name) {
  // Only presence is tested, so an empty display name still wins over the bundle name.
  if (display_name) return *display_name;
  if (bundle_name) return *bundle_name;
  return localized("The app");
}

bool is_in_applications(const std::string& bundle_path, std::string_view applications,
                        const std::optional<std::string>& home) {
  std::error_code ec;
  // Resolves symbolic links, so a bundle reached through a link counts by where it really is. If
  // that fails, the path is only tidied as text.
  fs::path resolved = fs::weakly_canonical(bundle_path, ec);
  if (ec) resolved = fs::path(bundle_path).lexically_normal();
  const std::string path = resolved.string();
  if (starts_with_folder(path, std::string(applications))) return true;
  return home && !home->empty() && starts_with_folder(path, (fs::path(*home) / "Applications").string());
}

std::optional<std::string> untranslocated_path(
    const std::string& bundle_path, const std::function<std::optional<std::string>(const std::string&)>& origin) {
  // macOS can run a downloaded app from a randomized read-only location; moving that path would be
  // no use, so the original is looked up.
  if (bundle_path.find("/AppTranslocation/") == std::string::npos || !origin) return std::nullopt;
  return origin(bundle_path);
}

std::expected<void, std::string> move_bundle(const std::string& from, const std::string& to,
                                             platform::Workspace& workspace, platform::ToolRunner& tools,
                                             const std::optional<std::string>& quarantine_tool) {
  const fs::path dest(to);
  // Staging beside the destination keeps the last rename within one folder. For
  // /Applications/Kova.app and process 42 the name is /Applications/.Kova.app.moving-42.
  const fs::path staged = dest.parent_path() / fmt::format(".{}.moving-{}", dest.filename().string(), ::getpid());
  std::error_code ec;
  fs::remove_all(staged, ec);  // left by an earlier move that died half way

  bool moved = true;
  // A rename can't cross file systems, so a failure falls back to a copy, which leaves the source
  // in place. moved remembers which of the two unstage has to undo.
  fs::rename(from, staged, ec);
  if (ec) {
    moved = false;
    ec.clear();
    fs::copy(from, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
      // Kept now, because remove_all overwrites ec.
      const std::string why = ec.message();
      fs::remove_all(staged, ec);
      return std::unexpected(why);
    }
  }
  // Undoes the staging: the source back where it was, or the copy gone.
  auto unstage = [&] {
    std::error_code ignored;
    if (moved) {
      fs::rename(staged, from, ignored);
    } else {
      fs::remove_all(staged, ignored);
    }
  };

  // symlink_status looks at the entry itself, so a dangling link at the destination is also
  // cleared away. The old bundle goes to the trash only once the new one is staged in full.
  if (fs::exists(fs::symlink_status(dest, ec))) {
    if (auto r = workspace.trash(to); !r) {
      unstage();
      return r;
    }
  }
  fs::rename(staged, dest, ec);
  if (ec) {
    const std::string why = ec.message();
    unstage();
    return std::unexpected(why);
  }
  // The move already stands at this point, so the tool's outcome doesn't change the result.
  if (quarantine_tool) (void)tools.run(*quarantine_tool, {"-dr", "com.apple.quarantine", to});
  return {};
}

void relaunch(const std::string& at, platform::Workspace& workspace, const std::function<void()>& terminate) {
  if (auto r = workspace.open_application(at); !r) kMoveLog.error(fmt::format("relaunch failed: {}", r.error()));
  // Runs even when the open failed; that failure is only logged.
  if (terminate) terminate();
}

bool move_if_needed(AppMoverContext& c) {
  if (is_in_applications(c.bundle_path, c.applications, c.home)) return false;
  const std::string source = untranslocated_path(c.bundle_path, c.translocation_origin).value_or(c.bundle_path);
  // The refusal holds for one path: declined in one folder, the same app asks again when started
  // from another.
  if (c.defaults.string(kDeclinedPathKey) == source) return false;

  const std::string name = app_name(c.display_name, c.bundle_name);
  c.activation.activate();
  const AlertText question{localized("Move to Applications?"),
                           name + localized(" runs from the Applications folder.")};
  if (!c.prompts.ask(question, localized("Move to Applications"), localized("Not Now"))) {
    c.defaults.set_string(kDeclinedPathKey, source);
    return false;
  }

  fs::path folder_name = fs::path(source).lexically_normal();
  // An empty file name would make dest the Applications folder itself.
  if (!folder_name.has_filename()) folder_name = folder_name.parent_path();  // a trailing "/"
  const std::string dest = (fs::path(c.applications) / folder_name.filename()).string();
  if (auto r = move_bundle(source, dest, c.workspace, c.tools, c.quarantine_tool); !r) {
    kMoveLog.error(fmt::format("move failed: {}", r.error()));
    c.prompts.tell({localized("Couldn\u2019t move ") + name,
                    localized("Drag it to the Applications folder in Finder, then open it from there.")});
    return false;
  }
  relaunch(dest, c.workspace, c.terminate);
  return true;
}

}  // namespace kova_host_kit::app_mover
