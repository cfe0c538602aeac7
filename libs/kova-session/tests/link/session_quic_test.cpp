// The session over a real QUIC link on loopback: the route it reports to the
// viewer, and the viewer's datagrams on their way to the input path.
#include <gtest/gtest.h>

#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/stats.kova.hpp"
#include "kova_net/quic/quic_link.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/link/quic_viewer_link.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_session/loop/session_tasks.hpp"
#include "kova_view/viewer.hpp"
#include "kova_trust/crypto/crypto.hpp"
#include "quic_pair.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kova_session {
namespace {

using test::QuicPair;

using Awaitable = boost::asio::awaitable<void>;
using Bytes = std::vector<std::uint8_t>;


// The host statistics name the route as the viewer expects it, and only a
// direct route counts as direct.
TEST(SessionOverQuic, HostStatsNameEveryRouteKind) {
  struct Row {
    kova_net::RouteKind kind;
    const char* path;
    bool direct;
  };
  const Row rows[] = {
      {kova_net::RouteKind::DirectLan, "direct-udp", true},
      {kova_net::RouteKind::DirectInternet, "direct-udp", true},
      {kova_net::RouteKind::RelayUdp, "relay-udp", false},
      {kova_net::RouteKind::RelayWs, "relay-ws", false},
      {kova_net::RouteKind::Gateway, "gateway", false},
  };
  static_assert(std::size(rows) == std::size(kova_net::kRouteKinds));
  QuicPair pair;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto ends = pair.connect(row.kind);
    ASSERT_TRUE(ends.host) << "no connection";
    auto [tx, rx] = make_outbound_queue();
    Session s(std::move(tx), pair.strand, pair.rt->clock());
    s.ports.link = viewer_link_over(ends.host);
    // The tick runs on the session's strand, as in the loop.
    auto stats = pair.rt->block_on(pair.strand, [](Session& s, OutboundReceiver rx) -> boost::asio::awaitable<std::optional<kova::v1::HostStats>> {
      auto tick = kova_rt::spawn(s.strand, [](Session& s) -> Awaitable {
        run_tick(s);
        co_return;
      }(s), "tick");
      (void)co_await tick.join();
      std::optional<kova::v1::HostStats> found;
      while (auto m = rx.try_recv()) {
        if (m->msg_case() == kova::v1::HostMessage::MsgCase::kStats) found = m->stats();
      }
      co_await s.feature_tasks.shutdown();
      co_return found;
    }(s, std::move(rx)));
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->path(), row.path);
    EXPECT_EQ(stats->direct(), row.direct);
    pair.close(ends.host);
  }
}

// Records the order of the input datagrams (their bodies' first four bytes).
struct CountingInput final : InputPath {
  std::vector<std::uint32_t> seen;
  std::size_t out_of_order = 0;
  void handle_input_batch(std::span<const std::uint8_t> d, InputAckState&, kova_rt::Instant) override {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < 4 && i < d.size(); ++i) n = (n << 8) | d[i];
    if (!seen.empty() && n <= seen.back()) ++out_of_order;
    seen.push_back(n);
  }
  void set_allowed(bool) override {}
  std::optional<kova_rt::Instant> last_input() const override { return std::nullopt; }
  std::vector<kova_session::EncodedInputEvent> take_held_releases() override { return {}; }
  std::uint32_t lease() const override { return 0; }
};

// A flood of input datagrams over the real link reaches the input path in
// order, read by the session's one datagram reader: the loop does not wake
// for each datagram (it did when every datagram took a task of its own).
TEST(SessionOverQuic, DatagramFloodReachesTheInputPathInOrder) {
  constexpr std::uint32_t kDatagrams = 2'000;
  QuicPair pair;
  auto ends = pair.connect(kova_net::RouteKind::DirectLan);
  ASSERT_TRUE(ends.host) << "no connection";
  auto input = std::make_shared<CountingInput>();
  auto [tx, rx] = make_outbound_queue();
  auto session = std::make_shared<Session>(std::move(tx), pair.strand, pair.rt->clock());
  session->ports.link = viewer_link_over(ends.host);
  session->ports.input = input;
  auto loop = spawn_session_main_loop(*session);

  struct Flood {
    std::uint64_t rounds = 0;  // of the loop while the datagrams went through
    std::uint64_t ticks = 0;   // tick periods that passed meanwhile
    bool complete = false;
  };
  // The viewer's side runs on the session's strand, so it may read what the
  // session recorded. It sends in bursts of 100 and lets each arrive before
  // the next: a longer burst of small packets can overflow the host socket's
  // receive buffer on a loaded machine, and lost datagrams are not resent.
  auto flood = [](std::shared_ptr<kova_net::Link> viewer, std::shared_ptr<Session> s,
                  std::shared_ptr<CountingInput> input, kova_rt::Clock& clock) -> boost::asio::awaitable<Flood> {
    Flood out;
    const std::uint64_t start = s->stats.loop_rounds();
    const auto began = clock.now();
    for (std::uint32_t i = 1; i <= kDatagrams; ++i) {
      std::vector<std::uint8_t> d(64, 0);
      d[0] = 1;  // INPUT; the body's first four bytes count
      for (int b = 0; b < 4; ++b) d[static_cast<std::size_t>(4 + b)] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
      for (;;) {
        auto r = viewer->send_datagram(std::move(d));
        if (r) break;
        if (!std::holds_alternative<kova_net::DatagramError::Blocked>(r.error().value)) co_return out;
        co_await viewer->datagram_room(d.size());
      }
      if (i % 100 != 0) continue;
      const auto deadline = clock.now() + std::chrono::seconds(10);
      while (input->seen.size() < i && clock.now() < deadline) {
        co_await kova_rt::sleep_for(clock, std::chrono::milliseconds(1));
      }
      if (input->seen.size() < i) break;
    }
    out.complete = input->seen.size() == kDatagrams;
    out.rounds = s->stats.loop_rounds() - start;
    out.ticks = static_cast<std::uint64_t>((clock.now() - began) / kTickPeriod) + 1;
    co_return out;
  };
  const Flood result = pair.rt->block_on(pair.strand, 
      [](kova_rt::JoinHandle<Flood> h) -> boost::asio::awaitable<Flood> {
        auto r = co_await h.join();
        co_return r.value_or(Flood{});
      }(kova_rt::spawn(session->strand, flood(ends.viewer, session, input, pair.rt->clock()), "flood")));
  pair.rt->block_on(pair.strand, [](kova_rt::JoinHandle<void> loop, std::shared_ptr<Session> s) -> Awaitable {
    loop.abort();
    (void)co_await loop.join();
    co_await s->feature_tasks.shutdown();
  }(std::move(loop), session));

  EXPECT_TRUE(result.complete) << input->seen.size() << " of " << kDatagrams;
  EXPECT_EQ(input->out_of_order, 0u);
  ASSERT_FALSE(input->seen.empty());
  EXPECT_EQ(input->seen.front(), 1u);
  // Ticks wake the loop; the datagrams must not (a round per datagram
  // would be 2,000 more).
  EXPECT_LE(result.rounds, result.ticks + 20) << result.ticks << " tick periods";
  // The round trip moved under the flood; the path did not, so the route
  // is still the first one (every tick logged a new route when it counted).
  const auto route = pair.rt->block_on(
      pair.strand, [](std::shared_ptr<Session> s) -> boost::asio::awaitable<std::uint32_t> {
        co_return s->ports.link->route().index;
      }(session));
  EXPECT_EQ(route, 0u);
}

// The link's failures reach the session as the fixed LinkFailure values: a
// stream the viewer resets, then the connection it closes.
TEST(SessionOverQuic, LinkFailuresAreNamed) {
  QuicPair pair;
  auto ends = pair.connect(kova_net::RouteKind::DirectLan);
  ASSERT_TRUE(ends.host) << "no connection";
  auto host = viewer_link_over(ends.host);
  struct Seen {
    std::optional<LinkFailure> read;
    std::optional<LinkFailure> datagram;
  };
  const Seen seen = pair.rt->block_on(pair.strand, 
      [](std::shared_ptr<kova_net::Link> viewer, std::shared_ptr<ViewerLink> host,
         kova_rt::Clock& clock) -> boost::asio::awaitable<Seen> {
        Seen out;
        auto opened = co_await viewer->open_bi(0);
        if (!opened) co_return out;
        const std::vector<std::uint8_t> hello(8, 1);
        (void)co_await opened->first->write(hello);
        auto bi = co_await host->accept_bi();
        if (!bi) co_return out;
        opened->first->reset(7);
        std::vector<std::uint8_t> buf(64);
        const auto deadline = clock.now() + std::chrono::seconds(10);
        while (clock.now() < deadline) {
          auto r = co_await bi->recv->read(buf);
          if (!r) {
            out.read = r.error();
            break;
          }
          if (*r == 0) break;
        }
        const std::uint8_t none = 0;
        viewer->close(0, std::span(&none, 0));
        auto d = co_await host->recv_datagram();
        if (!d) out.datagram = d.error();
        co_return out;
      }(ends.viewer, host, pair.rt->clock()));
  EXPECT_EQ(seen.read, LinkFailure::StreamReset);
  EXPECT_EQ(seen.datagram, LinkFailure::Closed);
}

// ---- tunnels --------------------------------------------------------------------

// A TCP service on loopback: echoes what it reads and, once the tunnel ends
// its input, sends `tail` and ends its own side.
Awaitable echo_service(boost::asio::ip::tcp::acceptor& acceptor, std::string tail) {
  namespace asio = boost::asio;
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::vector<std::uint8_t> buf(65'536);
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    auto [wec, m] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
  (void)co_await asio::async_write(socket, asio::buffer(tail), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// `total` bytes of a fixed pattern, then the end of the viewer's side;
// returns the digest of what should come back: what it sent, then `tail`.
boost::asio::awaitable<kova_trust::crypto::Bytes> send_pattern(std::unique_ptr<kova_net::LinkSend> send,
                                                               std::size_t total, std::string tail) {
  kova_trust::crypto::Hasher digest(kova_trust::crypto::HashAlg::Sha256);
  std::vector<std::uint8_t> block(65'536);
  std::uint32_t x = 0x9e3779b9;
  for (std::size_t sent = 0; sent < total;) {
    for (auto& b : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    std::span<const std::uint8_t> rest = std::span(block).first(std::min(block.size(), total - sent));
    digest.update(rest);
    sent += rest.size();
    while (!rest.empty()) {
      auto n = co_await send->write(rest);
      if (!n || *n == 0) co_return kova_trust::crypto::Bytes{};
      rest = rest.subspan(*n);
    }
  }
  (void)send->finish();
  digest.update(std::span(reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()));
  co_return digest.finish();
}

struct TunnelRun {
  std::string failure;
  std::string refused_error;
  bool refused_finished = false;
  kova_trust::crypto::Bytes sent;    // digest of the viewer's bytes and the service's tail
  kova_trust::crypto::Bytes echoed;  // digest of everything that came back
  std::uint64_t echoed_bytes = 0;
};

boost::asio::awaitable<TunnelRun> tunnel_viewer(std::shared_ptr<kova_net::Link> viewer, std::uint16_t port,
                                                std::size_t total, std::string tail) {
  TunnelRun out;
  // A destination the policy refuses: the answer, then the stream's end.
  auto refused = co_await kova_view::open_tunnel(viewer, "127.0.0.2", port);
  if (!refused) {
    out.failure = refused.error();
    co_return out;
  }
  out.refused_error = refused->result.error();
  std::uint8_t byte = 0;
  auto end = co_await refused->recv->read(std::span(&byte, 1));
  out.refused_finished = end && *end == 0;

  auto tunnel = co_await kova_view::open_tunnel(viewer, "localhost", port);
  if (!tunnel || !tunnel->result.ok()) {
    out.failure = tunnel ? "refused: " + tunnel->result.error() : tunnel.error();
    co_return out;
  }
  auto writer = kova_rt::spawn(co_await boost::asio::this_coro::executor, send_pattern(std::move(tunnel->send), total, tail),
                               "viewer-send");
  kova_trust::crypto::Hasher echoed(kova_trust::crypto::HashAlg::Sha256);
  std::vector<std::uint8_t> buf(65'536);
  for (;;) {
    auto n = co_await tunnel->recv->read(buf);
    if (!n) {
      out.failure = "echo read failed: " + n.error().text();
      break;
    }
    if (*n == 0) break;
    echoed.update(std::span(buf).first(*n));
    out.echoed_bytes += *n;
  }
  out.echoed = echoed.finish();
  auto sent = co_await writer.join();
  if (sent) out.sent = std::move(*sent);
  co_return out;
}

// The viewer's tunnel through a real session to a loopback service: 64 MiB
// each way, the service's answer after the viewer finished its side, and a
// refused destination.
TEST(SessionOverQuic, TunnelCarriesBothDirectionsToALoopbackService) {
  constexpr std::size_t kTotal = 64u << 20;
  const std::string tail = "service done after the viewer's end";
  QuicPair pair;
  auto ends = pair.connect(kova_net::RouteKind::DirectLan);
  ASSERT_TRUE(ends.host) << "no connection";
  boost::asio::ip::tcp::acceptor acceptor(pair.rt->executor().context(),
                                          {boost::asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  auto service = kova_rt::spawn(pair.rt->executor(), echo_service(acceptor, tail), "echo-service");

  auto [tx, rx] = make_outbound_queue();
  auto session = std::make_shared<Session>(std::move(tx), pair.strand, pair.rt->clock());
  session->ports.link = viewer_link_over(ends.host);
  session->media.permissions.tunnel = true;
  session->media.features[kFeatureTunnel] = 1;
  session->ports.tasks = std::make_shared<SessionTasksImpl>(
      SessionTasksImpl::Parts{session->ports.link, TunnelPolicy::loopback_only(), make_tcp_tunnel_connector()});
  auto loop = spawn_session_main_loop(*session);

  const TunnelRun run = pair.rt->block_on(pair.strand, tunnel_viewer(ends.viewer, port, kTotal, tail));
  pair.rt->block_on(pair.strand, [](kova_rt::JoinHandle<void> loop, kova_rt::JoinHandle<void> service,
                       std::shared_ptr<Session> s) -> Awaitable {
    loop.abort();
    (void)co_await loop.join();
    co_await s->feature_tasks.shutdown();
    service.abort();
    (void)co_await service.join();
  }(std::move(loop), std::move(service), session));

  ASSERT_TRUE(run.failure.empty()) << run.failure;
  EXPECT_EQ(run.refused_error, "tunnel.destination_not_allowed");
  EXPECT_TRUE(run.refused_finished);
  EXPECT_EQ(run.echoed_bytes, kTotal + tail.size());
  // What came back is what went, with the tail after it.
  ASSERT_FALSE(run.sent.empty());
  EXPECT_EQ(run.echoed, run.sent);
  pair.close(ends.host);
}

}  // namespace
}  // namespace kova_session
