// switch_path and path_mtu: the relay MTU check, switches to the current
// route, the alias limit and the datagram size a connection starts with.
#include <gtest/gtest.h>

#include <unordered_set>

#include "route/route_fixture.hpp"

namespace kova_net::testing {
namespace {

// Size 0 leaves the map untouched, which stands for no probe entered by this helper rather than an
// answer of zero bytes.
void set_relay_probe(RouteBench& b, std::uint64_t size) {
  b.handle->with([&](IceHandleState& s) {
    if (size) s.probes.largest_answered[kRelay] = size;
    return 0;
  });
}

TEST(SwitchPath, RelayLegMustCarryTheConnectionsDatagrams) {
  struct Case {
    std::uint64_t relay_probe;
    bool connected;
    bool switched;
  };
  // The connection's size is 1400 and the relay takes 27 bytes of a datagram, so 1427 is the
  // smallest probe that fits: 1426 - 27 = 1399 is refused. With a probe of 0, or with no
  // connection, there is nothing to compare and the switch goes ahead.
  for (const Case& c : {Case{1425, true, false}, Case{1426, true, false}, Case{1427, true, true},
                        Case{1452, true, true}, Case{0, true, true}, Case{1425, false, true}}) {
    RouteBench b;
    b.relay();
    if (c.connected) b.connect(1400);
    // Starts on the direct route, so that a refused switch shows as the route staying at kD1.
    switch_path(b.st, kD1, "first route", b.now());
    set_relay_probe(b, c.relay_probe);
    switch_path(b.st, kRelay, "route failed", b.now());
    b.read_events();
    EXPECT_EQ(b.route(), c.switched ? kRelay : kD1) << c.relay_probe;
    EXPECT_EQ(b.switches("relay"), c.switched ? 1u : 0u);
    if (!c.switched) EXPECT_EQ(b.notices, std::vector<std::string>{"relay leg MTU below the connection's"});
    else EXPECT_TRUE(b.notices.empty());
  }
}

TEST(SwitchPath, SwitchToTheCurrentRouteIsCountedButChangesNothing) {
  RouteBench b;
  b.connect();
  switch_path(b.st, kD1, "first route", b.now());
  b.read_events();
  ASSERT_EQ(b.routes, std::vector<PathAddr>{kD1});
  const auto aliases = b.sock->table().aliases_of(b.conn);
  // The clock moves so that the second selection time can be told from the first.
  b.clock.advance(5s);
  // A race record is put in place so that its clearing by the repeated switch can be seen.
  b.st.current_race = RaceRecord{b.now(), b.now(), b.now(), b.now(), std::nullopt, kD1, 0};
  switch_path(b.st, kD1, "lower RTT", b.now());
  b.read_events();
  EXPECT_EQ(b.switches("direct"), 2u);
  EXPECT_EQ(b.st.route_selected_at, b.now());
  EXPECT_FALSE(b.st.current_race.has_value());
  EXPECT_EQ(b.routes, std::vector<PathAddr>{kD1});  // no second route event
  EXPECT_EQ(b.sock->table().aliases_of(b.conn), aliases);
  // Relay to relay alike.
  b.relay();
  // The first of these is a real change and the second a repeat, so only one kRelay joins the
  // list.
  switch_path(b.st, kRelay, "route failed", b.now());
  switch_path(b.st, kRelay, "route failed", b.now());
  b.read_events();
  EXPECT_EQ(b.routes, (std::vector<PathAddr>{kD1, kRelay}));
}

TEST(SwitchPath, AViewerThatDialsSeesAFreshAliasPerChangeAndFourAreKept) {
  for (bool viewer_dials : {true, false}) {
    RouteBench b(viewer_dials);
    b.relay();
    // The alias from registration, taken before any switch. It stays the only one when the viewer
    // doesn't dial, and is pushed out by newer ones when it does.
    const SocketAddr first = b.sock->table().aliases_of(b.conn).front();
    // First route, then five changes.
    const std::vector<PathAddr> seq{kD1, kRelay, kD2, kD1, kRelay, kD2};
    for (const auto& r : seq) switch_path(b.st, r, "route failed", b.now());
    b.read_events();
    // Neighbouring entries of `seq` differ, so each switch is a change and produces a route event.
    EXPECT_EQ(b.routes, seq);
    const auto aliases = b.sock->table().aliases_of(b.conn);
    if (!viewer_dials) {
      EXPECT_EQ(aliases, std::vector<SocketAddr>{first});
      continue;
    }
    ASSERT_EQ(aliases.size(), kMaxEntryAliases);
    // A dropped alias must also stop resolving to the connection, while those kept, older ones
    // included, still lead to it.
    EXPECT_FALSE(b.sock->table().conn_of_alias(first).has_value());
    for (const auto& a : aliases) EXPECT_EQ(b.sock->table().conn_of_alias(a), b.conn);
    // The two oldest fresh ones are gone too: 1 + 5 made, 4 kept.
    EXPECT_EQ((std::unordered_set<SocketAddr, SocketAddrHash>(aliases.begin(), aliases.end()).size()), 4u);
  }
}

TEST(PathMtu, FromTheProbesTheRelayLegAndTheRelayRequest) {
  struct Case {
    bool leg;
    bool relay_requested;
    PathAddr route;
    std::uint64_t route_probe;
    std::uint64_t relay_probe;
    std::uint16_t mtu;
  };
  // The expected size is the route's answered probe, or 1200 without one. A relay leg, or just a
  // request for a relay, caps it at 1452 - 27 = 1425, even on a direct route, so that a later move
  // to the relay still fits. A direct probe of 1280 is already below the cap and stays.
  const std::vector<Case> cases{
      {true, false, kD1, 1452, 1452, 1425}, {true, false, kD1, 1280, 1452, 1280},
      {true, false, kD1, 0, 1452, 1200},    {true, false, kRelay, 1452, 1452, 1425},
      {true, false, kD1, 1452, 0, 1425},    {false, false, kD1, 1452, 0, 1452},
      {false, false, kD1, 1280, 0, 1280},   {false, false, kD1, 0, 0, 1200},
      {false, true, kD1, 1452, 0, 1425},    {false, true, kD1, 0, 0, 1200},
  };
  for (const Case& c : cases) {
    RouteBench b;
    if (c.leg) b.relay(40ms, false);
    b.handle->with([&](IceHandleState& s) {
      if (c.route_probe) s.probes.largest_answered[c.route] = c.route_probe;
      // When the route is the relay, `route_probe` has already filled this entry.
      if (c.relay_probe && !c.route.is_relay()) s.probes.largest_answered[kRelay] = c.relay_probe;
      return 0;
    });
    auto [tx, rx] = kova_rt::mpsc::unbounded_channel<AttemptEvent>();
    AttemptEntry entry(b.conn, b.handle, std::move(tx), false);
    // Set apart from the leg, because the request has to lower the size before any leg is
    // attached.
    entry.relay_requested = c.relay_requested;
    EXPECT_EQ(attempt::path_mtu(entry, b.sock->table(), c.route), c.mtu)
        << c.leg << c.relay_requested << " " << c.route_probe << "/" << c.relay_probe;
  }
}

}  // namespace
}  // namespace kova_net::testing
