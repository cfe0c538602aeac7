/*
 * Runs each row of one table through append_escaped and append_quoted. The named escapes come out
 * alike under all three QuoteBytes values; the forms differ in how they write other control bytes
 * and non-ASCII bytes.
 */
#include "kova_rt/quoted.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kova_rt {
namespace {

TEST(QuotedTest, EscapesByNameAndOtherBytesAsAsked) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view in;
    QuoteBytes bytes;
    std::string_view escaped;
  };
  // A row with a NUL inside needs the sv suffix: a view built from the plain literal would stop at
  // the NUL and leave only x to test.
  const Case cases[] = {
      {"", QuoteBytes::HexControls, ""},
      {"a\"b\\c\nd\re\tf", QuoteBytes::BracedControls, R"(a\"b\\c\nd\re\tf)"},
      {"a\"b\\c\nd\re\tf", QuoteBytes::HexControls, R"(a\"b\\c\nd\re\tf)"},
      {"a\"b\\c\nd\re\tf", QuoteBytes::HexNonAscii, R"(a\"b\\c\nd\re\tf)"},
      // A NUL inside, a bell, DEL: controls in every form.
      {"x\0y\x07\x7f"sv, QuoteBytes::BracedControls, R"(x\u{0}y\u{7}\u{7f})"},
      {"x\0y\x07\x7f"sv, QuoteBytes::HexControls, R"(x\x00y\x07\x7f)"},
      {"x\0y\x07\x7f"sv, QuoteBytes::HexNonAscii, R"(x\x00y\x07\x7f)"},
      // Non-ASCII text stays as it is unless plain ASCII is asked for.
      {"caf\xc3\xa9", QuoteBytes::BracedControls, "caf\xc3\xa9"},
      {"caf\xc3\xa9", QuoteBytes::HexControls, "caf\xc3\xa9"},
      {"caf\xc3\xa9", QuoteBytes::HexNonAscii, R"(caf\xc3\xa9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.bytes));
    // Starting from a non-empty string shows that both functions append and keep what was there.
    std::string escaped = "key=";
    append_escaped(escaped, c.in, c.bytes);
    EXPECT_EQ(escaped, "key=" + std::string(c.escaped));
    std::string quoted = "key=";
    append_quoted(quoted, c.in, c.bytes);
    EXPECT_EQ(quoted, "key=\"" + std::string(c.escaped) + "\"");
  }
}

}  // namespace
}  // namespace kova_rt
