// Strings shown on one line, in log lines, messages and text renderings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kova_rt {

// How a byte that has no escape of its own is written.
enum class QuoteBytes : std::uint8_t {
  // Control bytes (below 0x20, and 0x7F) as \u{hex}; every other byte as it is.
  BracedControls,
  // Control bytes as \xNN; every other byte as it is.
  HexControls,
  // Control and non-ASCII bytes (0x7F and above) as \xNN, so the result is
  // plain ASCII.
  HexNonAscii,
};

// Appends `s` to `out` with `"`, `\`, newline, carriage return and tab as
// \" \\ \n \r \t, and the other bytes as `bytes` says.
void append_escaped(std::string& out, std::string_view s, QuoteBytes bytes);

// The same between double quotes.
void append_quoted(std::string& out, std::string_view s, QuoteBytes bytes);

}  // namespace kova_rt
