#include "kova_rt/own_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kova_rt/log.hpp"

namespace kova_rt {

namespace {

constexpr log::Logger kOwnFileLog("kova_rt::own_file");

// How many `.refused` names refused files may take.
constexpr unsigned kAsideNames = 1000;
// A name refused, moved aside and taken again by someone racing us is looked
// at this many times.
constexpr int kOpenTries = 3;

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

std::optional<std::string_view> owner_fault(const struct stat& st, OthersWrite others) {
  if (st.st_uid != ::geteuid()) return "owned by another user";
  if (others == OthersWrite::Refused && (st.st_mode & kOthersWrite) != 0) return "writable by its group or others";
  return std::nullopt;
}

// Moves whatever stands at `path` (never following it) to the first free
// `.refused` name, where nothing is ever replaced.
bool move_aside(int at, const std::filesystem::path& path, std::string_view why) {
  int err = EEXIST;
  for (unsigned n = 0; n < kAsideNames && err == EEXIST; ++n) {
    std::filesystem::path aside = path;
    aside += n == 0 ? std::string(".refused") : ".refused." + std::to_string(n);
    if (::renameat2(at, path.c_str(), at, aside.c_str(), RENAME_NOREPLACE) == 0) {
      kOwnFileLog.warn("not the daemon's own, moved aside; a fresh one takes its place", log::kv("path", path.string()),
                       log::kv("reason", why), log::kv("moved_to", aside.string()));
      return true;
    }
    err = errno;
  }
  kOwnFileLog.warn("not the daemon's own and could not be moved aside; not used", log::kv("path", path.string()),
                   log::kv("reason", why), log::kv("error", std::strerror(err)));
  errno = err;
  return false;
}

int open_retrying(int at, const std::filesystem::path& path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::openat(at, path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// What stands at `path` when an open failed with `err`: its fault, or none
// when it is the daemon's own (or nothing is there) and the failure stands.
std::optional<std::string_view> fault_after_failed_open(int at, const std::filesystem::path& path, bool dir,
                                                        OthersWrite others, OtherNames names) {
  struct stat st {};
  if (::fstatat(at, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return dir ? own_dir_fault(st, others) : own_file_fault(st, others, names);
}

}  // namespace

std::optional<std::string_view> own_file_fault(const struct stat& st, OthersWrite others, OtherNames names) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (names == OtherNames::Refused && st.st_nlink > 1) return "a file with other names (a hard link)";
  return owner_fault(st, others);
}

std::optional<std::string_view> own_dir_fault(const struct stat& st, OthersWrite others) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  return owner_fault(st, others);
}

int open_own_file_at(int at, const std::filesystem::path& path, int flags, bool create, mode_t mode,
                     OthersWrite others, OtherNames names) {
  // A file the next start would refuse is never made.
  const mode_t fresh_mode = mode & ~kOthersWrite;
  int base = flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT : 0);
  for (int i = 0; i < kOpenTries; ++i) {
    const int fd = open_retrying(at, path, base, fresh_mode);
    std::optional<std::string_view> fault;
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
      }
      fault = own_file_fault(st, others, names);
      if (!fault) {
        // Opened without waiting; used blocking, as any other file.
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        return fd;
      }
      ::close(fd);
    } else {
      // A link (ELOOP), a FIFO without a reader (ENXIO), a folder (EISDIR):
      // what stands there says whether it is to be moved aside.
      const int err = errno;
      fault = fault_after_failed_open(at, path, false, others, names);
      if (!fault) {
        errno = err;
        return -1;
      }
    }
    if (!move_aside(at, path, *fault)) return -1;
    if (!create) {
      errno = ENOENT;
      return -1;
    }
    base |= O_EXCL;  // the fresh file is one this call made
  }
  errno = EEXIST;
  return -1;
}

int open_own_file(const std::filesystem::path& path, int flags, bool create, mode_t mode) {
  return open_own_file_at(AT_FDCWD, path, flags, create, mode);
}

int open_own_dir(const std::filesystem::path& dir, mode_t mode, OthersWrite others) {
  const mode_t fresh_mode = mode & ~kOthersWrite;
  for (int i = 0; i < kOpenTries; ++i) {
    if (::mkdir(dir.c_str(), fresh_mode) != 0 && errno != EEXIST) return -1;
    const int fd = open_retrying(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    std::optional<std::string_view> fault;
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
      }
      fault = own_dir_fault(st, others);
      if (!fault) return fd;
      ::close(fd);
    } else {
      const int err = errno;
      fault = fault_after_failed_open(AT_FDCWD, dir, true, others, OtherNames::Refused);
      if (!fault) {
        errno = err;
        return -1;
      }
    }
    if (!move_aside(AT_FDCWD, dir, *fault)) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace kova_rt
