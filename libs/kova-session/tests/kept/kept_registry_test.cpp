#include <gtest/gtest.h>

#include <deque>

#include "fakes/fake_worker_link.hpp"
#include "kova_session/kept/kept_registry.hpp"
#include "kova_trust/crypto/random.hpp"
#include "fakes/test_values.hpp"

namespace kova_session {
namespace {

using namespace std::chrono_literals;
using testing::make_fake_terminal;

using testing::ScriptedRandom;

std::shared_ptr<const Bytes> owner(std::uint8_t b) { return std::make_shared<const Bytes>(Bytes(8, b)); }

KeptTerminal record_of(OpenedTerminal& opened) {
  return KeptTerminal{opened.commands,
                      std::make_shared<TerminalInput>(opened.input),
                      std::make_shared<ReplayBuffer>(),
                      std::make_shared<OutputSink>(),
                      std::make_shared<EventSink>(),
                      std::make_shared<ExitStatus>()};
}

bool got_close(testing::FakeTerminal& far, std::uint32_t id) {
  auto c = far.commands.try_recv();
  return c && c->terminal() == id && c->has_close() && c->close();
}

class KeptRegistryTest : public ::testing::Test {
 protected:
  // A plain entry of `who`, detached with one persisted terminal (id 7).
  std::pair<Bytes, testing::FakeTerminal> detached_entry(std::shared_ptr<const Bytes> who) {
    auto keys = registry.attach({}, std::move(who), t0);
    EXPECT_TRUE(keys);
    auto [near, far] = make_fake_terminal(7);
    EXPECT_TRUE(registry.put_terminal(keys->key, 7, record_of(near)));
    registry.set_persist(keys->key, true);
    registry.detach(keys->key, t0);
    return {keys->key, std::move(far)};
  }

  kova_rt::Instant t0 = kova_rt::Instant(1000h);
  KeptRegistry registry{kova_trust::system_random_source()};
};

TEST_F(KeptRegistryTest, ReattachOnlyByTheOwnerOfADetachedPlainEntry) {
  auto [key, far] = detached_entry(owner(1));
  ASSERT_EQ(key.size(), 16u);

  struct Case {
    const char* name;
    std::shared_ptr<const Bytes> who;
    Bytes offered;
  };
  const Case refused[] = {
      {"other owner", owner(2), key},
      {"empty owner", std::make_shared<const Bytes>(), key},
      {"no owner", nullptr, key},
      {"unknown id", owner(1), Bytes(16, 0xEE)},
      {"no id", owner(1), {}},
  };
  for (const auto& c : refused) {
    auto r = registry.attach(c.offered, c.who, t0);
    ASSERT_TRUE(r) << c.name;
    EXPECT_NE(r->key, key) << c.name;
    EXPECT_EQ(r->service_id, r->key) << c.name;
    EXPECT_EQ(r->key.size(), 16u) << c.name;
  }
  // None of them touched the old entry.
  EXPECT_EQ(registry.view(key)->attached, 0u);
  EXPECT_EQ(registry.view(key)->terminals, std::vector<std::uint32_t>{7});

  auto again = registry.attach(key, owner(1), t0 + 5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key, key);
  EXPECT_EQ(registry.view(key)->since, t0);  // reattach leaves `since`
  // An entry made without an owner can never be reattached: anyone without
  // a key would match it.
  auto [ownerless, far2] = detached_entry(std::make_shared<const Bytes>());
  auto r = registry.attach(ownerless, std::make_shared<const Bytes>(), t0);
  ASSERT_TRUE(r);
  EXPECT_NE(r->key, ownerless);
  EXPECT_EQ(registry.view(ownerless)->attached, 0u);

  // While attached, even the owner gets a fresh entry.
  auto second = registry.attach(key, owner(1), t0 + 5s);
  ASSERT_TRUE(second);
  EXPECT_NE(second->key, key);
}

TEST_F(KeptRegistryTest, DetachedEntryLivesOneDayLessOneSecond) {
  for (auto age : {86'399s, 86'400s}) {
    auto [key, far] = detached_entry(owner(1));
    // Any attach purges first; this one is by somebody else.
    ASSERT_TRUE(registry.attach({}, owner(9), t0 + age));
    const bool kept = age < 86'400s;
    EXPECT_EQ(registry.view(key).has_value(), kept) << age.count();
    EXPECT_EQ(got_close(far, 7), !kept) << age.count();
  }
}

// A terminal opened on the connection's own room is not kept: it is neither
// listed nor counted as kept while the connection lasts, it ends with the
// connection, and an entry left with no other terminal goes with it.
TEST_F(KeptRegistryTest, DetachKeepsOnlyPersistedEntriesWithKeptTerminals) {
  struct Case {
    const char* name;
    bool persist;
    bool terminal;  // one kept terminal (id 3)
    bool room;      // one terminal on the connection's own room (id 4)
    bool kept;
  };
  const Case cases[] = {
      {"persisted terminal", true, true, false, true},
      {"terminal without persist", false, true, false, false},
      {"persist without terminal", true, false, false, false},
      {"persist with a room terminal only", true, false, true, false},
      {"persisted terminal beside a room terminal", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = registry.attach({}, owner(1), t0);
    ASSERT_TRUE(keys);
    auto [near, far] = make_fake_terminal(3);
    auto [room_near, room_far] = make_fake_terminal(4);
    if (c.terminal) ASSERT_TRUE(registry.put_terminal(keys->key, 3, record_of(near)));
    if (c.room) {
      auto record = record_of(room_near);
      record.session_room = true;
      ASSERT_TRUE(registry.put_terminal(keys->key, 4, std::move(record)));
    }
    const auto kept_ids = c.terminal ? std::vector<std::uint32_t>{3} : std::vector<std::uint32_t>{};
    EXPECT_EQ(registry.lookup(keys->key, 0), kept_ids);
    EXPECT_EQ(registry.kept_terminal_count(keys->key), kept_ids.size());
    registry.set_persist(keys->key, c.persist);
    registry.detach(keys->key, t0 + 1s);
    auto v = registry.view(keys->key);
    EXPECT_EQ(v.has_value(), c.kept);
    if (v) {
      EXPECT_EQ(v->since, t0 + 1s);
      EXPECT_EQ(v->terminals, kept_ids);
    }
    if (c.terminal) EXPECT_EQ(got_close(far, 3), !c.kept);
    if (c.room) EXPECT_TRUE(got_close(room_far, 4));
  }
}

TEST_F(KeptRegistryTest, KovaEntryOutlivesItsConnectionsAndTheirSinks) {
  const Bytes handle(32, 5), kova_id(16, 6);
  auto keys = registry.insert(handle, kova_id, owner(1), t0);
  EXPECT_EQ(keys.service_id, kova_id);
  EXPECT_EQ(keys.key, handle);
  registry.insert(handle, kova_id, owner(2), t0);  // the owner is not compared
  EXPECT_EQ(registry.view(handle)->attached, 2u);

  auto [near, far] = make_fake_terminal(1);
  auto record = record_of(near);
  auto [events_tx, events_rx] = kova_rt::mpsc::unbounded_channel<TerminalNotice>();
  record.event_sink->sender.emplace(std::move(events_tx));
  auto sink = record.event_sink;
  ASSERT_TRUE(registry.put_terminal(handle, 1, std::move(record)));
  registry.set_persist(handle, false);  // no effect on a kova entry

  registry.detach(handle, t0 + 1s);  // the first of two leaves everything as it was
  EXPECT_EQ(registry.view(handle)->attached, 1u);
  EXPECT_EQ(registry.view(handle)->since, t0);
  EXPECT_TRUE(sink->sender.has_value());

  registry.detach(handle, t0 + 2s);
  EXPECT_EQ(registry.view(handle)->since, t0 + 2s);
  EXPECT_TRUE(registry.view(handle)->persist);
  EXPECT_FALSE(sink->sender.has_value());
  // A kova entry never expires by age; it goes with its kova session.
  ASSERT_TRUE(registry.attach({}, owner(9), t0 + 1000h));
  ASSERT_TRUE(registry.view(handle));
  registry.remove(handle);
  EXPECT_FALSE(registry.view(handle));
  EXPECT_TRUE(got_close(far, 1));
}

// Terminals being opened count like kept ones, so a burst of opens stops at
// the bound before any shell is filed; the host's bound spans all entries.
TEST_F(KeptRegistryTest, TerminalsAreBoundedPerEntryAndPerHost) {
  constexpr auto kEntry = KeptRegistry::kMaxTerminalsPerEntry;
  constexpr auto kHost = KeptRegistry::kMaxTerminalsPerHost;
  auto first = registry.attach({}, owner(1), t0);
  ASSERT_TRUE(first);
  std::vector<testing::FakeTerminal> far;
  // Half kept, half still opening.
  for (std::uint32_t id = 0; id < kEntry / 2; ++id) {
    auto [near, f] = make_fake_terminal(id);
    ASSERT_TRUE(registry.put_terminal(first->key, id, record_of(near)));
    far.push_back(std::move(f));
  }
  for (std::size_t i = 0; i < kEntry / 2; ++i) ASSERT_TRUE(registry.reserve_opening(first->key));
  auto full = registry.reserve_opening(first->key);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), TerminalLimit::Entry);
  EXPECT_EQ(terminal_limit_text(full.error()), "terminal.session_limit");
  // An opening that ends gives its place back; a closed terminal gives its own.
  registry.release_opening(first->key);
  ASSERT_TRUE(registry.reserve_opening(first->key));
  EXPECT_FALSE(registry.reserve_opening(first->key));
  ASSERT_TRUE(registry.remove_terminal(first->key, 0, true));
  EXPECT_TRUE(registry.reserve_opening(first->key));

  // Other entries fill the host up to its bound, each of a key of its own.
  std::size_t held = kEntry;
  while (held < kHost) {
    auto other = registry.attach({}, owner(static_cast<std::uint8_t>(10 + held / kEntry)), t0);
    ASSERT_TRUE(other);
    for (std::size_t i = 0; i < kEntry && held < kHost; ++i, ++held) ASSERT_TRUE(registry.reserve_opening(other->key));
  }
  auto fresh = registry.attach({}, owner(3), t0);
  ASSERT_TRUE(fresh);
  // A connected entry's own room first, then the host's bound.
  for (std::size_t i = 0; i < KeptRegistry::kSessionRoom; ++i) {
    EXPECT_EQ(registry.reserve_opening(fresh->key), TerminalRoom::Session);
  }
  auto host_full = registry.reserve_opening(fresh->key);
  ASSERT_FALSE(host_full);
  EXPECT_EQ(host_full.error(), TerminalLimit::Host);
  EXPECT_EQ(terminal_limit_text(host_full.error()), "terminal.host_limit");
  // Ending the first entry frees its terminals for the others.
  registry.remove(first->key);
  EXPECT_TRUE(registry.reserve_opening(fresh->key));
}

// One viewer key holds at most a quarter of the host's terminals over all
// its entries (sessions), so that its four sessions of 32 cannot lock every
// other viewer out; entries without an owner count in no key's share.
TEST_F(KeptRegistryTest, OneViewerKeyHoldsAtMostItsShareOfTheHost) {
  constexpr auto kShare = KeptRegistry::kMaxTerminalsPerViewer;
  static_assert(kShare == KeptRegistry::kMaxTerminalsPerHost / 4);
  std::vector<KeptKeys> sessions;
  for (int i = 0; i < 4; ++i) sessions.push_back(*registry.attach({}, owner(1), t0));
  // The first session takes 20, the second the rest of the key's share.
  for (std::size_t i = 0; i < 20; ++i) ASSERT_TRUE(registry.reserve_opening(sessions[0].key));
  for (std::size_t i = 20; i < kShare; ++i) ASSERT_TRUE(registry.reserve_opening(sessions[1].key));
  // Past the share, each session holding less than its own room still
  // gets that room, and no more.
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    std::size_t room = 0;
    std::expected<TerminalRoom, TerminalLimit> refused;
    while ((refused = registry.reserve_opening(sessions[i].key)) && *refused == TerminalRoom::Session) ++room;
    ASSERT_FALSE(refused);
    EXPECT_EQ(room, i < 2 ? 0 : KeptRegistry::kSessionRoom);
    EXPECT_EQ(refused.error(), TerminalLimit::Viewer);
    EXPECT_EQ(terminal_limit_text(refused.error()), "terminal.viewer_limit");
  }
  // Another key still opens terminals, and so do entries without an owner.
  auto other = registry.attach({}, owner(2), t0);
  ASSERT_TRUE(other);
  EXPECT_TRUE(registry.reserve_opening(other->key));
  for (const auto& keyless : {std::shared_ptr<const Bytes>(), std::make_shared<const Bytes>()}) {
    auto entry = registry.attach({}, keyless, t0);
    ASSERT_TRUE(entry);
    for (std::size_t i = 0; i < KeptRegistry::kMaxTerminalsPerEntry; ++i) EXPECT_TRUE(registry.reserve_opening(entry->key));
  }
  // A place given back is the key's again (the room taken counts in the
  // share while it is held).
  for (std::size_t i = 0; i < KeptRegistry::kSessionRoom; ++i) {
    registry.release_opening(sessions[2].key);
    registry.release_opening(sessions[3].key);
  }
  registry.release_opening(sessions[0].key);
  EXPECT_EQ(registry.reserve_opening(sessions[1].key), TerminalRoom::Shared);
  EXPECT_FALSE(registry.reserve_opening(sessions[1].key));
}

// Fresh keys cost nothing: once a few have taken every terminal of the host,
// a viewer that connects still opens terminals in its entry's own room; those
// end with its connection, so that no run of sessions can pile them up, and
// an entry without a connection has no room.
TEST_F(KeptRegistryTest, ConnectedEntryHasRoomPastTheSharesForItsConnectionOnly) {
  constexpr auto kEntry = KeptRegistry::kMaxTerminalsPerEntry;
  std::vector<testing::FakeTerminal> kept;
  for (std::uint8_t key = 1; key <= KeptRegistry::kMaxTerminalsPerHost / kEntry; ++key) {
    auto filled = registry.attach({}, owner(key), t0);
    ASSERT_TRUE(filled);
    for (std::uint32_t id = 0; id < kEntry; ++id) {
      auto [near, f] = make_fake_terminal(id);
      ASSERT_TRUE(registry.put_terminal(filled->key, id, record_of(near)));
      kept.push_back(std::move(f));
    }
    registry.set_persist(filled->key, true);
    registry.detach(filled->key, t0);
  }
  auto later = registry.attach({}, owner(9), t0);
  ASSERT_TRUE(later);
  registry.set_persist(later->key, true);
  std::vector<testing::FakeTerminal> far;
  for (std::uint32_t id = 0; id < KeptRegistry::kSessionRoom; ++id) {
    ASSERT_EQ(registry.reserve_opening(later->key), TerminalRoom::Session);
    registry.release_opening(later->key);  // filed below
    auto [near, f] = make_fake_terminal(id);
    auto record = record_of(near);
    record.session_room = true;
    ASSERT_TRUE(registry.put_terminal(later->key, id, std::move(record)));
    far.push_back(std::move(f));
  }
  auto full = registry.reserve_opening(later->key);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), TerminalLimit::Host);
  // None of them is kept. The connection ends: its room's terminals end
  // with it, and so does its entry, which keeps nothing.
  EXPECT_EQ(registry.kept_terminal_count(later->key), 0u);
  registry.detach(later->key, t0);
  for (std::uint32_t id = 0; id < KeptRegistry::kSessionRoom; ++id) EXPECT_TRUE(got_close(far[id], id));
  EXPECT_FALSE(registry.view(later->key));
  auto detached = registry.reserve_opening(later->key);
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error(), TerminalLimit::Host);
}

TEST(KeptRegistryRandom, FailedDrawIsRetriedOnceThenAnInternalError) {
  ScriptedRandom random;
  KeptRegistry registry(random);
  const auto t0 = kova_rt::Instant(1h);
  random.script = {std::nullopt, 0x11};
  auto first = registry.attach({}, owner(1), t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->key, Bytes(16, 0x11));

  random.script = {std::nullopt, std::nullopt, 0x22};
  auto failed = registry.attach({}, owner(1), t0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ErrorKind::internal("key store: system random failed"));
  EXPECT_EQ(failed.error().message(), "internal: key store: system random failed");
}

TEST(KeptRegistryRandom, CollidingKeyIsDrawnAgainNeverReset) {
  ScriptedRandom random;
  KeptRegistry registry(random);
  const auto t0 = kova_rt::Instant(1h);
  random.script = {0x11};
  auto first = registry.attach({}, owner(1), t0);
  ASSERT_TRUE(first);
  auto [near, far] = make_fake_terminal(4);
  ASSERT_TRUE(registry.put_terminal(first->key, 4, record_of(near)));

  random.script = {0x11, 0x22};
  auto second = registry.attach({}, owner(2), t0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->key, Bytes(16, 0x22));
  EXPECT_EQ(registry.view(first->key)->terminals, std::vector<std::uint32_t>{4});
  EXPECT_FALSE(far.commands.try_recv());

  // A source stuck on a taken key gives up rather than take the entry over.
  random.script = {0x11, 0x11, 0x11, 0x11, 0x11};
  EXPECT_FALSE(registry.attach({}, owner(3), t0));
  EXPECT_EQ(registry.view(first->key)->attached, 1u);
}

TEST(ReplayBuffer, KeepsTheNewestBytesInOrder) {
  // A pattern that does not repeat every 256 bytes, so a misplaced run shows.
  Bytes all(700'000);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 31 + i / 256);

  struct Case {
    const char* name;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {"small", {1000}},
      {"exactly full", {262'144}},
      {"one big write", {300'000}},
      {"wraps across writes", {100'000, 100'000, 100'000, 50'000}},
      {"wraps twice", {200'000, 200'000, 200'000, 16'384, 1}},
  };
  for (const auto& c : cases) {
    ReplayBuffer replay;
    std::size_t at = 0;
    std::uint64_t written = 0;
    for (auto n : c.chunks) {
      written = replay.append(std::span(all).subspan(at, n));
      at += n;
    }
    const std::size_t kept = std::min(at, ReplayBuffer::kCapacity);
    auto s = replay.snapshot();
    EXPECT_EQ(written, at) << c.name;
    EXPECT_EQ(s.written, at) << c.name;
    EXPECT_EQ(replay.size(), kept) << c.name;
    EXPECT_EQ(s.bytes, Bytes(all.begin() + static_cast<std::ptrdiff_t>(at - kept), all.begin() + static_cast<std::ptrdiff_t>(at)))
        << c.name;
  }
}

}  // namespace
}  // namespace kova_session
