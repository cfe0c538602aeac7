// The 16 random bytes that name a session on this host: sent in HostHello,
// the key of the table of resumable sessions, and kept with the session's
// media record.
#pragma once

#include <array>
#include <cstdint>

namespace kova_session {

using SessionId = std::array<std::uint8_t, 16>;

}  // namespace kova_session
