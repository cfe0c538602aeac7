// The cut every chat text gets, wherever it enters: the kova session's
// history and fan-out, and the line the local API shows.
#pragma once

#include <cstddef>
#include <string_view>

namespace kova_session {

inline constexpr std::size_t kMaxChatBytes = 4'096;

// The longest prefix of `text` of at most 4,096 bytes that does not end in
// the middle of a UTF-8 character.
std::string_view cut_chat_text(std::string_view text);

}  // namespace kova_session
