#include <gtest/gtest.h>

#include "kova_rt/log.hpp"
#include "path/path_fixture.hpp"

namespace kova_net {
namespace {

using namespace testing;

// Registers a connection and gives it a direct route to `peer` the way the
// receive path does: the first QUIC packet from a registered remote.
PathTable::Registration routed(PathFixture& f, const SocketAddr& peer, bool viewer_dials = true) {
  auto r = f.reg(viewer_dials);
  f.sock->table().add_remote(r.id, peer);
  f.io->arrive(peer, long_header(Bytes(8, static_cast<std::uint8_t>(r.id)), Bytes(8, 0x77)));
  EXPECT_EQ(f.recv().size(), 1u);
  return r;
}

TEST(PathSocketSend, AliasRangeAndBroadcast) {
  PathFixture f;
  Bytes data(30, 0x41);
  EXPECT_TRUE(f.sock->try_send(Transmit{addr("240.0.0.7:9"), data, Ecn::NotEct}));
  EXPECT_TRUE(f.sock->try_send(Transmit{addr("[::ffff:240.0.0.7]:9"), data, Ecn::NotEct}));
  EXPECT_TRUE(f.io->take_sent().empty());
  EXPECT_TRUE(f.sock->try_send(Transmit{addr("255.255.255.255:9"), data, Ecn::NotEct}));
  EXPECT_EQ(f.io->take_sent().size(), 1u);
  // A registered connection without a route loses its datagrams silently.
  auto r = f.reg();
  EXPECT_TRUE(f.sock->try_send(Transmit{r.alias, data, Ecn::NotEct}));
  EXPECT_TRUE(f.io->take_sent().empty());
}

TEST(PathSocketSend, AliasGoesToRouteWithEcn) {
  PathFixture v6(addr("[::1]:4433"));
  SocketAddr peer = addr("10.0.0.2:6000");
  auto r = routed(v6, peer);
  Bytes data = short_header(Bytes(8, 5), 300);
  // The endpoint on an IPv6 socket uses the mapped alias.
  ASSERT_EQ(r.alias.to_string(), "[::ffff:240.0.0.1]:9");
  EXPECT_TRUE(v6.sock->try_send(Transmit{r.alias, data, Ecn::Ect0}));
  auto sent = v6.io->take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].peer, peer);
  EXPECT_EQ(sent[0].bytes, data);
  EXPECT_EQ(sent[0].ecn, Ecn::Ect0);
}

// A full socket holds every sender back, routed or not, so the connection
// keeps its packets; other errors drop the datagram.
TEST(PathSocketSend, WouldBlockReachesTheEndpointAndOtherErrorsDrop) {
  PathFixture f;
  auto r = routed(f, addr("10.0.0.2:6000"));
  Bytes data(60, 0x41);
  for (const SocketAddr& dest : {r.alias, addr("10.0.0.3:1")}) {
    f.io->fail_next_send(IoErrorKind::WouldBlock);
    auto res = f.sock->try_send(Transmit{dest, data, Ecn::NotEct});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, IoErrorKind::WouldBlock);
  }
  f.io->fail_next_send(IoErrorKind::MessageTooLarge);
  EXPECT_TRUE(f.sock->try_send(Transmit{addr("10.0.0.3:1"), data, Ecn::NotEct}));
  f.io->fail_next_send(IoErrorKind::MessageTooLarge);
  EXPECT_TRUE(f.sock->try_send(Transmit{r.alias, data, Ecn::NotEct}));
  EXPECT_EQ(f.sock->routed_drops(), 1u);
  EXPECT_FALSE(f.sock->first_failure());
}

TEST(PathSocketSend, BatchStopsAtTheFirstBlockedDatagram) {
  PathFixture f;
  auto r = routed(f, addr("10.0.0.2:6000"));
  Bytes data(60, 0x41);
  Transmit batch[] = {{r.alias, data, Ecn::NotEct}, {addr("10.0.0.3:1"), data, Ecn::NotEct},
                      {r.alias, data, Ecn::NotEct}};
  // The fake takes a batch whole; the first call fails at the routed one.
  f.io->fail_next_send(IoErrorKind::WouldBlock);
  auto res = f.sock->try_send_batch(batch);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, IoErrorKind::WouldBlock);
  EXPECT_TRUE(f.io->take_sent().empty());
  res = f.sock->try_send_batch(batch);
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, 3u);
  EXPECT_EQ(f.io->take_sent().size(), 3u);
}

// Runs to one destination, broken by a routed alias or another address,
// each go where their own datagram says, in order, with its own mark.
TEST(PathSocketSend, BatchKeepsEachDatagramsDestinationAndMark) {
  PathFixture f;
  const SocketAddr routed_peer = addr("10.0.0.2:6000");
  auto r = routed(f, routed_peer);
  const SocketAddr a = addr("10.0.0.3:1");
  const SocketAddr b = addr("10.0.0.4:2");
  const SocketAddr gone = addr("240.0.0.77:9");
  struct Case {
    SocketAddr dest;
    Ecn ecn;
    std::optional<SocketAddr> reaches;  // none: dropped
  };
  const Case cases[] = {
      {a, Ecn::Ect0, a},          {a, Ecn::NotEct, a},          {r.alias, Ecn::Ect1, routed_peer},
      {a, Ecn::Ect0, a},          {gone, Ecn::NotEct, std::nullopt}, {b, Ecn::Ce, b},
      {b, Ecn::NotEct, b},        {r.alias, Ecn::NotEct, routed_peer}, {r.alias, Ecn::Ect0, routed_peer},
  };
  std::vector<Bytes> payloads;
  std::vector<Transmit> batch;
  for (std::size_t i = 0; i < std::size(cases); ++i) payloads.push_back(Bytes(40, static_cast<std::uint8_t>(i)));
  for (std::size_t i = 0; i < std::size(cases); ++i) batch.push_back(Transmit{cases[i].dest, payloads[i], cases[i].ecn});
  auto res = f.sock->try_send_batch(batch);
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, batch.size());
  auto sent = f.io->take_sent();
  std::size_t k = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].reaches) continue;
    ASSERT_LT(k, sent.size());
    EXPECT_EQ(sent[k].peer, *cases[i].reaches) << i;
    EXPECT_EQ(sent[k].ecn, cases[i].ecn) << i;
    EXPECT_EQ(sent[k].bytes, payloads[i]) << i;
    ++k;
  }
  EXPECT_EQ(k, sent.size());
}

TEST(PathSocketSend, FirstFatalFailureIsKeptOnce) {
  PathFixture f;
  Bytes data(10, 0x41);
  f.io->fail_next_send(IoErrorKind::BrokenPipe);
  f.io->fail_next_send(IoErrorKind::NotConnected);
  ::testing::internal::CaptureStderr();
  kova_rt::log::init(*kova_rt::log::Filter::parse("warn"));
  f.sock->send_to(addr("10.0.0.3:1"), data);
  EXPECT_TRUE(f.sock->try_send(Transmit{addr("10.0.0.3:1"), data, Ecn::NotEct}));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.sock->first_failure(), "broken pipe");
  std::size_t first = log.find("socket failed: broken pipe");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("local=10.0.0.1:4433"), std::string::npos) << log;
  EXPECT_EQ(log.find("socket failed", first + 1), std::string::npos) << log;
}

TEST(PathSocketSend, UnansweredSinceFollowsReplyElicitingSends) {
  PathFixture f;
  SocketAddr peer = addr("10.0.0.2:6000");
  auto r = routed(f, peer);
  auto& t = f.sock->table();
  PathAddr route = PathAddr::to(peer);
  ASSERT_EQ(t.route_of(r.id), route);

  struct Case {
    const char* what;
    Bytes bytes;
    bool starts;
  };
  Bytes stun_answer = stun_request();
  stun_answer[1] = 0x01 | 0x00;
  stun_answer[0] = 0x01;  // class bit C1: a response
  const Case cases[] = {
      {"ack-only short header", short_header(Bytes(8, 1), 40), false},
      {"stun response", stun_answer, false},
      {"short header over 80 bytes", short_header(Bytes(8, 1), 100), true},
      {"stun request", stun_request(), true},
      {"long header", long_header(Bytes(8, 1), Bytes(8, 2), 50), true},
  };
  for (const auto& c : cases) {
    t.note_heard(peer);  // clears it
    ASSERT_FALSE(t.unanswered_since(r.id));
    t.send(r.id, route, c.bytes, Ecn::NotEct);
    EXPECT_EQ(t.unanswered_since(r.id).has_value(), c.starts) << c.what;
    EXPECT_TRUE(t.last_send(r.id)) << c.what;
  }
  // A send on a route other than the current one does not start it.
  t.note_heard(peer);
  t.send(r.id, PathAddr::to(addr("10.0.0.9:1")), stun_request(), Ecn::NotEct);
  EXPECT_FALSE(t.unanswered_since(r.id));
  // Any received datagram of the connection clears it.
  t.send(r.id, route, stun_request(), Ecn::NotEct);
  ASSERT_TRUE(t.unanswered_since(r.id));
  f.io->arrive(peer, short_header(Bytes(8, 1), 30));
  f.recv();
  EXPECT_FALSE(t.unanswered_since(r.id));
}

// The mark belongs to the route it was set on: relayed traffic must not hide a
// direct route that stopped answering, and a mark from an earlier route says
// nothing about the current one.
TEST(PathSocketSend, UnansweredSinceIsClearedOnlyByItsOwnRoute) {
  PathFixture f;
  SocketAddr peer = addr("10.0.0.2:6000");
  auto r = routed(f, peer);
  auto& t = f.sock->table();
  const PathAddr direct = PathAddr::to(peer);

  t.send(r.id, direct, stun_request(), Ecn::NotEct);
  const auto since = t.unanswered_since(r.id);
  ASSERT_TRUE(since);
  t.note_heard(r.id);  // the relay leg hears from the peer
  EXPECT_EQ(t.unanswered_since(r.id), since);
  t.send(r.id, direct, stun_request(), Ecn::NotEct);  // a later send keeps the first instant
  EXPECT_EQ(t.unanswered_since(r.id), since);
  f.io->arrive(peer, short_header(Bytes(8, 1), 30));
  f.recv();
  EXPECT_FALSE(t.unanswered_since(r.id));

  // Moved to the relay: the direct route's old mark is not the relay's.
  t.send(r.id, direct, stun_request(), Ecn::NotEct);
  ASSERT_TRUE(t.switch_route(r.id, PathAddr::relay()));
  EXPECT_FALSE(t.unanswered_since(r.id));
  t.send(r.id, PathAddr::relay(), stun_request(), Ecn::NotEct);
  ASSERT_TRUE(t.unanswered_since(r.id));
  f.io->arrive(peer, short_header(Bytes(8, 1), 30));  // direct traffic does not answer the relay
  f.recv();
  EXPECT_TRUE(t.unanswered_since(r.id));
  t.note_heard(r.id);
  EXPECT_FALSE(t.unanswered_since(r.id));
}

TEST(PathSocketSend, LongHeaderTeachesTheSourceConnectionId) {
  PathFixture f;
  SocketAddr peer = addr("10.0.0.2:6000");
  auto a = routed(f, peer);
  auto b = f.reg();
  f.sock->table().add_remote(b.id, peer);
  // a sends a long header with a 5-byte source CID: that becomes the local
  // CID length for short headers, and the CID routes to a.
  Bytes scid{9, 9, 9, 9, 9};
  EXPECT_TRUE(f.sock->try_send(Transmit{a.alias, long_header(Bytes(8, 1), scid, 60), Ecn::NotEct}));
  f.io->arrive(peer, short_header(scid, 60));
  auto got = f.recv();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].src, a.alias);
}

}  // namespace
}  // namespace kova_net
