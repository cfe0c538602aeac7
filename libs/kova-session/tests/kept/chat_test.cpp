/*
 * Tests how chat text is cut to its limit, how lines travel to a session's connections and into
 * its history, and what the session summary reports. The fixture tests join connections, call
 * relay_chat or advance the fake clock, then read the inboxes, history or summary. The runtime
 * must run until idle before the inboxes are read.
 */
#include <gtest/gtest.h>

#include "kova/local/v1/local.kova.hpp"
#include "kova_session/kept/chat.hpp"
#include "kova_session_fixture.hpp"

namespace kova_session {
namespace {

using namespace std::chrono_literals;

TEST(CutChatText, NeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";      // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  struct Case {
    std::string text;
    std::size_t kept;
  };
  // The limit is 4096 bytes, not characters. 4095 letters plus a 3-byte character make 4098, so
  // the whole character goes and 4095 remain; 4093 plus 3 fits exactly.
  const Case cases[] = {
      {"", 0},
      {std::string(4'096, 'a'), 4'096},
      {std::string(4'097, 'a'), 4'096},
      {std::string(4'095, 'a') + euro, 4'095},
      {std::string(4'093, 'a') + euro, 4'096},
      {std::string(4'094, 'a') + emoji + "b", 4'094},
      {std::string(4'092, 'a') + emoji + "b", 4'096},
  };
  for (const auto& c : cases) {
    auto cut = cut_chat_text(c.text);
    EXPECT_EQ(cut.size(), c.kept) << c.text.size();
    EXPECT_EQ(cut, std::string_view(c.text).substr(0, c.kept));
  }
}

class ChatTest : public testing::KovaSessionFixture {
 protected:
  // Copies only the chat entries out of one connection's inbox, skipping other kinds.
  std::vector<ChatEntry> chats(std::uint8_t conn) {
    std::vector<ChatEntry> out;
    for (auto& e : inboxes[connection(conn)]) {
      if (auto* c = std::get_if<ChatEntry>(&e)) out.push_back(*c);
    }
    return out;
  }
};

TEST_F(ChatTest, LinesReachTheOtherConnectionsCutToTheLimit) {
  auto a = join(request(1, 1, 0xA));
  auto b = join(request(1, 1, 0xB));
  const auto sent_ms = unix_ms(rt.clock().wall_now());

  // Passing a's own connection keeps the line from coming back to a; with nullopt, as below, it
  // goes to both.
  relay_chat(*table, a.handle, a.connection, std::string(4'097, 'x'), true);  // from a's viewer
  relay_chat(*table, a.handle, std::nullopt, "from the Mac", false);
  relay_chat(*table, a.handle, std::nullopt, "", false);  // nothing
  relay_chat(*table, KovaSessionHandle{}, std::nullopt, "nobody", false);
  rt.run_until_idle();

  const ChatEntry cut{std::string(4'096, 'x'), 1, sent_ms, true};
  const ChatEntry mac{"from the Mac", 2, sent_ms, false};
  EXPECT_EQ(chats(0xA), std::vector<ChatEntry>{mac});
  EXPECT_EQ(chats(0xB), (std::vector<ChatEntry>{cut, mac}));

  // A later connection starts with the history.
  auto c = join(request(1, 1, 0xC));
  EXPECT_EQ(c.history, (std::vector<ChatEntry>{cut, mac}));
}

TEST_F(ChatTest, HistoryKeepsTheNewest200WithRisingIds) {
  auto a = join(request(1, 1, 0xA));
  for (int i = 1; i <= 201; ++i) relay_chat(*table, a.handle, a.connection, "line " + std::to_string(i), true);
  auto b = join(request(1, 1, 0xB));
  ASSERT_EQ(b.history.size(), 200u);
  EXPECT_EQ(b.history.front().id, 2u);
  EXPECT_EQ(b.history.front().text, "line 2");
  EXPECT_EQ(b.history.back().id, 201u);
}

TEST_F(ChatTest, AClosedConnectionLeavesAtTheNextLine) {
  auto a = join(request(1, 1, 0xA));
  auto b = join(request(1, 1, 0xB));
  b.forwarder.abort();  // b's queue closes with its forwarder
  rt.run_until_idle();
  // The closed queue is noticed when a line is sent, so this relay is what removes b.
  relay_chat(*table, a.handle, std::nullopt, "hello", false);
  auto s = summary_of(a.id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->connections, std::vector<ConnectionId>{connection(0xA)});
  EXPECT_EQ(s->expires_unix_ms, 0);
}

TEST_F(ChatTest, SummaryShowsWhatIsLeftOfTheKeepDuration) {
  EXPECT_TRUE(table->list().empty());
  auto a = join(request(1, 1, 0xA));
  kept->insert(a.handle, a.kova_id, nullptr, rt.clock().now());
  for (std::uint32_t id : {3u, 4u}) {
    auto [near, far] = testing::make_fake_terminal(id);
    (void)kept->put_terminal(a.handle, id,
                             KeptTerminal{near.commands, nullptr, std::make_shared<ReplayBuffer>(), nullptr, nullptr,
                                          nullptr});
  }
  // Copied because a is moved from next; destroying it ends the last connection and starts the
  // countdown.
  const auto id = a.id;
  { auto gone = std::move(a); }
  rt.clock().advance(100s);
  auto s = summary_of(id);
  ASSERT_TRUE(s);
  // 100 s gone and 200 s left of a 300 s keep duration.
  EXPECT_EQ(s->expires_unix_ms, unix_ms(rt.clock().wall_now()) + 200'000);
  EXPECT_EQ(s->kept_terminals, 2u);
  EXPECT_TRUE(s->connections.empty());

  rt.clock().advance(1000s);  // past the keep duration, not yet swept
  // The duration ended 800 s ago, yet the summary reports the present time, not one in the past.
  EXPECT_EQ(summary_of(id)->expires_unix_ms, unix_ms(rt.clock().wall_now()));
}

}  // namespace
}  // namespace kova_session
