// A host endpoint and a viewer endpoint, each on its own path socket over a
// real loopback UDP socket, on the multi-threaded runtime. The pair's
// connections share one strand, where `run` runs the test's steps too (a
// connection is used on its strand only).
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_net/quic/quic_endpoint.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_rt/timer.hpp"
#include "quic/quic_fixture.hpp"

namespace kova_net::quic::testing {

using Awaitable = boost::asio::awaitable<void>;

inline std::shared_ptr<PathSocket> loopback_socket(kova_rt::Runtime& rt) {
  const SocketAddr any = SocketAddr::v4(127, 0, 0, 1, 0);
  auto io = bind_socket(std::span(&any, 1), &rt.executor().context());
  EXPECT_TRUE(io.has_value());
  return PathSocket::create(std::move(*io), &rt.clock());
}

// Accepts one request on the host as a plain server would, the connection
// on the caller's strand.
inline boost::asio::awaitable<std::shared_ptr<Driver>> accept_one(Endpoint& ep) {
  auto in = co_await ep.accept();
  if (!in) co_return nullptr;
  auto ex = co_await boost::asio::this_coro::executor;
  const auto* strand = ex.target<kova_rt::Strand>();
  auto d = in->accept(nullptr, strand ? std::optional(*strand) : std::nullopt);
  co_return d ? *d : nullptr;
}

struct EndpointPair {
  std::unique_ptr<kova_rt::Runtime> rt = *kova_rt::Runtime::create();
  std::shared_ptr<kova_trust::DeviceIdentity> host_id = new_identity();
  std::shared_ptr<kova_trust::DeviceIdentity> viewer_id = new_identity();
  std::shared_ptr<PathSocket> host_sock = loopback_socket(*rt);
  std::shared_ptr<PathSocket> viewer_sock = loopback_socket(*rt);
  std::shared_ptr<const ServerConfig> server_config;
  std::shared_ptr<Endpoint> host, viewer;
  kova_rt::Strand strand = rt->make_strand();

  explicit EndpointPair(TransportConfig transport = build_quic_transport_config(1200, false)) {
    server_config = *new_endpoint_config(tls::server_config(*host_id), transport);
    host = Endpoint::start(rt->executor().context(), rt->clock(), host_sock, *new_endpoint_settings(), server_config);
    viewer = Endpoint::start(rt->executor().context(), rt->clock(), viewer_sock, *new_endpoint_settings(),
                             server_config);
  }

  // The viewer's client configuration, pinning the host unless told otherwise.
  std::shared_ptr<const ClientConfig> client_config(
      std::optional<kova_net::tls::PinnedIdentity> expect = std::nullopt,
      TransportConfig transport = build_quic_transport_config(1200, false)) {
    return *new_client_config(tls::client_config(*viewer_id, expect.value_or(pin(*host_id))), transport);
  }

  // Runs `body` on the pair's strand.
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return rt->block_on(strand, std::move(body));
  }
  // Dials the host from the viewer on the pair's strand.
  std::expected<std::shared_ptr<Driver>, ConnectError> dial(std::shared_ptr<const ClientConfig> config,
                                                            const SocketAddr& to) {
    return viewer->connect(std::move(config), to, {}, strand);
  }

  // Dials the host with `config` and accepts on the host, both on the pair's
  // strand; the pair once both are established, nothing when the host saw
  // no connection.
  boost::asio::awaitable<std::optional<std::pair<std::shared_ptr<Driver>, std::shared_ptr<Driver>>>> connected(
      std::shared_ptr<const ClientConfig> config) {
    auto client = *dial(std::move(config), host_sock->local());
    auto server = co_await accept_one(*host);
    EXPECT_TRUE(server != nullptr);
    if (!server) co_return std::nullopt;
    EXPECT_TRUE((co_await client->established()).has_value());
    EXPECT_TRUE((co_await server->established()).has_value());
    co_return std::pair{client, server};
  }

  ~EndpointPair() {
    const std::uint8_t none = 0;
    host->close(0, std::span(&none, 0));
    viewer->close(0, std::span(&none, 0));
    rt->block_on([](EndpointPair* p) -> Awaitable {
      // Closes go out before the sockets do.
      co_await kova_rt::sleep_for(p->rt->clock(), std::chrono::milliseconds(20));
      co_await p->host->shutdown();
      co_await p->viewer->shutdown();
    }(this));
  }
};

}  // namespace kova_net::quic::testing
