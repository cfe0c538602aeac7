// The port-mapping client against fake gateways on loopback; time is the
// test runtime's manual clock, so renewals and retransmits are exact.
#include "kova_net/portmap/port_map_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kova_rt/runtime.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_test/fake_igd.hpp"
#include "kova_test/fake_nat_gateway.hpp"

namespace kova_net {
namespace {

using namespace std::chrono_literals;
using Kind = kova_test::FakeNatGateway::Request::Kind;

constexpr std::uint16_t kPort = 4444;

class PortMapClientTest : public ::testing::Test {
 protected:
  PortMapOptions options(bool with_upnp = false) {
    PortMapOptions o;
    o.gateway = gw.addr();
    if (with_upnp) o.upnp = miniupnpc_gateway(igd.root_url());
    return o;
  }

  // Lets the client and the gateway exchange until neither has work left.
  void pump() {
    for (int i = 0; i < 8; ++i) {
      rt.run_until_idle();
      gw.serve();
    }
    rt.run_until_idle();
  }

  std::vector<Kind> kinds() const {
    std::vector<Kind> k;
    for (const auto& r : gw.requests) k.push_back(r.kind);
    return k;
  }

  kova_rt::TestRuntime rt;
  kova_test::FakeNatGateway gw{rt.clock(), {}};
  kova_test::FakeIgd igd;
};

TEST_F(PortMapClientTest, PcpMapsRenewsAtHalfLifetimeAndFollowsARestart) {
  gw.config.external_port = 61000;
  GatewayPortMapper mapper(rt.executor().context(), rt.clock(), kPort, options());
  auto ext = mapper.external();
  pump();
  EXPECT_EQ(ext.get(), SocketAddr::v4(203, 0, 113, 5, 61000));
  ASSERT_EQ(kinds(), (std::vector{Kind::PcpMap}));
  const auto first = gw.requests[0];
  EXPECT_EQ(first.internal_port, kPort);
  EXPECT_EQ(first.lifetime, 7200u);
  EXPECT_EQ(first.client, IpAddr::v4(127, 0, 0, 1));

  // The gateway granted 3600 s: the renewal comes at 1800 s, with the same
  // nonce and the external port it got.
  rt.advance(1799s);
  pump();
  EXPECT_EQ(gw.requests.size(), 1u);
  rt.advance(1s);
  pump();
  ASSERT_EQ(gw.requests.size(), 2u);
  EXPECT_EQ(gw.requests[1].nonce, first.nonce);
  EXPECT_EQ(gw.requests[1].suggested_port, 61000);

  // The gateway reboots and hands out another port at the next renewal.
  gw.restart(62000);
  rt.advance(1800s);
  pump();
  EXPECT_EQ(gw.requests.size(), 3u);
  EXPECT_EQ(ext.get(), SocketAddr::v4(203, 0, 113, 5, 62000));
}

TEST_F(PortMapClientTest, NatPmpWhenTheGatewayRefusesPcp) {
  gw.config.pcp = false;
  GatewayPortMapper mapper(rt.executor().context(), rt.clock(), kPort, options());
  auto ext = mapper.external();
  pump();
  EXPECT_EQ(ext.get(), SocketAddr::v4(203, 0, 113, 5, kPort));
  EXPECT_EQ(kinds(), (std::vector{Kind::PcpMap, Kind::NatPmpAddress, Kind::NatPmpMap}));
  EXPECT_EQ(gw.requests[2].lifetime, 7200u);

  // Renewals go straight to the protocol that worked.
  rt.advance(1800s);
  pump();
  EXPECT_EQ(kinds(), (std::vector{Kind::PcpMap, Kind::NatPmpAddress, Kind::NatPmpMap, Kind::NatPmpAddress,
                                   Kind::NatPmpMap}));
}

TEST_F(PortMapClientTest, RetransmitsWithDoublingWaits) {
  gw.drop_next(3);
  GatewayPortMapper mapper(rt.executor().context(), rt.clock(), kPort, options());
  auto ext = mapper.external();
  pump();
  EXPECT_EQ(gw.requests.size(), 1u);
  // Sends at 0, 250, 750 and 1750 ms; the fourth is answered.
  for (auto [step, total] : {std::pair{249ms, 1u}, {1ms, 2u}, {499ms, 2u}, {1ms, 3u}, {999ms, 3u}, {1ms, 4u}}) {
    rt.advance(step);
    pump();
    EXPECT_EQ(gw.requests.size(), total);
  }
  EXPECT_TRUE(ext.get().has_value());
}

TEST_F(PortMapClientTest, SilentGatewayFallsBackToUpnp) {
  gw.config.pcp = false;
  gw.config.natpmp = false;
  GatewayPortMapper mapper(rt.executor().context(), rt.clock(), kPort, options(true));
  auto ext = mapper.external();
  pump();
  // PCP gets "unsupported version" at once; NAT-PMP stays silent for
  // 250 + 500 + 1000 + 2000 ms.
  rt.advance(3750ms);
  pump();
  for (int i = 0; i < 500 && !ext.get(); ++i) {
    std::this_thread::sleep_for(10ms);  // the IGD answers on its own thread
    rt.run_until_idle();
  }
  EXPECT_EQ(ext.get(), SocketAddr::v4(198, 51, 100, 7, kPort));
  ASSERT_EQ(igd.mappings().size(), 1u);
  const auto m = igd.mappings()[0];
  EXPECT_EQ(m.external_port, "4444");
  EXPECT_EQ(m.internal_port, "4444");
  EXPECT_EQ(m.internal_client, "127.0.0.1");
  EXPECT_EQ(m.protocol, "UDP");
  EXPECT_EQ(m.lease, "7200");
}

// A second host behind a UPnP-only gateway: its port is taken, so another
// external port is asked for, and the renewal keeps that one without looking
// for the gateway again.
TEST_F(PortMapClientTest, UpnpTakesAnotherExternalPortOnAConflict) {
  igd.add_foreign(kPort);
  auto o = options(true);
  o.pcp = false;
  o.natpmp = false;
  GatewayPortMapper mapper(rt.executor().context(), rt.clock(), kPort, o);
  auto ext = mapper.external();
  auto wait_for = [&](auto pred) {
    for (int i = 0; i < 500 && !pred(); ++i) {
      std::this_thread::sleep_for(10ms);  // the IGD answers on its own thread
      rt.run_until_idle();
    }
    return pred();
  };
  ASSERT_TRUE(wait_for([&] { return ext.get().has_value(); }));
  const SocketAddr got = *ext.get();
  EXPECT_EQ(got.ip, IpAddr::v4(198, 51, 100, 7));
  EXPECT_NE(got.port, kPort);
  auto ours = [&] {
    std::vector<kova_test::FakeIgd::Mapping> v;
    for (const auto& m : igd.mappings())
      if (m.internal_client == "127.0.0.1") v.push_back(m);
    return v;
  };
  ASSERT_EQ(ours().size(), 1u);
  EXPECT_EQ(ours()[0].external_port, std::to_string(got.port));
  EXPECT_EQ(ours()[0].internal_port, std::to_string(kPort));

  const int adds = igd.add_requests();
  rt.advance(3600s);
  ASSERT_TRUE(wait_for([&] { return igd.add_requests() > adds; }));
  rt.run_until_idle();
  EXPECT_EQ(igd.add_requests(), adds + 1);  // the held port, at once
  ASSERT_EQ(ours().size(), 1u);
  EXPECT_EQ(ours()[0].external_port, std::to_string(got.port));
  EXPECT_EQ(ext.get(), got);
  EXPECT_EQ(igd.descriptions(), 1);
}

TEST_F(PortMapClientTest, NothingAnswersThenRetriesLater) {
  gw.config.pcp = false;
  gw.config.natpmp = false;
  GatewayPortMapper mapper(rt.executor().context(), rt.clock(), kPort, options());
  auto ext = mapper.external();
  pump();
  for (int i = 0; i < 4; ++i) {
    rt.advance(1s);
    pump();
  }
  const auto asked = gw.requests.size();
  EXPECT_EQ(asked, 5u);  // one PCP, four NAT-PMP
  // The 60 s pause starts when the last wait ended, 3.75 s in; now is 4 s.
  rt.advance(59s);
  pump();
  EXPECT_EQ(gw.requests.size(), asked);
  rt.advance(1s);
  pump();
  EXPECT_GT(gw.requests.size(), asked);
  EXPECT_FALSE(ext.get().has_value());
}

TEST_F(PortMapClientTest, DestroyingTheClientClosesItsWatch) {
  auto mapper = std::make_unique<GatewayPortMapper>(rt.executor().context(), rt.clock(), kPort, options());
  auto ext = mapper->external();
  pump();
  (void)ext.get_and_update();
  mapper.reset();
  rt.run_until_idle();
  auto closed = rt.block_on(ext.changed());
  EXPECT_FALSE(closed.has_value());
}

// The mapper goes, and the runtime shuts down right after, while the mapper
// waits wherever that is: on the gateway, or on the IGD's thread after a
// conflict. Its task ends and leaves nothing behind, also when the IGD's
// thread answers after the runtime is gone (AddressSanitizer checks both).
TEST(PortMapShutdown, RuntimeShutdownAnywhereInAMappingLeavesNoTask) {
  kova_test::FakeIgd igd;
  igd.add_foreign(kPort);
  for (int i = 0; i < 24; ++i) {
    auto rt = kova_rt::Runtime::create(kova_rt::RuntimeConfig{.workers = 1});
    ASSERT_TRUE(rt);
    kova_test::FakeNatGateway gw((*rt)->clock(), {});  // never answers: the test does not serve it
    PortMapOptions o;
    o.gateway = gw.addr();
    o.upnp = miniupnpc_gateway(igd.root_url());
    o.first_timeout = 2ms;
    o.sends = 1;
    auto mapper = std::make_unique<GatewayPortMapper>((*rt)->executor().context(), (*rt)->clock(), kPort, o);
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 12));
    mapper.reset();
    rt->reset();
  }
}

TEST(UpnpGateway, MapsThroughTheIgdAndFallsBackToAPermanentLease) {
  kova_test::FakeIgd igd("198.51.100.8");
  igd.only_permanent = true;
  auto g = miniupnpc_gateway(igd.root_url());
  auto r = g->map(5555, 0, 3600);
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(*r, SocketAddr::v4(198, 51, 100, 8, 5555));
  ASSERT_EQ(igd.mappings().size(), 1u);
  EXPECT_EQ(igd.mappings()[0].lease, "0");

  auto none = miniupnpc_gateway("http://127.0.0.1:1/rootDesc.xml")->map(5555, 0, 3600);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), PortMapError::NoGateway);
}

TEST(PortMapFactory, PortZeroGivesNoClient) {
  kova_rt::TestRuntime rt;
  PortMapOptions o;
  o.gateway = SocketAddr::v4(127, 0, 0, 1, 9);
  GatewayPortMapperFactory f(rt.executor().context(), rt.clock(), o);
  EXPECT_EQ(f.create(0), nullptr);
  EXPECT_NE(f.create(4444), nullptr);
}

}  // namespace
}  // namespace kova_net
