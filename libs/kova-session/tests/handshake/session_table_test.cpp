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

void fill(SessionTable& table, bool resumable = true, kova_rt::Duration window = std::chrono::seconds(60)) {
  ResumeEntry e;
  e.key_digest = kova_trust::crypto::key_digest(kKey);
  e.session_id.fill(1);
  e.console_uid = 501;
  e.last_activity = kT0;
  e.window = window;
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

namespace kova_session {
namespace {

ResumeEntry entry_of(std::uint8_t session, kova_rt::Instant active) {
  ResumeEntry e;
  e.session_id.fill(session);
  e.last_activity = active;
  e.window = std::chrono::seconds(60);
  e.values = ResumeValues{};
  return e;
}

ResumeToken token_n(std::uint32_t n) {
  ResumeToken t{};
  for (int i = 0; i < 4; ++i) t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return t;
}

// Issuing purges what sat idle for its window, and stops at 1,023 records.
TEST(SessionTable, IssuePurgesIdleRecordsAndCapsTheTable) {
  SessionTable table;
  for (std::uint32_t i = 0; i < 1'024; ++i) {
    ResumeEntry e = entry_of(static_cast<std::uint8_t>(1 + i % 200), kT0 + std::chrono::seconds(i == 0 ? 0 : 30));
    table.insert(token_n(i), e);
  }
  EXPECT_FALSE(table.issue(token_n(5'000), entry_of(250, kT0), kT0 + std::chrono::seconds(59)));
  EXPECT_EQ(table.size(), 1'024u);
  // Record 0 has been idle for its whole window: purged, and a token issues.
  EXPECT_TRUE(table.issue(token_n(5'000), entry_of(250, kT0), kT0 + std::chrono::seconds(60)));
  EXPECT_EQ(table.size(), 1'024u);
}

// A live session keeps its record fresh by activity: one created long ago
// but touched recently is not another session's to purge. Records of the
// issuing session are never purged, and activity in the future counts as
// none elapsed.
TEST(SessionTable, PurgeGoesByLastActivity) {
  SessionTable table;
  table.insert(token_n(1), entry_of(1, kT0));
  table.insert(token_n(2), entry_of(2, kT0));
  table.insert(token_n(3), entry_of(3, kT0 + std::chrono::hours(5)));
  std::array<std::uint8_t, 16> one{};
  one.fill(1);
  table.touch(one, kT0 + std::chrono::minutes(10));
  EXPECT_TRUE(table.issue(token_n(4), entry_of(2, kT0), kT0 + std::chrono::minutes(10) + std::chrono::seconds(30)));
  EXPECT_EQ(table.size(), 4u);  // 1 touched, 2 is the issuer's own, 3 in the future
  EXPECT_TRUE(table.issue(token_n(5), entry_of(9, kT0), kT0 + std::chrono::minutes(11)));
  EXPECT_EQ(table.size(), 2u);  // 1 and both of 2's now idle for their window: 3 and 5 left
}

// A table kept across a restart: what the next daemon restores resumes the
// same viewer with the same token once, with what the session had; the time
// the daemon was away counts against the window; the kept bytes never hold
// the token; bytes that are not a whole record restore nothing.
TEST(SessionTable, KeptAcrossARestart) {
  SessionTable before;
  fill(before);
  kova::v1::SessionSettings settings;
  settings.set_max_fps(24);
  before.store_settings(std::array<std::uint8_t, 16>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, settings);
  before.store_numbering(std::array<std::uint8_t, 16>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                         Numbering{70'001, 9, 4});
  const std::string saved = before.save(kT0 + std::chrono::seconds(10));
  const ResumeToken t = token();
  EXPECT_EQ(saved.find(std::string(t.begin(), t.end())), std::string::npos);
  const auto bytes = [](std::string_view s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  const kova_rt::Instant later = kova_rt::Instant{} + std::chrono::minutes(5);  // another process's clock

  SessionTable after;
  ASSERT_TRUE(after.restore(bytes(saved), std::chrono::seconds(20), later));
  EXPECT_EQ(after.size(), 1u);
  EXPECT_FALSE(after.take(t, kOtherKey, 501, later));  // another key: the entry stays
  auto got = after.take(t, kKey, 501, later + std::chrono::seconds(29));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->granted, Permissions{.view = true});
  EXPECT_EQ(got->displays, (std::vector<std::uint32_t>{3, 4}));
  ASSERT_TRUE(got->settings);
  EXPECT_EQ(got->settings->max_fps(), 24u);
  // The resumed session numbers its datagrams, pictures and sound on from here.
  EXPECT_EQ(got->numbering.next_sequence, 70'001u);
  EXPECT_EQ(got->numbering.next_epoch, 9u);
  EXPECT_EQ(got->numbering.next_audio_epoch, 4u);
  EXPECT_FALSE(after.take(t, kKey, 501, later + std::chrono::seconds(29)));  // once

  // The format before the audio epoch (2) is still read, its sound numbered
  // from the first epoch; formats it never had are not.
  std::string without_audio = saved.substr(0, saved.size() - 4);
  without_audio[4] = '\x02';
  SessionTable older;
  ASSERT_TRUE(older.restore(bytes(without_audio), {}, later));
  got = older.take(t, kKey, 501, later);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->numbering.next_sequence, 70'001u);
  EXPECT_EQ(got->numbering.next_epoch, 9u);
  EXPECT_EQ(got->numbering.next_audio_epoch, 1u);
  for (const char format : {'\x01', '\x04'}) {
    std::string other = saved;
    other[4] = format;
    SessionTable refused;
    EXPECT_FALSE(refused.restore(bytes(other), {}, later)) << int(format);
  }

  // 10 s idle, 20 s away and 30 s since the restart: the 60 s have passed.
  SessionTable late;
  ASSERT_TRUE(late.restore(bytes(saved), std::chrono::seconds(20), later));
  EXPECT_FALSE(late.take(t, kKey, 501, later + std::chrono::seconds(30)));
  SessionTable gone;
  ASSERT_TRUE(gone.restore(bytes(saved), std::chrono::seconds(50), later));
  EXPECT_EQ(gone.size(), 0u);

  for (std::size_t cut : {std::size_t{0}, std::size_t{4}, std::size_t{9}, saved.size() - 1}) {
    SessionTable broken;
    EXPECT_FALSE(broken.restore(bytes(std::string_view(saved).substr(0, cut)), {}, later)) << cut;
    EXPECT_EQ(broken.size(), 0u) << cut;
  }
  SessionTable longer;
  EXPECT_FALSE(longer.restore(bytes(saved + "x"), {}, later));
}

// A taken entry given back serves again, under its own window (not one
// counted from the give-back), whether it was the running daemon's or one a
// restart kept.
TEST(SessionTable, AGivenBackEntryServesAgainWithinItsWindow) {
  SessionTable live;
  fill(live);
  SessionTable restored;
  {
    SessionTable before;
    fill(before);
    const std::string saved = before.save(kT0);
    ASSERT_TRUE(restored.restore(std::span(reinterpret_cast<const std::uint8_t*>(saved.data()), saved.size()), {}, kT0));
  }
  for (SessionTable* table : {&live, &restored}) {
    auto taken = table->take_held(token(), kKey, 501, kT0 + std::chrono::seconds(10));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->values.displays, (std::vector<std::uint32_t>{3, 4}));
    EXPECT_FALSE(table->take(token(), kKey, 501, kT0 + std::chrono::seconds(10)));  // held meanwhile
    table->give_back(std::move(*taken));
    EXPECT_EQ(table->session_of(token(), kKey), (std::array<std::uint8_t, 16>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
    auto again = table->take_held(token(), kKey, 501, kT0 + std::chrono::seconds(59));
    ASSERT_TRUE(again);
    table->give_back(std::move(*again));
    EXPECT_FALSE(table->take(token(), kKey, 501, kT0 + std::chrono::seconds(60)));
  }
}

// A kept file that names a longer window than the host's (a day) is not
// believed: the restored entry ends with the host's own 60 s.
TEST(SessionTable, ARestoredWindowIsCappedAtTheHosts) {
  SessionTable before;
  fill(before, true, std::chrono::hours(24));
  const std::string saved = before.save(kT0 + std::chrono::seconds(10));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(saved.data()), saved.size());
  const kova_rt::Instant later = kova_rt::Instant{} + std::chrono::minutes(5);
  const ResumeToken t = token();
  // 10 s idle and 20 s away: 30 s of the 60 are left.
  SessionTable within;
  ASSERT_TRUE(within.restore(bytes, std::chrono::seconds(20), later));
  EXPECT_TRUE(within.take(t, kKey, 501, later + std::chrono::seconds(29)));
  SessionTable past;
  ASSERT_TRUE(past.restore(bytes, std::chrono::seconds(20), later));
  EXPECT_FALSE(past.take(t, kKey, 501, later + std::chrono::seconds(31)));
  SessionTable away;
  ASSERT_TRUE(away.restore(bytes, std::chrono::minutes(2), later));
  EXPECT_EQ(away.size(), 0u);
}

}  // namespace
}  // namespace kova_session
