// Timing of acceptance in virtual time: a handshake the viewer never
// finishes is dropped 5 s after it began, for a direct viewer and inside an
// attempt; and finished links wait in a queue of 16 for the accept loop.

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
      auto c = p.viewer->connect(config, p.host_sock->local());
      if (!c) break;
      clients.push_back(*c);
      auto in = co_await p.host->accept();
      if (!in) break;
      auto conn = in->accept();
      if (!conn) continue;
      waits.push_back(p.rt->spawn(
          [](std::shared_ptr<quic::Driver> d, kova_rt::Clock* clock, std::atomic<int>* n) -> quic::testing::Awaitable {
            const Instant deadline = clock->now() + 1ms;
            if (!co_await detail::handshake_before(std::move(d), *clock, deadline)) n->fetch_add(1);
          }(std::move(*conn), &p.rt->clock(), &timed_out),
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

TEST(HandshakeBound, HostBoundRefusesEveryAddressOnceReached) {
  SimHost sim;
  std::vector<std::shared_ptr<quic::Driver>> flood;
  std::vector<quic::Endpoint*> viewers{sim.viewer.get()};
  for (std::uint8_t host = 3; host < 5; ++host) viewers.push_back(&sim.add_viewer(SocketAddr::v4(10, 0, 0, host, 50000)));
  for (auto* v : viewers)
    for (std::size_t i = 0; i < kMaxHandshakes / 2; ++i) flood.push_back(sim.connect(v));
  for (int i = 0; i < 1000 && sim.state().quic->connection_count() < kMaxHandshakes; ++i) sim.rt.advance(1ms);
  kova_test::netsim::LinkParams cut;
  cut.loss = 1.0;
  for (std::uint8_t host = 1; host < 5; ++host)
    if (host != 2) sim.net.set_link(SocketAddr::v4(10, 0, 0, host, 50000), sim.host_addr, cut);
  sim.rt.advance(50ms);
  EXPECT_EQ(sim.state().quic->connection_count(), kMaxHandshakes);
  EXPECT_EQ(sim.state().handshakes.in_progress(), kMaxHandshakes);

  auto& late = sim.add_viewer(SocketAddr::v4(10, 0, 0, 5, 50000));
  auto client = sim.connect(&late);
  auto end = sim.rt.block_on(client->closed());
  EXPECT_EQ(end.kind, quic::ConnectionEnd::Kind::Transport);
  EXPECT_EQ(end.code, 0x2u);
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
