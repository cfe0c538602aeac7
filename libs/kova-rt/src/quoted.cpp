/*
 * Appends text to a string with its special bytes escaped, bare or between double quotes; the mode
 * decides how control and non-ASCII bytes are written.
 */
#include "kova_rt/quoted.hpp"

#include <iterator>

#include <fmt/format.h>

namespace kova_rt {

void append_escaped(std::string& out, std::string_view s, QuoteBytes bytes) {
  for (const char ch : s) {
    // Without the cast, a signed char above 0x7F would be negative and pass for a control byte.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const bool control = c < 0x20 || c == 0x7F;
        if (bytes == QuoteBytes::BracedControls && control) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else if (control || (bytes == QuoteBytes::HexNonAscii && c > 0x7F)) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out += ch;
        }
      }
    }
  }
}

void append_quoted(std::string& out, std::string_view s, QuoteBytes bytes) {
  out += '"';
  append_escaped(out, s, bytes);
  out += '"';
}

}  // namespace kova_rt
