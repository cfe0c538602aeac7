// The session over a real QUIC link on loopback: the route it reports to the
// viewer.
#include <gtest/gtest.h>

#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/stats.kova.hpp"
#include "kova_net/path_socket.hpp"
#include "kova_net/quic_endpoint.hpp"
#include "kova_net/quic_link.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_net/udp_io_linux.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/quic_viewer_link.hpp"
#include "kova_session/session.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_trust/credentials/secret_store.hpp"

namespace kova_session {
namespace {

using Awaitable = boost::asio::awaitable<void>;
using Bytes = std::vector<std::uint8_t>;

std::shared_ptr<kova_trust::DeviceIdentity> fresh_identity() {
  kova_trust::MemorySecretStore store;
  return *kova_trust::load_identity_key(store);
}

// Two endpoints on loopback; each `connect` makes one connection between
// them and gives both ends as links.
struct QuicPair {
  std::unique_ptr<kova_rt::Runtime> rt = *kova_rt::Runtime::create();
  std::shared_ptr<kova_trust::DeviceIdentity> host_id = fresh_identity();
  std::shared_ptr<kova_trust::DeviceIdentity> viewer_id = fresh_identity();
  std::shared_ptr<kova_net::PathSocket> host_sock = socket();
  std::shared_ptr<kova_net::PathSocket> viewer_sock = socket();
  std::shared_ptr<kova_net::quic::Endpoint> host, viewer;

  struct Ends {
    std::shared_ptr<kova_net::Link> host;
    std::shared_ptr<kova_net::Link> viewer;
  };

  std::shared_ptr<kova_net::PathSocket> socket() {
    const auto any = kova_net::SocketAddr::v4(127, 0, 0, 1, 0);
    auto io = kova_net::bind_socket(std::span(&any, 1), &rt->executor().context());
    return kova_net::PathSocket::create(std::move(*io), &rt->clock());
  }

  QuicPair() {
    const auto transport = kova_net::build_quic_transport_config(1200, false);
    auto config = *kova_net::quic::new_endpoint_config(kova_net::tls::server_config(*host_id), transport);
    host = kova_net::quic::Endpoint::start(rt->executor().context(), rt->clock(), host_sock,
                                           *kova_net::quic::new_endpoint_settings(), config);
    viewer = kova_net::quic::Endpoint::start(rt->executor().context(), rt->clock(), viewer_sock,
                                             *kova_net::quic::new_endpoint_settings(), config);
  }
  ~QuicPair() {
    const std::uint8_t none = 0;
    host->close(0, std::span(&none, 0));
    viewer->close(0, std::span(&none, 0));
    rt->block_on([](QuicPair* p) -> Awaitable {
      co_await kova_rt::sleep_for(p->rt->clock(), std::chrono::milliseconds(20));
      co_await p->host->shutdown();
      co_await p->viewer->shutdown();
    }(this));
  }

  // The host's end takes `route` as its route kind. Fails the test at once
  // when the handshake does not complete.
  Ends connect(kova_net::RouteKind route) {
    return rt->block_on([](QuicPair* p, kova_net::RouteKind route) -> boost::asio::awaitable<Ends> {
      auto accepting = p->rt->spawn(p->host->accept(), "accept");
      const auto transport = kova_net::build_quic_transport_config(1200, false);
      auto config = *kova_net::quic::new_client_config(
          kova_net::tls::client_config(*p->viewer_id,
                                       kova_net::tls::PinnedIdentity::KovaId{"host", {p->host_id->key_digest()}}),
          transport);
      auto client = p->viewer->connect(config, p->host_sock->local());
      Ends out;
      if (!client) co_return out;
      auto in = co_await accepting.join();
      if (!in || !*in) co_return out;
      auto server = (*in)->accept();
      if (!server || !(co_await (*server)->established()) || !(co_await (*client)->established())) co_return out;
      out.host = kova_net::QuicLink::create(p->rt->make_strand(), *server, p->host_sock, std::nullopt, route);
      out.viewer = kova_net::QuicLink::create(p->rt->make_strand(), *client, p->viewer_sock, std::nullopt,
                                              kova_net::RouteKind::DirectLan);
      co_return out;
    }(this, route));
  }
};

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
    auto strand = pair.rt->make_strand();
    auto stats = pair.rt->block_on([](auto strand, auto& clock, auto link, auto tx, auto rx) mutable
                                       -> boost::asio::awaitable<std::optional<kova::v1::HostStats>> {
      co_await boost::asio::post(strand, boost::asio::use_awaitable);
      Session s(std::move(tx), strand, clock);
      s.link = std::move(link);
      run_tick(s);
      std::optional<kova::v1::HostStats> found;
      while (auto m = rx.try_recv()) {
        if (m->msg_case() == kova::v1::HostMessage::MsgCase::kStats) found = m->stats();
      }
      co_await s.feature_tasks.shutdown();
      co_return found;
    }(strand, pair.rt->clock(), viewer_link_over(ends.host), std::move(tx), std::move(rx)));
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->path(), row.path);
    EXPECT_EQ(stats->direct(), row.direct);
    const std::uint8_t none = 0;
    ends.host->close(0, std::span(&none, 0));
  }
}

}  // namespace
}  // namespace kova_session
