// An offer with a relay ticket: the attempt binds a leg on the (fake) UDP
// relay, and the viewer, which only knows the relay, reaches the host
// through it; the link is handed on as a relayed one.

#include <gtest/gtest.h>

#include "endpoint/endpoint_fixture.hpp"
#include "fake_udp_relay.hpp"
#include "fakes/fake_udp_io.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_net/path/path_table.hpp"
#include "kova_net/quic/quic_driver.hpp"

namespace kova_net::testing {
namespace {

sig::IncomingOffer relay_offer(const AttemptId& id, const kova_trust::crypto::Bytes& cert, std::string udp) {
  auto offer = make_offer(id, cert);
  auto* t = offer.mutable_relay();
  t->set_relay_id("r1");
  t->set_udp(std::move(udp));
  t->set_ticket("\x01\x02\x03");
  return offer;
}

TEST(AttemptRelay, ViewerReachesTheHostThroughTheBoundLeg) {
  auto relay_rt = kova_rt::testing::make_runtime(1);
  kova_test::FakeUdpRelay relay(*relay_rt, {});
  HostAndViewer f(true, [&](EndpointInputs& in) {
    in.config.trust = tls::TrustRoots{tls::TrustRoots::Pins{{relay.identity().key_digest()}}};
  });
  relay.set_peer(f.viewer_sock->local());
  const AttemptId id = make_id(20);
  f.signal->push_offer(relay_offer(id, f.viewer_id->certificate(), relay.addr().to_string()));

  ASSERT_TRUE(eventually([&] { return f.state().attempts.find(id) != nullptr; }));
  const ConnId conn = f.state().attempts.find(id)->conn;
  ASSERT_TRUE(eventually([&] { return f.state().socket->table().has_relay_leg(conn); }));
  EXPECT_EQ(f.sink->counts(), (std::vector<std::pair<std::string, std::string>>{{"kova.net.relay_bound 1", "udp"}}));
  auto got = relay.received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].bind().ticket(), "\x01\x02\x03");

  // The viewer dials the relay's far side, never the host.
  auto client = f.viewer->connect(f.viewer_config(), relay.peer_side_addr());
  ASSERT_TRUE(client.has_value());
  auto in = f.accept_within(std::chrono::seconds(10));
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->attempt, id);
  EXPECT_EQ(in->route, RouteKind::RelayUdp);
  const auto peer = kova_rt::testing::run_on(
      in->link->strand(), [](std::shared_ptr<Link> l) -> boost::asio::awaitable<std::optional<LinkBytes>> {
        co_return l->peer_key();
      }(in->link));
  EXPECT_EQ(peer, std::optional<LinkBytes>(LinkBytes(f.viewer_id->spki().begin(), f.viewer_id->spki().end())));
  EXPECT_TRUE(f.sink->events().empty());

  // Each end on its own strand.
  kova_rt::testing::run_on((*client)->strand(), [](std::shared_ptr<quic::Driver> viewer) -> Awaitable {
    EXPECT_TRUE((co_await viewer->established()).has_value());
    auto s = co_await viewer->open_stream(true, 0);
    EXPECT_TRUE(s.has_value());
    const std::uint8_t hello[] = {'h', 'i'};
    EXPECT_TRUE((co_await viewer->write_all(*s, hello)).has_value());
  }(*client));
  kova_rt::testing::run_on(in->link->strand(), [](std::shared_ptr<Link> host) -> Awaitable {
    auto halves = co_await host->accept_bi();
    EXPECT_TRUE(halves.has_value());
    if (!halves) co_return;
    std::uint8_t buf[2];
    auto n = co_await halves->second->read(buf);
    EXPECT_EQ(n.value_or(0), 2u);
  }(in->link));
  EXPECT_GT(relay.opened(), 0u);
  EXPECT_EQ(relay.refused(), 0u);
}

TEST(AttemptRelay, LegThatCannotBindIsReportedAndTheAttemptGoesOn) {
  HostAndViewer f;
  const AttemptId id = make_id(21);
  f.signal->push_offer(relay_offer(id, f.viewer_id->certificate(), "no-port"));
  ASSERT_TRUE(eventually([&] { return !f.sink->events().empty(); }));
  EXPECT_EQ(f.sink->events()[0],
            std::pair(std::string("kova.net.relay_failed"), std::string("relay: no WebSocket relay URL")));
  // The relay leg is chosen beside the answer, not before it.
  ASSERT_TRUE(eventually([&] { return f.signal->answers().size() == 1; }));
  // Still reachable the other way.
  f.known_viewer(id);
  ASSERT_TRUE(f.viewer->connect(f.viewer_config(), f.host_addr()).has_value());
  auto in = f.accept_within(std::chrono::seconds(10));
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->attempt, id);
}

// A leg whose task has ended (its peer-ready flag closed) while the driver
// still holds it must not keep the driver busy: it waits for its ticks.
TEST(AttemptRelay, HeldLegWithAnEndedTaskLeavesTheDriverIdle) {
  kova_rt::TestRuntime rt;
  auto id = quic::testing::new_identity();
  auto signal = std::make_shared<kova_test::FakeSignalClient>();
  auto in = host_inputs(rt.executor().context(), rt.clock(), id, signal, nullptr);
  in.config.socket = std::make_unique<FakeUdpIo>(SocketAddr::v4(192, 168, 1, 7, 4433));
  in.relay.attach = [](PathTable&, ConnId, RelayLeg&) {};
  in.relay.select = [&rt](const RelayContext&, RelayTicketFields, AttemptLegTarget target) {
    auto ended = kova_rt::watch::channel<bool>(false).second;  // its sender is gone
    auto control = kova_rt::mpsc::unbounded_channel<RelayControl>().first;
    auto leg = std::make_shared<RelayLeg>(RelayLeg::Udp{}, RelayBinding{std::vector<std::uint8_t>(16), {}, {}, 0, 7},
                                          std::move(ended), std::move(control),
                                          std::make_shared<std::atomic<std::uint64_t>>(1), rt.executor(), rt.clock());
    EXPECT_TRUE(target.deliver(std::move(leg)));
  };
  auto host = *start_endpoint(std::move(in));
  rt.run_until_idle();
  signal->push_offer(relay_offer(make_id(22), id->certificate(), "192.0.2.1:3478"));
  // Bounded: a driver that spins never lets the queue run dry.
  std::size_t handlers = 0;
  while (handlers < 100'000 && rt.executor().context().poll_one() != 0) ++handlers;
  EXPECT_LT(handlers, 100'000u);
  rt.advance(std::chrono::milliseconds(200));

  const std::uint8_t none = 0;
  host->state()->quic->close(0, std::span(&none, 0));
  signal->close();
  host.reset();
  rt.advance(std::chrono::seconds(11));
}

}  // namespace
}  // namespace kova_net::testing
