// A client connection and a server connection driven by hand, datagram by
// datagram, where a test must see each datagram one side writes.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "quic/quic_fixture.hpp"

namespace kova_net::quic {
namespace {

using namespace std::chrono_literals;

struct Written {
  Bytes bytes;
  SocketAddr to;
};

// Everything `from` writes now.
std::vector<Written> written(Connection& from, kova_rt::Instant now) {
  std::vector<Written> out;
  for (;;) {
    Bytes b(2048);
    SocketAddr to;
    const std::size_t len = from.write(b, now, &to, nullptr);
    if (len == 0) return out;
    b.resize(len);
    out.push_back(Written{std::move(b), to});
  }
}

// Everything `from` writes now, each datagram also read by `into` as coming
// from `src`.
std::vector<Written> pump(Connection& from, Connection& into, const SocketAddr& src, kova_rt::Instant now) {
  std::vector<Written> out = written(from, now);
  for (const Written& w : out) into.receive(w.bytes, src, now, Ecn::NotEct);
  return out;
}

// A client and a host connection by hand; the client's next packet reaches
// the host from `moved`, the host checks that address and the client
// answers. The client's answer, read by the host.
struct Moved : testing::HandPair {
  const SocketAddr moved = SocketAddr::v4(10, 0, 0, 1, 50001);

  std::vector<Written> answer() {
    for (int i = 0; i < 10; ++i) {  // the handshake's confirmation and acknowledgements settle
      now += 5ms;
      client->handle_due(now);
      server->handle_due(now);
      carry();
    }
    EXPECT_TRUE(client->send_datagram(Bytes(40, 0x5a)).has_value());
    now += 5ms;
    EXPECT_FALSE(pump(*client, *server, moved, now).empty());
    EXPECT_EQ(server->remote(), moved);
    now += 1ms;
    const std::vector<Written> check = pump(*server, *client, server_addr, now);
    EXPECT_FALSE(check.empty());
    if (!check.empty()) {
      EXPECT_EQ(check.front().to, moved);
    }
    now += 1ms;
    return pump(*client, *server, moved, now);
  }
};

// The host checks a client's new address (a NAT rebinding); the client
// answers with a path response padded to full size, which its stack sends
// only within the window and counts in flight without a probe timer. It goes
// twice in a row, byte for byte, so that one loss cannot leave the client
// with a window it can never free.
TEST(QuicPath, ClientSendsItsPathResponseTwice) {
  Moved p;
  const std::vector<Written> answer = p.answer();
  auto padded = std::find_if(answer.begin(), answer.end(), [&](const Written& w) { return w.bytes.size() >= 1200; });
  ASSERT_NE(padded, answer.end());
  ASSERT_NE(padded + 1, answer.end());
  EXPECT_EQ(padded->bytes, (padded + 1)->bytes);
  // The host took the answer (the copy is dropped as a duplicate), and the
  // session goes on.
  EXPECT_EQ(p.server->validated_remote(), p.moved);
  EXPECT_FALSE(p.server->end().has_value());
}

// The host acknowledges the client's path response alone, in a short packet
// that goes twice at once. Should both be lost, the client may never send
// anything again that asks for an acknowledgement, so the same packet goes
// again later, twice, and no more.
TEST(QuicPath, HostRepeatsItsAcknowledgementOfAPathResponseLater) {
  Moved p;
  (void)p.answer();
  // What the host writes now is lost on the way.
  const std::vector<Written> lost = written(*p.server, p.now);
  auto ack = std::find_if(lost.begin(), lost.end(), [](const Written& w) { return w.bytes.size() < 1200; });
  ASSERT_NE(ack, lost.end());
  ASSERT_NE(ack + 1, lost.end());
  EXPECT_EQ(ack->bytes, (ack + 1)->bytes);  // the copy at once
  int later = 0;
  for (int ms = 0; ms < 2000; ++ms) {
    p.now += 1ms;
    p.server->handle_due(p.now);
    for (const Written& w : written(*p.server, p.now)) {
      if (w.bytes != ack->bytes) continue;
      ++later;
      EXPECT_EQ(w.to, p.moved);
    }
  }
  EXPECT_EQ(later, 2);
}

// A copy of one of the client's datagrams reaches the host first from a third
// address, as an attacker on the path can make happen. The host moves there
// and checks the address; until it answers, the host sends it no more than
// three times what came from it, and nothing of the session's own.
TEST(QuicPath, HostSendsAnUncheckedAddressAtMostThreeTimesWhatItSent) {
  Moved p;
  for (int i = 0; i < 10; ++i) {
    p.now += 5ms;
    p.client->handle_due(p.now);
    p.server->handle_due(p.now);
    p.carry();
  }
  const SocketAddr third = SocketAddr::v4(10, 0, 0, 9, 40000);
  std::size_t from_third = 0, to_third = 0;
  // Everything the host writes now: to the client, or counted and lost.
  auto host_writes = [&] {
    for (const Written& w : written(*p.server, p.now)) {
      if (w.to == third) {
        to_third += w.bytes.size();
      } else {
        p.client->receive(w.bytes, w.to, p.now, Ecn::NotEct);
      }
    }
  };
  // The copied datagram is the client's acknowledgement of a datagram of
  // the host's: small, so that the limit is tight.
  EXPECT_TRUE(p.server->send_datagram(Bytes(40, 0x5a)).has_value());
  pump(*p.server, *p.client, p.server_addr, p.now);
  std::vector<Written> sent;
  for (int ms = 0; ms < 100 && sent.empty(); ++ms) {
    p.now += 1ms;
    p.client->handle_due(p.now);
    sent = written(*p.client, p.now);
  }
  ASSERT_FALSE(sent.empty());
  for (const Written& w : sent) {
    p.server->receive(w.bytes, third, p.now, Ecn::NotEct);
    from_third += w.bytes.size();
  }
  host_writes();
  for (const Written& w : sent) p.server->receive(w.bytes, p.client_addr, p.now, Ecn::NotEct);
  // The session goes on from the client's own address for a while.
  for (int ms = 0; ms < 3000; ++ms) {
    p.now += 1ms;
    if (ms % 10 == 0) {
      EXPECT_TRUE(p.client->send_datagram(Bytes(40, 0x5a)).has_value());
    }
    p.client->handle_due(p.now);
    p.server->handle_due(p.now);
    host_writes();
    pump(*p.client, *p.server, p.client_addr, p.now);
  }
  std::printf("to the third address %zu bytes for %zu from it\n", to_third, from_third);
  EXPECT_LE(to_third, 3 * from_third);
  EXPECT_EQ(p.server->validated_remote(), p.client_addr);
  EXPECT_FALSE(p.server->end().has_value());
}


// The host's full-size check of the client's new address fails, its probes
// lost on the way, and only then does the client's answer to one of them
// come: a full-size datagram from the new address, the client's first word
// since. The client's stack counts that answer in flight without a probe
// timer; should it also fill the client's window, the client can send
// nothing else until the host acknowledges something. So the host takes the
// answer as the peer's word that ends its wait: it acknowledges it, and the
// session goes on at the new address.
TEST(QuicPath, ClientsLateAnswerToAFailedCheckEndsTheHostsWait) {
  Moved p;
  (void)p.answer();
  std::vector<Written> held;  // the client's answers, late
  bool probe_delivered = false;
  for (int ms = 0; ms < 5000; ++ms) {
    p.now += 1ms;
    p.server->handle_due(p.now);
    p.client->handle_due(p.now);
    for (const Written& w : written(*p.server, p.now)) {
      // One full-size probe reaches the client; all else is lost.
      if (!probe_delivered && w.bytes.size() >= 1200 && w.to == p.moved) {
        probe_delivered = true;
        p.client->receive(w.bytes, p.server_addr, p.now, Ecn::NotEct);
      }
    }
    for (Written& w : written(*p.client, p.now)) {
      if (w.bytes.size() >= 1200) held.push_back(std::move(w));
    }
  }
  ASSERT_TRUE(probe_delivered);
  ASSERT_FALSE(held.empty());
  ASSERT_FALSE(p.server->end().has_value()) << p.server->end()->reason;

  p.server->receive(held.front().bytes, p.moved, p.now, Ecn::NotEct);

  // From here the path carries everything; the host's media reach the
  // client at its new address.
  std::size_t media = 0;
  for (int ms = 0; ms < 3000; ++ms) {
    p.now += 1ms;
    if (ms % 20 == 0) {
      (void)p.server->send_datagram(Bytes(300, 0x33));
      (void)p.client->send_datagram(Bytes(40, 0x5a));
    }
    p.client->handle_due(p.now);
    p.server->handle_due(p.now);
    for (const Written& w : pump(*p.server, *p.client, p.server_addr, p.now)) {
      if (ms >= 2000 && w.to == p.moved && w.bytes.size() >= 300) ++media;
    }
    pump(*p.client, *p.server, p.moved, p.now);
  }
  ASSERT_FALSE(p.server->end().has_value()) << p.server->end()->reason;
  EXPECT_FALSE(p.client->end().has_value());
  EXPECT_GE(media, 40u) << "the host still waits";
  EXPECT_EQ(p.server->validated_remote(), p.moved);
}

}  // namespace
}  // namespace kova_net::quic
