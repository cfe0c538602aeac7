#include "kova_wire/local/chat.hpp"

#include <gtest/gtest.h>

namespace kova_wire::local {
namespace {

TEST(LocalChatText, TrimsUnicodeWhiteSpace) {
  const struct {
    const char* text;
    const char* trimmed;
  } table[] = {
      {"  hi  ", "hi"},
      {"\t\r\n hi\n\n", "hi"},
      {"\xc2\xa0hi\xe3\x80\x80", "hi"},              // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xc2\x85hi\xe2\x80\xa8\xe2\x80\xa9", "hi"},  // NEL, LINE and PARAGRAPH SEPARATOR
      {"\xe2\x80\x8bhi", "\xe2\x80\x8bhi"},          // ZERO WIDTH SPACE is no white space
      {"a b", "a b"},
      {" \n\t ", ""},
      {"\xc0\xa0hi", "\xc0\xa0hi"},                  // an overlong blank is not one
      {"hi \xe3\x80", "hi \xe3\x80"},                // a cut character at the end stays
  };
  for (const auto& row : table) {
    EXPECT_EQ(trim_white_space(row.text), row.trimmed) << row.text;
  }
}

TEST(LocalChatText, DaemonLimits) {
  const std::string full(kChatTextLimit, 'a');
  EXPECT_EQ(check_chat_text(" \n" + full + "\t ").value(), full);
  EXPECT_EQ(check_chat_text(full + "a").error(), HandlerError::ChatText);
  EXPECT_EQ(check_chat_text(" \r\n  ").error(), HandlerError::ChatText);
  EXPECT_EQ(check_chat_text("").error(), HandlerError::ChatText);
}

TEST(LocalChatText, CutsAtAWholeCharacter) {
  // 4,094 ASCII bytes, then a 3-byte character over bytes 4,095 to 4,097.
  const std::string euro = "\xe2\x82\xac";
  std::string line(4094, 'x');
  line += euro;
  line += std::string(5000 - line.size(), 'y');
  EXPECT_EQ(reported_chat_text(line), std::string(4094, 'x'));
  EXPECT_EQ(outgoing_chat_text("  " + line), std::string(4094, 'x'));

  // A character that ends exactly at 4,096 stays.
  std::string exact(4093, 'x');
  exact += euro;
  EXPECT_EQ(reported_chat_text(exact + "z"), exact);
  EXPECT_EQ(reported_chat_text("short"), "short");
  EXPECT_EQ(outgoing_chat_text(" \n "), "");
}

}  // namespace
}  // namespace kova_wire::local
