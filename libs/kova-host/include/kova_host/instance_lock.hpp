// One daemon per data folder. A second kova-hostd started on the same folder
// (or on the sockets of a running one) would take over the sockets and leave
// the first one's agents and viewers stranded; instead it finds the folder
// locked, or a socket answered, and stops before it changes anything.
#pragma once

#include <filesystem>
#include <string>

#include "kova_rt/expected.hpp"

namespace kova_host {

// The lock file in the data folder; it holds the owner's pid as text.
inline constexpr const char* kInstanceLockName = "kova-hostd.lock";

// An exclusive lock on the data folder, held until destroyed (or the process
// ends, whichever comes first). The descriptor is not inherited by children,
// so a child that outlives the daemon does not keep the folder locked.
class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Takes the lock without waiting. Held elsewhere: "another kova-hostd is
  // running on {dir} (pid {})"; other failures: "{lock file}: {system text}".
  [[nodiscard]] static std::expected<InstanceLock, std::string> acquire(const std::filesystem::path& data_dir);

  bool held() const { return fd_ >= 0; }

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// True when a process accepts connections on the Unix stream socket at
// `path` (a stale socket file, or none, gives false).
[[nodiscard]] bool socket_in_use(const std::filesystem::path& path);

}  // namespace kova_host
