#include <gtest/gtest.h>

#include "path/path_fixture.hpp"

namespace kova_net {
namespace {

using namespace testing;

const SocketAddr kPeer = addr("10.0.0.2:7000");

TEST(PathSocketRecv, UnknownSourcesAndTheAliasRange) {
  PathFixture f;
  f.io->arrive(addr("240.0.0.7:9"), long_header(Bytes(8, 1), Bytes(8, 2)));
  f.io->arrive(kPeer, short_header(Bytes(8, 1)));
  f.io->arrive(kPeer, long_header(Bytes(8, 1), Bytes(8, 2)), Ecn::Ce);
  auto got = f.recv();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].src, kPeer);
  EXPECT_EQ(got[0].ecn, Ecn::Ce);
  // After the host sent to the address, its short headers come through.
  EXPECT_TRUE(f.sock->try_send(Transmit{kPeer, Bytes(20, 0x41), Ecn::NotEct}));
  f.io->arrive(kPeer, short_header(Bytes(8, 1)), Ecn::Ect1);
  got = f.recv();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ecn, Ecn::Ect1);
}

// A short header from an address the host never sent to: the endpoint's
// check decides (a live connection's ID after the client's address changed);
// without a check, or for an ID it does not know, the datagram is dropped.
TEST(PathSocketRecv, ShortHeaderFromNewAddressNeedsALiveConnectionId) {
  PathFixture f;
  const SocketAddr moved = addr("10.0.0.2:7001");
  std::vector<Bytes> asked;
  f.io->arrive(moved, short_header(Bytes(8, 0x0A)));
  EXPECT_TRUE(f.recv().empty());
  f.sock->set_live_cid_check([&](std::span<const std::uint8_t> d) {
    asked.emplace_back(d.begin(), d.end());
    return d.size() > 1 && d[1] == 0x0A;
  });
  f.io->arrive(moved, short_header(Bytes(8, 0x0A)), Ecn::Ect0);
  f.io->arrive(moved, short_header(Bytes(8, 0x0B)));
  f.io->arrive(addr("240.0.0.9:9"), short_header(Bytes(8, 0x0A)));  // the alias range: never
  auto got = f.recv();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].src, moved);
  EXPECT_EQ(got[0].ecn, Ecn::Ect0);
  EXPECT_EQ(got[0].bytes, short_header(Bytes(8, 0x0A)));
  EXPECT_EQ(asked.size(), 2u);
  // Registered addresses and long headers never ask: the table and the
  // endpoint's own rules place them.
  auto r = f.reg();
  f.sock->table().add_remote(r.id, kPeer);
  f.io->arrive(kPeer, short_header(Bytes(8, 0x0B)));
  f.io->arrive(addr("10.0.0.3:7002"), long_header(Bytes(8, 0x0B), Bytes(8, 2)));
  EXPECT_EQ(f.recv().size(), 2u);
  EXPECT_EQ(asked.size(), 2u);
  f.sock->clear_live_cid_check();
  f.io->arrive(moved, short_header(Bytes(8, 0x0A)));
  EXPECT_TRUE(f.recv().empty());
}

// A relayed datagram queued while the reader had no waiter set wakes the
// next waiter at once instead of waiting for the socket.
TEST(PathSocketRecv, RelayedDatagramQueuedBeforeTheWaitWakesItAtOnce) {
  PathFixture f;
  auto r = f.reg();
  ASSERT_TRUE(f.sock->push_relayed(r.id, short_header(Bytes(8, 9))));
  int woke = 0;
  f.sock->wait_readable([&] { ++woke; });
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(f.recv().size(), 1u);
  // With nothing queued the waiter waits, and a relayed datagram wakes it.
  f.sock->wait_readable([&] { ++woke; });
  EXPECT_EQ(woke, 1);
  ASSERT_TRUE(f.sock->push_relayed(r.id, short_header(Bytes(8, 9))));
  EXPECT_EQ(woke, 2);
}

// Two connections registered at one address, the packet's CID unknown.
TEST(PathSocketRecv, SharedAddressChoosesByWhoDials) {
  struct Case {
    bool first_dials;
    bool second_dials;
    std::vector<int> receivers;  // 0 first, 1 second, in delivery order
  };
  const Case cases[] = {
      {true, false, {1}},
      {false, true, {0}},
      {true, true, {1}},
      {false, false, {0, 1}},
  };
  for (const auto& c : cases) {
    PathFixture f;
    PathTable::Registration regs[] = {f.reg(c.first_dials), f.reg(c.second_dials)};
    for (auto& r : regs) f.sock->table().add_remote(r.id, kPeer);
    f.io->arrive(kPeer, short_header(Bytes(8, 0x55)), Ecn::Ect0);
    auto got = f.recv();
    ASSERT_EQ(got.size(), c.receivers.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].src, regs[c.receivers[i]].alias);
      EXPECT_EQ(got[i].ecn, Ecn::Ect0);
      EXPECT_EQ(got[i].bytes, short_header(Bytes(8, 0x55)));
    }
  }
}

// Packets of one connection never reach another that shares its address.
TEST(PathSocketRecv, ConnectionIdKeepsConnectionsApart) {
  PathFixture f;
  auto a = f.reg(false);
  auto b = f.reg(false);
  auto& t = f.sock->table();
  t.add_remote(a.id, kPeer);
  t.add_remote(b.id, kPeer);
  t.learn_cid(a.id, Bytes(8, 0xA));
  t.learn_cid(b.id, Bytes(8, 0xB));
  // Runs of one connection's packets in one read, and single ones between.
  for (int i = 0; i < 3; ++i) {
    f.io->arrive(kPeer, short_header(Bytes(8, 0xA)));
    f.io->arrive(kPeer, short_header(Bytes(8, 0xA)));
    f.io->arrive(kPeer, short_header(Bytes(8, 0xB)));
  }
  f.io->arrive(kPeer, long_header(Bytes(8, 0xB), Bytes(4, 1)));
  f.io->arrive(kPeer, short_header(Bytes(8, 0xB)));
  auto got = f.recv(16);
  ASSERT_EQ(got.size(), 11u);
  for (const auto& g : got) {
    // The destination CID names the connection; the alias must match it.
    bool for_a = g.bytes[1 + (g.bytes[0] & 0x80 ? 5 : 0)] == 0xA;
    EXPECT_EQ(g.src, for_a ? a.alias : b.alias);
  }
  // A CID of a connection not registered at this source: dropped, but the
  // address's connections still heard it.
  auto c = f.reg();
  t.learn_cid(c.id, Bytes(8, 0xC));
  SocketAddr other = addr("10.0.0.3:7000");
  t.add_remote(a.id, other);
  f.io->arrive(other, short_header(Bytes(8, 0xC)));
  EXPECT_TRUE(f.recv().empty());
  EXPECT_TRUE(t.last_heard(a.id, PathAddr::to(other)));
  EXPECT_FALSE(t.last_heard(c.id, PathAddr::to(other)));
}

TEST(PathSocketRecv, StunGoesToSinksNotTheEndpoint) {
  PathFixture f;
  auto r = f.reg();
  f.sock->table().add_remote(r.id, kPeer);
  auto own = std::make_shared<RecordingSink>(false);
  auto global_a = std::make_shared<RecordingSink>(true);
  auto global_b = std::make_shared<RecordingSink>(true);
  f.sock->table().set_sink(r.id, own);
  f.sock->table().add_sink(global_a);
  f.sock->table().add_sink(global_b);
  {
    auto dead = std::make_shared<RecordingSink>(true);
    f.sock->table().add_sink(dead);
  }
  f.io->arrive(kPeer, stun_request());
  EXPECT_TRUE(f.recv().empty());
  ASSERT_EQ(own->seen.size(), 1u);
  EXPECT_EQ(own->seen[0].first, PathAddr::to(kPeer));
  EXPECT_EQ(global_a->seen.size(), 1u);
  EXPECT_TRUE(global_b->seen.empty());  // a consumed it
  EXPECT_TRUE(f.sock->table().last_heard(r.id, PathAddr::to(kPeer)));

  // Over a relay only the connection's own sink is asked.
  ASSERT_TRUE(f.sock->push_relayed(r.id, stun_request()));
  EXPECT_TRUE(f.recv().empty());
  ASSERT_EQ(own->seen.size(), 2u);
  EXPECT_TRUE(own->seen[1].first.is_relay());
  EXPECT_EQ(global_a->seen.size(), 1u);
}

TEST(PathSocketRecv, RelayedQueueIsBoundedAndDeliversFirst) {
  PathFixture f;
  auto r = f.reg();
  Bytes pkt = short_header(Bytes(8, 3), 60);
  for (std::size_t i = 0; i < kRelayedQueueCapacity; ++i) ASSERT_TRUE(f.sock->push_relayed(r.id, pkt));
  EXPECT_FALSE(f.sock->push_relayed(r.id, pkt));
  f.io->arrive(kPeer, long_header(Bytes(8, 1), Bytes(8, 2)));
  auto got = f.recv(kRelayedQueueCapacity + 1);
  ASSERT_EQ(got.size(), kRelayedQueueCapacity + 1);
  EXPECT_EQ(got[0].src, r.alias);
  EXPECT_FALSE(got[0].ecn);
  EXPECT_EQ(got.back().src, kPeer);
  EXPECT_EQ(f.sock->table().route_of(r.id), PathAddr::relay());
  EXPECT_TRUE(f.sock->table().last_heard(r.id, PathAddr::relay()));

  // Empty payloads, unknown first bytes and oversize datagrams go nowhere.
  ASSERT_TRUE(f.sock->push_relayed(r.id, {}));
  ASSERT_TRUE(f.sock->push_relayed(r.id, Bytes{0x3F, 1, 2, 3}));
  ASSERT_TRUE(f.sock->push_relayed(r.id, Bytes(3000, 0x41)));
  ASSERT_TRUE(f.sock->push_relayed(r.id, pkt));
  got = f.recv(4, 2048);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, pkt);
}

// A leg that meets the full queue is called back once a quarter of it has
// been taken out, and nothing it pushed is lost.
TEST(PathSocketRecv, FullRelayedQueueCallsTheLegBackWithRoom) {
  PathFixture f;
  auto r = f.reg();
  Bytes pkt = short_header(Bytes(8, 3), 60);
  for (std::size_t i = 0; i < kRelayedQueueCapacity; ++i) ASSERT_TRUE(f.sock->push_relayed(r.id, pkt));
  int calls = 0;
  EXPECT_FALSE(f.sock->push_relayed(r.id, pkt, [&] { ++calls; }));
  EXPECT_EQ(f.sock->relayed_backlog(), kRelayedQueueCapacity);
  EXPECT_EQ(f.recv(kRelayedQueueCapacity / 4 - 1).size(), kRelayedQueueCapacity / 4 - 1);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(f.recv(1).size(), 1u);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(f.sock->push_relayed(r.id, pkt));
  EXPECT_EQ(f.recv(kRelayedQueueCapacity).size(), kRelayedQueueCapacity * 3 / 4 + 1);
  EXPECT_EQ(calls, 1);
}

TEST(PathSocketRecv, RelayDataPacketsBetweenTwoSockets) {
  FakeNet net;
  PathFixture host(addr("10.0.0.1:4433"), &net);
  PathFixture relay_side(addr("10.0.0.9:3478"), &net);
  std::array<std::uint8_t, 32> k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  auto h = host.reg();
  auto p = relay_side.reg();
  // Each side's leg points at the other socket; channel 5 on both.
  auto host_leg = std::make_shared<UdpRelayLeg>(k1, k2, relay_side.sock->local(), 5);
  auto peer_leg = std::make_shared<UdpRelayLeg>(k2, k1, host.sock->local(), 5);
  host.sock->table().attach_relay_leg(h.id, host_leg, std::nullopt);
  relay_side.sock->table().attach_relay_leg(p.id, peer_leg, std::nullopt);

  // The peer's first relayed QUIC packet routes the host's connection.
  Bytes hello = short_header(Bytes(8, 0x21), 200);
  relay_side.sock->table().send(p.id, PathAddr::relay(), hello, Ecn::Ect0);
  auto got = host.recv();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].src, h.alias);
  EXPECT_EQ(got[0].bytes, hello);
  EXPECT_EQ(got[0].ecn, Ecn::Ect0);
  EXPECT_EQ(host.sock->table().route_of(h.id), PathAddr::relay());

  // The host answers through its alias; the peer opens it.
  Bytes answer = short_header(Bytes(8, 0x22), 300);
  EXPECT_TRUE(host.sock->try_send(Transmit{h.alias, answer, Ecn::NotEct}));
  auto sent = host.io->take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.size(), answer.size() + kRelayOverhead);
  got = relay_side.recv();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, answer);

  // Replayed, forged, short and wrong-channel packets reach nobody.
  Bytes replay = sent[0].bytes;
  Bytes forged = replay;
  forged[40] ^= 1;
  Bytes other_channel(answer.size() + kRelayOverhead);
  UdpRelayLeg(k1, k2, relay_side.sock->local(), 6).seal(answer, other_channel);
  Bytes wrong_key(answer.size() + kRelayOverhead);
  UdpRelayLeg(k2, k2, relay_side.sock->local(), 5).seal(answer, wrong_key);
  for (const Bytes& b : {replay, forged, Bytes{0x3F, 0}, Bytes(replay.begin(), replay.begin() + 26), other_channel,
                         wrong_key})
    relay_side.io->arrive(host.sock->local(), b);
  // From a different address the channel is not mapped.
  Bytes fresh(answer.size() + kRelayOverhead);
  host_leg->seal(answer, fresh);
  relay_side.io->arrive(addr("10.0.0.8:3478"), fresh);
  EXPECT_TRUE(relay_side.recv().empty());
  relay_side.io->arrive(host.sock->local(), fresh);
  EXPECT_EQ(relay_side.recv().size(), 1u);
  // Nor in one read right after a packet of that channel from the relay.
  Bytes next(answer.size() + kRelayOverhead), elsewhere(answer.size() + kRelayOverhead);
  host_leg->seal(answer, next);
  host_leg->seal(answer, elsewhere);
  relay_side.io->arrive(host.sock->local(), next);
  relay_side.io->arrive(addr("10.0.0.8:3478"), elsewhere);
  got = relay_side.recv(4);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].src, p.alias);
}

TEST(PathSocketRecv, CaptureTapAndIgnoredKinds) {
  PathFixture f;
  std::vector<Bytes> captured;
  std::vector<std::pair<SocketAddr, Bytes>> tapped;
  SocketAddr gateway = addr("10.0.0.254:5351");
  // Unset, both drop their datagrams.
  f.io->arrive(kPeer, Bytes{0x10, 1});
  EXPECT_TRUE(f.recv().empty());
  f.sock->set_capture(gateway, [&](std::span<const std::uint8_t> b) {
    captured.emplace_back(b.begin(), b.end());
    return true;
  });
  f.sock->set_tap([&](const SocketAddr& s, std::span<const std::uint8_t> b) {
    tapped.emplace_back(s, Bytes(b.begin(), b.end()));
    return true;
  });
  f.io->arrive(gateway, long_header(Bytes(8, 1), Bytes(8, 2)));
  f.io->arrive(kPeer, Bytes{});
  f.io->arrive(kPeer, Bytes{0x10, 1});
  f.io->arrive(kPeer, Bytes{0x3E, 1, 2});
  EXPECT_TRUE(f.recv().empty());
  ASSERT_EQ(captured.size(), 1u);
  ASSERT_EQ(tapped.size(), 2u);
  EXPECT_TRUE(tapped[0].second.empty());
  EXPECT_EQ(tapped[1].second, (Bytes{0x10, 1}));
  f.sock->clear_capture();
  f.io->arrive(gateway, long_header(Bytes(8, 1), Bytes(8, 2)));
  EXPECT_EQ(f.recv().size(), 1u);
}

TEST(PathSocketRecv, ReceiveErrors) {
  PathFixture f;
  f.io->fail_next_recv(IoErrorKind::ConnectionRefused);
  f.io->fail_next_recv(IoErrorKind::ConnectionReset);
  f.io->arrive(kPeer, long_header(Bytes(8, 1), Bytes(8, 2)));
  EXPECT_EQ(f.recv().size(), 1u);
  EXPECT_TRUE(f.recv().empty());  // nothing ready

  f.io->fail_next_recv(IoErrorKind::Other);
  Bytes buf(2048);
  RecvSlot slot;
  slot.buf = buf;
  auto r = f.sock->poll_recv(std::span(&slot, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(f.sock->first_failure());
}

TEST(PathSocketRecv, WaitReadableWakesOnRelayedPush) {
  PathFixture f;
  auto r = f.reg();
  int woken = 0;
  f.sock->wait_readable([&] { ++woken; });
  ASSERT_TRUE(f.sock->push_relayed(r.id, short_header(Bytes(8, 1))));
  ASSERT_TRUE(f.sock->push_relayed(r.id, short_header(Bytes(8, 1))));
  f.io->arrive(kPeer, stun_request());
  EXPECT_EQ(woken, 1);
}

}  // namespace
}  // namespace kova_net
