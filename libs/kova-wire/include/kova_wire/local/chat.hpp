// Chat text rules shared by the app and the daemon.
//
// Chat text is trimmed of white space at both ends and holds at most 4,096
// bytes of UTF-8. The app shortens what the person typed at a whole
// character; the daemon refuses what does not fit, and cuts a viewer's line
// at a whole character before it reports it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kova_rt/expected.hpp"
#include "kova_wire/local/errors.hpp"

namespace kova_wire::local {

inline constexpr std::size_t kChatTextLimit = 4096;

// `text` without Unicode white space (line breaks included) at either end.
// Bytes that are not well-formed UTF-8 are never taken for white space.
std::string_view trim_white_space(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a
// UTF-8 character boundary.
std::string_view cut_at_character(std::string_view text, std::size_t max_bytes);

// The daemon's check of SendChat.text: the trimmed text, or ChatText when it
// is empty or longer than 4,096 bytes.
[[nodiscard]] std::expected<std::string_view, HandlerError> check_chat_text(std::string_view text);

// What the app sends for the typed `text`: trimmed and cut to 4,096 bytes at
// a whole character. Empty means nothing is sent.
std::string outgoing_chat_text(std::string_view text);

// The text of a reported chat line (SessionChat.text): cut to 4,096 bytes at
// a whole character.
std::string_view reported_chat_text(std::string_view text);

}  // namespace kova_wire::local
