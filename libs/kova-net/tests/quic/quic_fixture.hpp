// Two of our QUIC connections over the virtual-time network: the client dials
// the server's endpoint, the server side takes the first Initial and starts
// its own connection, both driven by tasks on a TestRuntime.
#pragma once

#include <array>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kova_net/quic/quic_config.hpp"
#include "kova_net/quic/quic_connection.hpp"
#include "kova_net/quic/quic_driver.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_test/netsim.hpp"
#include "fakes/test_identity.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_net/tls/verifier.hpp"

namespace kova_net::quic::testing {

using kova_net::testing::new_identity;

inline kova_net::tls::PinnedIdentity pin(const kova_trust::DeviceIdentity& id) {
  return kova_net::tls::PinnedIdentity::KovaId{"peer", {id.key_digest()}};
}

// The identity's client configuration with another application protocol.
inline std::shared_ptr<const kova_net::tls::TlsClientConfig> client_tls_with_alpn(const kova_trust::DeviceIdentity& id,
                                                                                kova_net::tls::PinnedIdentity expect,
                                                                                std::string alpn) {
  auto config = kova_net::tls::TlsClientConfig::create(
      tls::crypto_provider(), id.certificate(), id.pkcs8(),
      std::shared_ptr<const kova_net::tls::CertVerifier>(
          std::make_shared<kova_net::tls::PeerVerifier>(std::move(expect), tls::crypto_provider())),
      {std::move(alpn)});
  EXPECT_TRUE(config.has_value());
  return *config;
}

struct QuicPair {
  kova_rt::TestRuntime rt;
  kova_test::netsim::Network net{rt.clock(), 7};
  SocketAddr client_addr = SocketAddr::v4(10, 0, 0, 1, 50000);
  SocketAddr server_addr = SocketAddr::v4(10, 0, 0, 2, 4433);
  kova_test::netsim::Endpoint& client_io = net.bind(client_addr);
  kova_test::netsim::Endpoint& server_io = net.bind(server_addr);
  std::shared_ptr<kova_trust::DeviceIdentity> host = new_identity();
  std::shared_ptr<kova_trust::DeviceIdentity> viewer = new_identity();
  std::shared_ptr<Driver> client;
  std::shared_ptr<Driver> server;
  // The client's socket as its driver sees it, when not `client_io` itself.
  kova_net::UdpIo* client_via = nullptr;

  // Starts the client with `client_tls` (default: the viewer pinning the
  // host) and runs until the server has its first datagram and is started.
  void start(std::shared_ptr<const kova_net::tls::TlsClientConfig> client_tls = nullptr,
             TransportConfig transport = build_quic_transport_config(1200, false)) {
    if (!client_tls) client_tls = tls::client_config(*viewer, pin(*host));
    auto server_config = new_endpoint_config(tls::server_config(*host), transport);
    auto client_config = new_client_config(std::move(client_tls), transport);
    ASSERT_TRUE(server_config.has_value());
    ASSERT_TRUE(client_config.has_value());
    auto conn = Connection::connect(*client_config, client_addr, server_addr, rt.clock().now());
    ASSERT_TRUE(conn.has_value());
    client = Driver::start(rt.make_strand(), rt.clock(), client_via ? *client_via : client_io, std::move(*conn));
    rt.run_until_idle();
    while (server_io.pending() == 0) ASSERT_TRUE(rt.advance_to_next());
    std::array<std::uint8_t, 2048> buf;
    RecvSlot slot;
    slot.buf = buf;
    ASSERT_TRUE(server_io.try_recv(std::span(&slot, 1)).has_value());
    const std::span<const std::uint8_t> first(buf.data(), slot.len);
    auto accepted = Connection::accept(*server_config, server_addr, slot.src, first, rt.clock().now());
    ASSERT_TRUE(accepted.has_value());
    server = Driver::start(rt.make_strand(), rt.clock(), server_io, std::move(*accepted));
    server->deliver(first, slot.src);
  }

  // Runs `body` to its end in virtual time.
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return rt.block_on(std::move(body));
  }

  // Runs both handshakes; both sides' results.
  std::pair<std::expected<void, LinkError>, std::expected<void, LinkError>> handshake() {
    auto c = run(client->established());
    auto s = run(server->established());
    return {c, s};
  }

  ~QuicPair() {
    if (client) rt.block_on(client->stop_task());
    if (server) rt.block_on(server->stop_task());
    rt.run_until_idle();
  }
};

// Two bare connections with packets carried by hand at the times given,
// for what the connection itself reports between writes.
struct HandPair {
  SocketAddr client_addr = SocketAddr::v4(10, 0, 0, 1, 50000);
  SocketAddr server_addr = SocketAddr::v4(10, 0, 0, 2, 4433);
  std::unique_ptr<Connection> client, server;
  kova_rt::Instant now = kova_rt::ManualClock().now();

  HandPair() {
    auto host = testing::new_identity();
    auto viewer = testing::new_identity();
    const TransportConfig transport = build_quic_transport_config(1200, false);
    auto server_config = new_endpoint_config(tls::server_config(*host), transport);
    auto client_config = new_client_config(tls::client_config(*viewer, testing::pin(*host)), transport);
    EXPECT_TRUE(server_config && client_config);
    auto c = Connection::connect(*client_config, client_addr, server_addr, now);
    EXPECT_TRUE(c.has_value());
    client = std::move(*c);
    std::array<std::uint8_t, 2048> buf;
    const std::size_t n = client->write(buf, now);
    auto s = Connection::accept(*server_config, server_addr, client_addr, std::span(buf.data(), n), now);
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
    server->receive(std::span(buf.data(), n), client_addr, now);
    for (int i = 0; i < 50 && !(client->is_established() && server->is_established()); ++i) {
      now += std::chrono::milliseconds(1);
      carry();
    }
    EXPECT_TRUE(client->is_established() && server->is_established());
    now += std::chrono::milliseconds(1);
    carry();
  }

  // Everything each side has to send now, to the other.
  std::size_t write_all(Connection& from, Connection& to, const SocketAddr& from_addr) {
    std::array<std::uint8_t, 2048> buf;
    std::size_t packets = 0;
    while (const std::size_t n = from.write(buf, now)) {
      to.receive(std::span(buf.data(), n), from_addr, now);
      ++packets;
    }
    return packets;
  }
  void carry() {
    write_all(*server, *client, server_addr);
    write_all(*client, *server, client_addr);
  }
};

// Starts the pair and completes both handshakes.
inline void connect(QuicPair& p) {
  p.start();
  auto [c, s] = p.handshake();
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(s.has_value());
}

}  // namespace kova_net::quic::testing
