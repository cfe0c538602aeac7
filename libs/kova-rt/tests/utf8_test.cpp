#include "kova_rt/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kova_rt {
namespace {

TEST(Utf8, AcceptsAndRefuses) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii text longer than eight bytes", true},
      {"\xC3\xA9", true},                      // U+00E9
      {"\xE2\x82\xAC", true},                  // U+20AC
      {"\xF0\x9F\x98\x80", true},              // U+1F600
      {"\xF4\x8F\xBF\xBF", true},              // U+10FFFF
      {"\xEF\xBF\xBF", true},                  // U+FFFF is a noncharacter but well-formed
      {std::string("a\0b", 3), true},          // NUL is a character
      {"\xC0\x80", false},                     // overlong NUL
      {"\xC1\xBF", false},                     // overlong
      {"\xE0\x9F\xBF", false},                 // overlong three-byte
      {"\xF0\x8F\xBF\xBF", false},             // overlong four-byte
      {"\xED\xA0\x80", false},                 // U+D800 surrogate
      {"\xED\xBF\xBF", false},                 // U+DFFF surrogate
      {"\xF4\x90\x80\x80", false},             // U+110000
      {"\xF5\x80\x80\x80", false},             // lead byte beyond range
      {"\x80", false},                         // lone continuation
      {"\xC3", false},                         // truncated
      {"\xE2\x82", false},                     // truncated
      {"abcdefgh\xF0\x9F\x98", false},         // truncated after the fast path
      {"\xC3\x28", false},                     // bad continuation
      {"\xFF", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace kova_rt
