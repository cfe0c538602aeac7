// Hex strings for tables of exact bytes: "08 01 62 00".
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace kova_wire::local::testing {

// Joins digits in pairs across white space; high holds the first digit of a pair, or -1 when none
// is waiting. The text must hold nothing but hex digits and white space, with an even number of
// digits.
inline std::string unhex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      continue;
    }
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Writes lower-case pairs with one blank between them, so expected strings must use exactly that
// form.
inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) {
      out.push_back(' ');
    }
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace kova_wire::local::testing
