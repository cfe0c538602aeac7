// Who holds the console: the login session of an admitted agent and the lease
// the console arbiter granted it.
#pragma once

#include <cstdint>
#include <string>

namespace kova_host::service {

// The login session an admitted child serves.
struct GuiSession {
  std::string session_uuid;
  std::uint32_t uid = 0;
  std::uint32_t session_id = 0;
  bool operator==(const GuiSession&) const = default;
};

struct ConsoleHolder {
  GuiSession session;
  std::uint64_t agent_id = 0;
  std::uint64_t lease_id = 0;
  bool operator==(const ConsoleHolder&) const = default;
};

}  // namespace kova_host::service
