// What the Linux stand-in of the peer audit token reads from the peer's
// /proc entry, as a function of the files' texts: SO_PEERCRED gives the pid
// and the effective ids, the loginuid, status, sessionid and stat files the
// rest. A file that could not be read is absent; a field that does not read
// as a number takes its fallback (the effective id for the real ids,
// 0xFFFFFFFF for the login uid and the audit session, 0 for the start time).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kova_host_macos/peer_credentials.hpp"

namespace kova_host_macos {

struct PeerIds {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;  // effective
  std::uint32_t gid = 0;
};

struct ProcTexts {
  std::optional<std::string_view> loginuid;
  std::optional<std::string_view> status;
  std::optional<std::string_view> sessionid;
  std::optional<std::string_view> stat;
};

// The eight words: login uid, effective uid and gid, real uid and gid (the
// first column of status's "Uid:" and "Gid:" lines), pid, audit session and
// the start time (field 22 of stat, cut to 32 bits) as the pid version.
[[nodiscard]] AuditToken audit_token_from_proc(const PeerIds& peer, const ProcTexts& proc);

}  // namespace kova_host_macos
