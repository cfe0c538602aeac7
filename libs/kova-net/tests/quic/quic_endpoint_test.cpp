// The endpoint over real loopback sockets: our viewer endpoint dials our host
// endpoint through their path sockets.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"
#include "kova_test/quic_initial.hpp"
#include "quic/endpoint_fixture.hpp"

namespace kova_net::quic {
namespace {

using testing::Awaitable;
using testing::EndpointPair;

TEST(QuicEndpoint, PinnedKeyAcceptedAndOtherKeyRefused) {
  struct Case {
    bool pin_host;
    bool established;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.pin_host);
    EndpointPair p;
    auto stranger = testing::new_identity();
    auto config = p.client_config(testing::pin(c.pin_host ? *p.host_id : *stranger));
    p.run([&]() -> Awaitable {
      auto client = p.dial(config, p.host_sock->local());
      EXPECT_TRUE(client.has_value());
      auto server = co_await testing::accept_one(*p.host);
      EXPECT_TRUE(server != nullptr);
      auto ok = co_await (*client)->established();
      EXPECT_EQ(ok.has_value(), c.established);
      if (c.established) {
        EXPECT_TRUE((co_await server->established()).has_value());
        const auto& spki = p.viewer_id->spki();
        EXPECT_EQ(server->peer_key(), std::optional<Bytes>(Bytes(spki.begin(), spki.end())));
      } else {
        EXPECT_FALSE((co_await server->established()).has_value());
      }
    }());
  }
}

TEST(QuicEndpoint, RefusedRequestEndsTheClientWithConnectionRefused) {
  EndpointPair p;
  p.run([&]() -> Awaitable {
    auto client = p.dial(p.client_config(), p.host_sock->local());
    auto in = co_await p.host->accept();
    EXPECT_TRUE(in.has_value());
    in->refuse();
    EXPECT_FALSE((co_await (*client)->established()).has_value());
    auto end = (*client)->end();
    EXPECT_TRUE(end.has_value());
    if (end) {
      EXPECT_EQ(end->kind, ConnectionEnd::Kind::Transport);
      EXPECT_EQ(end->code, NGTCP2_CONNECTION_REFUSED);
    }
    EXPECT_EQ(p.host->waiting_requests(), 0u);
  }());
}

// The host validates addresses with a retry; the token it hands out after
// the handshake lets the next connection to the same name skip the retry.
TEST(QuicEndpoint, RetryThenTokenForTheNextConnection) {
  EndpointPair p;
  auto config = p.client_config();
  p.run([&]() -> Awaitable {
    auto client = p.viewer->connect(config, p.host_sock->local(), "host", p.strand);
    auto first = co_await p.host->accept();
    EXPECT_FALSE(first->remote_address_validated());
    EXPECT_TRUE(first->may_retry());
    EXPECT_TRUE(first->retry().has_value());
    auto second = co_await p.host->accept();
    EXPECT_TRUE(second->remote_address_validated());
    EXPECT_FALSE(second->may_retry());
    EXPECT_FALSE(second->retry().has_value());
    auto server = second->accept(nullptr, p.strand);
    EXPECT_TRUE(server.has_value());
    EXPECT_TRUE((co_await (*client)->established()).has_value());
    EXPECT_TRUE((co_await (*server)->established()).has_value());

    // The token comes in a frame after the handshake.
    std::optional<Bytes> token;
    for (int i = 0; i < 200 && !token; ++i) {
      token = p.viewer->tokens().take("host");
      if (!token) co_await kova_rt::sleep_for(p.rt->clock(), std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(token.has_value());
    if (!token) co_return;
    p.viewer->tokens().insert("host", *token);
    auto again = p.viewer->connect(config, p.host_sock->local(), "host", p.strand);
    auto in = co_await p.host->accept();
    EXPECT_TRUE(in->remote_address_validated());
    auto server2 = in->accept(nullptr, p.strand);
    EXPECT_TRUE((co_await (*again)->established()).has_value());
  }());
}

// A client of each draft the host offers in version negotiation completes
// its handshake through the retry round (the drafts' own salt, retry key and
// parameters codepoint) and sends datagrams both ways.
TEST(QuicEndpoint, EveryOfferedDraftCompletesItsHandshake) {
  const auto offered = new_endpoint_settings();
  ASSERT_TRUE(offered.has_value());
  for (const std::uint32_t version : offered->versions) {
    if (version == NGTCP2_PROTO_VER_V1) continue;
    SCOPED_TRACE(::testing::Message() << std::hex << version);
    EndpointPair p;
    auto config = std::make_shared<ClientConfig>(*p.client_config());
    config->version = version;
    p.run([&]() -> Awaitable {
      auto client = p.dial(config, p.host_sock->local());
      auto first = co_await p.host->accept();
      EXPECT_TRUE(first->retry().has_value());
      auto server = co_await testing::accept_one(*p.host);
      EXPECT_TRUE(server != nullptr);
      if (!client || !server) co_return;
      EXPECT_TRUE((co_await (*client)->established()).has_value());
      EXPECT_TRUE((co_await server->established()).has_value());
      EXPECT_TRUE(server->send_datagram(Bytes(100, 1)).has_value());
      EXPECT_TRUE((*client)->send_datagram(Bytes(100, 2)).has_value());
      EXPECT_EQ(co_await (*client)->read_datagram(), Bytes(100, 1));
      EXPECT_EQ(co_await server->read_datagram(), Bytes(100, 2));
    }());
  }
}

TEST(QuicEndpoint, FiftyConnectionsOnOneSocketAllExchangeData) {
  constexpr std::size_t kConns = 50;
  EndpointPair p;
  auto config = p.client_config();
  Bytes payload(64 * 1024);
  std::mt19937 rng(5);
  for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
  std::atomic<std::size_t> echoed{0};
  p.run([&]() -> Awaitable {
    std::vector<std::shared_ptr<Driver>> clients;
    for (std::size_t i = 0; i < kConns; ++i) clients.push_back(*p.dial(config, p.host_sock->local()));
    std::vector<kova_rt::JoinHandle<void>> servers;
    for (std::size_t i = 0; i < kConns; ++i) {
      auto server = co_await testing::accept_one(*p.host);
      EXPECT_TRUE(server != nullptr);
      // Each host connection reads its stream and answers with a datagram
      // carrying the byte count.
      servers.push_back(kova_rt::spawn(p.strand, 
          [](std::shared_ptr<Driver> d) -> Awaitable {
            auto id = co_await d->accept_stream(false);
            if (!id) co_return;
            Bytes buf(16 * 1024);
            std::uint32_t total = 0;
            for (;;) {
              auto r = co_await d->read(*id, buf);
              if (!r) co_return;
              total += static_cast<std::uint32_t>(r->bytes);
              if (r->fin) break;
            }
            Bytes answer(4);
            std::memcpy(answer.data(), &total, 4);
            (void)d->send_datagram(std::move(answer));
          }(server),
          "server"));
    }
    EXPECT_EQ(p.host->connection_count(), kConns);
    std::vector<kova_rt::JoinHandle<void>> writers;
    for (auto& c : clients) {
      writers.push_back(kova_rt::spawn(p.strand, 
          [](std::shared_ptr<Driver> d, const Bytes* data, std::atomic<std::size_t>* done) -> Awaitable {
            auto id = co_await d->open_stream(false, 0);
            if (!id) co_return;
            (void)co_await d->write_all(*id, *data);
            (void)d->finish(*id);
            auto answer = co_await d->read_datagram();
            std::uint32_t total = 0;
            if (answer && answer->size() == 4) std::memcpy(&total, answer->data(), 4);
            if (total == data->size()) done->fetch_add(1);
          }(c, &payload, &echoed),
          "client"));
    }
    for (auto& w : writers) (void)co_await w.join();
    for (auto& s : servers) (void)co_await s.join();
  }());
  EXPECT_EQ(echoed.load(), kConns);
}

// Bursts that fill whole receive batches and end on a short one, and single
// datagrams: each is read to its last datagram before the next is sent, so
// nothing that comes later could wake a receiver that left one unread.
TEST(QuicEndpoint, EveryDatagramOfABurstArrivesBeforeTheNextIsSent) {
  EndpointPair p;
  auto config = p.client_config();
  p.run([&]() -> Awaitable {
    auto pair = co_await p.connected(config);
    if (!pair) co_return;
    auto [client, server] = *pair;
    std::uint8_t tag = 0;
    for (const std::size_t burst : {1, 31, 32, 33, 70, 1, 1}) {
      for (std::size_t i = 0; i < burst; ++i) {
        while (!server->send_datagram(Bytes(100, tag))) co_await server->datagram_room(100);
      }
      auto reader = kova_rt::spawn(p.strand,
          [](std::shared_ptr<Driver> d, std::size_t n, std::uint8_t want) -> boost::asio::awaitable<std::size_t> {
            std::size_t got = 0;
            while (got < n) {
              auto r = co_await d->read_datagram();
              if (!r) break;
              if (r->size() == 100 && (*r)[0] == want) ++got;
            }
            co_return got;
          }(client, burst, tag),
          "reader");
      auto got = co_await reader.join_for(p.rt->clock(), std::chrono::seconds(5));
      EXPECT_EQ(got.value_or(0), burst) << "burst of " << burst;
      if (!got) co_return;
      ++tag;
    }
  }());
}

// A socket that notes the ECN mark of every datagram read from it.
class EcnTap final : public UdpIo {
 public:
  explicit EcnTap(std::unique_ptr<UdpIo> inner) : inner_(std::move(inner)) {}
  SocketAddr local_addr() const override { return inner_->local_addr(); }
  std::expected<std::size_t, IoError> try_send(std::span<const Transmit> batch) override {
    return inner_->try_send(batch);
  }
  std::expected<std::size_t, IoError> try_recv(std::span<RecvSlot> slots) override {
    auto got = inner_->try_recv(slots);
    if (got) {
      std::lock_guard lock(m_);
      for (std::size_t i = 0; i < *got; ++i) marks_.push_back(slots[i].ecn.value_or(Ecn::NotEct));
    }
    return got;
  }
  void wait_writable(std::function<void()> ready) override { inner_->wait_writable(std::move(ready)); }
  void wait_readable(std::function<void()> ready) override { inner_->wait_readable(std::move(ready)); }
  std::vector<Ecn> marks() const {
    std::lock_guard lock(m_);
    return marks_;
  }

 private:
  std::unique_ptr<UdpIo> inner_;
  mutable std::mutex m_;
  std::vector<Ecn> marks_;
};

// Both sides mark their packets as ECN-capable once the marks they sent
// are counted back in the peer's acknowledgements: each endpoint hands the
// marks it receives to its connection. A side whose acknowledgements
// carried no counts would see the check fail and stop marking.
TEST(QuicEndpoint, EcnMarksAreCountedBackAndKept) {
  auto rt = *kova_rt::Runtime::create();
  const SocketAddr any = SocketAddr::v4(127, 0, 0, 1, 0);
  EcnTap* taps[2] = {};
  std::shared_ptr<PathSocket> socks[2];
  for (int i = 0; i < 2; ++i) {
    auto io = bind_socket(std::span(&any, 1), &rt->executor().context());
    ASSERT_TRUE(io.has_value());
    auto tap = std::make_unique<EcnTap>(std::move(*io));
    taps[i] = tap.get();
    socks[i] = PathSocket::create(std::move(tap), &rt->clock());
  }
  auto host_id = testing::new_identity();
  auto viewer_id = testing::new_identity();
  const TransportConfig transport = build_quic_transport_config(1200, false);
  auto server_config = *new_endpoint_config(tls::server_config(*host_id), transport);
  auto client_config = *new_client_config(tls::client_config(*viewer_id, testing::pin(*host_id)), transport);
  auto host = Endpoint::start(rt->executor().context(), rt->clock(), socks[0], *new_endpoint_settings(), server_config);
  auto viewer =
      Endpoint::start(rt->executor().context(), rt->clock(), socks[1], *new_endpoint_settings(), server_config);
  const kova_rt::Strand strand = rt->make_strand();
  rt->block_on(strand, [&]() -> Awaitable {
    auto client = *viewer->connect(client_config, socks[0]->local(), {}, strand);
    auto server = co_await testing::accept_one(*host);
    EXPECT_TRUE(server != nullptr);
    if (!server) co_return;
    EXPECT_TRUE((co_await client->established()).has_value());
    EXPECT_TRUE((co_await server->established()).has_value());
    // Datagrams both ways, a round trip at a time, well past the check.
    for (int i = 0; i < 60; ++i) {
      EXPECT_TRUE(server->send_datagram(Bytes(100, 1)).has_value());
      EXPECT_TRUE(client->send_datagram(Bytes(100, 2)).has_value());
      EXPECT_TRUE((co_await client->read_datagram()).has_value());
      EXPECT_TRUE((co_await server->read_datagram()).has_value());
    }
  }());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "received by the host" : "received by the viewer");
    const auto marks = taps[i]->marks();
    ASSERT_GE(marks.size(), 60u);
    EXPECT_TRUE(std::all_of(marks.end() - 20, marks.end(), [](Ecn e) { return e == Ecn::Ect0; }))
        << "the last marks are " << static_cast<int>(marks.back());
  }
  host->close(0, {});
  viewer->close(0, {});
  rt->block_on([&]() -> Awaitable {
    co_await host->shutdown();
    co_await viewer->shutdown();
  }());
}

// A long run of datagrams, so that the read buffers lent to the connection
// come back and are read into again while the connection still reads
// others: each datagram arrives whole, as sent, in the order sent.
TEST(QuicEndpoint, DatagramsArriveIntactWhileReadBuffersAreReused) {
  constexpr std::uint32_t kCount = 20'000;
  constexpr std::size_t kSize = 1'000;
  auto fill = [](std::uint32_t n) {
    Bytes d(kSize);
    std::memcpy(d.data(), &n, 4);
    for (std::size_t i = 4; i < kSize; ++i) d[i] = static_cast<std::uint8_t>(n * 31 + i);
    return d;
  };
  EndpointPair p;
  auto config = p.client_config();
  std::size_t got = 0, broken = 0, out_of_order = 0;
  std::optional<std::uint32_t> last;
  p.run([&]() -> Awaitable {
    auto pair = co_await p.connected(config);
    if (!pair) co_return;
    auto [client, server] = *pair;
    client->set_datagram_sink([&](std::span<const std::uint8_t> d) {
      ++got;
      std::uint32_t n = 0;
      if (d.size() == kSize) std::memcpy(&n, d.data(), 4);
      if (d.size() != kSize || !std::ranges::equal(d, fill(n))) {
        ++broken;
        return;
      }
      if (last && n <= *last) ++out_of_order;
      last = n;
    });
    for (std::uint32_t n = 0; n < kCount; ++n) {
      Bytes d = fill(n);
      while (!server->send_datagram(std::move(d))) co_await server->datagram_room(kSize);
    }
    // The tail, or what is left of it after a loss.
    for (int i = 0; i < 200 && last != kCount - 1; ++i) {
      co_await kova_rt::sleep_for(p.rt->clock(), std::chrono::milliseconds(5));
    }
    client->set_datagram_sink({});
  }());
  EXPECT_GT(got, kCount / 2);
  EXPECT_EQ(broken, 0u);
  EXPECT_EQ(out_of_order, 0u);
}

// Copies of a client's Initial keep coming while its request is accepted,
// on another thread than the endpoint's receive task: each reaches the new
// connection, none becomes a second request.
TEST(QuicEndpoint, InitialRepeatedDuringAcceptIsNoSecondRequest) {
  EndpointPair p;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(p.host_sock->local().port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // The Initial of a client that is never driven further.
    auto client = Connection::connect(p.client_config(), SocketAddr::v4(127, 0, 0, 1, 9), p.host_sock->local(),
                                      p.rt->clock().now());
    ASSERT_TRUE(client.has_value());
    Bytes initial(2048);
    initial.resize((*client)->write(initial, p.rt->clock().now()));
    ASSERT_GE(initial.size(), 1200u);
    auto send_copy = [&] {
      (void)::sendto(fd, initial.data(), initial.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    };
    send_copy();
    std::atomic<bool> stop{false};
    std::thread repeater([&] {
      while (!stop.load()) send_copy();
    });
    p.run([&]() -> Awaitable {
      auto in = co_await p.host->accept();
      EXPECT_TRUE(in.has_value());
      if (in) {
        EXPECT_TRUE(in->accept().has_value());
      }
      co_await kova_rt::sleep_for(p.rt->clock(), std::chrono::milliseconds(5));
      stop = true;
      co_await kova_rt::sleep_for(p.rt->clock(), std::chrono::milliseconds(20));
    }());
    repeater.join();
    EXPECT_EQ(p.host->waiting_requests(), 0u);
  }
  ::close(fd);
}

// A 1200-byte long header of a version nobody speaks: destination ID 0..7,
// a 4-byte source ID.
Bytes unknown_version_initial() {
  Bytes pkt(1200, 0);
  pkt[0] = 0xc0;
  const std::uint8_t version[4] = {0x1a, 0x2a, 0x3a, 0x4a};
  std::memcpy(&pkt[1], version, 4);
  pkt[5] = 8;  // destination ID
  for (int i = 0; i < 8; ++i) pkt[6 + i] = static_cast<std::uint8_t>(i);
  pkt[14] = 4;  // source ID
  return pkt;
}

// Sends `pkt` to the host from a socket of its own; what came back within
// `wait`, empty when nothing did.
Bytes answer_to(const EndpointPair& p, const Bytes& pkt, timeval wait) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(p.host_sock->local().port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(pkt.size()));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  Bytes buf(2048);
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  ::close(fd);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

// A client Initial of a version we do not speak gets the list we do.
TEST(QuicEndpoint, UnknownVersionGetsVersionNegotiation) {
  EndpointPair p;
  const Bytes buf = answer_to(p, unknown_version_initial(), timeval{2, 0});
  const ssize_t n = static_cast<ssize_t>(buf.size());
  ASSERT_GT(n, 0);
  // Version 0, then our source ID (their destination) and the list.
  EXPECT_EQ(buf[1] | buf[2] | buf[3] | buf[4], 0);
  const std::size_t dlen = buf[5];
  const std::size_t slen = buf[6 + dlen];
  EXPECT_EQ(slen, 8u);
  std::vector<std::uint32_t> versions;
  for (std::size_t off = 7 + dlen + slen; off + 4 <= static_cast<std::size_t>(n); off += 4) {
    versions.push_back(static_cast<std::uint32_t>(buf[off]) << 24 | static_cast<std::uint32_t>(buf[off + 1]) << 16 |
                       static_cast<std::uint32_t>(buf[off + 2]) << 8 | buf[off + 3]);
  }
  // ngtcp2 adds a reserved greasing version of its own; ours come in order.
  std::erase_if(versions, [](std::uint32_t v) { return (v & 0x0f0f0f0f) == 0x0a0a0a0a; });
  EXPECT_EQ(versions, (std::vector<std::uint32_t>{1, 0xff00001d, 0xff00001e, 0xff00001f, 0xff000020}));
}

// We never offer to grease the fixed bit, so a datagram with it clear is not
// QUIC: neither a version we do not speak nor a client's real Initial gets an
// answer or a request once the bit is cleared. With the bit set, the same
// datagrams get a version negotiation and a waiting request.
TEST(QuicEndpoint, DatagramWithFixedBitClearIsDropped) {
  struct Case {
    bool initial;  // else an unknown version
    bool fixed_bit;
    bool answered;
    std::size_t requests;
  };
  for (const Case c : {Case{false, true, true, 0}, Case{false, false, false, 0}, Case{true, true, false, 1},
                       Case{true, false, false, 0}}) {
    SCOPED_TRACE(::testing::Message() << "initial " << c.initial << " fixed bit " << c.fixed_bit);
    EndpointPair p;
    Bytes pkt = unknown_version_initial();
    if (c.initial) {
      auto client = Connection::connect(p.client_config(), SocketAddr::v4(127, 0, 0, 1, 9), p.host_sock->local(),
                                        p.rt->clock().now());
      ASSERT_TRUE(client.has_value());
      pkt.resize(2048);
      pkt.resize((*client)->write(pkt, p.rt->clock().now()));
      ASSERT_GE(pkt.size(), 1200u);
    }
    if (!c.fixed_bit) pkt[0] &= 0xbf;
    const std::size_t n = answer_to(p, pkt, timeval{0, 300'000}).size();
    EXPECT_EQ(n > 0, c.answered);
    EXPECT_EQ(p.host->waiting_requests(), c.requests);
  }
}

// Answers every request as the daemon does (a retry first for an address not
// yet validated, when `retry`), keeping the connections until the host
// closes.
Awaitable serve(Endpoint& host, bool retry, kova_rt::Strand strand) {
  std::vector<std::shared_ptr<Driver>> kept;
  for (;;) {
    auto in = co_await host.accept();
    if (!in) co_return;
    if (retry && !in->remote_address_validated()) {
      EXPECT_TRUE(in->retry().has_value());
      continue;
    }
    if (auto d = in->accept(nullptr, strand)) kept.push_back(*d);
  }
}

namespace qi = kova_test::quic_initial;

// The body of a transport parameters extension.
enum class Body : std::uint8_t { Valid, Empty, Cut, OtherScid, Duplicate };
struct Params {
  std::uint16_t ext;
  Body body;
};

qi::Bytes params_body(Body body, const qi::Bytes& scid) {
  switch (body) {
    case Body::Valid:
      return qi::transport_params(scid);
    case Body::Empty:
      return {};
    case Body::Cut: {
      qi::Bytes b = qi::transport_params(scid);
      b.pop_back();
      return b;
    }
    case Body::OtherScid: {
      qi::Bytes other = scid;
      other[0] ^= 0xff;
      return qi::transport_params(other);
    }
    case Body::Duplicate: {
      qi::Bytes b = qi::transport_params(scid);
      const qi::Bytes again = qi::transport_param(0x04, 1 << 20);  // initial_max_data a second time
      b.insert(b.end(), again.begin(), again.end());
      return b;
    }
  }
  return {};
}

// Client Initials of every version we offer, their ClientHello carrying the
// transport parameters under either codepoint, both, neither, broken or
// twice, with and without the retry round: the host answers each with its
// ServerHello or closes with the code a QUIC peer expects, and goes on
// serving. The parameters count under the codepoint of the packet's version
// only (0x39 for version 1, 0xffa5 for the drafts); without them the close
// is the TLS alert missing_extension (0x100 + 109), with a parameter twice
// TRANSPORT_PARAMETER_ERROR, and without an application protocol of ours
// no_application_protocol (0x100 + 120), all before the ServerHello. A
// version the host does not offer (version 2's draft among them, which the
// stack could speak) gets version negotiation with the versions it does.
TEST(QuicEndpoint, ClientHelloTransportParametersTable) {
  constexpr std::uint64_t kMissing = 0x16d, kParamError = 0x08, kUnsupportedExtension = 0x16e, kNoProtocol = 0x178;
  const std::vector<std::uint32_t> offered = {qi::kV1, 0xff00001d, 0xff00001e, 0xff00001f, 0xff000020};
  struct Row {
    const char* name;
    std::uint32_t version;
    std::vector<Params> params;
    std::optional<std::uint64_t> close;  // none: the ServerHello, or version negotiation
    const char* alpn = "kova/1";         // the one protocol offered; none when empty
    bool negotiation = false;            // answered with version negotiation
  };
  const Row rows[] = {
      {"v1 with 0x39", qi::kV1, {{qi::kParamsExt, Body::Valid}}, std::nullopt},
      {"v1 without parameters", qi::kV1, {}, kMissing},
      {"v1 with only 0xffa5", qi::kV1, {{qi::kDraftParamsExt, Body::Valid}}, kMissing},
      {"v1 with both", qi::kV1, {{qi::kDraftParamsExt, Body::Valid}, {qi::kParamsExt, Body::Valid}}, std::nullopt},
      {"v1 with 0x39 and a broken 0xffa5", qi::kV1, {{qi::kParamsExt, Body::Valid}, {qi::kDraftParamsExt, Body::Cut}},
       std::nullopt},
      {"draft-29 with 0xffa5", qi::kDraft29, {{qi::kDraftParamsExt, Body::Valid}}, std::nullopt},
      {"draft-32 with 0xffa5", qi::kDraft32, {{qi::kDraftParamsExt, Body::Valid}}, std::nullopt},
      {"draft-29 with only 0x39", qi::kDraft29, {{qi::kParamsExt, Body::Valid}}, kMissing},
      {"draft-32 without parameters", qi::kDraft32, {}, kMissing},
      {"v1 with an empty 0x39", qi::kV1, {{qi::kParamsExt, Body::Empty}}, kParamError},
      {"v1 with a cut 0x39", qi::kV1, {{qi::kParamsExt, Body::Cut}}, kParamError},
      {"v1 with another source ID", qi::kV1, {{qi::kParamsExt, Body::OtherScid}}, kParamError},
      {"draft-29 with a cut 0xffa5", qi::kDraft29, {{qi::kDraftParamsExt, Body::Cut}}, kParamError},
      {"v1 with 0x39 twice", qi::kV1, {{qi::kParamsExt, Body::Valid}, {qi::kParamsExt, Body::Valid}},
       kUnsupportedExtension},
      {"draft-29 with 0xffa5 twice", qi::kDraft29,
       {{qi::kDraftParamsExt, Body::Valid}, {qi::kDraftParamsExt, Body::Valid}}, kUnsupportedExtension},
      {"v1 with a parameter twice", qi::kV1, {{qi::kParamsExt, Body::Duplicate}}, kParamError},
      {"draft-32 with a parameter twice", qi::kDraft32, {{qi::kDraftParamsExt, Body::Duplicate}}, kParamError},
      {"v1 with 0x39 and a parameter twice in 0xffa5", qi::kV1,
       {{qi::kParamsExt, Body::Valid}, {qi::kDraftParamsExt, Body::Duplicate}}, std::nullopt},
      {"v1 without ALPN", qi::kV1, {{qi::kParamsExt, Body::Valid}}, kNoProtocol, ""},
      {"v1 with ALPN h3 only", qi::kV1, {{qi::kParamsExt, Body::Valid}}, kNoProtocol, "h3"},
      {"draft-29 without ALPN", qi::kDraft29, {{qi::kDraftParamsExt, Body::Valid}}, kNoProtocol, ""},
      {"v2 draft", qi::kV2Draft, {{qi::kParamsExt, Body::Valid}}, std::nullopt, "kova/1", true},
      {"v2", 0x6b3343cf, {{qi::kParamsExt, Body::Valid}}, std::nullopt, "kova/1", true},
      {"a reserved version", 0x1a2a3a4a, {{qi::kParamsExt, Body::Valid}}, std::nullopt, "kova/1", true},
  };
  for (const bool retry : {true, false}) {
    EndpointPair p;
    auto server = kova_rt::spawn(p.strand, serve(*p.host, retry, p.strand), "serve");
    std::uint8_t n = 0;
    for (const Row& row : rows) {
      SCOPED_TRACE(::testing::Message() << row.name << (retry ? ", retry" : ", no retry"));
      qi::Client c;
      c.version = row.version;
      c.dcid = qi::Bytes(8, ++n);
      c.scid = qi::Bytes(8, static_cast<std::uint8_t>(0x80 | n));
      auto exts = qi::tls_extensions(row.alpn);
      for (const Params& pr : row.params) exts.push_back({pr.ext, params_body(pr.body, c.scid)});
      const qi::Exchange x = qi::exchange(p.host_sock->local().port, c, qi::client_hello(exts), retry);
      EXPECT_EQ(x.retried, retry && !row.negotiation);
      EXPECT_EQ(x.reply.versions, row.negotiation ? offered : std::vector<std::uint32_t>{});
      EXPECT_EQ(x.reply.opened, !row.negotiation);
      EXPECT_EQ(x.reply.close, row.close);
      EXPECT_EQ(x.reply.crypto, !row.close && !row.negotiation);
    }
    // And a viewer of ours still gets in.
    p.run([&]() -> Awaitable {
      auto client = p.dial(p.client_config(), p.host_sock->local());
      EXPECT_TRUE(client.has_value());
      if (client) {
        EXPECT_TRUE((co_await (*client)->established()).has_value());
      }
    }());
    server.abort();
  }
}

TEST(QuicEndpoint, TokenStoreKeepsTwoPerNameAnd256Names) {
  TokenStore store;
  for (std::uint8_t i = 0; i < 3; ++i) store.insert("a", Bytes{i});
  EXPECT_EQ(store.take("a"), Bytes{2});
  EXPECT_EQ(store.take("a"), Bytes{1});
  EXPECT_FALSE(store.take("a").has_value());
  for (int i = 0; i < 257; ++i) store.insert("n" + std::to_string(i), Bytes{1});
  EXPECT_FALSE(store.take("n0").has_value());
  EXPECT_TRUE(store.take("n1").has_value());
  EXPECT_TRUE(store.take("n256").has_value());
}

}  // namespace
}  // namespace kova_net::quic
