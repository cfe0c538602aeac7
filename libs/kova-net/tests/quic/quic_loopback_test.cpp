// Our client and server connections over real UDP sockets on the loopback
// interface, on the multi-threaded runtime.
#include <random>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kova_net/path/udp_io_linux.hpp"
#include "kova_rt/runtime.hpp"
#include "quic/quic_fixture.hpp"

namespace kova_net::quic {
namespace {

using Awaitable = boost::asio::awaitable<void>;

// The first datagram that reaches `io`, with its source.
boost::asio::awaitable<std::pair<Bytes, SocketAddr>> first_datagram(UdpIo& io) {
  auto notify = std::make_shared<kova_rt::Notify>();
  Bytes buf(2048);
  for (;;) {
    auto ready = notify->enable();
    RecvSlot slot;
    slot.buf = buf;
    if (auto got = io.try_recv(std::span(&slot, 1)); got) {
      buf.resize(slot.len);
      co_return std::pair{std::move(buf), slot.src};
    }
    io.wait_readable([notify] { notify->notify_waiters(); });
    co_await ready.wait();
  }
}

TEST(QuicLoopback, HandshakeStreamDatagramsAndCloseOverRealSockets) {
  auto rt = kova_rt::Runtime::create();
  ASSERT_TRUE(rt.has_value());
  auto& runtime = **rt;
  boost::asio::io_context& reactor = runtime.executor().context();
  const SocketAddr any = SocketAddr::v4(127, 0, 0, 1, 0);
  auto server_io = bind_socket(std::span(&any, 1), &reactor);
  auto client_io = bind_socket(std::span(&any, 1), &reactor);
  ASSERT_TRUE(server_io && client_io);

  auto host = testing::new_identity();
  auto viewer = testing::new_identity();
  const TransportConfig transport = build_quic_transport_config(1200, false);
  auto server_config = new_endpoint_config(tls::server_config(*host), transport);
  auto client_config = new_client_config(tls::client_config(*viewer, testing::pin(*host)), transport);
  ASSERT_TRUE(server_config && client_config);

  Bytes payload(1 << 20);
  std::mt19937 rng(3);
  for (auto& b : payload) b = static_cast<std::uint8_t>(rng());

  // Both connections and the test's steps on one strand.
  const kova_rt::Strand strand = runtime.make_strand();
  runtime.block_on(strand, [&]() -> Awaitable {
    auto conn = Connection::connect(*client_config, (*client_io)->local_addr(), (*server_io)->local_addr(),
                                    runtime.clock().now());
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    auto client = Driver::start(strand, runtime.clock(), **client_io, std::move(*conn));
    auto [first, from] = co_await first_datagram(**server_io);
    auto accepted = Connection::accept(*server_config, (*server_io)->local_addr(), from, first, runtime.clock().now());
    EXPECT_TRUE(accepted.has_value());
    if (!accepted) co_return;
    auto server = Driver::start(strand, runtime.clock(), **server_io, std::move(*accepted));
    server->deliver(first, from);

    EXPECT_TRUE((co_await client->established()).has_value());
    EXPECT_TRUE((co_await server->established()).has_value());

    auto id = co_await client->open_stream(false, 0);
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE((co_await client->write_all(*id, payload)).has_value());
    EXPECT_TRUE(client->finish(*id).has_value());
    auto in = co_await server->accept_stream(false);
    EXPECT_TRUE(in.has_value());
    Bytes got;
    Bytes buf(65536);
    for (;;) {
      auto r = co_await server->read(*in, buf);
      EXPECT_TRUE(r.has_value());
      if (!r) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->bytes));
      if (r->fin) break;
    }
    EXPECT_EQ(got, payload);

    const Bytes dgram(server->max_datagram_size(), 0x5a);
    EXPECT_TRUE(server->send_datagram(Bytes(dgram)).has_value());
    EXPECT_EQ((co_await client->read_datagram()).value_or(Bytes{}), dgram);

    server->close(7, {});
    auto end = co_await client->closed();
    EXPECT_EQ(end.kind, ConnectionEnd::Kind::PeerApplication);
    EXPECT_EQ(end.code, 7u);
    co_await client->stop_task();
    co_await server->stop_task();
  }());
}

}  // namespace
}  // namespace kova_net::quic
