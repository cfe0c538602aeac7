// Chat of kova sessions: one history per kova session and the fan-out of each
// line to its joined connections, plus the cut every chat text gets.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "kova_session/chat_text.hpp"
#include "kova_session/kept/kova_sessions.hpp"

namespace kova_session {

// Appends a chat line to the kova session's history (keeping the newest 200)
// and sends it to every joined connection but `exclude`; a connection whose
// queue has closed leaves the kova session. Empty text, after the cut, and an
// unknown handle do nothing.
void relay_chat(KovaSessionTable& table, const KovaSessionHandle& handle, std::optional<ConnectionId> exclude,
                std::string_view text, bool from_viewer);

}  // namespace kova_session
