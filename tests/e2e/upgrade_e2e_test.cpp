// kova-hostd with its agent on the synthetic display, reached by kova-viewer
// through a connection attempt: the viewer's offer goes through the
// signalling server of the tests, the host answers without its addresses,
// and ICE and QUIC run over a first hop: a UDP relay the host binds a leg on
// (the offer's relay ticket), or a UDP proxy on loopback that the host takes
// for the viewer's own address. Once the viewer is admitted, the host's path
// upgrade restarts ICE with its addresses and the session moves to the
// direct path while the pictures keep decoding.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "fake_udp_relay.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_test/fake_signal_server.hpp"
#include "kova_test/udp_rebind_proxy.hpp"

namespace {

using namespace kova_e2e;
using namespace std::chrono_literals;
namespace sig = kova::signal::v1;

// The signalling server's part between viewer and host: the viewer's offer
// (left in `folder`) goes to the host as an IncomingOffer, and the host's
// answer to it goes back into `folder`; a relay ticket for `relay_udp` goes
// with the offer when given, once the host has registered. The answer, or
// nothing within `limit`.
std::optional<sig::Answer> carry_offer_and_answer(kova_test::FakeSignalServer& server, const fs::path& folder,
                                                  const std::string& relay_udp, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  std::optional<sig::Offer> offer;
  while (!offer && Clock::now() < deadline) {
    if (fs::exists(folder / "offer.bin")) {
      auto envelope = sig::ClientToSignal::decode(slurp(folder / "offer.bin"), kova_wire::Profile::Strict);
      EXPECT_TRUE(envelope && envelope->has_offer());
      if (!envelope || !envelope->has_offer()) return std::nullopt;
      offer = envelope->offer();
    }
    std::this_thread::sleep_for(20ms);
  }
  // The server drops what it is given before the host has registered, and
  // the host's "network ready" does not wait for its registration.
  while (server.record().registrations == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (!offer || server.record().registrations == 0) return std::nullopt;
  sig::SignalToClient incoming;
  auto* in = incoming.mutable_incoming_offer();
  in->set_attempt(offer->attempt());
  in->set_from("viewer-1");
  in->set_viewer_cert(offer->viewer_cert());
  in->set_ice(offer->ice());
  in->set_candidates(offer->candidates());
  in->set_dialer(offer->dialer());
  if (!relay_udp.empty()) {
    in->mutable_relay()->set_relay_id("relay-1");
    in->mutable_relay()->set_udp(relay_udp);
    in->mutable_relay()->set_ticket("\x01\x02\x03");
  }
  server.inject(incoming);

  while (Clock::now() < deadline) {
    for (const auto& frame : server.record().frames) {
      if (!frame.has_answer() || frame.answer().attempt() != offer->attempt()) continue;
      const auto bytes = frame.answer().encode(kova_wire::Profile::Strict);
      const auto part = folder / "answer.bin.part";
      std::ofstream(part, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      fs::rename(part, folder / "answer.bin");
      return frame.answer();
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// The first hop between viewer and host, and what it carried of the host's.
class FirstHop {
 public:
  virtual ~FirstHop() = default;
  // Where the viewer sends.
  virtual std::string addr() const = 0;
  // The relay ticket's address for the offer; empty without a relay.
  virtual std::string relay_udp() const = 0;
  // Datagrams of the host's that went through to the viewer.
  virtual std::uint64_t carried() const = 0;
  // The route through it as the host's path switch names it.
  virtual std::string route_name() const = 0;
};

class ProxyHop final : public FirstHop {
 public:
  explicit ProxyHop(std::uint16_t host_port) : proxy_(loopback(host_port)) {}
  std::string addr() const override { return fmt::format("127.0.0.1:{}", proxy_.inside_port()); }
  std::string relay_udp() const override { return {}; }
  std::uint64_t carried() const override { return proxy_.delivered(); }
  std::string route_name() const override { return fmt::format("Direct(127.0.0.1:{})", proxy_.outside_port()); }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  kova_test::UdpRebindProxy proxy_;
};

class RelayHop final : public FirstHop {
 public:
  explicit RelayHop(const kova_test::FakeSignalServer::Leaf& leaf)
      : rt_(std::move(*kova_rt::Runtime::create())), relay_(*rt_, script(leaf)) {}
  std::string addr() const override { return relay_.peer_side_addr().to_string(); }
  std::string relay_udp() const override { return relay_.addr().to_string(); }
  std::uint64_t carried() const override { return relay_.opened(); }
  std::string route_name() const override { return "Relay"; }

 private:
  static kova_test::FakeUdpRelayScript script(const kova_test::FakeSignalServer::Leaf& leaf) {
    kova_test::FakeUdpRelayScript s;
    s.certificate = leaf.cert;
    s.pkcs8 = leaf.pkcs8;
    return s;
  }
  std::unique_ptr<kova_rt::Runtime> rt_;
  kova_test::FakeUdpRelay relay_;
};

struct Road {
  const char* name;
  bool relay;
  // How the host's session names its first route's kind, and the reason the
  // host leaves that route.
  const char* first_kind;
  const char* leaving;
};

class UpgradeE2e : public ::testing::TestWithParam<Road> {};

// The host offers no loopback address as a candidate, so the direct path
// needs an IPv4 address of this machine's own on an interface that is up.
bool has_outside_ipv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* a = list; a && !found; a = a->ifa_next)
    found = a->ifa_addr && a->ifa_addr->sa_family == AF_INET && (a->ifa_flags & IFF_UP) && !(a->ifa_flags & IFF_LOOPBACK);
  freeifaddrs(list);
  return found;
}

// After the upgrade the host's packets come from its own address, checked
// from both ends: the viewer hears the host on the address it nominated, and
// the first hop carries nothing more while the pictures go on.
TEST_P(UpgradeE2e, AttemptSessionMovesToTheDirectPathAndKeepsDecoding) {
  NEED(kHostd, kAgent, kViewer);
  if (!has_outside_ipv4()) GTEST_SKIP() << "this machine has no IPv4 address but loopback for the host's candidates";
  const Road road = GetParam();
  kova_test::FakeSignalOptions options;
  options.on_request = [](const sig::ClientToSignal& m) -> std::optional<sig::SignalToClient> {
    sig::SignalToClient ack;
    ack.set_id(m.id());
    return ack;
  };
  kova_test::FakeSignalServer server(options);
  HostFiles f;
  f.with_agent();
  // The test CA signed the signalling server's certificate and the relay's.
  std::ofstream(f.tmp.path() / "ca.pem") << pem_of(server.ca_der());
  Process hostd(f.hostd_args({"--server-ca", (f.tmp.path() / "ca.pem").string(), "--signal-url", server.url()}),
                {{"KOVA_HOST_DEV_PASSWORD", kPassword}});
  ASSERT_TRUE(hostd.wait_for("network ready", kStartLimit)) << hostd.output();
  ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
  ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit)) << hostd.output();
  const auto dev = dev_host(hostd.output());
  ASSERT_TRUE(dev) << hostd.output();

  std::unique_ptr<FirstHop> hop;
  if (road.relay) {
    hop = std::make_unique<RelayHop>(server.loopback_leaf());
  } else {
    hop = std::make_unique<ProxyHop>(dev->port);
  }
  const auto first_hop = hop->addr();
  DevHost via = *dev;
  via.port = static_cast<std::uint16_t>(std::stoi(first_hop.substr(first_hop.rfind(':') + 1)));

  const fs::path folder = f.tmp.path() / "signal";
  fs::create_directories(folder);
  Process viewer(f.viewer_args(via, kPassword,
                               {"--decode", "--fps", "30", "--stay", "12", "--signal-dir", folder.string()}));
  const auto answer = carry_offer_and_answer(server, folder, hop->relay_udp(), 30s);
  ASSERT_TRUE(answer) << viewer.output() << hostd.output();
  // The host keeps its addresses for after the viewer is admitted.
  EXPECT_TRUE(answer->addresses_after_auth());
  EXPECT_TRUE(answer->candidates().empty());
  EXPECT_EQ(answer->dialer(), 1);
  EXPECT_FALSE(answer->ice().lite());
  EXPECT_FALSE(answer->declined());
  EXPECT_FALSE(answer->has_relay());

  const auto upgraded = viewer.wait_for("upgrade_route=", 40s);
  ASSERT_TRUE(upgraded) << viewer.output() << hostd.output();
  // The host follows by a path switch of its own: from the relay once its
  // checks of the new pair answer, from the proxy once the old address has
  // stayed silent under its sends. Until then it sends on the route it has,
  // and on busy cores that can be a while after the viewer moved, with a
  // quiet second on the hop in between (a daemon starved of CPU for a second
  // sends nothing, then its backlog). So the count starts at its switch,
  // once what it sent before has passed the hop: the first second after it
  // in which the hop carries nothing for the host.
  ASSERT_TRUE(hostd.wait_for(fmt::format("path switch from=Some({}) to=Direct(", hop->route_name()), 40s))
      << hostd.output();
  std::optional<std::uint64_t> left_hop;
  for (auto last = hop->carried(); !left_hop && !viewer.wait_exit(1s);) {
    const auto now = hop->carried();
    if (now == last) left_hop = now;
    last = now;
  }
  ASSERT_TRUE(left_hop) << "the host's packets kept coming through the first hop\n" << viewer.output();
  const auto code = viewer.wait_exit(60s);
  ASSERT_TRUE(code) << viewer.output();
  viewer.wait_for("\x01never", 1s);  // the rest of the output
  const auto out = viewer.output();

  // The first path: ICE and QUIC through the first hop.
  EXPECT_EQ(result_value(out, "attempt_route"), first_hop) << out;
  const auto log = hostd.output();
  EXPECT_NE(log.find(std::string("session route route=") + road.first_kind), std::string::npos) << log;
  EXPECT_EQ(result_value(out, "answer_addresses_after_auth"), "1") << out;
  // The upgrade: the host's first restart is generation 1, its agent stays
  // controlled in both generations and the viewer's stays controlling.
  EXPECT_EQ(result_value(out, "upgrade_generation"), "1") << out;
  EXPECT_EQ(result_value(out, "host_role_generation_0"), "controlled") << out;
  EXPECT_EQ(result_value(out, "host_role_generation_1"), "controlled") << out;
  EXPECT_EQ(result_value(out, "viewer_role"), "controlling") << out;
  EXPECT_EQ(out.find("role_conflict"), std::string::npos) << out;
  // The host's packets come from its own address and port now.
  const auto route = result_value(out, "upgrade_route");
  EXPECT_NE(route, first_hop) << out;
  EXPECT_TRUE(route.ends_with(fmt::format(":{}", dev->port))) << out;
  EXPECT_NE(result_value(out, "upgrade_host_candidates").find(route), std::string::npos) << out;
  EXPECT_EQ(result_value(out, "heard_on_upgraded_route"), "1") << out;
  // The host's switch to one of the viewer's own addresses, for the reason
  // the road gives.
  std::size_t moved = std::string::npos;
  std::istringstream viewer_candidates(result_value(out, "upgrade_viewer_candidates"));
  for (std::string c; moved == std::string::npos && std::getline(viewer_candidates, c, ',');)
    moved = log.find(fmt::format("path switch from=Some({}) to=Direct({}) ", hop->route_name(), c));
  ASSERT_NE(moved, std::string::npos) << log;
  EXPECT_NE(log.substr(moved, log.find('\n', moved) - moved).find(road.leaving), std::string::npos) << log;
  // Video went on by the direct path: the first hop carried next to nothing
  // after the host left it, while far more datagrams reached the viewer than
  // it ever carried.
  const auto through_hop = hop->carried();
  EXPECT_LT(through_hop - *left_hop, 5u) << out;
  const auto counted = out.find("datagrams received: ");
  ASSERT_NE(counted, std::string::npos) << out;
  EXPECT_GT(std::stoul(out.substr(counted + 20)), through_hop + 100) << out;
  const auto fields = video_fields(out);
  EXPECT_TRUE(decoded_cleanly(code, fields)) << out << hostd.output();
  EXPECT_GT(number(fields, "frames_decoded"), 0) << out;

  EXPECT_FALSE(hostd.wait_exit(0s).has_value()) << hostd.output();
  expect_orderly_stop(hostd);
}

// From a relay the host moves as soon as the direct pair answers, for its
// lower round trip. The proxy it takes for the viewer's own address, so it
// follows the viewer when the old address falls silent.
INSTANTIATE_TEST_SUITE_P(, UpgradeE2e,
                         ::testing::Values(Road{"FromARelay", true, "relay-udp", "reason=\"lower RTT\""},
                                           Road{"FromAFirstDirectAddress", false, "direct-udp",
                                                "reason=\"route failed\""}),
                         [](const ::testing::TestParamInfo<Road>& i) { return std::string(i.param.name); });

}  // namespace
