// Timing of acceptance in virtual time: a handshake the viewer never
// finishes is dropped 5 s after it began, for a direct viewer and inside an
// attempt; and finished links wait in a queue of 16 for the accept loop.

#include <set>

#include <gtest/gtest.h>

#include "endpoint/endpoint_fixture.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_test/netsim.hpp"

namespace kova_net::testing {
namespace {

using namespace std::chrono_literals;

// A simulated socket handed to code that wants to own its socket.
class BorrowedIo final : public UdpIo {
 public:
  explicit BorrowedIo(UdpIo& inner) : inner_(inner) {}
  SocketAddr local_addr() const override { return inner_.local_addr(); }
  std::expected<std::size_t, IoError> try_send(std::span<const Transmit> b) override { return inner_.try_send(b); }
  std::expected<std::size_t, IoError> try_recv(std::span<RecvSlot> s) override { return inner_.try_recv(s); }
  void wait_writable(std::function<void()> f) override { inner_.wait_writable(std::move(f)); }
  void wait_readable(std::function<void()> f) override { inner_.wait_readable(std::move(f)); }

 private:
  UdpIo& inner_;
};

// The host endpoint and a viewer endpoint on the virtual-time network.
struct SimHost {
  kova_rt::TestRuntime rt;
  kova_test::netsim::Network net{rt.clock(), 11};
  SocketAddr host_addr = SocketAddr::v4(10, 0, 0, 2, 4433);
  SocketAddr viewer_addr = SocketAddr::v4(10, 0, 0, 1, 50000);
  kova_test::netsim::Endpoint& host_io = net.bind(host_addr);
  kova_test::netsim::Endpoint& viewer_io = net.bind(viewer_addr);
  std::shared_ptr<kova_trust::DeviceIdentity> host_id = quic::testing::new_identity();
  std::shared_ptr<kova_trust::DeviceIdentity> viewer_id = quic::testing::new_identity();
  std::shared_ptr<kova_test::FakeSignalClient> signal = std::make_shared<kova_test::FakeSignalClient>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<EndpointHandle> host;
  std::shared_ptr<quic::Endpoint> viewer;

  SimHost() {
    auto in = host_inputs(rt.executor().context(), rt.clock(), host_id, signal, sink);
    in.config.socket = std::make_unique<BorrowedIo>(host_io);
    auto started = start_endpoint(std::move(in));
    EXPECT_TRUE(started.has_value());
    host = std::move(*started);
    auto server = *quic::new_endpoint_config(tls::server_config(*viewer_id), build_quic_transport_config(1200, false));
    viewer = quic::Endpoint::start(rt.executor().context(), rt.clock(),
                                   PathSocket::create(std::make_unique<BorrowedIo>(viewer_io), &rt.clock()),
                                   *quic::new_endpoint_settings(), server);
    rt.run_until_idle();
  }
  ~SimHost() {
    const std::uint8_t none = 0;
    state().quic->close(0, std::span(&none, 0));
    viewer->close(0, std::span(&none, 0));
    rt.advance(50ms);
    rt.block_on(state().quic->shutdown());
    rt.block_on(viewer->shutdown());
    signal->close();
    host.reset();
    rt.run_until_idle();
  }

  EndpointState& state() { return *host->state(); }

  std::shared_ptr<quic::Driver> connect() {
    auto config = *quic::new_client_config(tls::client_config(*viewer_id, quic::testing::pin(*host_id)),
                                           build_quic_transport_config(1200, false));
    auto c = viewer->connect(config, host_addr);
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }

  // Runs until the host has taken the viewer's request into a connection
  // (after the retry when the viewer is direct), then lets nothing more of
  // the viewer through, so the host's handshake cannot finish. The instant
  // the host's handshake began.
  Instant stall_handshake() {
    for (int i = 0; i < 1000 && state().quic->connection_count() == 0; ++i) rt.advance(1ms);
    EXPECT_EQ(state().quic->connection_count(), 1u);
    const Instant began = rt.clock().now();
    kova_test::netsim::LinkParams cut;
    cut.loss = 1.0;
    net.set_link(viewer_addr, host_addr, cut);
    return began;
  }
};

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
