// The UDP relay leg against the fake relay over loopback: the bind answers,
// and a viewer's QUIC connection reaching the host through the leg's sealed
// data plane, with forged, short and replayed packets refused on the way.
#include <gtest/gtest.h>

#include "fake_udp_relay.hpp"
#include "kova_net/relay_packet.hpp"
#include "kova_net/relay/relay_udp.hpp"
#include "kova_net/tls/tls_client_config.hpp"
#include "kova_rt/broadcast.hpp"
#include "quic/endpoint_fixture.hpp"

namespace kova_net {
namespace {

using quic::testing::Awaitable;
using quic::testing::EndpointPair;
using UdpScript = kova_test::FakeUdpRelayScript;
using Bytes = std::vector<std::uint8_t>;

// Member order matters: the relay is built on the runtime inside p, so p has to come first, and
// the constructor body then fills ctx from both.
struct RelayRig {
  EndpointPair p;
  kova_test::FakeUdpRelay relay;
  RelayContext ctx;

  explicit RelayRig(UdpScript script = {}) : relay(*p.rt, script) {
    // The only trust root is a pin on the fake relay's own key digest, so no CA takes part in this
    // handshake.
    ctx.udp_tls = *tls::build_tls_config(*p.host_id, tls::TrustRoots{tls::TrustRoots::Pins{{relay.identity().key_digest()}}},
                                         "kova-relay/1");
    ctx.socket = p.host_sock;
    ctx.endpoint = p.host;
    ctx.executor = p.rt->executor();
    ctx.clock = &p.rt->clock();
  }
  // An empty string stands for the fake relay's own address; a test passes text only to try
  // another one. The bytes 1, 2, 3 are the ticket that BindAnswers looks for in the relay's first
  // message.
  std::expected<std::shared_ptr<RelayLeg>, EndpointError> connect(std::string udp = {}) {
    if (udp.empty()) udp = relay.addr().to_string();
    return p.run(connect_udp_relay(udp, "", Bytes{1, 2, 3}, ctx));
  }
};

TEST(UdpRelayLegLoopback, BindAnswers) {
  struct Case {
    UdpScript::Answer answer;
    std::optional<std::string> error;
    bool peer_ready;
  };
  // The script is fixed when the rig is built, so each answer gets a fresh rig. PeerReadyFirst
  // still has to produce a bound leg, with peer_ready already set when connect returns.
  for (const Case& c : {Case{UdpScript::Answer::Bound, std::nullopt, false},
                        Case{UdpScript::Answer::PeerReadyFirst, std::nullopt, true},
                        Case{UdpScript::Answer::Error, "relay: relay error 403: denied", false},
                        Case{UdpScript::Answer::CloseStream, "relay: relay closed the control stream", false}}) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    RelayRig rig(UdpScript{c.answer});
    auto leg = rig.connect();
    if (c.error) {
      ASSERT_FALSE(leg.has_value());
      EXPECT_EQ(leg.error().text(), *c.error);
      continue;
    }
    ASSERT_TRUE(leg.has_value()) << leg.error().text();
    EXPECT_EQ((*leg)->kind_name(), "udp");
    EXPECT_EQ((*leg)->channel, 7);
    EXPECT_EQ((*leg)->observed_addr, SocketAddr::v4(192, 0, 2, 7, 4000));
    EXPECT_EQ((*leg)->peer_ready.get(), c.peer_ready);
    auto got = rig.relay.received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].bind().ticket(), "\x01\x02\x03");
  }
  RelayRig rig;
  EXPECT_EQ(rig.connect("no-port").error().text(), "relay: no UDP relay address");
}

TEST(UdpRelayLegLoopback, ViewerReachesTheHostThroughTheLeg) {
  RelayRig rig;
  auto leg = rig.connect();
  ASSERT_TRUE(leg.has_value()) << leg.error().text();
  auto& udp = std::get<RelayLeg::Udp>((*leg)->transport);
  auto [events_tx, events_rx] = kova_rt::broadcast::channel<LinkEvent>(kLinkEventCapacity);
  // The id ties the leg to this connection in the socket's table, and the alias is the address
  // under which the host will see the viewer.
  auto reg = rig.p.host_sock->table().register_conn(events_tx, true);
  rig.p.host_sock->table().attach_relay_leg(reg.id, udp.leg, (*leg)->max_kbps);
  // The relay has to know the viewer's address before the dial below sends its first packet.
  rig.relay.set_peer(rig.p.viewer_sock->local());

  rig.p.run([&]() -> Awaitable {
    // The viewer dials the relay's far side; the host sees it under the alias.
    auto client = rig.p.dial(rig.p.client_config(), rig.relay.peer_side_addr());
    EXPECT_TRUE(client.has_value());
    auto in = co_await rig.p.host->accept();
    EXPECT_TRUE(in.has_value());
    // ASSERT macros expand to a plain return, which a coroutine may not contain, so the body uses
    // EXPECT and leaves with co_return.
    if (!in) co_return;
    EXPECT_EQ(in->remote().unmapped(), reg.alias.unmapped());
    auto server = in->accept(nullptr, rig.p.strand);
    EXPECT_TRUE(server.has_value());
    EXPECT_TRUE((co_await (*client)->established()).has_value());
    EXPECT_TRUE((co_await (*server)->established()).has_value());

    auto id = co_await (*client)->open_stream(true, 0);
    const Bytes hello(3000, 0x5A);
    EXPECT_TRUE((co_await (*client)->write_all(*id, hello)).has_value());
    (void)(*client)->finish(*id);
    auto sid = co_await (*server)->accept_stream(true);
    Bytes got, buf(4096);
    // One read may return only part of the 3000 bytes, so pieces are collected until fin. A failed
    // read also ends the loop, and the comparison below then reports what is missing.
    for (;;) {
      auto r = co_await (*server)->read(*sid, buf);
      if (!r) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->bytes));
      if (r->fin) break;
    }
    EXPECT_EQ(got, hello);
    EXPECT_TRUE((*server)->send_datagram(Bytes{7, 7, 7}).has_value());
    auto dgram = co_await (*client)->read_datagram();
    EXPECT_TRUE(dgram.has_value());
    if (dgram) {
      EXPECT_EQ(*dgram, (Bytes{7, 7, 7}));
    }
  }());
  // Together these show that the connection really used the sealed path and that the relay refused
  // none of its packets.
  EXPECT_GT(rig.relay.opened(), 0u);
  EXPECT_EQ(rig.relay.refused(), 0u);

  // Toward the relay: a tampered copy, a cut one and the same packet again
  // are all refused by the relay's opener.
  Bytes last = rig.relay.last_sealed();
  ASSERT_GT(last.size(), kRelayOverhead);
  auto refused_before = rig.relay.refused();
  {
    UdpRelayLeg& host_leg = *udp.leg;
    Bytes sealed(64 + kRelayOverhead);
    const Bytes payload(64, 1);
    // The packet is sealed by the same leg the connection used, so it carries that leg's next
    // counter and is new to the relay.
    const std::size_t n = host_leg.seal(payload, sealed);
    sealed.resize(n);
    Bytes forged = sealed;
    // The header takes 11 bytes, so byte 20 lies in the payload and only the tag can reveal the
    // change.
    forged[20] ^= 1;
    Bytes cut(sealed.begin(), sealed.begin() + 20);
    // Order matters: the forged copy shares its counter with the genuine packet and goes first.
    // The first genuine copy is accepted and the second is a replay, so four sends give three
    // refusals.
    for (const Bytes& b : {forged, cut, sealed, sealed}) {
      Transmit t{rig.relay.addr(), b};
      (void)rig.p.host_sock->try_send(t);
    }
  }
  // UDP gives no sign of delivery, so the relay's count is polled for up to 100 times 10 ms, about
  // a second.
  for (int i = 0; i < 100 && rig.relay.refused() < refused_before + 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rig.relay.refused(), refused_before + 3);  // forged, cut, replayed
}

}  // namespace
}  // namespace kova_net
