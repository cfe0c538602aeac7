// Datagrams, close codes, idle timeout and keep-alive between our
// connections, in virtual time.
#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "kova_rt/timer.hpp"
#include "quic/quic_fixture.hpp"

namespace kova_net::quic {
namespace {

using testing::connect;
using testing::HandPair;
using testing::QuicPair;
using Awaitable = boost::asio::awaitable<void>;


Bytes numbered(std::size_t size, std::uint8_t n) {
  Bytes d(size, n);
  return d;
}

// The pacer's mark after a burst holds back only what waits: with nothing
// queued the connection's next deadline is its next real one, not a wake-up
// microseconds later for nothing; a datagram queued after the burst brings
// the mark back, and goes out once it is reached.
TEST(QuicDatagrams, PacingMarkCountsOnlyWhileSomethingWaits) {
  HandPair p;
  // As the driver writes: what has come due first, then the burst.
  p.now += std::chrono::milliseconds(5);
  p.server->handle_due(p.now);
  const auto burst = p.now;
  ASSERT_TRUE(p.server->send_datagram(numbered(200, 1)).has_value());
  std::array<std::uint8_t, 2048> buf;
  std::size_t packets = 0;
  while (p.server->write(buf, burst) > 0) ++packets;
  ASSERT_GT(packets, 0u);
  const auto idle = p.server->deadline();
  ASSERT_TRUE(idle.has_value());
  EXPECT_GT(*idle, burst + std::chrono::milliseconds(1));

  ASSERT_TRUE(p.server->send_datagram(numbered(200, 2)).has_value());
  const auto waiting = p.server->deadline();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_LT(*waiting, *idle);
  EXPECT_LE(*waiting, burst + std::chrono::milliseconds(1));
  p.now = std::max(*waiting, burst);
  p.server->handle_due(p.now);
  EXPECT_GT(p.server->write(buf, p.now), 0u);
}

TEST(QuicDatagrams, BothWaysInOrderAndSizeLimits) {
  QuicPair p;
  connect(p);
  const std::size_t max = p.client->max_datagram_size();
  ASSERT_GT(max, 0u);

  // Exactly the maximum goes; one byte more is refused with both lengths.
  EXPECT_TRUE(p.client->send_datagram(numbered(max, 1)).has_value());
  auto too_large = p.client->send_datagram(numbered(max + 1, 2));
  ASSERT_FALSE(too_large.has_value());
  const auto* tl = std::get_if<DatagramError::TooLarge>(&too_large.error().value);
  ASSERT_NE(tl, nullptr);
  EXPECT_EQ(tl->length, max + 1);
  EXPECT_EQ(tl->maximum, max);
  EXPECT_TRUE(p.server->send_datagram(numbered(100, 3)).has_value());

  p.run([&]() -> Awaitable {
    auto at_server = co_await p.server->read_datagram();
    EXPECT_EQ(at_server.value_or(Bytes{}), numbered(max, 1));
    auto at_client = co_await p.client->read_datagram();
    EXPECT_EQ(at_client.value_or(Bytes{}), numbered(100, 3));
  }());
}

// Loses everything on the client's path, so that nothing is acknowledged and
// the window fills and then the send buffer, with datagrams of the largest
// size numbered from 0: the number of the first one refused (as Blocked).
std::uint8_t fill_on_a_dead_path(QuicPair& p) {
  const std::size_t max = p.client->max_datagram_size();
  kova_test::netsim::LinkParams dead;
  dead.loss = 1.0;
  p.net.set_path(p.client_addr, p.server_addr, dead);
  std::uint8_t n = 0;
  for (;; ++n) {
    auto r = p.client->send_datagram(numbered(max, n));
    if (!r) {
      EXPECT_TRUE(std::holds_alternative<DatagramError::Blocked>(r.error().value));
      return n;
    }
    if (n == 200) {
      ADD_FAILURE() << "never blocked";
      return n;
    }
  }
}

TEST(QuicDatagrams, FullSendBufferIsBlockedAndEarlierOnesStillGo) {
  QuicPair p;
  connect(p);
  const std::size_t max = p.client->max_datagram_size();
  const std::uint8_t n = fill_on_a_dead_path(p);
  const std::size_t free = p.client->stats().datagram_send_free;
  EXPECT_LT(free, max);
  const std::size_t queued = (16'384 - free) / max;
  EXPECT_EQ(queued, 16'384 / max);

  // Once the path works again, what was queued before the refusal goes out,
  // in order.
  p.net.set_path(p.client_addr, p.server_addr, kova_test::netsim::LinkParams{});
  std::vector<std::uint8_t> got;
  p.run([&]() -> Awaitable {
    while (got.empty() || got.back() != n - 1) {
      auto d = co_await p.server->read_datagram();
      EXPECT_TRUE(d.has_value());
      if (!d) co_return;
      got.push_back(d->front());
    }
  }());
  ASSERT_GE(got.size(), queued);
  for (std::size_t i = 0; i < queued; ++i) {
    EXPECT_EQ(got[got.size() - queued + i], n - queued + i);
  }
  EXPECT_EQ(p.client->stats().datagram_send_free, 16'384u);
}

// A socket that is full at times, once told to be: every third send takes
// only the front half of its batch and leaves the socket full until the test
// makes room.
class FullAtTimes final : public UdpIo {
 public:
  explicit FullAtTimes(UdpIo& inner) : inner_(inner) {}
  SocketAddr local_addr() const override { return inner_.local_addr(); }
  std::expected<std::size_t, IoError> try_send(std::span<const Transmit> batch) override {
    std::lock_guard lock(m_);
    if (full_) return std::unexpected(IoError{IoErrorKind::WouldBlock, 0, {}});
    if (!filling_ || ++sends_ % 3 != 0) return inner_.try_send(batch);
    full_ = true;
    return inner_.try_send(batch.first(std::max<std::size_t>(1, batch.size() / 2)));
  }
  std::expected<std::size_t, IoError> try_recv(std::span<RecvSlot> slots) override { return inner_.try_recv(slots); }
  void wait_readable(std::function<void()> ready) override { inner_.wait_readable(std::move(ready)); }
  void wait_writable(std::function<void()> ready) override {
    std::lock_guard lock(m_);
    ++waits_;
    writable_.push_back(std::move(ready));
  }
  void fill_at_times() {
    std::lock_guard lock(m_);
    filling_ = true;
  }
  void make_room() {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(m_);
      full_ = false;
      ready.swap(writable_);
    }
    for (auto& f : ready) f();
  }
  std::size_t waits() {
    std::lock_guard lock(m_);
    return waits_;
  }

 private:
  UdpIo& inner_;
  std::mutex m_;
  bool filling_ = false, full_ = false;
  std::size_t sends_ = 0, waits_ = 0;
  std::vector<std::function<void()>> writable_;
};

// What a full socket did not take waits for room and then goes first: a
// stream of datagrams through it arrives whole and in order.
TEST(QuicDatagrams, FullSocketHoldsTheRestInOrder) {
  QuicPair p;
  FullAtTimes sock(p.client_io);
  p.client_via = &sock;
  connect(p);
  sock.fill_at_times();
  const std::size_t max = p.client->max_datagram_size();
  constexpr std::uint16_t kCount = 400;
  std::vector<std::uint16_t> got;
  p.run([&]() -> Awaitable {
    auto room = p.rt.spawn(
        [](QuicPair& p, FullAtTimes& sock) -> Awaitable {
          // For two seconds, well beyond the transfer's own time.
          for (int i = 0; i < 2000; ++i) {
            co_await kova_rt::sleep_for(p.rt.clock(), std::chrono::milliseconds(1));
            sock.make_room();
          }
        }(p, sock),
        "room");
    for (std::uint16_t i = 0; i < kCount; ++i) {
      Bytes d(max, 0);
      d[0] = static_cast<std::uint8_t>(i >> 8);
      d[1] = static_cast<std::uint8_t>(i);
      while (!p.client->send_datagram(std::move(d))) co_await p.client->datagram_room(max);
    }
    while (got.size() < kCount) {
      auto d = co_await p.server->read_datagram();
      EXPECT_TRUE(d.has_value());
      if (!d) break;
      got.push_back(static_cast<std::uint16_t>((*d)[0] << 8 | (*d)[1]));
    }
    (void)co_await room.shutdown();
  }());
  EXPECT_GT(sock.waits(), 10u);
  ASSERT_EQ(got.size(), kCount);
  for (std::uint16_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

// Counts the datagrams the driver hands the socket per call.
class CountingSends final : public UdpIo {
 public:
  explicit CountingSends(UdpIo& inner) : inner_(inner) {}
  SocketAddr local_addr() const override { return inner_.local_addr(); }
  std::expected<std::size_t, IoError> try_send(std::span<const Transmit> batch) override {
    auto r = inner_.try_send(batch);
    std::lock_guard lock(m_);
    if (r) calls_.push_back(*r);
    return r;
  }
  std::expected<std::size_t, IoError> try_recv(std::span<RecvSlot> slots) override { return inner_.try_recv(slots); }
  void wait_readable(std::function<void()> ready) override { inner_.wait_readable(std::move(ready)); }
  void wait_writable(std::function<void()> ready) override { inner_.wait_writable(std::move(ready)); }
  std::vector<std::size_t> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  UdpIo& inner_;
  std::mutex m_;
  std::vector<std::size_t> calls_;
};

// A sender that waits for room on the connection's strand is resumed by the
// write-out that drained the buffer, and what it queues then joins that
// write-out's batch: calls to the socket carry more datagrams than the
// buffer holds. Its datagrams only queue there (no write-out of their own),
// and each arrives once, in order.
TEST(QuicDatagrams, SenderWaitingForRoomRefillsTheWriteOutsBatch) {
  QuicPair p;
  CountingSends sock(p.client_io);
  p.client_via = &sock;
  connect(p);
  const std::size_t max = p.client->max_datagram_size();
  const std::size_t buffered = 16'384 / max;
  constexpr std::uint16_t kCount = 2'000;
  auto sender = kova_rt::spawn(
      p.client->strand(),
      [](Driver& d, std::size_t max) -> Awaitable {
        for (std::uint16_t i = 0; i < kCount; ++i) {
          Bytes b(max, 0);
          b[0] = static_cast<std::uint8_t>(i >> 8);
          b[1] = static_cast<std::uint8_t>(i);
          while (!d.send_datagram(std::move(b))) co_await d.datagram_room(max);
        }
      }(*p.client, max),
      "sender");
  std::vector<std::uint16_t> got;
  p.run([&]() -> Awaitable {
    while (got.size() < kCount) {
      auto d = co_await p.server->read_datagram();
      EXPECT_TRUE(d.has_value());
      if (!d) break;
      got.push_back(static_cast<std::uint16_t>((*d)[0] << 8 | (*d)[1]));
    }
  }());
  EXPECT_TRUE(p.run(sender.join()).has_value());
  ASSERT_EQ(got.size(), kCount);
  for (std::uint16_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
  const auto calls = sock.calls();
  const auto beyond = std::count_if(calls.begin(), calls.end(), [&](std::size_t n) { return n > buffered; });
  // Most of the transfer leaves in such batches, once the window allows.
  EXPECT_GT(static_cast<std::size_t>(beyond) * 16, kCount / 2)
      << "of " << calls.size() << " calls, " << beyond << " carried more than " << buffered;
}

// A burst that fills the window and whose tail never arrives (a relay leg's
// full queue drops it) leaves nothing later for the peer to acknowledge: the
// sender must still probe, learn of the loss and go on, well before any
// keep-alive would.
// Settles the connection (nothing but datagrams left unacknowledged), then
// sends from `from` to `to` until the window and the queue are full while
// every packet on the way is dropped, and heals the path.
void fill_window_losing_it(QuicPair& p, Driver& sender, Driver& receiver, const SocketAddr& from,
                           const SocketAddr& to) {
  const std::size_t max = sender.max_datagram_size();
  ASSERT_TRUE(sender.send_datagram(numbered(max, 0)).has_value());
  p.run([&]() -> Awaitable {
    EXPECT_TRUE((co_await receiver.read_datagram()).has_value());
    co_await kova_rt::sleep_for(p.rt.clock(), std::chrono::seconds(1));
  }());
  kova_test::netsim::LinkParams dead;
  dead.loss = 1.0;
  p.net.set_link(from, to, dead);
  for (std::uint8_t n = 1;; ++n) {
    if (!sender.send_datagram(numbered(max, n))) break;
    ASSERT_LT(n, 250) << "never blocked";
  }
  p.rt.run_until_idle();
  p.net.set_link(from, to, kova_test::netsim::LinkParams{});
}

// Either side: the server probes with an address token, the client with
// stream credit for the server.
TEST(QuicDatagrams, LostTailOfAFullWindowIsProbedAndSendingResumes) {
  for (const bool server_sends : {true, false}) {
    SCOPED_TRACE(server_sends ? "server sends" : "client sends");
    QuicPair p;
    connect(p);
    Driver& sender = server_sends ? *p.server : *p.client;
    Driver& receiver = server_sends ? *p.client : *p.server;
    fill_window_losing_it(p, sender, receiver, server_sends ? p.server_addr : p.client_addr,
                          server_sends ? p.client_addr : p.server_addr);

    const auto start = p.rt.clock().now();
    auto reader = p.rt.spawn(receiver.read_datagram());
    auto got = p.run(reader.join_for(p.rt.clock(), std::chrono::seconds(2)));
    if (!got) {
      reader.abort();
      p.rt.run_until_idle();
    }
    ASSERT_TRUE(got.has_value() && got->has_value()) << "the sender stalled with a full window";
    EXPECT_LT(p.rt.clock().now() - start, std::chrono::seconds(1));
    // Room comes back once the queue drains, and the dropped ones count as lost.
    p.run(sender.datagram_room(16'384));
    EXPECT_EQ(sender.stats().datagram_send_free, 16'384u);
    p.run([&]() -> Awaitable { co_await kova_rt::sleep_for(p.rt.clock(), std::chrono::seconds(1)); }());
    EXPECT_GT(sender.stats().lost_packets, 0u);
  }
}

// A burst well inside the window whose tail a narrow link drops, then
// silence: the acknowledgements of its head leave only datagrams in flight,
// so the packet after the last datagram must arm the probe timer, or the
// tail would count as in flight for as long as the pause lasts.
TEST(QuicDatagrams, LostTailBeforeAPauseIsDeclaredLost) {
  QuicPair p;
  connect(p);
  Driver& sender = *p.server;
  const std::size_t max = sender.max_datagram_size();
  ASSERT_TRUE(sender.send_datagram(numbered(max, 0)).has_value());
  p.run([&]() -> Awaitable {
    EXPECT_TRUE((co_await p.client->read_datagram()).has_value());
    co_await kova_rt::sleep_for(p.rt.clock(), std::chrono::seconds(1));
  }());
  ASSERT_EQ(sender.stats().lost_packets, 0u);
  kova_test::netsim::LinkParams narrow;
  narrow.rate_bps = 1'000'000;
  narrow.buffer_bytes = 2 * 1'250;
  p.net.set_link(p.server_addr, p.client_addr, narrow);
  for (std::uint8_t n = 1; n <= 8; ++n) ASSERT_TRUE(sender.send_datagram(numbered(max, n)).has_value());
  std::size_t got = 0;
  p.run([&]() -> Awaitable {
    auto reader = kova_rt::spawn(p.client->strand(), [](Driver& d, std::size_t& got) -> Awaitable {
      while ((co_await d.read_datagram()).has_value()) ++got;
    }(*p.client, got), "reader");
    co_await kova_rt::sleep_for(p.rt.clock(), std::chrono::seconds(2));
    reader.abort();
  }());
  ASSERT_GT(got, 0u);
  ASSERT_LT(got, 8u) << "the link dropped nothing";
  EXPECT_GT(sender.stats().lost_packets, 0u) << "the tail stays in flight; got " << got;
}

// The stream credit a client's probes add lets the server open no more
// unidirectional streams at once than configured: the ones beyond are
// stopped and never handed out.
TEST(QuicDatagrams, ClientProbeCreditOpensNoMoreServerStreamsThanConfigured) {
  QuicPair p;
  TransportConfig transport = build_quic_transport_config(1200, false);
  transport.max_streams_uni = 2;
  p.start(nullptr, transport);
  auto [c, s] = p.handshake();
  ASSERT_TRUE(c.has_value() && s.has_value());
  // Probe credit: datagrams in flight with nothing retransmittable, twice.
  const std::size_t max = p.client->max_datagram_size();
  for (std::uint8_t n = 0; n < 2; ++n) {
    ASSERT_TRUE(p.client->send_datagram(numbered(max, n)).has_value());
    p.run([&]() -> Awaitable {
      (void)co_await p.server->read_datagram();
      co_await kova_rt::sleep_for(p.rt.clock(), std::chrono::milliseconds(200));
    }());
  }
  std::vector<StreamId> opened;
  p.run([&]() -> Awaitable {
    for (int i = 0; i < 3; ++i) {
      auto id = co_await p.server->open_stream(false, 0);
      EXPECT_TRUE(id.has_value());
      if (!id) co_return;
      EXPECT_TRUE((co_await p.server->write_all(*id, Bytes(10, 1))).has_value());
      opened.push_back(*id);
    }
    co_await kova_rt::sleep_for(p.rt.clock(), std::chrono::milliseconds(200));
  }());
  ASSERT_EQ(opened.size(), 3u);
  auto first = p.run(p.client->accept_stream(false));
  auto second = p.run(p.client->accept_stream(false));
  EXPECT_TRUE(first.has_value() && second.has_value());
  auto third = p.rt.spawn(p.client->accept_stream(false));
  EXPECT_FALSE(p.run(third.join_for(p.rt.clock(), std::chrono::milliseconds(500))).has_value());
  third.abort();
  p.rt.run_until_idle();
  // The server hears the stop on the third.
  auto w = p.run(p.server->write(opened[2], Bytes(10, 2)));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, StreamError::Kind::Stopped);
}

// A client that keeps its window full over a slow link is making progress
// with every acknowledgement and must not be taken for a stuck one.
TEST(QuicDatagrams, WindowLimitedClientOutlivesTheIdleTimeout) {
  QuicPair p;
  // Cubic fills its window where the pacing of BBR would stop short of it.
  TransportConfig cubic = build_quic_transport_config(1200, false);
  cubic.congestion = CongestionControl::Cubic;
  cubic.initial_window = 12'000;
  p.start(nullptr, cubic);
  auto [c, s] = p.handshake();
  ASSERT_TRUE(c && s);
  kova_test::netsim::LinkParams slow;
  slow.rate_bps = 2'000'000;
  slow.buffer_bytes = 256 * 1024;
  p.net.set_path(p.client_addr, p.server_addr, slow);
  const std::size_t max = p.client->max_datagram_size();
  std::size_t received = 0;
  // Named: the task's frame refers to the lambda, which must outlive it.
  auto read_all = [&]() -> Awaitable {
    while ((co_await p.server->read_datagram()).has_value()) ++received;
  };
  auto reader = p.rt.spawn(read_all());
  const auto until = p.rt.clock().now() + std::chrono::seconds(20);
  p.run([&]() -> Awaitable {
    while (p.rt.clock().now() < until && !p.client->end()) {
      if (!p.client->send_datagram(numbered(max, 1))) co_await p.client->datagram_room(max);
    }
  }());
  EXPECT_FALSE(p.client->end().has_value());
  // Close to the link's rate: the window, not anything else, held it back.
  EXPECT_GT(received, 20u * 2'000'000 / 8 / 1'300);
  p.client->close(0, {});
  p.rt.run_until_idle();
  reader.abort();
  p.rt.run_until_idle();
}

// Media beside a bulk stream: the stream fills every byte of window that
// acknowledgements free, and datagrams must still go out between its
// packets rather than wait for the stream to end. On a narrow,
// shallow-buffered link; and full-size datagrams on a long, wide one, where
// the flight holds far more than 128 packets and the packet number grows.
TEST(QuicDatagrams, DatagramsKeepFlowingBesideABulkStream) {
  struct Case {
    const char* name;
    std::uint64_t rate_bps;
    std::size_t buffer;
    kova_rt::Duration delay;
    std::size_t bulk;
    bool full_size;
  };
  for (const Case& c : {Case{"narrow", 8'000'000, 64 * 1024, std::chrono::milliseconds(10), 2 << 20, false},
                        Case{"long and wide", 40'000'000, 1 << 20, std::chrono::milliseconds(40), 12 << 20, true}}) {
    SCOPED_TRACE(c.name);
    QuicPair p;
    connect(p);
    kova_test::netsim::LinkParams link;
    link.rate_bps = c.rate_bps;
    link.buffer_bytes = c.buffer;
    link.delay = c.delay;
    p.net.set_path(p.client_addr, p.server_addr, link);
    const std::size_t size = c.full_size ? p.server->max_datagram_size() : 200;
    bool done = false;
    std::vector<kova_rt::Instant> arrivals;
    auto bulk = [&]() -> Awaitable {
      auto id = co_await p.server->open_stream(false, 0);
      if (!id) co_return;
      const Bytes chunk(64 * 1024, 0x42);
      for (std::size_t sent = 0; sent < c.bulk; sent += chunk.size()) {
        if (!co_await p.server->write_all(*id, chunk)) co_return;
      }
      (void)p.server->finish(*id);
    };
    auto drain = [&]() -> Awaitable {
      auto id = co_await p.client->accept_stream(false);
      if (!id) co_return;
      Bytes buf(64 * 1024);
      for (;;) {
        auto r = co_await p.client->read(*id, buf);
        if (!r || r->fin) break;
      }
      done = true;
    };
    auto media = [&]() -> Awaitable {
      while (!done) {
        (void)p.server->send_datagram(numbered(size, 7));
        co_await kova_rt::sleep_for(p.rt.clock(), std::chrono::milliseconds(5));
      }
    };
    auto watch = [&]() -> Awaitable {
      while ((co_await p.client->read_datagram()).has_value()) arrivals.push_back(p.rt.clock().now());
    };
    std::vector<kova_rt::JoinHandle<void>> tasks;
    tasks.push_back(p.rt.spawn(bulk()));
    tasks.push_back(p.rt.spawn(drain()));
    tasks.push_back(p.rt.spawn(media()));
    tasks.push_back(p.rt.spawn(watch()));
    const auto began = p.rt.clock().now();
    for (int i = 0; i < 100 && !done; ++i) p.rt.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(done);
    const auto span = p.rt.clock().now() - began;
    kova_rt::Duration longest{};
    for (std::size_t i = 1; i < arrivals.size(); ++i) longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
    // The link drops what overflows its buffer, so some datagrams go
    // missing; the rest arrive all along the transfer, never held back for
    // long.
    EXPECT_GT(arrivals.size(), static_cast<std::size_t>(span / std::chrono::milliseconds(5)) / 2);
    EXPECT_LT(longest, std::chrono::milliseconds(250));
    for (auto& t : tasks) t.abort();
    p.rt.run_until_idle();
  }
}

TEST(QuicDatagrams, PeerWithoutDatagramsIsRefused) {
  QuicPair p;
  TransportConfig no_datagrams = build_quic_transport_config(1200, false);
  no_datagrams.datagram_receive_buffer = 0;
  // Neither side advertises datagram support.
  p.start(nullptr, no_datagrams);
  auto [c, s] = p.handshake();
  ASSERT_TRUE(c && s);
  EXPECT_EQ(p.server->max_datagram_size(), 0u);
  EXPECT_TRUE(std::holds_alternative<DatagramError::Unsupported>(p.server->send_datagram(Bytes(10)).error().value));

  auto refused = require_datagrams(*p.server);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "refused: peer does not support datagrams");
  auto end = p.run(p.client->closed());
  EXPECT_EQ(end.kind, ConnectionEnd::Kind::PeerApplication);
  EXPECT_EQ(end.code, 9u);
  EXPECT_EQ(end.reason, "datagrams required");
}

TEST(QuicClose, ApplicationCodeReachesThePeer) {
  QuicPair p;
  connect(p);
  const std::string reason = "bye";
  p.server->close(7, std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
  auto [at_client, at_server] = p.run([&]() -> boost::asio::awaitable<std::pair<ConnectionEnd, ConnectionEnd>> {
    auto c = co_await p.client->closed();
    auto s = co_await p.server->closed();
    co_return std::pair{c, s};
  }());
  EXPECT_EQ(at_client.kind, ConnectionEnd::Kind::PeerApplication);
  EXPECT_EQ(at_client.code, 7u);
  EXPECT_EQ(at_client.reason, "bye");
  EXPECT_TRUE(at_client.remote);
  const LinkError remote = to_link_error(at_client);
  EXPECT_EQ(remote.text(), "link closed (code 7)");
  EXPECT_TRUE(std::get<LinkError::Closed>(remote.value).remote);

  // Our own close reads as code 0, not remote, whatever code we sent.
  const LinkError local = to_link_error(at_server);
  ASSERT_TRUE(std::holds_alternative<LinkError::Closed>(local.value));
  EXPECT_EQ(std::get<LinkError::Closed>(local.value).code, 0u);
  EXPECT_FALSE(std::get<LinkError::Closed>(local.value).remote);

  // Everything pending or later fails with the end.
  EXPECT_TRUE(std::holds_alternative<DatagramError::ConnectionLost>(
      p.client->send_datagram(Bytes(10)).error().value));
  auto opened = p.run(p.client->open_stream(true, 0));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "link closed (code 7)");
}

// The first copy of the close is lost; the peer's next packet, inside the
// closing period, is answered with the close again.
TEST(QuicClose, LostCloseIsSentAgainWhenThePeerSpeaks) {
  QuicPair p;
  connect(p);
  kova_test::netsim::LinkParams dead;
  dead.loss = 1.0;
  p.net.set_link(p.server_addr, p.client_addr, dead);
  const std::string reason = "bye";
  p.server->close(7, std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
  p.rt.advance(std::chrono::milliseconds(30));
  p.net.set_link(p.server_addr, p.client_addr, kova_test::netsim::LinkParams{});
  const auto start = p.rt.clock().now();
  ASSERT_TRUE(p.client->send_datagram(Bytes(10)).has_value());
  auto end = p.run(p.client->closed());
  EXPECT_EQ(end.kind, ConnectionEnd::Kind::PeerApplication);
  EXPECT_EQ(end.code, 7u);
  EXPECT_EQ(end.reason, "bye");
  EXPECT_LT(p.rt.clock().now() - start, std::chrono::seconds(1));
}

TEST(QuicClose, LinkErrorMapping) {
  struct Case {
    ConnectionEnd end;
    std::string text;
    std::uint32_t code;
    bool remote;
  };
  const Case cases[] = {
      {{ConnectionEnd::Kind::PeerApplication, 0x1'0000'0000ull, "r", true}, "link closed (code 4294967295)",
       0xffff'ffffu, true},
      {{ConnectionEnd::Kind::LocalClose, 0, {}, false}, "link closed (code 0)", 0, false},
      {{ConnectionEnd::Kind::Transport, 0x178, "TLS alert", true}, "link closed (code 5)", 5, true},
  };
  for (const auto& c : cases) {
    const LinkError e = to_link_error(c.end);
    EXPECT_EQ(e.text(), c.text);
    const auto& closed = std::get<LinkError::Closed>(e.value);
    EXPECT_EQ(closed.code, c.code);
    EXPECT_EQ(closed.remote, c.remote);
  }
  EXPECT_EQ(to_link_error(ConnectionEnd{ConnectionEnd::Kind::IdleTimeout, 0, {}, false}).text(),
            "idle timeout or path death");
}

TEST(QuicIdle, KeepAliveHoldsAnIdleConnectionOpen) {
  QuicPair p;
  connect(p);
  const auto before = p.client->stats().sent_bytes;
  const auto start = p.rt.clock().now();
  p.run([&]() -> Awaitable { co_await kova_rt::sleep_for(p.rt.clock(), std::chrono::seconds(60)); }());
  EXPECT_GE(p.rt.clock().now() - start, std::chrono::seconds(60));
  EXPECT_FALSE(p.client->end().has_value());
  EXPECT_FALSE(p.server->end().has_value());
  // PINGs at 5 s intervals: some packets in a minute, not a flood.
  const auto packets = p.net.counters(p.client_addr, p.server_addr).sent;
  EXPECT_GT(p.client->stats().sent_bytes, before);
  EXPECT_LT(packets, 100u);
}

TEST(QuicIdle, DeadPathEndsBothSidesAfterTheIdleTimeout) {
  QuicPair p;
  connect(p);
  kova_test::netsim::LinkParams dead;
  dead.loss = 1.0;
  p.net.set_path(p.client_addr, p.server_addr, dead);
  const auto start = p.rt.clock().now();
  auto end = p.run(p.client->closed());
  const auto elapsed = p.rt.clock().now() - start;
  EXPECT_EQ(end.kind, ConnectionEnd::Kind::IdleTimeout);
  EXPECT_GE(elapsed, std::chrono::seconds(14));
  EXPECT_LE(elapsed, std::chrono::seconds(16));
  EXPECT_EQ(p.run(p.server->closed()).kind, ConnectionEnd::Kind::IdleTimeout);
  auto read = p.run(p.client->read_datagram());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "idle timeout or path death");
}

// Datagrams dropped from the send buffer are never sent, also once the path
// carries again; the buffer is free at once and later datagrams go.
TEST(QuicDatagrams, DroppedUnsentDatagramsNeverLeave) {
  QuicPair p;
  connect(p);
  const std::size_t max = p.client->max_datagram_size();
  fill_on_a_dead_path(p);
  ASSERT_LT(p.client->stats().datagram_send_free, max);
  p.client->drop_unsent_datagrams();
  EXPECT_EQ(p.client->stats().datagram_send_free, 16'384u);

  p.net.set_path(p.client_addr, p.server_addr, kova_test::netsim::LinkParams{});
  ASSERT_TRUE(p.client->send_datagram(numbered(100, 250)).has_value());
  p.run([&]() -> Awaitable {
    auto d = co_await p.server->read_datagram();
    EXPECT_EQ(d.value_or(Bytes{}), numbered(100, 250));
  }());
}

}  // namespace
}  // namespace kova_net::quic
