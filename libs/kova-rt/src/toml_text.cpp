#include "kova_rt/toml_text.hpp"

#include <cstdint>

namespace kova_rt {

// Mirrors toml++'s own test, up to the point where it has no answer.
bool toml_whitespace_check_unsafe(char32_t c) noexcept {
  if (c < 0xA0 || c > 0xFEFF) return false;
  const auto child = (static_cast<std::uint64_t>(c) - 0xA0) / 0x3FA;
  if (((std::uint64_t{1} << child) & 0x7FFFFFFFFFFFF75Eull) != 0) return false;
  if (c == 0xA0 || c == 0x3000 || c == 0xFEFF) return false;
  return child != 0x05 && child != 0x07;
}

std::optional<std::string> toml_safe_copy(std::string_view text) {
  std::optional<std::string> copy;
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t c = len == 4 ? 0x10000 : b0;  // four-byte code points are all safe
    if (len == 2) c = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
    if (len == 3)
      c = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
          (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    if (toml_whitespace_check_unsafe(c)) {
      if (!copy) copy.emplace(text);
      // U+0500 and U+4E00: letters, far from every whitespace range.
      copy->replace(i, len, len == 2 ? "\xD4\x80" : "\xE4\xB8\x80");
    }
    i += len;
  }
  return copy;
}

}  // namespace kova_rt
