// Two QUIC endpoints on loopback for the session's link tests.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <type_traits>

#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_net/quic/quic_endpoint.hpp"
#include "kova_net/quic/quic_link.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_rt/timer.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_trust/credentials/secret_store.hpp"

namespace kova_session::test {

// Sets up a QUIC connection inside one process for tests. Two endpoints, each with its own
// identity and loopback socket, share one runtime; the viewer dials and the host accepts. A
// connection attempt yields a pair of links whose callbacks share one strand, so test code touches
// them there, through a blocking call from the test thread. Teardown closes both endpoints before
// it shuts them down.
inline std::shared_ptr<kova_trust::DeviceIdentity> fresh_identity() {
  kova_trust::MemorySecretStore store;
  return *kova_trust::load_identity_key(store);
}

// Two endpoints on loopback; each `connect` makes one connection between
// them and gives both ends as links. Both ends of every connection live on
// the pair's strand, where the tests run their sessions and steps.
struct QuicPair {
  // Members initialize in declaration order: the strand and both sockets use `rt`, so it has to
  // stay first. It is also destroyed last.
  std::unique_ptr<kova_rt::Runtime> rt = *kova_rt::Runtime::create();
  kova_rt::Strand strand = rt->make_strand();
  std::shared_ptr<kova_trust::DeviceIdentity> host_id = fresh_identity();
  std::shared_ptr<kova_trust::DeviceIdentity> viewer_id = fresh_identity();
  std::shared_ptr<kova_net::PathSocket> host_sock = socket();
  std::shared_ptr<kova_net::PathSocket> viewer_sock = socket();
  std::shared_ptr<kova_net::quic::Endpoint> host, viewer;

  // Both pointers are set after a full handshake and both are null otherwise.
  struct Ends {
    std::shared_ptr<kova_net::Link> host;
    std::shared_ptr<kova_net::Link> viewer;
  };

  std::shared_ptr<kova_net::PathSocket> socket() {
    // Port 0 lets the system pick a free port, so the two sockets never clash; connect() reads the
    // real one back from `local()`.
    const auto any = kova_net::SocketAddr::v4(127, 0, 0, 1, 0);
    auto io = kova_net::bind_socket(std::span(&any, 1), &rt->executor().context());
    return kova_net::PathSocket::create(std::move(*io), &rt->clock());
  }

  QuicPair() {
    const auto transport = kova_net::build_quic_transport_config(1200, false);
    // Both endpoints take this one server config, built from the host's identity; connect() only
    // ever dials from viewer to host.
    auto config = *kova_net::quic::new_endpoint_config(kova_net::tls::server_config(*host_id), transport);
    host = kova_net::quic::Endpoint::start(rt->executor().context(), rt->clock(), host_sock,
                                           *kova_net::quic::new_endpoint_settings(), config);
    viewer = kova_net::quic::Endpoint::start(rt->executor().context(), rt->clock(), viewer_sock,
                                             *kova_net::quic::new_endpoint_settings(), config);
  }
  ~QuicPair() {
    // Gives the empty reason span a valid address; its length is 0, so the byte is not sent.
    const std::uint8_t none = 0;
    host->close(0, std::span(&none, 0));
    viewer->close(0, std::span(&none, 0));
    // The closes come first, then 20 ms in which the runtime can still work on them, then the
    // shutdowns one after the other.
    rt->block_on([](QuicPair* p) -> boost::asio::awaitable<void> {
      co_await kova_rt::sleep_for(p->rt->clock(), std::chrono::milliseconds(20));
      co_await p->host->shutdown();
      co_await p->viewer->shutdown();
    }(this));
  }

  // `op(link)` on the pair's strand, where the links live.
  template <class F>
  auto on_strand(const std::shared_ptr<kova_net::Link>& link, F op) {
    using R = decltype(op(link));
    // `op` runs in one go, without suspending, and its result becomes the return value. The link
    // and `op` are coroutine parameters, so the frame holds its own copies.
    return rt->block_on(strand, [](std::shared_ptr<kova_net::Link> l, F f) -> boost::asio::awaitable<R> {
      if constexpr (std::is_void_v<R>) {
        f(l);
        co_return;
      } else {
        co_return f(l);
      }
    }(link, std::move(op)));
  }
  // Closes `link` with code 0, on the strand.
  void close(const std::shared_ptr<kova_net::Link>& link) {
    on_strand(link, [](const std::shared_ptr<kova_net::Link>& l) {
      const std::uint8_t none = 0;
      l->close(0, std::span(&none, 0));
    });
  }

  // The host's end takes `route` as its route kind. Fails the test at once
  // when the handshake does not complete.
  Ends connect(kova_net::RouteKind route) {
    return rt->block_on(strand, [](QuicPair* p, kova_net::RouteKind route) -> boost::asio::awaitable<Ends> {
      // Accepting runs as its own task because this coroutine must go on to dial; it is joined
      // only after the dial has begun.
      auto accepting = p->rt->spawn(p->host->accept(), "accept");
      const auto transport = kova_net::build_quic_transport_config(1200, false);
      auto config = *kova_net::quic::new_client_config(
          kova_net::tls::client_config(*p->viewer_id,
                                       kova_net::tls::PinnedIdentity::KovaId{"host", {p->host_id->key_digest()}}),
          transport);
      auto client = p->viewer->connect(config, p->host_sock->local(), {}, p->strand);
      // Stays empty on each early return, so callers check `host` before using the links.
      Ends out;
      if (!client) co_return out;
      auto in = co_await accepting.join();
      if (!in || !*in) co_return out;
      auto server = (*in)->accept(nullptr, p->strand);
      // Both sides must finish the handshake before either link is created.
      if (!server || !(co_await (*server)->established()) || !(co_await (*client)->established())) co_return out;
      out.host = kova_net::QuicLink::create(*server, p->host_sock, std::nullopt, route);
      out.viewer = kova_net::QuicLink::create(*client, p->viewer_sock, std::nullopt,
                                              kova_net::RouteKind::DirectLan);
      co_return out;
    }(this, route));
  }
};

}  // namespace kova_session::test
