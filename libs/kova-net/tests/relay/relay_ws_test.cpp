// The WebSocket relay leg against the fake relay behind TLS and the fake
// CONNECT proxy on loopback: bind answers, proxy replies, the server-name
// check before any connection, and a viewer's connection through the leg.
#include <gtest/gtest.h>

#include "fake_ws_relay.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_net/relay/relay_ws.hpp"
#include "kova_net/tls/tls_client_config.hpp"
#include "kova_rt/broadcast.hpp"
#include "kova_rt/timer.hpp"
#include "quic/endpoint_fixture.hpp"

namespace kova_net {
namespace {

using quic::testing::Awaitable;
using quic::testing::EndpointPair;
using WsScript = kova_test::FakeWsRelayScript;
using Proxy = kova_test::FakeConnectProxy;
using Bytes = std::vector<std::uint8_t>;

TEST(WsRelayMessage, TypeByteDecides) {
  // The same bytes are a control message or ignored depending only on the first argument.
  const Bytes ready = {0x00, 0x32, 0x00};
  EXPECT_TRUE(std::holds_alternative<WsRelayMessage::Control>(read_ws_relay_message(true, ready).value));
  EXPECT_TRUE(std::holds_alternative<WsRelayMessage::Ignored>(read_ws_relay_message(false, ready).value));
  const Bytes one = {0x01};
  auto p = read_ws_relay_message(true, one);
  ASSERT_TRUE(std::holds_alternative<WsRelayMessage::Packet>(p.value));
  // A lone type byte is still a packet, one with no content, because the type byte is not part of
  // the packet.
  EXPECT_TRUE(std::get<WsRelayMessage::Packet>(p.value).bytes.empty());
  // An empty message has no type byte, and 0x02 and 0xFF are unknown types. All are skipped
  // without an error; BadControl is kept for type 0x00 with a body that does not parse.
  for (const Bytes& ignored : {Bytes{}, Bytes{0x02, 0x00}, Bytes{0xFF}}) {
    EXPECT_TRUE(std::holds_alternative<WsRelayMessage::Ignored>(read_ws_relay_message(true, ignored).value));
  }
  EXPECT_TRUE(std::holds_alternative<WsRelayMessage::BadControl>(read_ws_relay_message(true, Bytes{0x00, 0xFF}).value));
}

// The relay is not a member here, so each test creates it after the rig with the script it needs.
// It is then destroyed before the rig, whose runtime it runs on.
struct WsRig {
  EndpointPair p;
  kova_test::TestPki pki = kova_test::make_test_pki();
  RelayContext ctx;

  WsRig() {
    // The store holds just this rig's CA, so the rig trusts a relay only if its certificate comes
    // from the same pki.
    auto store = std::make_shared<const tls::RootStore>(tls::RootStore::from_pem(pki.ca_pem).value());
    ctx.ws_tls = *tls::build_tls_config(*p.host_id, tls::TrustRoots{tls::TrustRoots::Roots{store}}, "http/1.1");
    ctx.socket = p.host_sock;
    ctx.endpoint = p.host;
    ctx.executor = p.rt->executor();
    ctx.clock = &p.rt->clock();
  }
  // The default connection id serves tests that send no packets through the leg. Tests that do
  // must pass the id from register_conn, so that relayed packets belong to the registered
  // connection.
  std::expected<std::shared_ptr<RelayLeg>, EndpointError> connect(std::string url, ConnId conn = 1) {
    return p.run(connect_relay(std::move(url), Bytes{4, 5}, ctx, conn));
  }
};

TEST(WsRelayLegLoopback, BindAnswers) {
  struct Case {
    WsScript::Answer answer;
    std::optional<std::string> error;
    bool peer_ready;
  };
  // An unreadable control message and a closed connection both end the bind, but with different
  // texts, so a caller can tell them apart.
  for (const Case& c : {Case{WsScript::Answer::Bound, std::nullopt, false},
                        Case{WsScript::Answer::PeerReadyFirst, std::nullopt, true},
                        Case{WsScript::Answer::Error, "relay: relay error 403: denied", false},
                        Case{WsScript::Answer::BadControl, "relay: bad control", false},
                        Case{WsScript::Answer::Close, "relay: relay closed", false}}) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    WsRig rig;
    kova_test::FakeWsRelay relay(*rig.p.rt, rig.pki, WsScript{c.answer});
    // The name localhost has to match the relay's certificate. The path and query are there to
    // show, further down, that they reach the relay unchanged.
    auto leg = rig.connect("wss://localhost:" + std::to_string(relay.port()) + "/relay?x=1");
    if (c.error) {
      ASSERT_FALSE(leg.has_value());
      EXPECT_EQ(leg.error().text(), *c.error);
      continue;
    }
    ASSERT_TRUE(leg.has_value()) << leg.error().text();
    EXPECT_EQ((*leg)->kind_name(), "wss");
    EXPECT_EQ((*leg)->channel, 9);
    EXPECT_EQ((*leg)->max_kbps, std::optional<std::uint32_t>(5000));
    EXPECT_EQ((*leg)->peer_ready.get(), c.peer_ready);
    EXPECT_EQ(relay.last_target(), "/relay?x=1");
    ASSERT_FALSE(relay.received().empty());
    // The ticket bytes 4 and 5 from the rig must arrive unchanged, in a bind that is the first
    // message.
    EXPECT_EQ(relay.received()[0].bind().ticket(), "\x04\x05");
    // Destroying the leg sends the close first.
    leg->reset();
    // The close travels through the runtime and TLS after the leg is gone, so the test polls for
    // it, for at most 1000 times 5 ms, or five seconds.
    for (int i = 0; i < 1000 && relay.received().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Exactly two messages are expected, the bind and then the close.
    ASSERT_EQ(relay.received().size(), 2u);
    EXPECT_TRUE(relay.received()[1].has_close());
  }
}

TEST(WsRelayLegLoopback, TlsAndNameFailures) {
  WsRig rig;
  kova_test::FakeWsRelay relay(*rig.p.rt, rig.pki, WsScript{});
  const std::string port = std::to_string(relay.port());
  // The IP address is in the certificate too.
  EXPECT_TRUE(rig.connect("wss://127.0.0.1:" + port + "/").has_value());
  // A server whose CA the host does not trust.
  WsRig other;
  // The second rig has its own CA, so it refuses a relay that the first rig has just connected to.
  // Only the certificate's issuer differs between the two attempts.
  auto refused = other.connect("wss://localhost:" + port + "/");
  ASSERT_FALSE(refused.has_value());
  // Only the prefix is checked; the rest of the text is left open.
  EXPECT_TRUE(refused.error().text().starts_with("relay: "));
  EXPECT_EQ(rig.connect("").error().text(), "relay: no WebSocket relay URL");
  EXPECT_EQ(rig.connect("https://localhost:" + port).error().text(), "relay: bad relay URL");
}

// The host offers neither a subprotocol nor an extension; a 101 that picks
// one is refused.
TEST(WsRelayLegLoopback, UnofferedSubprotocolOrExtensionIsRefused) {
  struct Case {
    const char* protocol;
    const char* extensions;
    const char* error;
  };
  // Each case sets one answer and leaves the other empty, so the expected text shows which of the
  // two checks refused it.
  for (const Case& c : {Case{"chat", "", "relay: relay chose a subprotocol that was not offered"},
                        Case{"", "permessage-deflate", "relay: relay chose an extension that was not offered"}}) {
    WsRig rig;
    WsScript script;
    script.answer_protocol = c.protocol;
    script.answer_extensions = c.extensions;
    kova_test::FakeWsRelay relay(*rig.p.rt, rig.pki, script);
    auto leg = rig.connect("wss://localhost:" + std::to_string(relay.port()) + "/relay");
    ASSERT_FALSE(leg.has_value()) << c.error;
    EXPECT_EQ(leg.error().text(), c.error);
    // The handshake has to be judged before the bind goes out, or the ticket would reach a relay
    // that was already refused.
    EXPECT_TRUE(relay.received().empty()) << "no bind after a refused handshake";
  }
}

TEST(WsRelayLegLoopback, ThroughTheProxy) {
  struct Case {
    Proxy::Mode mode;
    std::optional<std::string> error;
  };
  // Two texts cover four failures: a reply that is complete but not a proper 200 counts as
  // refused, while an early close and an oversized reply both count as closed, as in
  // read_connect_reply.
  for (const Case& c : {Case{Proxy::Mode::Tunnel, std::nullopt},
                        Case{Proxy::Mode::Refuse407, "relay: proxy refused CONNECT"},
                        Case{Proxy::Mode::NoSpaceAfterCode, "relay: proxy refused CONNECT"},
                        Case{Proxy::Mode::CloseEarly, "relay: proxy closed during CONNECT"},
                        Case{Proxy::Mode::Oversize, "relay: proxy closed during CONNECT"}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    WsRig rig;
    kova_test::FakeWsRelay relay(*rig.p.rt, rig.pki, WsScript{});
    Proxy proxy(*rig.p.rt, c.mode);
    // The proxy must be set before connect, which reads it from ctx.
    rig.ctx.proxy = proxy.addr();
    const std::string a = "localhost:" + std::to_string(relay.port());
    auto leg = rig.connect("wss://" + a + "/r");
    // This is checked before the outcome, because the proxy gets the whole request even when it
    // then refuses. The request names the relay by host name, not by a resolved address.
    EXPECT_EQ(proxy.last_request(), "CONNECT " + a + " HTTP/1.1\r\nHost: " + a + "\r\n\r\n");
    if (c.error) {
      ASSERT_FALSE(leg.has_value());
      EXPECT_EQ(leg.error().text(), *c.error);
    } else {
      EXPECT_TRUE(leg.has_value()) << leg.error().text();
    }
  }
}

// Header lines smuggled in through the URL's host never reach the proxy.
TEST(WsRelayLegLoopback, InjectionIsRefusedBeforeAnyConnection) {
  WsRig rig;
  // The proxy is in tunnel mode, so it would not turn a request down itself; a refusal has to come
  // from the host's own check.
  Proxy proxy(*rig.p.rt, Proxy::Mode::Tunnel);
  rig.ctx.proxy = proxy.addr();
  // All four get through URL parsing, as the error below shows: it is the name check's text, not
  // "bad relay URL". The last one has an empty host.
  for (const char* url : {"wss://relay.example\r\nProxy-Authorization: Basic eA==\r\nX: y:443/",
                          "wss://relay.example\nHost: evil:443/", "wss://relay example:443/", "wss://:443/"}) {
    auto leg = rig.connect(url);
    ASSERT_FALSE(leg.has_value()) << url;
    EXPECT_EQ(leg.error().text(), "relay: invalid dns name") << url;
  }
  // The error alone would not prove the order of steps; a request count of zero shows that the
  // check ran before the proxy was contacted.
  EXPECT_EQ(proxy.requests(), 0u);
}

TEST(WsRelayLegLoopback, ViewerReachesTheHostThroughTheLeg) {
  WsRig rig;
  kova_test::FakeWsRelay relay(*rig.p.rt, rig.pki, WsScript{});
  auto [events_tx, events_rx] = kova_rt::broadcast::channel<LinkEvent>(kLinkEventCapacity);
  // Registration comes before connect here because the WebSocket leg is given the connection's id
  // when it is made.
  auto reg = rig.p.host_sock->table().register_conn(events_tx, true);
  auto leg = rig.connect("wss://localhost:" + std::to_string(relay.port()) + "/", reg.id);
  ASSERT_TRUE(leg.has_value()) << leg.error().text();
  // The table gets a handle to the leg's packet side, so what the host sends to this connection's
  // alias goes out through the WebSocket.
  rig.p.host_sock->table().attach_relay_leg(reg.id, std::shared_ptr<WsLegHandle>(std::get<RelayLeg::WebSocket>((*leg)->transport).packets),
                                            (*leg)->max_kbps);
  // The lambda captures by reference and its closure is a temporary. That works because run
  // returns only when the coroutine is done, and the closure lives until the end of this
  // statement. A coroutine that outlived the statement would use dangling captures.
  rig.p.run([&]() -> Awaitable {
    auto client = rig.p.dial(rig.p.client_config(), relay.peer_side_addr());
    EXPECT_TRUE(client.has_value());
    auto in = co_await rig.p.host->accept();
    EXPECT_TRUE(in.has_value());
    if (!in) co_return;
    // The host must see the registered alias instead of the relay's address. Both sides are
    // unmapped first, so an IPv4 address and its IPv6-mapped form compare equal.
    EXPECT_EQ(in->remote().unmapped(), reg.alias.unmapped());
    auto server = in->accept(nullptr, rig.p.strand);
    EXPECT_TRUE((co_await (*client)->established()).has_value());
    EXPECT_TRUE((co_await (*server)->established()).has_value());
    auto id = co_await (*client)->open_stream(true, 0);
    const Bytes hello(3000, 0x6B);
    EXPECT_TRUE((co_await (*client)->write_all(*id, hello)).has_value());
    (void)(*client)->finish(*id);
    auto sid = co_await (*server)->accept_stream(true);
    Bytes got, buf(4096);
    for (;;) {
      auto r = co_await (*server)->read(*sid, buf);
      if (!r) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->bytes));
      if (r->fin) break;
    }
    EXPECT_EQ(got, hello);
    // The stream went from viewer to host; the datagram covers the other direction.
    EXPECT_TRUE((*server)->send_datagram(Bytes{8, 8}).has_value());
    auto dgram = co_await (*client)->read_datagram();
    EXPECT_TRUE(dgram.has_value());
    if (dgram) {
      EXPECT_EQ(*dgram, (Bytes{8, 8}));
    }
  }());
}

// A stream from the host fills the leg's queue many times over: the host's
// connection waits for room instead of losing what does not fit.
TEST(WsRelayLegLoopback, FullLegHoldsTheSenderBackAndDropsNothing) {
  WsRig rig;
  kova_test::FakeWsRelay relay(*rig.p.rt, rig.pki, WsScript{});
  auto [events_tx, events_rx] = kova_rt::broadcast::channel<LinkEvent>(kLinkEventCapacity);
  auto reg = rig.p.host_sock->table().register_conn(events_tx, true);
  auto leg = rig.connect("wss://localhost:" + std::to_string(relay.port()) + "/", reg.id);
  ASSERT_TRUE(leg.has_value()) << leg.error().text();
  // The pointer is kept so that the drop count can be read after the run.
  auto packets = std::get<RelayLeg::WebSocket>((*leg)->transport).packets;
  rig.p.host_sock->table().attach_relay_leg(reg.id, std::shared_ptr<WsLegHandle>(packets), (*leg)->max_kbps);
  // This is 2 MiB, or 2,097,152 bytes.
  constexpr std::size_t kBytes = 2u << 20;
  Bytes got;
  rig.p.run([&]() -> Awaitable {
    auto client = rig.p.dial(rig.p.client_config(), relay.peer_side_addr());
    EXPECT_TRUE(client.has_value());
    auto in = co_await rig.p.host->accept();
    EXPECT_TRUE(in.has_value());
    if (!client || !in) co_return;
    auto server = *in->accept(nullptr, rig.p.strand);
    EXPECT_TRUE((co_await (*client)->established()).has_value());
    EXPECT_TRUE((co_await server->established()).has_value());
    auto id = co_await server->open_stream(false, 0);
    EXPECT_TRUE(id.has_value());
    if (!id) co_return;
    // The writer runs as a coroutine of its own, so reading can start while write_all still waits
    // for room. Its lambda captures nothing and takes the driver and stream id as parameters,
    // which are copied into the coroutine's frame; captures would dangle once this statement ends
    // and the closure is destroyed.
    auto writer = kova_rt::spawn(rig.p.strand, 
        [](std::shared_ptr<quic::Driver> d, quic::StreamId sid) -> Awaitable {
          Bytes data(kBytes);
          // The pattern repeats only every 256 bytes, since 7 is odd. A gap of any other length
          // shifts the bytes that follow and shows up below, and the size check catches the rest.
          for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
          (void)co_await d->write_all(sid, data);
          (void)d->finish(sid);
        }(server, *id),
        "writer");
    auto sid = co_await (*client)->accept_stream(false);
    EXPECT_TRUE(sid.has_value());
    Bytes buf(64 * 1024);
    // The condition does not change inside the loop; it only skips the loop when no stream was
    // accepted. The loop ends at fin or at a failed read.
    while (sid) {
      auto r = co_await (*client)->read(*sid, buf);
      if (!r) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->bytes));
      if (r->fin) break;
    }
    (void)co_await writer.join();
  }());
  ASSERT_EQ(got.size(), kBytes);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Only the first difference is reported, as one lost piece could otherwise produce a failure
    // for nearly every later byte.
    if (got[i] != static_cast<std::uint8_t>(i * 7)) {
      ADD_FAILURE() << "byte " << i << " differs";
      break;
    }
  }
  // Whether the leg's queue filled depends on how fast the leg drains it
  // (PathTable.FullWsLegHoldsTheSenderBackUntilRoom holds the full case);
  // nothing is ever dropped.
  EXPECT_EQ(packets->dropped(), 0u);
}

// The relay sends far more than the relayed queue holds while nothing takes
// packets out: the leg's reader waits at the full queue instead of dropping,
// and once the queue is drained every packet has arrived, in order.
TEST(WsRelayLegLoopback, FullRelayedQueueHoldsTheReaderBack) {
  WsRig rig;
  kova_test::FakeWsRelay relay(*rig.p.rt, rig.pki, WsScript{});
  // A socket no endpoint reads: only the test takes packets out.
  const SocketAddr lo = SocketAddr::v4(127, 0, 0, 1, 0);
  // Port 0 lets the system choose a free port.
  auto io = bind_socket(std::span(&lo, 1), &rig.p.rt->executor().context());
  ASSERT_TRUE(io.has_value());
  auto sock = PathSocket::create(std::move(*io), &rig.p.rt->clock());
  auto [events_tx, events_rx] = kova_rt::broadcast::channel<LinkEvent>(kLinkEventCapacity);
  auto reg = sock->table().register_conn(events_tx, true);
  // The rig's socket is replaced before connect, so the leg delivers into a queue that the rig's
  // endpoint does not empty.
  rig.ctx.socket = sock;
  auto leg = rig.connect("wss://localhost:" + std::to_string(relay.port()) + "/", reg.id);
  ASSERT_TRUE(leg.has_value()) << leg.error().text();

  // Three times the capacity leaves two thirds of the packets waiting outside the queue once it is
  // full.
  constexpr std::uint32_t kPackets = 3 * kRelayedQueueCapacity;
  for (std::uint32_t i = 0; i < kPackets; ++i) {
    // 0x01, then a short header whose connection ID stays the same and the
    // packet's number after it.
    Bytes msg(64, 0x5A);
    msg[0] = kWsPacketType;
    msg[1] = 0x40;
    // The number is written big-endian into bytes 12 to 15. Packet 258, for example, gets 0, 0, 1,
    // 2.
    for (int b = 0; b < 4; ++b) msg[12 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
    relay.send_binary(std::move(msg));
  }
  std::vector<std::uint32_t> got;
  rig.p.run([&]() -> Awaitable {
    auto& clock = rig.p.rt->clock();
    // The wait lasts up to 4000 times 5 ms, or 20 seconds. It suspends the coroutine instead of
    // blocking the thread, so the runtime can go on filling the queue.
    for (int i = 0; i < 4000 && sock->relayed_backlog() < kRelayedQueueCapacity; ++i)
      co_await kova_rt::sleep_for(clock, std::chrono::milliseconds(5));
    // Equality matters in both directions: the queue has filled up, and it has not grown past its
    // capacity.
    EXPECT_EQ(sock->relayed_backlog(), kRelayedQueueCapacity);
    std::vector<Bytes> bufs(64, Bytes(2048));
    std::vector<RecvSlot> slots(bufs.size());
    // Only polls that bring nothing count toward the limit, and the count is not reset. If a
    // packet were lost, the loop would end after about 20 idle seconds instead of hanging.
    for (int idle = 0; got.size() < kPackets && idle < 4000;) {
      // The slots are set up again before each poll, so nothing from the last round carries over.
      for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = RecvSlot{.buf = bufs[i]};
      auto n = sock->poll_recv(slots);
      // An error and an empty result are treated alike: pause, which lets the reader refill the
      // queue, then try again.
      if (!n || *n == 0) {
        ++idle;
        co_await kova_rt::sleep_for(clock, std::chrono::milliseconds(5));
        continue;
      }
      for (std::size_t i = 0; i < *n; ++i) {
        const Bytes& b = bufs[i];
        // The offsets are one lower than when the message was built, because the leading type byte
        // is not delivered. Bytes 12 to 15 of the message are 11 to 14 here, so packet 258 is read
        // back from 0, 0, 1, 2.
        got.push_back((std::uint32_t{b[11]} << 24) | (std::uint32_t{b[12]} << 16) | (std::uint32_t{b[13]} << 8) | b[14]);
      }
    }
  }());
  // With the count right and each number equal to its index, nothing was lost, repeated or
  // reordered.
  ASSERT_EQ(got.size(), kPackets);
  for (std::uint32_t i = 0; i < kPackets; ++i) {
    if (got[i] != i) {
      ADD_FAILURE() << "packet " << i << " arrived as " << got[i];
      break;
    }
  }
}

}  // namespace
}  // namespace kova_net
