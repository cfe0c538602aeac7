#include <gtest/gtest.h>

#include "path/path_fixture.hpp"

namespace kova_net {
namespace {

using namespace testing;

class FakeWsLeg final : public WsLegHandle {
 public:
  bool try_push(std::span<const std::uint8_t> d) override {
    if (full) return false;
    pushed.emplace_back(d.begin(), d.end());
    return true;
  }
  std::vector<Bytes> pushed;
  bool full = false;
};

TEST(PathTable, RegistrationIdsAndAliases) {
  PathFixture v4;
  auto a = v4.reg();
  auto b = v4.reg();
  EXPECT_EQ(a.id, 1u);
  EXPECT_EQ(a.alias.to_string(), "240.0.0.1:9");
  EXPECT_EQ(b.id, 2u);
  EXPECT_EQ(b.alias.to_string(), "240.0.0.2:9");

  PathFixture v6(addr("[::1]:4433"));
  EXPECT_EQ(v6.reg().alias.to_string(), "[::ffff:240.0.0.1]:9");

  // The counter wraps past 2^24 - 1 without forming the "no alias" address.
  EXPECT_EQ(next_alias_counter(0xFFFFFE), 0xFFFFFFu);
  EXPECT_EQ(next_alias_counter(0xFFFFFF), 1u);
  EXPECT_EQ(alias_addr(0xFFFFFF).to_string(), "240.255.255.255:9");
}

// Routes come from the receive path's first-packet rules; check the report.
TEST(PathTable, CurrentRouteKinds) {
  struct Case {
    const char* remote;
    RouteKind kind;
  };
  for (const Case& c : {Case{"100.100.1.1:5000", RouteKind::DirectLan}, Case{"100.128.0.1:5000", RouteKind::DirectInternet},
                        Case{"[::ffff:10.0.0.9]:5000", RouteKind::DirectLan}}) {
    PathFixture f;
    auto r = f.reg();
    EXPECT_FALSE(f.sock->table().current_route(r.id));
    f.sock->table().add_remote(r.id, addr(c.remote));
    f.io->arrive(addr(c.remote), short_header(Bytes(8, 1)));
    ASSERT_EQ(f.recv().size(), 1u);
    auto info = f.sock->table().current_route(r.id);
    ASSERT_TRUE(info) << c.remote;
    EXPECT_EQ(info->kind, c.kind) << c.remote;
    // The mapped address was stored in its IPv4 form.
    EXPECT_EQ(info->remote, addr(c.remote).unmapped());
    EXPECT_EQ(info->local, f.sock->local());
  }
}

TEST(PathTable, RelayRoutesReportTheirLeg) {
  PathFixture f;
  auto ws = f.reg();
  auto udp = f.reg();
  auto bare = f.reg();
  auto leg = std::make_shared<FakeWsLeg>();
  f.sock->table().attach_relay_leg(ws.id, leg, 900);
  std::array<std::uint8_t, 32> key{};
  auto relay = std::make_shared<UdpRelayLeg>(key, key, addr("127.0.0.5:3478"), 3);
  f.sock->table().attach_relay_leg(udp.id, relay, std::nullopt);
  for (auto k : {ws.id, udp.id, bare.id}) ASSERT_TRUE(f.sock->push_relayed(k, short_header(Bytes(8, 9))));
  EXPECT_EQ(f.recv().size(), 3u);

  auto wsr = f.sock->table().current_route(ws.id);
  ASSERT_TRUE(wsr);
  EXPECT_EQ(wsr->kind, RouteKind::RelayWs);
  EXPECT_FALSE(wsr->remote);
  EXPECT_EQ(f.sock->table().relay_max_kbps(ws.id), 900u);
  auto ur = f.sock->table().current_route(udp.id);
  EXPECT_EQ(ur->kind, RouteKind::RelayUdp);
  EXPECT_EQ(ur->remote, addr("127.0.0.5:3478"));
  auto br = f.sock->table().current_route(bare.id);
  EXPECT_EQ(br->kind, RouteKind::RelayUdp);
  EXPECT_FALSE(br->remote);
}

// A full WebSocket leg holds the sender back with kRelayFull instead of
// dropping; the leg's room calls the waiter back and the datagram goes on.
TEST(PathTable, FullWsLegHoldsTheSenderBackUntilRoom) {
  PathFixture f;
  auto ws = f.reg();
  auto leg = std::make_shared<FakeWsLeg>();
  f.sock->table().attach_relay_leg(ws.id, leg, std::nullopt);
  ASSERT_TRUE(f.sock->push_relayed(ws.id, short_header(Bytes(8, 9))));
  ASSERT_EQ(f.recv().size(), 1u);
  const Bytes d(100, 0x41);
  leg->full = true;
  const std::uint64_t epoch = f.sock->relay_room_epoch();
  auto r = f.sock->try_send(Transmit{ws.alias, d});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::WouldBlock);
  EXPECT_EQ(r.error().os_code, PathSocket::kRelayFull);
  int woken = 0;
  f.sock->wait_relay_room(epoch, [&] { ++woken; });
  EXPECT_EQ(woken, 0);
  leg->full = false;
  f.sock->relay_room();
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(f.sock->try_send(Transmit{ws.alias, d}));
  ASSERT_EQ(leg->pushed.size(), 1u);
  EXPECT_EQ(leg->pushed[0], d);
  EXPECT_EQ(f.sock->routed_drops(), 0u);
}

TEST(PathTable, ConnectionIdFifoKeepsSixteen) {
  PathFixture f;
  auto a = f.reg();
  auto b = f.reg();
  auto& t = f.sock->table();
  t.add_remote(a.id, addr("10.0.0.2:1"));
  t.add_remote(b.id, addr("10.0.0.2:1"));
  for (std::uint8_t i = 0; i < 17; ++i) t.learn_cid(a.id, Bytes(8, i));
  // The oldest was pushed out: a packet for it belongs to nobody known, and
  // with two connections at the address the later-registered one gets it.
  f.io->arrive(addr("10.0.0.2:1"), short_header(Bytes(8, 0)));
  f.io->arrive(addr("10.0.0.2:1"), short_header(Bytes(8, 1)));
  auto got = f.recv();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].src, b.alias);
  EXPECT_EQ(got[1].src, a.alias);
  // Learning an ID another connection had moves it.
  t.learn_cid(b.id, Bytes(8, 1));
  f.io->arrive(addr("10.0.0.2:1"), short_header(Bytes(8, 1)));
  got = f.recv();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].src, b.alias);
}

TEST(PathTable, UnregisterRemovesEveryMapping) {
  PathFixture f;
  auto a = f.reg();
  auto b = f.reg();
  auto& t = f.sock->table();
  SocketAddr peer = addr("10.0.0.2:7000");
  t.add_remote(a.id, peer);
  t.add_remote(b.id, peer);
  t.learn_cid(a.id, Bytes(8, 0xAA));
  t.unregister(a.id);
  t.unregister(a.id);  // unknown now: nothing happens

  // Datagrams to the old alias are dropped with success.
  Bytes data(50, 0x41);
  EXPECT_TRUE(f.sock->try_send(Transmit{a.alias, data, Ecn::NotEct}));
  EXPECT_TRUE(f.io->take_sent().empty());
  // The remaining connection alone is registered at the address: a packet
  // with a's old CID now goes to it.
  f.io->arrive(peer, short_header(Bytes(8, 0xAA)));
  auto got = f.recv();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].src, b.alias);
  t.unregister(b.id);
  // Nobody left: long headers arrive with their real source, short ones drop.
  f.io->arrive(peer, short_header(Bytes(8, 0xAA)));
  f.io->arrive(peer, long_header(Bytes(8, 3), Bytes(8, 4)));
  got = f.recv();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].src, peer);
}

TEST(PathTable, PublishEventReachesTheConnectionsReceivers) {
  PathFixture f;
  auto r = f.reg();
  f.sock->table().publish_event(r.id, LinkEvent{LinkEvent::PathNotice{"path suspect"}});
  f.sock->table().publish_event(99, LinkEvent{LinkEvent::PathNotice{"nobody"}});
  auto ev = f.receivers[0].try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<LinkEvent::PathNotice>(ev->value).text, "path suspect");
  EXPECT_FALSE(f.receivers[0].try_recv());
}

}  // namespace
}  // namespace kova_net
