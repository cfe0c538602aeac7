// The resume table: a token serves once, only its own viewer key and console
// user, and only within the window.
#include <gtest/gtest.h>

#include "kova_session/handshake/session_table.hpp"
#include "kova_trust/crypto/digests.hpp"

namespace kova_session {
namespace {

using Bytes = std::vector<std::uint8_t>;
const Bytes kKey(91, 0x55);
const Bytes kOtherKey(91, 0x66);
const kova_rt::Instant kT0 = kova_rt::Instant{} + std::chrono::hours(1);

ResumeToken token() {
  ResumeToken t{};
  t.fill(7);
  return t;
}

void fill(SessionTable& table, bool resumable = true) {
  ResumeEntry e;
  e.key_digest = kova_trust::crypto::key_digest(kKey);
  e.session_id.fill(1);
  e.console_uid = 501;
  e.last_activity = kT0;
  e.window = std::chrono::seconds(60);
  if (resumable) e.values = ResumeValues{Permissions{.view = true}, {3, 4}, std::nullopt};
  table.insert(token(), e);
}

TEST(SessionTable, TakeChecksTokenKeyConsoleUserAndWindow) {
  struct Case {
    const char* name;
    Bytes token;
    Bytes key;
    std::uint32_t uid;
    kova_rt::Duration after;
    bool resumable;
    bool found;
    std::size_t left;
  };
  const ResumeToken t = token();
  const Bytes good(t.begin(), t.end());
  const Case cases[] = {
      {"right", good, kKey, 501, std::chrono::seconds(59), true, true, 0},
      {"31-byte token", Bytes(good.begin(), good.end() - 1), kKey, 501, {}, true, false, 1},
      {"33-byte token", [&] { Bytes b = good; b.push_back(7); return b; }(), kKey, 501, {}, true, false, 1},
      {"another key keeps the entry", good, kOtherKey, 501, {}, true, false, 1},
      {"another console user", good, kKey, 502, {}, true, false, 0},
      {"window passed", good, kKey, 501, std::chrono::seconds(60), true, false, 0},
      {"nothing to inherit", good, kKey, 501, {}, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionTable table;
    fill(table, c.resumable);
    auto got = table.take(c.token, c.key, c.uid, kT0 + c.after);
    EXPECT_EQ(got.has_value(), c.found);
    if (got) {
      EXPECT_EQ(got->displays, (std::vector<std::uint32_t>{3, 4}));
    }
    EXPECT_EQ(table.size(), c.left);
  }
}

TEST(SessionTable, TokenServesOnceAndTouchExtendsTheWindow) {
  SessionTable table;
  fill(table);
  std::array<std::uint8_t, 16> id{};
  id.fill(1);
  table.touch(id, kT0 + std::chrono::seconds(50));
  const ResumeToken t = token();
  EXPECT_TRUE(table.take(t, kKey, 501, kT0 + std::chrono::seconds(100)));
  EXPECT_FALSE(table.take(t, kKey, 501, kT0 + std::chrono::seconds(100)));

  SessionTable kept;
  fill(kept);
  kept.remove(id);
  EXPECT_EQ(kept.size(), 0u);
}

}  // namespace
}  // namespace kova_session
