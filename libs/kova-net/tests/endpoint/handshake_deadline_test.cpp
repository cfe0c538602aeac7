// Timing of acceptance in virtual time: a handshake the viewer never
// finishes is dropped 5 s after it began, for a direct viewer and inside an
// attempt; and finished links wait in a queue of 16 for the accept loop.

#include <deque>
#include <set>

#include <gtest/gtest.h>

#include "endpoint/handshake_wait.hpp"
#include "endpoint/sim_host.hpp"

namespace kova_net::testing {
namespace {

using namespace std::chrono_literals;

TEST(HandshakeDeadline, DirectViewerThatNeverFinishesIsDroppedAfterFiveSeconds) {
  SimHost sim;
  auto client = sim.connect();
  const Instant began = sim.stall_handshake();
  sim.rt.advance(began + 4900ms - sim.rt.clock().now());
  EXPECT_EQ(sim.state().quic->connection_count(), 1u);
  sim.rt.advance(200ms);
  EXPECT_EQ(sim.state().quic->connection_count(), 0u);
  EXPECT_EQ(sim.state().accept_rx.size(), 0u);
  EXPECT_TRUE(sim.sink->events().empty());  // a direct viewer's failure is not reported
}

// Each dropped handshake leaves its waiting task to end before the driver
// goes (AddressSanitizer sees a late unsubscribe from a freed driver).
TEST(HandshakeDeadline, ManyHalfOpenHandshakesEndCleanlyAtTheDeadline) {
  constexpr std::size_t kClients = kMaxHandshakesPerAddress;
  SimHost sim;
  std::vector<std::shared_ptr<quic::Driver>> clients;
  for (std::size_t i = 0; i < kClients; ++i) clients.push_back(sim.connect());
  for (int i = 0; i < 1000 && sim.state().quic->connection_count() < kClients; ++i) sim.rt.advance(1ms);
  EXPECT_EQ(sim.state().quic->connection_count(), kClients);
  kova_test::netsim::LinkParams cut;
  cut.loss = 1.0;
  sim.net.set_link(sim.viewer_addr, sim.host_addr, cut);
  sim.rt.advance(5100ms);
  sim.rt.run_until_idle();
  EXPECT_EQ(sim.state().quic->connection_count(), 0u);
  EXPECT_EQ(sim.state().accept_rx.size(), 0u);
}

// The same on the multi-threaded runtime over loopback, where the waiting
// task may resume on another thread after the deadline's side has dropped
// the last reference to the driver.
TEST(HandshakeDeadline, HandshakesPastAShortDeadlineOnManyThreads) {
  constexpr int kHandshakes = 200;
  quic::testing::EndpointPair p;
  auto config = p.client_config();
  std::atomic<int> timed_out{0};
  p.run([&]() -> quic::testing::Awaitable {
    std::vector<std::shared_ptr<quic::Driver>> clients;
    std::vector<kova_rt::JoinHandle<void>> waits;
    for (int i = 0; i < kHandshakes; ++i) {
      auto c = p.dial(config, p.host_sock->local());
      if (!c) break;
      clients.push_back(*c);
      auto in = co_await p.host->accept();
      if (!in) break;
      auto conn = in->accept(nullptr, p.strand);
      if (!conn) continue;
      // Every fourth deadline has passed already, so some handshakes are
      // certainly cut; the others race theirs.
      const auto allowed = (i % 4) * 500us;
      waits.push_back(kova_rt::spawn(
          p.strand,
          [](std::shared_ptr<quic::Driver> d, kova_rt::Clock* clock, kova_rt::Duration allowed,
             std::atomic<int>* n) -> quic::testing::Awaitable {
            const Instant deadline = clock->now() + allowed;
            if (!co_await detail::handshake_before(std::move(d), *clock, deadline)) n->fetch_add(1);
          }(std::move(*conn), &p.rt->clock(), allowed, &timed_out),
          "half-open"));
    }
    for (auto& w : waits) (void)co_await w.join();
    for (auto& c : clients) co_await c->stop_task();
  }());
  EXPECT_GT(timed_out.load(), 0);
}

TEST(HandshakeDeadline, AttemptHandshakeEndsBeforeTheAttemptDeadline) {
  SimHost sim;
  const AttemptId id = make_id(30);
  sim.signal->push_offer(make_offer(id, sim.viewer_id->certificate()));
  sim.rt.run_until_idle();
  ASSERT_EQ(sim.signal->answers().size(), 1u);
  auto entry = sim.state().attempts.find(id);
  ASSERT_NE(entry, nullptr);
  sim.state().socket->table().add_remote(entry->conn, sim.viewer_addr);
  entry.reset();
  // A second in, so the two deadlines are apart: 6 s against 10 s.
  sim.rt.advance(1s);
  auto client = sim.connect();
  const Instant began = sim.stall_handshake();
  sim.rt.advance(began + 4900ms - sim.rt.clock().now());
  EXPECT_TRUE(sim.sink->events().empty());
  EXPECT_NE(sim.state().attempts.find(id), nullptr);
  sim.rt.advance(200ms);
  EXPECT_EQ(sim.sink->events(),
            (std::vector<std::pair<std::string, std::string>>{{"kova.net.accept_failed", "timed out"}}));
  EXPECT_EQ(sim.state().attempts.find(id), nullptr);
}

// Requests beyond the bound on handshakes in progress are refused: those of
// one address past its share while a viewer elsewhere still connects, and
// anyone's once the host's bound is reached.
TEST(HandshakeBound, FloodFromOneAddressHoldsOnlyItsShareAndAnotherViewerConnects) {
  SimHost sim;
  std::vector<std::shared_ptr<quic::Driver>> flood;
  for (std::size_t i = 0; i < kMaxHandshakesPerAddress + 8; ++i) flood.push_back(sim.connect());
  for (int i = 0; i < 1000 && sim.state().quic->connection_count() < kMaxHandshakesPerAddress; ++i)
    sim.rt.advance(1ms);
  kova_test::netsim::LinkParams cut;
  cut.loss = 1.0;
  sim.net.set_link(sim.viewer_addr, sim.host_addr, cut);
  sim.rt.advance(50ms);
  EXPECT_EQ(sim.state().quic->connection_count(), kMaxHandshakesPerAddress);
  EXPECT_EQ(sim.state().handshakes.in_progress(), kMaxHandshakesPerAddress);
  std::size_t refused = 0;
  for (auto& c : flood) {
    if (auto end = c->end(); end && end->kind == quic::ConnectionEnd::Kind::Transport && end->code == 0x2) ++refused;
  }
  EXPECT_EQ(refused, 8u);

  auto& other = sim.add_viewer(SocketAddr::v4(10, 0, 0, 3, 50000));
  auto client = sim.connect(&other);
  EXPECT_TRUE(sim.rt.block_on(client->established()).has_value());
  auto in = sim.rt.block_on(sim.host->accept());
  ASSERT_TRUE(in.has_value());
  EXPECT_NE(in->link, nullptr);

  // The flood's seats come back at its handshakes' deadline.
  sim.rt.advance(5s);
  EXPECT_EQ(sim.state().handshakes.in_progress(), 0u);
}

// A client socket that lets only Initial packets out: its connections answer
// the retry and then never finish, so each holds a handshake seat.
class InitialsOnly final : public UdpIo {
 public:
  explicit InitialsOnly(UdpIo& inner) : inner_(inner) {}
  SocketAddr local_addr() const override { return inner_.local_addr(); }
  std::expected<std::size_t, IoError> try_send(std::span<const Transmit> batch) override {
    for (const auto& t : batch) {
      std::vector<std::uint8_t> kept;
      for (auto packet : quic::split_coalesced(t.bytes))
        if ((packet[0] & 0xB0) == 0x80) kept.insert(kept.end(), packet.begin(), packet.end());
      if (kept.empty()) continue;
      const Transmit out{t.dest, kept, t.ecn};
      (void)inner_.try_send(std::span(&out, 1));
    }
    return batch.size();
  }
  std::expected<std::size_t, IoError> try_recv(std::span<RecvSlot> s) override { return inner_.try_recv(s); }
  void wait_writable(std::function<void()> f) override { inner_.wait_writable(std::move(f)); }
  void wait_readable(std::function<void()> f) override { inner_.wait_readable(std::move(f)); }

 private:
  UdpIo& inner_;
};

// Shares shrink as addresses compete: two addresses fill every seat, a third
// takes seats from them until the three hold a third each (the oldest
// half-open handshakes of the largest holder go first), and a late viewer
// from a fourth address still gets a seat and connects.
TEST(HandshakeBound, SharesShrinkAsAddressesCompeteAndALateViewerConnects) {
  std::vector<std::unique_ptr<InitialsOnly>> sockets;  // outlive the endpoints on them
  SimHost sim;
  std::vector<IpAddr> addrs;
  std::vector<std::shared_ptr<quic::Driver>> flood;
  for (std::uint8_t host = 1; host <= 3; ++host) {
    const SocketAddr a = SocketAddr::v4(10, 0, 1, host, 50000);
    addrs.push_back(a.ip);
    sockets.push_back(std::make_unique<InitialsOnly>(sim.net.bind(a)));
    auto& flooder = sim.add_viewer_on(*sockets.back());
    for (std::size_t i = 0; i < kMaxHandshakesPerAddress; ++i) flood.push_back(sim.connect(&flooder));
    sim.rt.advance(100ms);
    EXPECT_EQ(sim.state().handshakes.in_progress(), std::min(kMaxHandshakes, host * kMaxHandshakesPerAddress));
  }
  for (const auto& ip : addrs) {
    EXPECT_GE(sim.state().handshakes.held_by(ip), kMaxHandshakes / 3) << ip.to_string();
    EXPECT_LE(sim.state().handshakes.held_by(ip), kMaxHandshakes / 3 + 1) << ip.to_string();
  }
  // The handshakes whose seats were taken ended at once.
  EXPECT_EQ(sim.state().quic->connection_count(), kMaxHandshakes);

  auto& late = sim.add_viewer(SocketAddr::v4(10, 0, 0, 5, 50000));
  auto client = sim.connect(&late);
  EXPECT_TRUE(sim.rt.block_on(client->established()).has_value());
  auto in = sim.rt.block_on(sim.host->accept());
  ASSERT_TRUE(in.has_value());
  EXPECT_NE(in->link, nullptr);
  for (auto& d : flood) sim.rt.block_on(d->stop_task());
}

// Four addresses open 200 half-open handshakes a second each, for as long as
// the test runs; a viewer from a fifth address connects within a second,
// ten times out of ten, and the host never holds more handshakes than its
// seats.
TEST(HandshakeBound, ViewerConnectsWithinASecondWhileFourAddressesFlood) {
  std::vector<std::unique_ptr<InitialsOnly>> sockets;  // outlive the endpoints on them
  SimHost sim;
  std::vector<quic::Endpoint*> flooders;
  for (std::uint8_t i = 0; i < 4; ++i) {
    auto& io = sim.net.bind(SocketAddr::v4(10, 0, 1, i + 1, 50000));
    sockets.push_back(std::make_unique<InitialsOnly>(io));
    flooders.push_back(&sim.add_viewer_on(*sockets.back()));
  }
  std::deque<std::pair<Instant, std::shared_ptr<quic::Driver>>> half_open;
  std::size_t most_connections = 0;
  // One round of the flood every 5 ms; a flood client is left alone once
  // its request is in (the host keeps the half-open handshake).
  auto flood_for = [&](kova_rt::Duration d) {
    const Instant until = sim.rt.clock().now() + d;
    while (sim.rt.clock().now() < until) {
      for (auto* f : flooders) half_open.emplace_back(sim.rt.clock().now(), sim.connect(f));
      while (!half_open.empty() && sim.rt.clock().now() - half_open.front().first > 100ms) {
        sim.rt.block_on(half_open.front().second->stop_task());
        half_open.pop_front();
      }
      sim.rt.advance(5ms);
      most_connections = std::max(most_connections, sim.state().quic->connection_count());
      EXPECT_LE(sim.state().handshakes.in_progress(), kMaxHandshakes);
    }
  };
  flood_for(1s);
  EXPECT_EQ(sim.state().handshakes.in_progress(), kMaxHandshakes);
  int connected = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto client = sim.connect();
    const Instant began = sim.rt.clock().now();
    while (!client->end() && sim.rt.clock().now() - began < 1s) {
      flood_for(5ms);
      if (sim.state().accept_rx.size() > 0) break;
    }
    auto in = sim.rt.block_on(sim.host->accept());
    ASSERT_TRUE(in.has_value());
    if (sim.rt.clock().now() - began <= 1s && sim.rt.block_on(client->established()).has_value()) ++connected;
    in->link->close(0, {});
    flood_for(200ms);
  }
  EXPECT_EQ(connected, 10);
  // Seats, plus the handshakes given up whose closing period runs out and
  // the viewer's links on their way out.
  EXPECT_LE(most_connections, kMaxHandshakes + 16);
  for (auto& [at, d] : half_open) sim.rt.block_on(d->stop_task());
}

TEST(AcceptQueue, HoldsBackTheSeventeenthLinkUntilOneIsTaken) {
  SimHost sim;
  std::vector<std::shared_ptr<quic::Driver>> clients;
  for (int i = 0; i < 17; ++i) clients.push_back(sim.connect());
  sim.rt.advance(2s);
  // Every handshake is done; sixteen links wait and one handshake holds on
  // to the seventeenth.
  EXPECT_EQ(sim.state().quic->connection_count(), 17u);
  EXPECT_EQ(sim.state().accept_rx.size(), 16u);
  for (auto& c : clients) EXPECT_TRUE(sim.rt.block_on(c->established()).has_value());

  std::set<Link*> links;
  for (int i = 0; i < 17; ++i) {
    auto in = sim.rt.block_on(sim.host->accept());
    ASSERT_TRUE(in.has_value()) << i;
    links.insert(in->link.get());
    sim.rt.run_until_idle();
  }
  EXPECT_EQ(links.size(), 17u);
  EXPECT_EQ(sim.state().accept_rx.size(), 0u);
}

}  // namespace
}  // namespace kova_net::testing
