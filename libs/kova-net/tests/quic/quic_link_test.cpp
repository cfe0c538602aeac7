// QuicLink over our endpoints on loopback: host side accepts, viewer side
// dials, both wrapped as links.
#include <random>

#include "kova_net/quic/quic_link.hpp"
#include "kova_rt/task.hpp"
#include "quic/endpoint_fixture.hpp"

namespace kova_net {
namespace {

using quic::testing::Awaitable;
using quic::testing::EndpointPair;
using Bytes = LinkBytes;

std::span<const std::uint8_t> text(std::string_view s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::uint64_t fnv(std::span<const std::uint8_t> b, std::uint64_t h = 1469598103934665603ull) {
  for (auto c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

struct LinkPair : EndpointPair {
  std::shared_ptr<QuicLink> host_link, viewer_link;
  // Both handshakes completed. A test checks it first: on links that never
  // came up, waiting for their events would wait for ever.
  bool up = false;

  explicit LinkPair(TransportConfig viewer_transport = build_quic_transport_config(1200, false)) {
    auto config = client_config(std::nullopt, viewer_transport);
    run([&]() -> Awaitable {
      auto client = dial(config, host_sock->local());
      if (!client) {
        ADD_FAILURE() << "connect: " << client.error().text();
        co_return;
      }
      auto server = co_await quic::testing::accept_one(*host);
      if (!server) {
        ADD_FAILURE() << "the host accepted no connection";
        co_return;
      }
      const auto client_up = co_await (*client)->established();
      EXPECT_TRUE(client_up.has_value()) << client_up.error().text();
      const auto server_up = co_await server->established();
      EXPECT_TRUE(server_up.has_value()) << server_up.error().text();
      up = client_up.has_value() && server_up.has_value();
      host_link = QuicLink::create(server, host_sock, std::nullopt, RouteKind::DirectLan);
      viewer_link = QuicLink::create(*client, viewer_sock, std::nullopt, RouteKind::DirectLan);
    }());
  }
};

// Waits for the first Closed event on `rx`.
boost::asio::awaitable<LinkEvent::Closed> closed_event(kova_rt::broadcast::Receiver<LinkEvent>& rx) {
  for (;;) {
    auto e = co_await rx.recv();
    if (!e) co_return LinkEvent::Closed{{}, 0xdead, false};
    if (auto* c = std::get_if<LinkEvent::Closed>(&e->value)) co_return *c;
  }
}

TEST(QuicLink, SixteenMiBStreamHashedWhileDatagramsFlow) {
  LinkPair p;
  ASSERT_TRUE(p.up);
  Bytes data(16u << 20);
  std::mt19937_64 rng(11);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  std::atomic<bool> stream_done{false};
  std::atomic<std::size_t> datagrams{0};
  std::uint64_t got_hash = 0;
  std::size_t got_len = 0;
  p.run([&]() -> Awaitable {
    auto counter = kova_rt::spawn(p.strand, 
        [](std::shared_ptr<QuicLink> l, std::atomic<std::size_t>* n) -> Awaitable {
          for (;;) {
            auto d = co_await l->read_datagram();
            if (!d) co_return;
            n->fetch_add(1);
          }
        }(p.viewer_link, &datagrams),
        "count");
    auto sender = kova_rt::spawn(p.strand, 
        [](std::shared_ptr<QuicLink> l, std::atomic<bool>* done, kova_rt::Clock* clock) -> Awaitable {
          const Bytes d(l->max_datagram_size(), 0x77);
          while (!done->load()) {
            (void)l->send_datagram(Bytes(d));
            co_await kova_rt::sleep_for(*clock, std::chrono::microseconds(200));
          }
        }(p.host_link, &stream_done, &p.rt->clock()),
        "datagrams");
    auto writer = kova_rt::spawn(p.strand, 
        [](std::shared_ptr<QuicLink> l, const Bytes* data) -> Awaitable {
          auto out = co_await l->open_uni(0);
          if (!out) co_return;
          std::span<const std::uint8_t> rest(*data);
          while (!rest.empty()) {
            auto n = co_await (*out)->write(rest.first(std::min<std::size_t>(rest.size(), 100'000)));
            if (!n) co_return;
            rest = rest.subspan(*n);
          }
          (void)(*out)->finish();
        }(p.host_link, &data),
        "writer");
    auto in = co_await p.viewer_link->accept_uni();
    EXPECT_TRUE(in.has_value());
    if (!in) co_return;
    Bytes buf(64 * 1024);
    got_hash = 1469598103934665603ull;
    for (;;) {
      auto n = co_await (*in)->read(buf);
      EXPECT_TRUE(n.has_value());
      if (!n || *n == 0) break;
      got_hash = fnv(std::span(buf.data(), *n), got_hash);
      got_len += *n;
    }
    stream_done = true;
    (void)co_await writer.join();
    (void)co_await sender.join();
    counter.abort();
  }());
  EXPECT_EQ(got_len, data.size());
  EXPECT_EQ(got_hash, fnv(data));
  EXPECT_GT(datagrams.load(), 0u);
}

TEST(QuicLink, PeerCloseSeenWithCodeAndReasonAndPendingOperationsFail) {
  LinkPair p;
  ASSERT_TRUE(p.up);
  p.run([&]() -> Awaitable {
    auto viewer_events = p.viewer_link->subscribe();
    auto host_events = p.host_link->subscribe();
    auto pending = kova_rt::spawn(p.strand, 
        [](std::shared_ptr<QuicLink> l) -> boost::asio::awaitable<std::expected<LinkHalves, LinkError>> {
          co_return co_await l->accept_bi();
        }(p.viewer_link),
        "pending");
    co_await kova_rt::sleep_for(p.rt->clock(), std::chrono::milliseconds(10));
    p.host_link->close(7, text("bye now"));

    const auto seen = co_await closed_event(viewer_events);
    EXPECT_EQ(seen.code, 7u);
    EXPECT_EQ(seen.reason, Bytes(text("bye now").begin(), text("bye now").end()));
    EXPECT_TRUE(seen.remote);
    // The closing side sees its own close as code 0, no reason, local.
    const auto own = co_await closed_event(host_events);
    EXPECT_EQ(own.code, 0u);
    EXPECT_TRUE(own.reason.empty());
    EXPECT_FALSE(own.remote);

    auto r = co_await pending.join();
    EXPECT_TRUE(r.has_value() && !r->has_value());
    if (r && !r->has_value()) {
      EXPECT_EQ(r->error().text(), "link closed (code 7)");
    }
    auto later = co_await p.viewer_link->open_uni(0);
    EXPECT_FALSE(later.has_value());
    EXPECT_FALSE((co_await p.host_link->read_datagram()).has_value());
    EXPECT_TRUE(std::holds_alternative<DatagramError::ConnectionLost>(
        p.host_link->send_datagram(Bytes(10)).error().value));
  }());
}

TEST(QuicLink, DroppingARecvHalfEarlyStopsTheStreamWithCodeZero) {
  LinkPair p;
  ASSERT_TRUE(p.up);
  p.run([&]() -> Awaitable {
    auto out = co_await p.host_link->open_uni(0);
    const Bytes chunk(1000, 1);
    EXPECT_TRUE((co_await (*out)->write(chunk)).has_value());
    {
      auto in = co_await p.viewer_link->accept_uni();
      EXPECT_TRUE(in.has_value());
    }
    // The writer learns of the stop once it reaches the host.
    std::expected<std::size_t, IoError> w = 0;
    for (int i = 0; i < 400 && w; ++i) {
      w = co_await (*out)->write(chunk);
      co_await kova_rt::sleep_for(p.rt->clock(), std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(w.has_value());
    if (!w) {
      EXPECT_EQ(w.error().kind, IoErrorKind::BrokenPipe);
      EXPECT_EQ(w.error().detail, "stream stopped by peer (code 0)");
    }
  }());
}

TEST(QuicLink, PeerWithoutDatagramsIsClosedWithCodeNine) {
  TransportConfig no_datagrams = build_quic_transport_config(1200, false);
  no_datagrams.datagram_receive_buffer = 0;
  LinkPair p(no_datagrams);
  ASSERT_TRUE(p.up);
  p.run([&]() -> Awaitable {
    auto viewer_events = p.viewer_link->subscribe();
    EXPECT_EQ(p.host_link->max_datagram_size(), 0u);
    EXPECT_TRUE(std::holds_alternative<DatagramError::Unsupported>(
        p.host_link->send_datagram(Bytes(10)).error().value));
    auto r = quic::require_datagrams(*p.host_link->connection());
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().text(), "refused: peer does not support datagrams");
    }
    const auto seen = co_await closed_event(viewer_events);
    EXPECT_EQ(seen.code, 9u);
    EXPECT_EQ(seen.reason, Bytes(text("datagrams required").begin(), text("datagrams required").end()));
  }());
}

TEST(QuicLink, EventsRelayedFromThePathEntryAndLagReported) {
  LinkPair p;
  ASSERT_TRUE(p.up);
  auto [tx, rx] = kova_rt::broadcast::channel<LinkEvent>(kLinkEventCapacity);
  const auto reg = p.host_sock->table().register_conn(tx, false);
  auto link = QuicLink::create(p.host_link->connection(), p.host_sock, reg.id,
                               RouteKind::RelayUdp);
  constexpr std::size_t kSent = 40;
  p.run([&]() -> Awaitable {
    auto slow = link->subscribe();
    auto fast = link->subscribe();
    for (std::size_t i = 0; i < kSent; ++i) {
      p.host_sock->table().publish_event(reg.id, LinkEvent{LinkEvent::PathNotice{std::to_string(i)}});
      // Paced so the watcher keeps up; the slow subscriber reads nothing.
      auto e = co_await fast.recv();
      EXPECT_TRUE(e.has_value());
    }
    auto first = slow.try_recv();
    EXPECT_FALSE(first.has_value());
    if (!first) {
      EXPECT_EQ(first.error(), kova_rt::RecvError::Lagged(kSent - kLinkEventCapacity));
    }
    auto next = slow.try_recv();
    EXPECT_TRUE(next.has_value());
    if (next) {
      EXPECT_EQ(std::get<LinkEvent::PathNotice>(next->value).text, std::to_string(kSent - kLinkEventCapacity));
    }
    // No route in the table yet: the socket's address, the connection's
    // remote and the kind given.
    const RouteInfo route = link->route();
    EXPECT_EQ(route.local, p.host_sock->local());
    EXPECT_EQ(route.kind, RouteKind::RelayUdp);
    EXPECT_FALSE(link->stats().rate_limit.has_value());
  }());
}

TEST(QuicLink, LocalKeyIsStoredOnceAndExportsMatch) {
  LinkPair p;
  ASSERT_TRUE(p.up);
  p.run([&]() -> Awaitable {
    EXPECT_FALSE(p.host_link->local_key().has_value());
    EXPECT_TRUE(p.host_link->set_local_key(Bytes{1, 2}));
    EXPECT_FALSE(p.host_link->set_local_key(Bytes{3}));
    EXPECT_EQ(p.host_link->local_key(), Bytes({1, 2}));
    std::array<std::uint8_t, 32> a{}, b{};
    const auto label = text("kova channel bnd");
    EXPECT_TRUE(p.host_link->export_keying_material(label, {}, a).has_value());
    EXPECT_TRUE(p.viewer_link->export_keying_material(label, {}, b).has_value());
    EXPECT_EQ(a, b);
    const RouteInfo route = p.viewer_link->route();
    EXPECT_EQ(route.remote, p.host_sock->local());
    EXPECT_EQ(route.max_datagram_size, p.viewer_link->max_datagram_size());
    EXPECT_EQ(p.host_link->peer_key().has_value(), true);
    co_return;
  }());
}

}  // namespace
}  // namespace kova_net
