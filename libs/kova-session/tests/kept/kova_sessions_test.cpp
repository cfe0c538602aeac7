/*
 * Exercises the table that maps a viewer, a host and a kova id to one session shared by several
 * connections. A join finds or creates the session and returns a value that stands for the
 * connection: destroying it detaches the connection, so tests keep these values alive for as long
 * as a session should count as connected. A session without connections stays listed until a sweep
 * finds it old enough or a full table evicts it. Time comes from the fixture's manual clock, and
 * events posted to a connection land in its inbox once the runtime has run.
 */
#include <gtest/gtest.h>

#include <deque>

#include "kova/local/v1/local.kova.hpp"
#include "kova_trust/crypto/crypto.hpp"
#include "kova_session_fixture.hpp"
#include "fakes/test_values.hpp"

namespace kova_session {
namespace {

using namespace std::chrono_literals;

// Writes two digits per byte, high half first, so 0x0a becomes "0a" and 32 bytes become 64
// characters.
std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The fixed digests pin the exact bytes that go into the hash, as any change of layout would give
// existing sessions other handles. With a length before each field, bytes cannot move from one
// field to its neighbour and still hash the same. An empty viewer key is hashed like any other and
// gives its own handle.
TEST(KovaSessionHandle, LengthPrefixedSha256) {
  const std::string viewer = "viewer-key";
  const Bytes host = {0, 0, 0, 42};
  std::array<std::uint8_t, 16> kova;
  for (std::uint8_t i = 0; i < 16; ++i) kova[i] = i;
  EXPECT_EQ(hex(kova_session_handle(kova_trust::crypto::as_bytes(viewer), host, kova)),
            "6f2f56e45463c04e94c5672697ab9c805fec9cf3b7372a398d093904c557167f");
  EXPECT_EQ(hex(kova_session_handle({}, host, kova)),
            "58d7606ec9fd0e0bc5e08c09f0542eb269f343fdedf4b4a1d1bc6afac86822e4");
}

class KovaSessionTableTest : public testing::KovaSessionFixture {};

TEST_F(KovaSessionTableTest, ConnectionsOfOneViewerShareOneKovaSession) {
  // Subscribing comes before the joins so that the changes of both are received: the one that
  // creates the session and the one that only adds a connection.
  auto changes = table->subscribe();
  auto a = join(request(1, 1, 0xA1));
  auto b = join(request(1, 1, 0xA2));
  EXPECT_FALSE(a.resumed);
  EXPECT_TRUE(b.resumed);
  EXPECT_EQ(a.handle, b.handle);
  EXPECT_EQ(a.id, b.id);
  auto s = summary_of(a.id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->connections, (std::vector<ConnectionId>{connection(0xA1), connection(0xA2)}));
  EXPECT_EQ(s->call, CallState::CALL_STATE_NONE);
  // There is no expiry while a connection is attached, which the summary shows as 0.
  EXPECT_EQ(s->expires_unix_ms, 0);
  for (int i = 0; i < 2; ++i) {
    auto c = changes.try_recv();
    ASSERT_TRUE(c);
    EXPECT_TRUE(std::holds_alternative<KovaSessionChanged>(*c));
  }

  // Another viewer, or the same viewer at another host, is another kova session.
  auto other_viewer = join(request(2, 1, 0xB1));
  auto at_other_host = request(1, 1, 0xB2);
  at_other_host.host_identity = {0, 0, 0, 43};
  auto other_host = join(std::move(at_other_host));
  EXPECT_NE(other_viewer.handle, a.handle);
  EXPECT_NE(other_host.handle, a.handle);
  EXPECT_FALSE(other_host.resumed);
  EXPECT_EQ(table->list().size(), 3u);
}

TEST_F(KovaSessionTableTest, GrantRecordsOnlyGainFlags) {
  const Permissions view{.view = true}, control{.control = true};
  struct Step {
    std::uint32_t key;
    Permissions permissions;
    Permissions granted;
  };
  // Key 1 ends with permissions view and granted view plus control: the empty permissions of its
  // second join remove nothing, and the new granted flag is added. Key 3 gets a record for its
  // permissions alone, although nothing was granted to it.
  const Step steps[] = {
      {1, view, view},
      {1, {}, control},  // fewer flags later: the earlier ones stay
      {2, {}, {}},       // no flag at all: no record for key 2
      {3, control, {}},
  };
  std::vector<JoinedSession> joined;
  for (std::uint8_t i = 0; const auto& s : steps) {
    auto r = request(1, 1, ++i);
    r.grant_key = s.key;
    r.permissions = s.permissions;
    r.granted = s.granted;
    joined.push_back(join(std::move(r)));
  }
  std::array<std::uint8_t, 16> kova;
  kova.fill(1);
  auto grants = table->grants_for(Bytes(8, 1), Bytes{0, 0, 0, 42}, kova);
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 2u);
  EXPECT_EQ((*grants)[0].key, 1u);
  EXPECT_EQ((*grants)[0].permissions, view);
  EXPECT_EQ((*grants)[0].granted, (Permissions{.view = true, .control = true}));
  EXPECT_EQ((*grants)[1].key, 3u);
  // The last join was itself granted nothing. What it reports is the union over the session's
  // records, here both flags from key 1.
  EXPECT_EQ(joined.back().granted, (Permissions{.view = true, .control = true}));

  // Eight records at most; a ninth key is not recorded.
  for (std::uint32_t key = 4; key <= 10; ++key) {
    // Keys 1 and 3 already hold two records, so keys 4 to 9 fill the remaining six and key 10
    // finds no place. The join with key 10 still succeeds.
    auto r = request(1, 1, static_cast<std::uint8_t>(10 + key));
    r.grant_key = key;
    r.granted = Permissions{.audio = true};
    joined.push_back(join(std::move(r)));
  }
  grants = table->grants_for(Bytes(8, 1), Bytes{0, 0, 0, 42}, kova);
  ASSERT_EQ(grants->size(), KovaSessionEntry::kMaxGrants);
  EXPECT_EQ(grants->back().key, 9u);
  // A session that does not exist gives no value at all, as opposed to an empty list.
  EXPECT_FALSE(table->grants_for(Bytes(8, 2), Bytes{0, 0, 0, 42}, kova));
}

TEST_F(KovaSessionTableTest, SweepEndsKovaSessionsDetachedForTheKeepDuration) {
  for (auto keep : {300s, 0s}) {
    table->set_keep(keep);
    auto changes = table->subscribe();
    // 300 % 256 is 44, so the two rounds use kova ids 44 and 0 and cannot meet in one session.
    auto j = join(request(1, static_cast<std::uint8_t>(keep.count() % 256), 1));
    const auto id = j.id;
    // The terminals' entry is filed under the session's handle. That shared key is how the sweep
    // finds the entry and closes its terminal.
    kept->insert(j.handle, j.kova_id, std::make_shared<const Bytes>(Bytes(8, 1)), rt.clock().now());
    auto [near, far] = testing::make_fake_terminal(1);
    ASSERT_TRUE(kept->put_terminal(j.handle, 1,
                                   KeptTerminal{near.commands, std::make_shared<TerminalInput>(near.input),
                                                std::make_shared<ReplayBuffer>(), std::make_shared<OutputSink>(),
                                                std::make_shared<EventSink>(), std::make_shared<ExitStatus>()}));
    const auto handle = j.handle;
    { auto gone = std::move(j); }  // the connection ends
    kept->detach(handle, rt.clock().now());
    // Detaching alone removes nothing, even with a keep duration of 0: the session goes at the
    // next sweep.
    EXPECT_TRUE(summary_of(id));

    if (keep > 0s) {
      // At 299 s the session survives and at exactly 300 s it is swept, so the limit itself
      // already counts as expired.
      rt.clock().advance(keep - 1s);
      table->sweep_expired(rt.clock().now());
      EXPECT_TRUE(summary_of(id)) << "a second before the end";
      rt.clock().advance(1s);
    }
    table->sweep_expired(rt.clock().now());
    EXPECT_FALSE(summary_of(id));
    EXPECT_FALSE(kept->view(handle));
    auto close = far.commands.try_recv();
    ASSERT_TRUE(close);
    EXPECT_TRUE(close->close());
    std::optional<KovaSessionChange> last;
    while (auto c = changes.try_recv()) last = *c;
    ASSERT_TRUE(last && std::holds_alternative<KovaSessionRemoved>(*last));
    // The handle in a change or a summary is the session's drawn id, not the hash in j.handle that
    // the table and the registry are keyed by.
    EXPECT_EQ(std::get<KovaSessionRemoved>(*last).handle, id);
  }
}

TEST_F(KovaSessionTableTest, FullTableEvictsTheLeastRecentlyActiveDetachedSession) {
  std::vector<JoinedSession> live;
  for (int i = 0; i < 64; ++i) live.push_back(join(request(1, static_cast<std::uint8_t>(i), 1)));
  // Without a detached one no new kova session is made, however often asked;
  // the live ones are still joined.
  for (std::uint8_t kova : {200, 201, 202}) {
    auto refused = table->join(request(1, kova, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ErrorKind::policy(kKovaSessionsFull));
  }
  EXPECT_EQ(table->list().size(), 64u);
  // Joining a session that exists takes no new place, so a full table does not refuse it.
  auto again = join(request(1, 5, 2));
  EXPECT_TRUE(again.resumed);
  EXPECT_EQ(table->list().size(), 64u);

  // Session 7 detaches a second before session 3, against their order of creation, so the test
  // tells eviction by time of detach from eviction by position.
  const auto older = live[7].id;
  { auto gone = std::move(live[7]); }
  rt.clock().advance(1s);
  const auto newer = live[3].id;
  { auto gone = std::move(live[3]); }
  // Two of them detached: the older detach goes first, then the other.
  auto next = join(request(1, 201, 1));
  EXPECT_EQ(table->list().size(), 64u);
  EXPECT_TRUE(summary_of(newer));
  EXPECT_FALSE(summary_of(older));
  auto last = join(request(1, 202, 1));
  EXPECT_EQ(table->list().size(), 64u);
  EXPECT_FALSE(summary_of(newer));
  // The two new sessions are still connected and have taken both freed places, so all 64 are
  // attached again and nothing can be evicted.
  EXPECT_FALSE(table->join(request(1, 203, 1)));
}

TEST_F(KovaSessionTableTest, EndReachesEveryConnectionAndAReusedConnectionIdReplacesItsQueue) {
  auto first = join(request(1, 1, 0xA1));
  auto again = join(request(1, 1, 0xA1));
  rt.run_until_idle();
  EXPECT_TRUE(first.forwarder.is_finished());  // its queue closed
  EXPECT_FALSE(again.forwarder.is_finished());
  auto other = join(request(1, 1, 0xA2));

  // Ending takes two steps: take removes the session from the table and hands it over, then finish
  // posts the end to its connections.
  auto entry = table->take(again.handle);
  ASSERT_TRUE(entry);
  table->finish_kova_session(std::move(*entry));
  rt.run_until_idle();
  for (auto c : {0xA1, 0xA2}) {
    // Both joins of 0xA1 post to the same inbox, so a single event shows that the replaced queue
    // got no end of its own.
    ASSERT_EQ(inboxes[connection(static_cast<std::uint8_t>(c))].size(), 1u);
    EXPECT_TRUE(std::holds_alternative<JoinedEnd>(inboxes[connection(static_cast<std::uint8_t>(c))][0]));
  }
  // Leaving a kova session that has ended touches nothing.
  other.detach();
  EXPECT_TRUE(table->list().empty());
}

using testing::ScriptedRandom;

TEST_F(KovaSessionTableTest, NewKovaSessionNeedsAFreshIdFromAWorkingSource) {
  ScriptedRandom random;
  // Replaces the fixture's table so that ids come from the script, where each value fills a whole
  // 16-byte id.
  table = KovaSessionTable::create(kept, rt.clock(), 300s, random);
  random.script = {0x11};
  auto a = join(request(1, 1, 1));
  random.script = {0x11, 0x22};  // a taken id is drawn again
  auto b = join(request(1, 2, 1));
  EXPECT_EQ(b.id, (KovaId{0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22,
                          0x22}));
  EXPECT_NE(a.id, b.id);

  // One failed draw is retried, so it takes two in a row to make the join fail. The failed join
  // leaves no session behind, and the count stays at 2.
  random.script = {std::nullopt, std::nullopt};
  auto failed = table->join(request(1, 3, 1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ErrorKind::internal("key store: system random failed"));
  EXPECT_EQ(table->list().size(), 2u);
  // Rejoining an existing kova session draws nothing.
  EXPECT_TRUE(table->join(request(1, 1, 2)));
}

}  // namespace
}  // namespace kova_session

namespace kova_session {
namespace {

// The summary of one entry: the union of its grants, its own call state,
// a kept-terminal count of 0 for a handle the registry does not hold, and
// an expiry that saturates instead of wrapping.
TEST(KovaSessionSummaryOf, GrantUnionCallStateAndSaturation) {
  KeptRegistry kept(kova_trust::system_random_source());
  KovaSessionEntry e;
  e.handle.fill(3);
  e.kept_key.fill(3);
  e.grants.push_back({1, {}, Permissions{.view = true, .control = true}});
  e.grants.push_back({2, {}, Permissions{.view = true, .files = true}});
  e.call = static_cast<CallState>(2);
  e.detached_at = kova_rt::Instant{} + std::chrono::seconds(10);
  // Detached at 10 s with an hour to keep, the session has 3,605 s left at 5 s. Added to a wall
  // clock 10 ms below the largest value, that would overflow, so the expiry stops at the maximum.
  const auto s = e.summary(std::chrono::hours(1), kova_rt::Instant{} + std::chrono::seconds(5),
                           std::numeric_limits<std::int64_t>::max() - 10, kept);
  EXPECT_EQ(s.granted, (Permissions{.view = true, .control = true, .files = true}));
  EXPECT_EQ(s.call, static_cast<CallState>(2));
  EXPECT_EQ(s.kept_terminals, 0u);
  EXPECT_EQ(s.expires_unix_ms, std::numeric_limits<std::int64_t>::max());

  KovaSessionEntry none;
  EXPECT_EQ(none.summary(std::chrono::hours(1), kova_rt::Instant{}, 0, kept).granted, Permissions{});
}

}  // namespace
}  // namespace kova_session
