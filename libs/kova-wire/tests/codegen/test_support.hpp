// Helpers for the codec tests: hex in and out.
#pragma once

#include <string>
#include <string_view>

namespace kova_wire_test {

// "08 96 01" -> bytes (blanks ignored).
inline std::string unhex(std::string_view hex) {
  std::string out;
  // Value of a pending high digit, or -1 when none is waiting.
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      // Other characters are skipped even between the two digits of a byte.
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  // A single digit left over at the end is dropped.
  return out;
}

inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace kova_wire_test
