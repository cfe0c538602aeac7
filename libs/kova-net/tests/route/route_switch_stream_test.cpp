// One QUIC connection kept across route changes: a viewer sends a stream and
// datagrams to the host over loopback while the host's route moves from
// direct to a relayed route (a WebSocket-style relay leg on each side,
// joined in memory) and back. The bytes are hashed at both ends.
#include <openssl/evp.h>

#include <random>

#include "kova_net/attempt/attempt.hpp"
#include "kova_net/attempt/liveness.hpp"
#include "kova_net/ice/ice_handle.hpp"
#include "kova_net/net_event_sink.hpp"
#include "kova_net/relay/relay_leg.hpp"
#include <boost/asio/this_coro.hpp>

#include "kova_rt/broadcast.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/task.hpp"
#include "quic/endpoint_fixture.hpp"

namespace kova_net {
namespace {

using namespace std::chrono_literals;
using quic::testing::Awaitable;
using quic::testing::EndpointPair;
using Bytes = std::vector<std::uint8_t>;

// EVP_Digest writes into a buffer the caller has already sized, 32 bytes for SHA-256. If it fails,
// the expectation marks the test failed, so the zeros returned then can't pass as a match.
Bytes sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr), 1);
  return out;
}

// Carries one side's relay leg datagrams to the other side's path socket,
// as a relay would, counting them.
Awaitable pump(kova_rt::mpsc::Receiver<Bytes> rx, std::shared_ptr<PathSocket> to, ConnId k,
               std::shared_ptr<std::atomic<std::uint64_t>> carried) {
  // Runs until the leg's channel gives no more items or the test aborts the task. `k` has to be
  // the id from the table of the socket `to`, not the id of the side the bytes came from.
  for (;;) {
    auto b = co_await rx.recv();
    if (!b) co_return;
    // Only datagrams the socket accepts are counted, so the totals checked at the end stand for
    // relayed traffic that was taken in.
    if (to->push_relayed(k, *b)) ++*carried;
  }
}

// `op`'s result, or none when it takes longer than `d`.
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> op, kova_rt::Clock& clock,
                                                std::chrono::milliseconds d) {
  // The operation runs as a task of its own, so that it can be aborted when the timer wins. Index
  // 0 of the select is the join, index 1 the timeout.
  auto ex = co_await boost::asio::this_coro::executor;
  auto h = kova_rt::spawn(ex, std::move(op), "route-test-op");
  auto r = co_await kova_rt::select(h.on_join(), kova_rt::on_timeout(clock, d));
  if (r.index() == 1) {
    h.abort();
    co_return std::nullopt;
  }
  // A task that ended without a value also gives none, so a caller can't tell that from a timeout.
  auto& joined = std::get<0>(r);
  if (!joined) co_return std::nullopt;
  co_return std::move(*joined);
}

// Sends `tag` until the other side reads it (datagrams may be lost while
// a new path is validated); false when it never arrives.
boost::asio::awaitable<bool> exchange(quic::Driver& from, quic::Driver& to, std::uint8_t tag,
                                      kova_rt::Clock& clock) {
  // With nothing arriving, this makes 20 sends with a 200 ms wait after each, so it gives up after
  // about 4 s.
  for (int attempt = 0; attempt < 20; ++attempt) {
    (void)from.send_datagram(Bytes{tag, 0xd9});
    // One send may be followed by several reads: copies of earlier tags can still be queued, since
    // a resend may deliver the same tag twice. They are dropped until the wanted tag comes or a
    // 200 ms wait runs out, which leads to the next send.
    for (;;) {
      auto r = co_await within(to.read_datagram(), clock, 200ms);
      if (!r) break;
      auto& got = *r;
      // Here the read itself finished without a datagram, unlike the timeout above, so sending
      // again is pointless.
      if (!got) co_return false;
      if (!got->empty() && (*got)[0] == tag) co_return true;
    }
  }
  co_return false;
}

TEST(RouteSwitchStream, StreamAndDatagramsSurviveDirectRelayDirect) {
  EndpointPair p;
  PathTable& host_table = p.host_sock->table();
  PathTable& viewer_table = p.viewer_sock->table();
  auto [host_events, host_events_rx] = kova_rt::broadcast::channel<LinkEvent>(kLinkEventCapacity);
  // With true, each route change gives the host's QUIC stack a new peer alias. The viewer
  // registers with false, which keeps its single alias: that is the address it dials below, and it
  // must stay the same for the whole connection.
  const auto host_reg = host_table.register_conn(host_events, true);
  auto [viewer_events, viewer_events_rx] = kova_rt::broadcast::channel<LinkEvent>(kLinkEventCapacity);
  const auto viewer_reg = viewer_table.register_conn(viewer_events, false);

  // The relay: each side's leg queue is drained into the other's socket.
  auto [host_leg_tx, host_leg_rx] = kova_rt::mpsc::channel<Bytes>(4096);
  auto [viewer_leg_tx, viewer_leg_rx] = kova_rt::mpsc::channel<Bytes>(4096);
  host_table.attach_relay_leg(host_reg.id, std::make_shared<WsPacketQueue>(host_leg_tx), std::nullopt);
  viewer_table.attach_relay_leg(viewer_reg.id, std::make_shared<WsPacketQueue>(viewer_leg_tx), std::nullopt);
  auto to_viewer = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto to_host = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto ex = p.rt->executor();
  // Each pump pairs one side's queue with the other side's socket and that other side's connection
  // id.
  auto pump_a = kova_rt::spawn(ex, pump(std::move(host_leg_rx), p.viewer_sock, viewer_reg.id, to_viewer), "pump-a");
  auto pump_b = kova_rt::spawn(ex, pump(std::move(viewer_leg_rx), p.host_sock, host_reg.id, to_host), "pump-b");

  // This agent is given no candidates or credentials. LivenessState needs a handle, but the routes
  // in this test are moved by `move_to`.
  auto agent = ice::new_agent({}, false, true);
  ASSERT_TRUE(agent.has_value());
  auto [route_tx, route_rx] = kova_rt::watch::channel<std::optional<PathAddr>>(std::nullopt);
  LivenessState host{.ice = std::make_shared<IceAgentHandle>(std::move(*agent), p.host_sock, host_reg.id, 5),
                     .socket = p.host_sock,
                     .conn = host_reg.id,
                     .route = std::move(route_tx),
                     .sink = std::make_shared<NullNetEventSink>(),
                     .first_route_wait_start = std::nullopt,
                     .route_selected_at = std::nullopt,
                     .relay_leg = nullptr,
                     .connection = nullptr,
                     .connection_mtu = 0,
                     .relay_usable = true};
  const PathAddr host_direct = PathAddr::to(p.viewer_sock->local());
  const PathAddr viewer_direct = PathAddr::to(p.host_sock->local());
  // Both ends have to be moved. The host goes through switch_path, the code under test, while the
  // viewer has no LivenessState and its table is set directly.
  auto move_to = [&](bool relayed) {
    switch_path(host, relayed ? PathAddr::relay() : host_direct, "route failed", p.rt->clock().now());
    viewer_table.switch_route(viewer_reg.id, relayed ? PathAddr::relay() : viewer_direct);
  };
  // The first route is set before the dial, because the viewer's table sends what goes to the
  // alias on the current route.
  move_to(false);

  // The fixed seed gives the same bytes on every run. The total is 1,572,864 bytes, or 524,288 for
  // each of the three phases.
  std::mt19937_64 rng(42);
  Bytes sent(3 * 512 * 1024);
  for (auto& b : sent) b = static_cast<std::uint8_t>(rng());
  Bytes received;
  std::vector<RouteKind> kinds;
  std::vector<SocketAddr> host_sees;

  // The closure holding the captures is a temporary that lives until the end of this full
  // expression, so the coroutine must finish inside `p.run`. ASSERT macros use a plain `return`,
  // which a coroutine can't have, hence EXPECT followed by `co_return`.
  p.run([&]() -> Awaitable {
    auto client = p.dial(p.client_config(), viewer_reg.alias);
    EXPECT_TRUE(client.has_value());
    if (!client) co_return;
    auto server = co_await quic::testing::accept_one(*p.host);
    EXPECT_TRUE(server != nullptr);
    if (!server) co_return;
    EXPECT_TRUE((co_await (*client)->established()).has_value());
    EXPECT_TRUE((co_await server->established()).has_value());
    // From here on switch_path has a connection whose datagram size it must weigh against the
    // relay leg.
    host.connection = server;
    host.connection_mtu = 1200;

    auto stream = co_await (*client)->open_stream(true, 0);
    EXPECT_TRUE(stream.has_value());
    if (!stream) co_return;
    const std::size_t third = sent.size() / 3;
    std::optional<quic::StreamId> host_stream;
    Bytes buf(64 * 1024);
    for (int phase = 0; phase < 3; ++phase) {
      // Phase 0 uses the route set before the dial, phase 1 moves to the relay and phase 2 moves
      // back to direct.
      if (phase > 0) move_to(phase == 1);
      kinds.push_back(host_table.current_route(host_reg.id)->kind);
      const std::span<const std::uint8_t> part(sent.data() + phase * third, third);
      // The write is awaited before the host reads any of this part, so a phase must stay within
      // what the connection accepts unread.
      EXPECT_TRUE((co_await (*client)->write_all(*stream, part)).has_value());
      if (phase == 2) {
        EXPECT_TRUE((*client)->finish(*stream).has_value());
      }
      // The stream is accepted after the first write because a QUIC peer learns of a stream only
      // from its frames. Later phases reuse the id, which shows that the stream itself survived.
      if (!host_stream) {
        auto s = co_await server->accept_stream(true);
        EXPECT_TRUE(s.has_value());
        if (!s) co_return;
        host_stream = *s;
      }
      // The target is cumulative: 1,048,576 bytes by the end of phase 1. The last phase also waits
      // for the end of the stream, which may arrive after the last byte.
      const std::size_t want = (phase + 1) * third;
      bool fin = false;
      while (received.size() < want || (phase == 2 && !fin)) {
        // The 10 s limit applies to each read, not to the phase. The outer optional is the
        // timeout, the inner result the read's own.
        auto r = co_await within(server->read(*host_stream, buf), p.rt->clock(), 10000ms);
        EXPECT_TRUE(r.has_value()) << "stream stalled in phase " << phase;
        if (!r || !*r) co_return;
        const auto got = **r;
        received.insert(received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got.bytes));
        fin = got.fin;
      }
      // The tags differ by phase and direction, 0x11 and 0x21 on the relay for example, so a late
      // copy from an earlier phase can't satisfy a later one.
      EXPECT_TRUE(co_await exchange(**client, *server, static_cast<std::uint8_t>(0x10 + phase), p.rt->clock()));
      EXPECT_TRUE(co_await exchange(*server, **client, static_cast<std::uint8_t>(0x20 + phase), p.rt->clock()));
      // Read after traffic has passed both ways, since the host's stack learns the new peer
      // address from packets that arrive on the new route.
      host_sees.push_back(server->remote());
    }
    // Neither side may have ended by now; this has to be checked before the close below.
    EXPECT_FALSE(server->end().has_value());
    EXPECT_FALSE((*client)->end().has_value());
    const std::uint8_t none = 0;
    (*client)->close(0, std::span(&none, 0));
    co_await kova_rt::sleep_for(p.rt->clock(), 20ms);
  }());
  pump_a.abort();
  pump_b.abort();

  EXPECT_EQ(received.size(), sent.size());
  EXPECT_EQ(sha256(received), sha256(sent));
  EXPECT_EQ(kinds, (std::vector<RouteKind>{RouteKind::DirectLan, RouteKind::RelayWs, RouteKind::DirectLan}));
  // Without these counts the test could pass with the data never leaving the direct route.
  EXPECT_GT(to_viewer->load(), 0u);
  EXPECT_GT(to_host->load(), 0u);
  // Each change gave the host's QUIC stack a new peer address, which it
  // took as the connection's path.
  const auto aliases = host_table.aliases_of(host_reg.id);
  // One alias from registration plus one for each of the two changes; setting the first route adds
  // none. A longer sequence of phases would run into the alias limit, and the oldest would be
  // missing here.
  ASSERT_EQ(aliases.size(), 3u);
  EXPECT_EQ(host_sees, aliases);
}

}  // namespace
}  // namespace kova_net
