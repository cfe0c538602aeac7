// kova-hostd with its agent on the synthetic display, reached by kova-viewer
// through a connection attempt: the viewer's offer goes through the
// signalling server of the tests, the host answers without its addresses,
// and ICE and QUIC run over a first hop (a UDP proxy on loopback). Once the
// viewer is admitted, the host's path upgrade restarts ICE with its
// addresses and the session moves to the direct path while the pictures
// keep decoding.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "kova_test/fake_signal_server.hpp"
#include "kova_test/udp_rebind_proxy.hpp"

namespace {

using namespace kova_e2e;
using namespace std::chrono_literals;
namespace sig = kova::signal::v1;

// The signalling server's part between viewer and host: the viewer's offer
// (left in `folder`) goes to the host as an IncomingOffer, and the host's
// answer to it goes back into `folder`. The answer, or nothing within `limit`.
std::optional<sig::Answer> carry_offer_and_answer(kova_test::FakeSignalServer& server, const fs::path& folder,
                                                  Clock::duration limit) {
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
  if (!offer) return std::nullopt;
  sig::SignalToClient incoming;
  auto* in = incoming.mutable_incoming_offer();
  in->set_attempt(offer->attempt());
  in->set_from("viewer-1");
  in->set_viewer_cert(offer->viewer_cert());
  in->set_ice(offer->ice());
  in->set_candidates(offer->candidates());
  in->set_dialer(offer->dialer());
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

// The first hop is a proxy, as a relay would be; after the upgrade the
// host's packets come from its own address, checked from both ends: the
// viewer hears the host on the address its agent selected, and the proxy
// carries next to nothing more while the pictures go on.
TEST(UpgradeE2e, AttemptSessionMovesToTheDirectPathAndKeepsDecoding) {
  NEED(kHostd, kAgent, kViewer);
  kova_test::FakeSignalOptions options;
  options.on_request = [](const sig::ClientToSignal& m) -> std::optional<sig::SignalToClient> {
    sig::SignalToClient ack;
    ack.set_id(m.id());
    return ack;
  };
  kova_test::FakeSignalServer server(options);
  HostFiles f;
  f.with_agent();
  std::ofstream(f.tmp.path() / "ca.pem") << pem_of(server.ca_der());
  Process hostd(f.hostd_args({"--server-ca", (f.tmp.path() / "ca.pem").string(), "--signal-url", server.url()}),
                {{"KOVA_HOST_DEV_PASSWORD", kPassword}});
  ASSERT_TRUE(hostd.wait_for("network ready", kStartLimit)) << hostd.output();
  ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
  ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit)) << hostd.output();
  const auto dev = dev_host(hostd.output());
  ASSERT_TRUE(dev) << hostd.output();

  sockaddr_in host_addr{};
  host_addr.sin_family = AF_INET;
  host_addr.sin_port = htons(dev->port);
  host_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  kova_test::UdpRebindProxy proxy(host_addr);
  ASSERT_NE(proxy.inside_port(), 0);
  DevHost via = *dev;
  via.port = proxy.inside_port();

  const fs::path folder = f.tmp.path() / "signal";
  fs::create_directories(folder);
  Process viewer(f.viewer_args(via, kPassword,
                               {"--decode", "--fps", "30", "--stay", "12", "--signal-dir", folder.string()}));
  const auto answer = carry_offer_and_answer(server, folder, 30s);
  ASSERT_TRUE(answer) << viewer.output() << hostd.output();
  // The host keeps its addresses for after the viewer is admitted.
  EXPECT_TRUE(answer->addresses_after_auth());
  EXPECT_TRUE(answer->candidates().empty());
  EXPECT_EQ(answer->dialer(), 1);
  EXPECT_FALSE(answer->ice().lite());

  const auto upgraded = viewer.wait_for("upgrade_route=", 40s);
  ASSERT_TRUE(upgraded) << viewer.output() << hostd.output();
  // The host follows once its own checks of the new pair succeed: a second
  // in which the proxy carries nothing for the host.
  std::optional<std::uint64_t> left_proxy;
  for (auto last = proxy.delivered(); !left_proxy && !viewer.wait_exit(1s);) {
    const auto now = proxy.delivered();
    if (now == last) left_proxy = now;
    last = now;
  }
  ASSERT_TRUE(left_proxy) << "the host's packets kept coming through the first hop\n" << viewer.output();
  const auto code = viewer.wait_exit(60s);
  ASSERT_TRUE(code) << viewer.output();
  viewer.wait_for("\x01never", 1s);  // the rest of the output
  const auto out = viewer.output();

  // The first path: ICE and QUIC through the proxy.
  EXPECT_EQ(result_value(out, "attempt_route"), fmt::format("127.0.0.1:{}", proxy.inside_port())) << out;
  EXPECT_EQ(result_value(out, "answer_addresses_after_auth"), "1") << out;
  // The upgrade: the host's first restart is generation 1, its agent stays
  // controlled in both generations and the viewer's stays controlling.
  EXPECT_EQ(result_value(out, "upgrade_generation"), "1") << out;
  EXPECT_EQ(result_value(out, "host_role_generation_0"), "controlled") << out;
  EXPECT_EQ(result_value(out, "host_role_generation_1"), "controlled") << out;
  EXPECT_EQ(result_value(out, "viewer_role"), "controlling") << out;
  // The host's packets come from its own address and port now.
  const auto route = result_value(out, "upgrade_route");
  EXPECT_NE(route, fmt::format("127.0.0.1:{}", proxy.inside_port())) << out;
  EXPECT_TRUE(route.ends_with(fmt::format(":{}", dev->port))) << out;
  EXPECT_NE(result_value(out, "upgrade_host_candidates").find(route), std::string::npos) << out;
  EXPECT_EQ(result_value(out, "heard_on_upgraded_route"), "1") << out;
  // Video went on by the direct path: the proxy carried next to nothing
  // after the host left it, while far more datagrams reached the viewer than
  // it ever carried.
  const auto through_proxy = proxy.delivered();
  EXPECT_LT(through_proxy - *left_proxy, 5u) << out;
  const auto counted = out.find("datagrams received: ");
  ASSERT_NE(counted, std::string::npos) << out;
  EXPECT_GT(std::stoul(out.substr(counted + 20)), through_proxy + 100) << out;
  const auto fields = video_fields(out);
  EXPECT_TRUE(decoded_cleanly(code, fields)) << out << hostd.output();
  EXPECT_GT(number(fields, "frames_decoded"), 0) << out;

  EXPECT_FALSE(hostd.wait_exit(0s).has_value()) << hostd.output();
  expect_orderly_stop(hostd);
}

}  // namespace
