#include "kova_rt/exclusive_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kova_rt {

namespace {

// A name taken again between the removal and the open (by someone racing
// us) is tried this many times before giving up.
constexpr int kTries = 3;

}  // namespace

int create_exclusive(const std::filesystem::path& path, mode_t mode) {
  for (int i = 0; i < kTries; ++i) {
    int fd = -1;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EEXIST) return fd;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace kova_rt
