// 64 MiB from the viewer to a loopback TCP sink, per iteration:
// - Tunnel_Ours / TunnelTcp_Ours: through a tunnel of a running session over
//   a real loopback QUIC pair (stream header, TunnelResult, the session's
//   tunnel task, TCP to the sink);
// - Tunnel_Ref: a bare stream of the same QUIC pair, read and dropped by the
//   host (the limit a tunnel adds to);
// - TunnelTcp_Ref: a plain loopback TCP connection to the same kind of sink.
// Each run ends when the sink has taken every byte (the viewer sees its
// stream finished, or the TCP sink its end of input).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kova/v1/enums.kova.hpp"
#include "kova/v1/stream_open.kova.hpp"
#include "kova/v1/terminal.kova.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_net/quic/quic_endpoint.hpp"
#include "kova_net/quic/quic_link.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/link/quic_viewer_link.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_session/loop/session_tasks.hpp"
#include "kova_session/streams/stream_framing.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_trust/credentials/secret_store.hpp"

namespace {

using namespace kova_net;
namespace asio = boost::asio;
using asio::ip::tcp;
using Awaitable = asio::awaitable<void>;

constexpr std::size_t kTotal = 64u << 20;
constexpr std::size_t kBlock = 65'536;

std::unique_ptr<kova_rt::Runtime> runtime() {
  kova_rt::RuntimeConfig config;
  config.workers = 2;
  return *kova_rt::Runtime::create(config);
}

std::shared_ptr<kova_trust::DeviceIdentity> identity() {
  kova_trust::MemorySecretStore store;
  return *kova_trust::load_identity_key(store);
}

struct Pair {
  std::unique_ptr<kova_rt::Runtime> rt = runtime();
  std::shared_ptr<PathSocket> host_sock, viewer_sock;
  std::shared_ptr<quic::Endpoint> host, viewer;
  std::shared_ptr<QuicLink> host_link, viewer_link;
  // Both connections and whatever uses them run here (a connection is used
  // on its strand only); the TCP side runs on the other worker.
  kova_rt::Strand strand = rt->make_strand();

  Pair() {
    auto host_id = identity();
    auto viewer_id = identity();
    asio::io_context& reactor = rt->executor().context();
    const SocketAddr any = SocketAddr::v4(127, 0, 0, 1, 0);
    host_sock = PathSocket::create(std::move(*bind_socket(std::span(&any, 1), &reactor)), &rt->clock());
    viewer_sock = PathSocket::create(std::move(*bind_socket(std::span(&any, 1), &reactor)), &rt->clock());
    const TransportConfig transport = build_quic_transport_config(1200, false);
    auto server_config = *quic::new_endpoint_config(tls::server_config(*host_id), transport);
    auto client_config = *quic::new_client_config(
        tls::client_config(*viewer_id, tls::PinnedIdentity::KovaId{"host", {host_id->key_digest()}}), transport);
    host = quic::Endpoint::start(reactor, rt->clock(), host_sock, *quic::new_endpoint_settings(), server_config);
    viewer = quic::Endpoint::start(reactor, rt->clock(), viewer_sock, *quic::new_endpoint_settings(), server_config);
    rt->block_on(strand, [&]() -> Awaitable {
      auto client = *viewer->connect(client_config, host_sock->local(), {}, strand);
      auto in = co_await host->accept();
      auto server = *in->accept(nullptr, strand);
      (void)co_await client->established();
      (void)co_await server->established();
      host_link = QuicLink::create(server, host_sock, std::nullopt, RouteKind::DirectLan);
      viewer_link = QuicLink::create(client, viewer_sock, std::nullopt, RouteKind::DirectLan);
    }());
  }

  ~Pair() {
    host->close(0, {});
    viewer->close(0, {});
    rt->block_on([&]() -> Awaitable {
      co_await kova_rt::sleep_for(rt->clock(), std::chrono::milliseconds(10));
      co_await host->shutdown();
      co_await viewer->shutdown();
    }());
  }
};

std::vector<std::uint8_t> block() {
  std::vector<std::uint8_t> b(kBlock);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131);
  return b;
}

// Writes kTotal bytes, then finishes the stream.
asio::awaitable<bool> send_all(LinkSend& send) {
  const auto b = block();
  for (std::size_t sent = 0; sent < kTotal; sent += b.size()) {
    std::span<const std::uint8_t> rest(b);
    while (!rest.empty()) {
      auto n = co_await send.write(rest);
      if (!n || *n == 0) co_return false;
      rest = rest.subspan(*n);
    }
  }
  co_return send.finish().has_value();
}

// Reads to the end of the stream; the bytes read.
asio::awaitable<std::uint64_t> drain(LinkRecv& recv) {
  std::vector<std::uint8_t> buf(kBlock);
  std::uint64_t got = 0;
  for (;;) {
    auto n = co_await recv.read(buf);
    if (!n || *n == 0) co_return got;
    got += *n;
  }
}

// A TCP sink: takes connections one after another, reads each to its end
// and closes it.
Awaitable tcp_sink(tcp::acceptor& acceptor) {
  std::vector<std::uint8_t> buf(kBlock);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    for (;;) {
      auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
    }
  }
}

// The viewer's tunnel: header, answer, kTotal bytes, then the stream's end
// once the sink has closed.
asio::awaitable<bool> viewer_tunnel(std::shared_ptr<Link> link, std::uint16_t port) {
  auto halves = co_await link->open_bi(0);
  if (!halves) co_return false;
  kova::v1::StreamOpen open;
  open.set_kind(kova::v1::StreamKind::STREAM_KIND_TUNNEL);
  open.mutable_tunnel()->set_host("127.0.0.1");
  open.mutable_tunnel()->set_port(port);
  auto frame = kova_session::encode_frame(open, kova_session::kMaxStreamOpen);
  std::span<const std::uint8_t> rest = kova_session::frame_bytes(*frame);
  while (!rest.empty()) {
    auto n = co_await halves->first->write(rest);
    if (!n) co_return false;
    rest = rest.subspan(*n);
  }
  auto writer = kova_rt::spawn(co_await asio::this_coro::executor,
                               [](std::unique_ptr<LinkSend> s) -> asio::awaitable<bool> { co_return co_await send_all(*s); }(
                                   std::move(halves->first)),
                               "bench-send");
  // The answer (a few bytes) and the sink's end come back on the stream.
  (void)co_await drain(*halves->second);
  auto sent = co_await writer.join();
  co_return sent && *sent;
}

struct Tunnel {
  Pair p;
  tcp::acceptor acceptor{p.rt->executor().context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  kova_rt::JoinHandle<void> sink = p.rt->spawn(tcp_sink(acceptor), "sink");
  std::unique_ptr<kova_session::Session> session;
  kova_rt::JoinHandle<void> loop;

  Tunnel() {
    auto [tx, rx] = kova_session::make_outbound_queue();
    session = std::make_unique<kova_session::Session>(std::move(tx), p.strand, p.rt->clock());
    session->ports.link = kova_session::viewer_link_over(p.host_link);
    session->media.permissions.tunnel = true;
    session->media.features[kova_session::kFeatureTunnel] = 1;
    session->ports.tasks = std::make_shared<kova_session::SessionTasksImpl>(kova_session::SessionTasksImpl::Parts{
        session->ports.link, kova_session::TunnelPolicy::loopback_only(), kova_session::make_tcp_tunnel_connector()});
    loop = kova_session::spawn_session_main_loop(*session);
  }
  ~Tunnel() {
    p.rt->block_on(p.strand, [&]() -> Awaitable {
      loop.abort();
      (void)co_await loop.join();
      co_await session->feature_tasks.shutdown();
      acceptor.close();
      sink.abort();
      (void)co_await sink.join();
    }());
  }
};

void run_tunnel(benchmark::State& state) {
  Tunnel t;
  const std::uint16_t port = t.acceptor.local_endpoint().port();
  for (auto _ : state) {
    if (!t.p.rt->block_on(t.p.strand, viewer_tunnel(t.p.viewer_link, port))) state.SkipWithError("tunnel failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kTotal * state.iterations()));
}

void Tunnel_Ours(benchmark::State& state) { run_tunnel(state); }
void TunnelTcp_Ours(benchmark::State& state) { run_tunnel(state); }

// The host reads the bare stream to its end and finishes its side.
asio::awaitable<bool> bare_stream(std::shared_ptr<Link> viewer, std::shared_ptr<Link> host) {
  auto halves = co_await viewer->open_bi(0);
  if (!halves) co_return false;
  auto writer = kova_rt::spawn(co_await asio::this_coro::executor,
                               [](std::unique_ptr<LinkSend> s) -> asio::awaitable<bool> { co_return co_await send_all(*s); }(
                                   std::move(halves->first)),
                               "bench-send");
  auto in = co_await host->accept_bi();
  if (!in) co_return false;
  const std::uint64_t got = co_await drain(*in->second);
  (void)in->first->finish();
  (void)co_await drain(*halves->second);
  auto sent = co_await writer.join();
  co_return got == kTotal && sent && *sent;
}

void Tunnel_Ref(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    if (!p.rt->block_on(p.strand, bare_stream(p.viewer_link, p.host_link))) state.SkipWithError("stream failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kTotal * state.iterations()));
}

// kTotal bytes over one loopback TCP connection, until the sink has read
// them all and closed.
asio::awaitable<bool> tcp_copy(asio::any_io_executor ex, std::uint16_t port) {
  tcp::socket socket(ex);
  auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                             asio::as_tuple(asio::use_awaitable));
  if (cec) co_return false;
  const auto b = block();
  for (std::size_t sent = 0; sent < kTotal; sent += b.size()) {
    auto [wec, n] = co_await asio::async_write(socket, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return false;
  }
  socket.shutdown(tcp::socket::shutdown_send);
  std::uint8_t byte = 0;
  auto [rec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  co_return rec == asio::error::eof;
}

void TunnelTcp_Ref(benchmark::State& state) {
  auto rt = runtime();
  tcp::acceptor acceptor(rt->executor().context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto sink = rt->spawn(tcp_sink(acceptor), "sink");
  const std::uint16_t port = acceptor.local_endpoint().port();
  for (auto _ : state) {
    if (!rt->block_on(tcp_copy(rt->executor(), port))) state.SkipWithError("copy failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kTotal * state.iterations()));
  rt->block_on([&]() -> Awaitable {
    acceptor.close();
    sink.abort();
    (void)co_await sink.join();
  }());
}

BENCHMARK(Tunnel_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Tunnel_Ref)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(TunnelTcp_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(TunnelTcp_Ref)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
