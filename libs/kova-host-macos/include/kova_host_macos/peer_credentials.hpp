// Who is on the other end of a local stream socket.
//
// On macOS the kernel hands the daemon a 32-byte audit token for a socket
// peer; admission of children and local clients reads its user, process and
// audit session from it. The Linux stand-in builds the same eight words from
// SO_PEERCRED and the peer's /proc entry (login uid, ids, pid, audit session,
// process start time as the pid version).
#pragma once

#include <array>
#include <cstdint>
#include <system_error>

#include "kova_rt/expected.hpp"

namespace kova_host_macos {

// The eight 32-bit words of a peer's audit token, in the kernel's order.
struct AuditToken {
  std::array<std::uint32_t, 8> words{};

  std::uint32_t audit_uid() const { return words[0]; }
  std::uint32_t euid() const { return words[1]; }
  std::uint32_t egid() const { return words[2]; }
  std::uint32_t ruid() const { return words[3]; }
  std::uint32_t rgid() const { return words[4]; }
  std::int32_t pid() const { return static_cast<std::int32_t>(words[5]); }
  std::uint32_t audit_session() const { return words[6]; }
  std::uint32_t pid_version() const { return words[7]; }

  bool operator==(const AuditToken&) const = default;
};

class PeerCredentials {
 public:
  virtual ~PeerCredentials() = default;

  // The audit token of the peer of the connected Unix stream socket `fd`, or
  // the system's error when the kernel gives none. Synchronous; any thread.
  [[nodiscard]] virtual std::expected<AuditToken, std::error_code> audit_token(int fd) const = 0;
};

}  // namespace kova_host_macos
