// The host endpoint and viewer endpoints on the virtual-time network: the
// host started as the daemon starts it, each viewer one of our own QUIC
// endpoints at an address of its own.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint/endpoint_fixture.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_test/netsim.hpp"
#include "quic/endpoint_fixture.hpp"

namespace kova_net::testing {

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
  std::vector<std::shared_ptr<quic::Endpoint>> others;  // viewers at further addresses

  SimHost() {
    auto in = host_inputs(rt.executor().context(), rt.clock(), host_id, signal, sink);
    in.config.socket = std::make_unique<BorrowedIo>(host_io);
    auto started = start_endpoint(std::move(in));
    EXPECT_TRUE(started.has_value());
    host = std::move(*started);
    viewer = start_viewer(viewer_io);
    rt.run_until_idle();
  }

  std::shared_ptr<quic::Endpoint> start_viewer(kova_test::netsim::Endpoint& io) {
    auto server = *quic::new_endpoint_config(tls::server_config(*viewer_id), build_quic_transport_config(1200, false));
    return quic::Endpoint::start(rt.executor().context(), rt.clock(),
                                 PathSocket::create(std::make_unique<BorrowedIo>(io), &rt.clock()),
                                 *quic::new_endpoint_settings(), server);
  }

  // Another viewer endpoint, at `addr`.
  quic::Endpoint& add_viewer(const SocketAddr& addr) {
    others.push_back(start_viewer(net.bind(addr)));
    return *others.back();
  }
  // Another viewer endpoint on a socket of the test's, which must outlive it.
  quic::Endpoint& add_viewer_on(UdpIo& io) {
    auto server = *quic::new_endpoint_config(tls::server_config(*viewer_id), build_quic_transport_config(1200, false));
    others.push_back(quic::Endpoint::start(rt.executor().context(), rt.clock(),
                                           PathSocket::create(std::make_unique<BorrowedIo>(io), &rt.clock()),
                                           *quic::new_endpoint_settings(), server));
    return *others.back();
  }
  ~SimHost() {
    const std::uint8_t none = 0;
    state().quic->close(0, std::span(&none, 0));
    viewer->close(0, std::span(&none, 0));
    for (auto& o : others) o->close(0, std::span(&none, 0));
    rt.advance(std::chrono::milliseconds(50));
    rt.block_on(state().quic->shutdown());
    rt.block_on(viewer->shutdown());
    for (auto& o : others) rt.block_on(o->shutdown());
    signal->close();
    host.reset();
    rt.run_until_idle();
  }

  EndpointState& state() { return *host->state(); }

  std::shared_ptr<quic::Driver> connect(quic::Endpoint* from = nullptr) {
    auto config = *quic::new_client_config(tls::client_config(*viewer_id, quic::testing::pin(*host_id)),
                                           build_quic_transport_config(1200, false));
    auto c = (from ? *from : *viewer).connect(config, host_addr);
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }

  // Runs until the host has taken the viewer's request into a connection
  // (after the retry when the viewer is direct), then lets nothing more of
  // the viewer through, so the host's handshake cannot finish. The instant
  // the host's handshake began.
  Instant stall_handshake() {
    for (int i = 0; i < 1000 && state().quic->connection_count() == 0; ++i) rt.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(state().quic->connection_count(), 1u);
    const Instant began = rt.clock().now();
    kova_test::netsim::LinkParams cut;
    cut.loss = 1.0;
    net.set_link(viewer_addr, host_addr, cut);
    return began;
  }
};

}  // namespace kova_net::testing
