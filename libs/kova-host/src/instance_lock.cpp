/*
 * Lets one process at a time hold a data directory, through an exclusive flock() on a file inside
 * it. acquire() returns an InstanceLock that owns the descriptor, and the lock lasts until that
 * object is destroyed or assigned over; the file itself stays. The pid written into the file
 * serves only the message a second process gets. socket_in_use() is a separate probe for a
 * listener on a Unix socket.
 */
#include "kova_host/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace kova_host {

namespace {

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// The pid the owner wrote, or "unknown" when it cannot be read.
std::string owner_pid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "unknown";
  std::string text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // "4312\n" gives "4312", while "43x" or an empty file gives "unknown".
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return "unknown";
  return text;
}

}  // namespace

// The source is left with -1, so its destructor does not close the descriptor the new object now
// owns.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // A lock already held is released before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::expected<InstanceLock, std::string> InstanceLock::acquire(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kInstanceLockName;
  // No O_TRUNC: the owner's pid stays readable until the lock is ours.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), system_text(errno)));
  int r = 0;
  do {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. flock() belongs
    // to the open file, so a second acquire() in the same process is refused too.
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // Saved at once, as the formatting and the read of the pid below may change errno.
    const int error = errno;
    std::string text = error == EWOULDBLOCK
                           ? fmt::format("another kova-hostd is running on {} (pid {})", data_dir.string(), owner_pid(fd))
                           : fmt::format("{}: {}", path.string(), system_text(error));
    ::close(fd);
    return std::unexpected(std::move(text));
  }
  // Ours: record who holds it (only a help for the message above).
  const std::string pid = fmt::format("{}\n", ::getpid());
  // Emptied first, since "99\n" written over "12345\n" would leave "99\n45\n", which owner_pid()
  // reads as "unknown". A failure is ignored because the lock does not depend on the text.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return InstanceLock(fd);
}

// False also covers a path that does not fit the address and a socket that cannot be created.
bool socket_in_use(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().empty() || path.native().size() >= sizeof address.sun_path) return false;
  // The address was zeroed and the length checked, so the copied path is still followed by a zero
  // byte.
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  // Non-blocking, so that a full backlog shows up as EAGAIN instead of holding up the caller.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int r = 0;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (r != 0 && errno == EINTR);
  // A full backlog (EAGAIN) is a listener too.
  const bool live = r == 0 || errno == EAGAIN;
  ::close(fd);
  return live;
}

}  // namespace kova_host
