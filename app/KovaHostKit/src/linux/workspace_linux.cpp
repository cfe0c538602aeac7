/*
 * Opens links, folders and programs for the user and moves files to the desktop's Trash. Opening
 * hands over to a detached process and reports just whether it started. Trashing follows the
 * freedesktop layout: a record in "info" claims a free name, then the item is renamed into "files"
 * under that name, and the record is removed again if the rename fails. Nothing is copied, so the
 * item and the Trash must share a file system.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <fmt/format.h>

#include "kova_host_kit/platform/workspace.hpp"

namespace kova_host_kit::platform {
namespace {

namespace fs = std::filesystem;

std::string strerror_text(int e) { return std::strerror(e); }

// The original location as the Trash records it: percent-encoded, the
// separators kept.
std::string trash_info_path(const std::string& path) {
  std::string out;
  for (const unsigned char c : path) {
    // Works on bytes, not characters: "/a b/é" in UTF-8 becomes "/a%20b/%C3%A9". The unsigned type
    // keeps bytes above 0x7F at two hex digits.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

// The Trash format wants local time without a zone, for example 2024-05-01T09:30:00.
std::string deletion_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// A folder of the Trash, made (owner only) when missing.
std::expected<void, std::string> trash_folder(const fs::path& folder) {
  // An existing entry is fine at this point; the check below then makes sure that it is a folder.
  // stat follows links, so a link to a folder is accepted.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("{}: {}", folder.string(), strerror_text(errno)));
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("{} is not a folder", folder.string()));
  }
  return {};
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Moves `from` to `to` unless something is there already (EEXIST then).
int rename_no_replace(const fs::path& from, const fs::path& to) {
  // The check for an existing target and the move are one step in the kernel, so no other program
  // can take the name in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL is how a file system without support for the flag answers. Other errors, EEXIST among
  // them, go back to the caller as they are.
  if (errno != EINVAL) return errno;
  // A file system without the flag: the name was free a moment ago.
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The arguments go over as a list with no shell in between, so spaces and shell characters need no
// quoting. Success means that the process started, not that it did its work.
std::expected<void, std::string> start_detached(const std::string& program, const std::vector<std::string>& args) {
  QStringList list;
  for (const auto& a : args) list << QString::fromStdString(a);
  if (!QProcess::startDetached(QString::fromStdString(program), list)) {
    return std::unexpected(fmt::format("{} could not be started", program));
  }
  return {};
}

class LinuxWorkspace final : public Workspace {
 public:
  explicit LinuxWorkspace(std::string program_name) : program_name_(std::move(program_name)) {}

  std::expected<void, std::string> open_url(const std::string& url) override {
    return start_detached("xdg-open", {url});
  }

  std::expected<void, std::string> trash(const std::string& path) override {
    return move_to_trash(path, linux_data_home(std::getenv("XDG_DATA_HOME"), std::getenv("HOME")));
  }

  std::expected<void, std::string> reveal(const std::string& path) override {
    std::error_code ec;
    // Opens the folder that holds the item and does not check that the item exists:
    // "/a/b/../c.txt" is normalized to "/a/c.txt" and shows "/a".
    const fs::path folder = fs::absolute(path, ec).lexically_normal().parent_path();
    if (ec || folder.empty()) return std::unexpected(fmt::format("{} has no folder to show", path));
    return start_detached("xdg-open", {folder.string()});
  }

  std::expected<void, std::string> open_application(const std::string& path) override {
    std::error_code ec;
    std::string program = path;
    // A folder stands for an installed application, whose program inside carries program_name_;
    // any other path is started as the program itself.
    if (std::filesystem::is_directory(path, ec)) program = (std::filesystem::path(path) / program_name_).string();
    return start_detached(program, {});
  }

 private:
  std::string program_name_;
};

}  // namespace

std::unique_ptr<Workspace> make_linux_workspace(std::string program_name) {
  return std::make_unique<LinuxWorkspace>(std::move(program_name));
}

// Only absolute values count: a relative XDG_DATA_HOME falls through to HOME, and /home/u gives
// /home/u/.local/share.
std::optional<std::string> linux_data_home(const char* xdg_data_home, const char* home) {
  if (xdg_data_home != nullptr && xdg_data_home[0] == '/') return std::string(xdg_data_home);
  if (home != nullptr && home[0] == '/') return (fs::path(home) / ".local/share").string();
  return std::nullopt;
}

std::expected<void, std::string> move_to_trash(const std::string& path, const std::optional<std::string>& data_home) {
  std::error_code ec;
  // The record needs a full path. Normalizing works on the text alone and resolves no links, so
  // trashing a link moves the link and not its target.
  const fs::path item = fs::absolute(path, ec).lexically_normal();
  // A trailing slash survives normalizing and leaves an empty file name, so "/tmp/a/" is refused
  // here, as is "/".
  if (ec || !item.has_filename() || item.filename() == "..") {
    return std::unexpected(fmt::format("{} names no file", path));
  }
  struct stat item_st {};
  // lstat looks at the entry itself, so a link whose target is gone can still be trashed.
  if (::lstat(item.c_str(), &item_st) != 0) {
    if (errno == ENOENT) return std::unexpected(fmt::format("{} does not exist", item.string()));
    return std::unexpected(fmt::format("{}: {}", item.string(), strerror_text(errno)));
  }
  // The Trash lives in the data folder, which is the desktop's to make: a
  // Trash anywhere else (the working folder, say) is one nobody looks in.
  struct stat home_st {};
  if (!data_home || ::stat(data_home->c_str(), &home_st) != 0 || !S_ISDIR(home_st.st_mode)) {
    return std::unexpected(data_home ? fmt::format("there is no Trash: the folder {} is missing", *data_home)
                                     : std::string("there is no Trash: neither XDG_DATA_HOME nor HOME names a folder"));
  }
  const fs::path trash = fs::path(*data_home) / "Trash";
  const fs::path files = trash / "files";
  const fs::path info = trash / "info";
  // The order matters: mkdir makes one level at a time, so "Trash" has to exist before its two
  // subfolders.
  for (const auto& folder : {trash, files, info}) {
    if (auto made = trash_folder(folder); !made) return made;
  }
  // Moving is renaming: an item on another disk would have to be copied.
  struct stat files_st {};
  struct stat parent_st {};
  // The item's parent is compared because rename moves an entry out of that folder; the device of
  // a link's target would say nothing about it.
  if (::stat(files.c_str(), &files_st) != 0 || ::stat(item.parent_path().c_str(), &parent_st) != 0 ||
      files_st.st_dev != parent_st.st_dev) {
    return std::unexpected(fmt::format("{} is on another disk than the Trash in {}", item.string(), trash.string()));
  }

  // The record holds the original path and not the name in the Trash, so one text serves for all
  // the names tried below.
  const std::string record = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", trash_info_path(item.string()),
                                         deletion_date());
  const std::string base = item.filename().string();
  for (int n = 1; n <= 1000; ++n) {
    // The first try keeps the plain name; after that "note.txt" becomes "note.txt.2", "note.txt.3"
    // and so on up to 1000.
    const std::string name = n == 1 ? base : fmt::format("{}.{}", base, n);
    const fs::path record_path = info / (name + ".trashinfo");
    // The record claims the name: made only when no other has it.
    const int fd = ::open(record_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(fmt::format("{}: {}", record_path.string(), strerror_text(errno)));
    }
    const bool written = write_all(fd, record);
    // Saved before close, which may change errno; the message below takes whichever of the two
    // calls failed.
    const int write_error = errno;
    if (::close(fd) != 0 || !written) {
      ::unlink(record_path.c_str());
      return std::unexpected(fmt::format("{}: {}", record_path.string(), strerror_text(written ? errno : write_error)));
    }
    const int moved = rename_no_replace(item, files / name);
    if (moved == 0) return {};
    ::unlink(record_path.c_str());
    // Something without a record already holds this name in "files". The claim has just been
    // withdrawn, so the next number is tried. ENOTEMPTY can come from the plain rename, when a
    // folder meets a filled one.
    if (moved == EEXIST || moved == ENOTEMPTY) continue;
    return std::unexpected(fmt::format("{} could not be moved to the Trash: {}", item.string(), strerror_text(moved)));
  }
  return std::unexpected(fmt::format("{} could not be moved to the Trash: no free name", item.string()));
}

}  // namespace kova_host_kit::platform
