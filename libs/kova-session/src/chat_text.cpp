/*
 * Cuts chat text longer than kMaxChatBytes, backing up over UTF-8 continuation bytes so the cut
 * never splits a character.
 */
#include "kova_session/chat_text.hpp"

namespace kova_session {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view cut_chat_text(std::string_view text) {
  if (text.size() <= kMaxChatBytes) return text;
  std::size_t n = kMaxChatBytes;
  while (n > 0 && is_continuation(text[n])) --n;
  return text.substr(0, n);
}

}  // namespace kova_session
