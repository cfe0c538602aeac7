/*
 * Replaces a file so that its path names either the old contents or the complete new ones, by
 * writing a temporary file, syncing it and renaming it over the target. Both names must be on one
 * file system, since rename() cannot cross between two. The remove functions clear away temporary
 * files that an interrupted replacement left behind, and create_dir_all() makes a folder together
 * with its parents. Errors travel as the errno of the call that failed.
 */
#include "kova_host/file_replace.hpp"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kova_rt/exclusive_file.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/own_file.hpp"

namespace kova_host {

namespace {

constexpr kova_rt::log::Logger kFileReplaceLog("kova_host::file_replace");

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// write() may take only part of the data: if it takes 4 of 10 bytes, the next round offers the
// remaining 6.
std::expected<void, std::error_code> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                                  std::string_view contents) {
  const int fd = kova_rt::create_exclusive(tmp, 0600);
  // Returned directly and not through fail(), so that whatever already stands at `tmp` is not
  // unlinked.
  if (fd < 0) return std::unexpected(last_error());
  // Takes the error as an argument because unlink() may overwrite errno.
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  if (auto w = write_all(fd, contents); !w) {
    ::close(fd);
    return fail(w.error());
  }
  int synced = 0;
  // The data has to reach the disk before the rename, or a crash could leave `path` naming a file
  // whose contents were never written.
  while ((synced = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  if (synced != 0) {
    // Read before close(), which may set errno itself.
    const auto ec = last_error();
    ::close(fd);
    return fail(ec);
  }
  // The descriptor is not closed a second time after a failure here, as its number may already
  // belong to another file.
  if (::close(fd) != 0) return fail(last_error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(last_error());
  // The rename is only durable once the directory is synced. The new contents
  // are in place whatever happens here, so a failed sync is logged, not
  // reported: reporting it would leave the caller believing the old file.
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // errno comes from whichever of the two calls failed, as fsync() is skipped when the open did
  // not succeed.
  if (dfd < 0 || ::fsync(dfd) != 0) {
    kFileReplaceLog.warn("directory sync after replace failed", kova_rt::log::kv("path", path.string()),
                         kova_rt::log::kv("error", last_error().message()));
  }
  if (dfd >= 0) ::close(dfd);
  return {};
}

// lstat() judges a symbolic link as itself, so a link is left alone, as is a file of another user.
// False means that nothing was removed, also when there was no file.
bool remove_stale_temp(const std::filesystem::path& tmp) {
  struct stat st {};
  if (::lstat(tmp.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if (::unlink(tmp.c_str()) != 0) return false;
  kFileReplaceLog.info("stale temporary file removed", kova_rt::log::kv("path", tmp.string()));
  return true;
}

std::size_t remove_stale_temps(const std::filesystem::path& dir) {
  // Only in a folder of the daemon's own, listed and emptied through the
  // descriptor that was checked: a link put in its place, before or during
  // the sweep, would lead the removal into another folder.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || kova_rt::own_dir_fault(st)) {
    ::close(fd);
    return 0;
  }
  // From here on the stream owns the descriptor and closedir() closes it; only when fdopendir()
  // fails is it still ours to close.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    // "state.tmp" matches, but a file named just ".tmp" does not, since a leading dot does not
    // start an extension.
    if (std::filesystem::path(name).extension() != ".tmp") continue;
    struct stat file {};
    // An entry that fails a check or cannot be removed is skipped and not counted; the sweep goes
    // on with the next.
    if (::fstatat(fd, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode) ||
        file.st_uid != ::geteuid() || ::unlinkat(fd, entry->d_name, 0) != 0) {
      continue;
    }
    kFileReplaceLog.info("stale temporary file removed", kova_rt::log::kv("path", (dir / name).string()));
    ++removed;
  }
  ::closedir(listing);
  return removed;
}

// Works from the top down: "/a/b" makes "/a", then "/a/b". A trailing slash yields an empty last
// part, which is skipped.
std::expected<void, std::error_code> create_dir_all(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  struct stat st {};
  // EEXIST above may also mean a plain file of that name, so the result is checked. stat() follows
  // links, so a link to a folder is accepted.
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

}  // namespace kova_host
