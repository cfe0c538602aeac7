// Code signatures of this process and of socket peers.
//
// Admission compares a peer's signing team with the daemon's own. The Linux
// stand-in knows no signatures: every process, this one included, reads as
// unsigned, so rules that require a team fail closed (development mode skips
// them).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "kova_rt/expected.hpp"
#include "kova_host_macos/peer_credentials.hpp"

namespace kova_host_macos {

// What the code-signing services say about one code object.
struct SigningInfo {
  std::optional<std::string> signing_identifier;
  std::optional<std::string> team_identifier;
  bool valid = false;

  bool operator==(const SigningInfo&) const = default;
};

// One checked socket peer: its signature and the ids of its audit token.
// `team_identifier` is present only when the signature is valid.
struct PeerCode {
  std::optional<std::string> signing_identifier;
  std::optional<std::string> team_identifier;
  std::uint32_t uid = 0;
  std::int32_t pid = 0;
  std::uint32_t audit_session = 0;

  bool operator==(const PeerCode&) const = default;
};

class CodeSigning {
 public:
  virtual ~CodeSigning() = default;

  // The signing information of this process's own code. Never fails; what
  // cannot be read is absent and `valid` false.
  [[nodiscard]] virtual SigningInfo self_info() const = 0;

  // The peer of the connected Unix stream socket `fd`: its audit token's ids
  // and its signature. Only an unreadable audit token is an error.
  [[nodiscard]] virtual std::expected<PeerCode, std::error_code> peer_code(int fd) const = 0;
};

// The daemon's own team identifier: the team of `self_info()` when the
// signature is valid, else none.
std::optional<std::string> own_team_identifier(const CodeSigning& signing);

}  // namespace kova_host_macos
