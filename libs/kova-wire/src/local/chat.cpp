/*
 * Cleans and bounds chat text held as UTF-8 bytes: one path rejects unfit text, one trims and
 * shortens it, and one only shortens. Trimming decodes characters inward from both ends and stops
 * at the first that is not white space, so malformed bytes are kept as text. Cutting counts bytes
 * but moves back to a character boundary. Results returned as string_view point into the caller's
 * buffer, which must outlive them.
 */
#include "kova_wire/local/chat.hpp"

#include <cstdint>

namespace kova_wire::local {
namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the character that starts at `pos`; sets `len`. Returns a value
// above U+10FFFF for anything malformed, which is never white space.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t need = 0;
  char32_t c = 0;
  if (b0 < 0x80) {
    len = 1;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    need = 1;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3;
    c = b0 & 0x07;
  } else {
    len = 1;
    return 0x110000;
  }
  // The last byte needed sits at pos + need. With E3 80 at the end of the text, need is 2 and pos
  // + 2 equals the size, so E3 counts as one malformed byte.
  if (pos + need >= s.size()) {
    len = 1;
    return 0x110000;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (!is_continuation(b)) {
      len = 1;
      return 0x110000;
    }
    c = (c << 6) | (b & 0x3F);
  }
  constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  // C0 A0 would otherwise decode to 0x20 and be trimmed as a space; two-byte forms must reach
  // 0x80.
  if (c < kSmallest[need]) {  // overlong form
    len = 1;
    return 0x110000;
  }
  len = need + 1;
  return c;
}

// Start of the character that ends just before `end`.
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  // Four bytes is the longest form decode_at accepts, so a longer run of continuation bytes is not
  // followed further.
  while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) {
    --start;
  }
  return start;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(text, begin, len))) {
      break;
    }
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    std::size_t len = 0;
    const char32_t c = decode_at(text, start, len);
    // The character must end exactly at `end`. For 20 80 the start found is the space, but its
    // length of 1 leaves the stray 80 uncovered, so trimming stops.
    if (start + len != end || !is_white_space(c)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view cut_at_character(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return text;
  }
  std::size_t end = max_bytes;
  // Back off from the middle of a character: the byte at `end` starts the
  // first character left out.
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) {
    --end;
  }
  return text.substr(0, end);
}

std::expected<std::string_view, HandlerError> check_chat_text(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // The limit is in bytes and applies after trimming, so surrounding white space does not count.
  if (trimmed.empty() || trimmed.size() > kChatTextLimit) {
    return std::unexpected(HandlerError::ChatText);
  }
  return trimmed;
}

std::string outgoing_chat_text(std::string_view text) {
  return std::string(cut_at_character(trim_white_space(text), kChatTextLimit));
}

std::string_view reported_chat_text(std::string_view text) {
  return cut_at_character(text, kChatTextLimit);
}

}  // namespace kova_wire::local
