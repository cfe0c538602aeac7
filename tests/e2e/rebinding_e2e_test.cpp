// kova-hostd with its agent on the synthetic display, and kova-viewer through
// a UDP proxy that plays the viewer's NAT: one of the viewer's datagrams
// shows up from another address for a moment, and the host must neither
// stop nor lose the session.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "e2e_support.hpp"
#include "kova_test/udp_rebind_proxy.hpp"

namespace {

using namespace kova_e2e;
using namespace std::chrono_literals;

// kova-hostd with its agent, up, and its QUIC address on loopback.
struct HostUp {
  HostFiles files;
  std::unique_ptr<Process> hostd;
  DevHost dev;
  sockaddr_in addr{};
};

void start_host(HostUp& h) {
  h.files.with_agent();
  h.hostd = std::make_unique<Process>(h.files.hostd_args(),
                                      std::map<std::string, std::string>{{"KOVA_HOST_DEV_PASSWORD", kPassword}});
  ASSERT_TRUE(h.hostd->wait_for("development host", kStartLimit)) << h.hostd->output();
  ASSERT_TRUE(h.hostd->wait_for(kAgentAdmitted, kStartLimit)) << h.hostd->output();
  const auto d = dev_host(h.hostd->output());
  ASSERT_TRUE(d) << h.hostd->output();
  h.dev = *d;
  h.addr.sin_family = AF_INET;
  h.addr.sin_port = htons(d->port);
  h.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

// kova-viewer through the proxy, decoding for `stay` seconds, on a thread;
// `moves` runs once the host's pictures flow, and the viewer's run comes
// back with whether they did; `more` are further arguments of the viewer's.
template <typename Moves>
std::pair<Ran, bool> view_through(HostUp& h, kova_test::UdpRebindProxy& proxy, const char* stay, Moves moves,
                                  std::vector<std::string> more = {}) {
  DevHost via = h.dev;
  via.port = proxy.inside_port();
  Ran v;
  std::vector<std::string> extra{"--decode", "--fps", "30", "--stay", stay};
  extra.insert(extra.end(), more.begin(), more.end());
  std::thread viewer([&] { v = run(h.files.viewer_args(via, kPassword, extra), 90s); });
  for (int i = 0; i < 600 && proxy.delivered() < 150; ++i) std::this_thread::sleep_for(50ms);
  const bool streaming = proxy.delivered() >= 150;
  if (streaming) moves();
  viewer.join();
  return {v, streaming};
}

struct Detour {
  const char* name;
  bool copied;  // a copy from a third address ahead of the original; else a new port and back
};

class DetourE2e : public ::testing::TestWithParam<Detour> {};

// At least three times during the session: the host answers the other address with
// a path check, the viewer's next datagram from its own address brings the
// host back, and the pictures keep decoding to the end.
TEST_P(DetourE2e, HostKeepsRunningAndThePicturesKeepDecoding) {
  NEED(kHostd, kAgent, kViewer);
  HostUp h;
  ASSERT_NO_FATAL_FAILURE(start_host(h));
  Process& hostd = *h.hostd;
  kova_test::UdpRebindProxy proxy(h.addr);
  ASSERT_NE(proxy.inside_port(), 0);

  const auto [v, streaming] = view_through(h, proxy, "12", [&] {
    // A detour the host takes for an old packet (one that arrived after a
    // later one) moves nothing; so at least three detours, and more until
    // the host has answered one, within the viewer's stay.
    for (int i = 0; i < 8 && (i < 3 || proxy.sent_to_detours() == 0); ++i) {
      if (GetParam().copied) {
        (void)proxy.copy_next_from_third();
      } else {
        (void)proxy.flip_next();
      }
      std::this_thread::sleep_for(1s);
    }
  });
  ASSERT_TRUE(streaming) << v.out << hostd.output();

  EXPECT_FALSE(hostd.wait_exit(0s).has_value()) << hostd.output();
  EXPECT_EQ(hostd.output().find("Assertion"), std::string::npos) << hostd.output();
  EXPECT_GT(proxy.sent_to_detours(), 0u) << "the host never checked the other address";
  const auto f = video_fields(v.out);
  EXPECT_TRUE(decoded_cleanly(v.code, f)) << v.out << hostd.output();
  EXPECT_GT(number(f, "frames_decoded"), 0) << v.out;
  expect_orderly_stop(hostd);
}

INSTANTIATE_TEST_SUITE_P(, DetourE2e,
                         ::testing::Values(Detour{"CopyFromAThirdAddressAhead", true},
                                           Detour{"NewPortForOneDatagramAndBack", false}),
                         [](const ::testing::TestParamInfo<Detour>& i) { return std::string(i.param.name); });

// A viewer whose NAT moves it to a new port four times, on a path losing 5%
// of the datagrams either way, and whose new port loses the host's
// full-size datagrams for a moment after each move, as when the host's
// full-size path checks are lost: every check the host repeats then fails,
// and the host must not end the session for it. The viewer pings every 50 ms
// and stays long past the last move, so a host left sending to a port the
// NAT has closed would lose it; it stays to the end with its pictures
// decoding.
TEST(RebindingE2e, LossyRebindingsNeverEndTheSession) {
  NEED(kHostd, kAgent, kViewer);
  HostUp h;
  ASSERT_NO_FATAL_FAILURE(start_host(h));
  Process& hostd = *h.hostd;
  kova_test::UdpRebindProxy::Losses losses;
  losses.fraction = 0.05;
  losses.seed = 105;
  losses.long_after_rebinding = 600ms;
  kova_test::UdpRebindProxy proxy(h.addr, losses);
  ASSERT_NE(proxy.inside_port(), 0);

  const auto [v, streaming] = view_through(h, proxy, "20", [&] {
    for (int i = 0; i < 4; ++i) {
      proxy.rebind();
      std::this_thread::sleep_for(2s);
    }
  }, {"--ping", "50"});
  ASSERT_TRUE(streaming) << v.out << hostd.output();

  EXPECT_FALSE(hostd.wait_exit(0s).has_value()) << hostd.output();
  // The session lasted: the only complaint a viewer may have is a picture
  // the loss left blurred (see decoded_cleanly).
  const auto complaint = v.out.find("kova-viewer: ");
  EXPECT_TRUE(complaint == std::string::npos ||
              v.out.compare(complaint, 46, "kova-viewer: the video did not decode cleanly\n") == 0)
      << v.out << hostd.output();
  EXPECT_GT(proxy.lost(), 0u);
  // The host follows the viewer to its last port.
  const auto moves = proxy.rebindings();
  ASSERT_EQ(moves.size(), 4u);
  EXPECT_TRUE(moves.back().first_reply.has_value());
  // Pictures decode to the end; a picture or two that a blackout of the long
  // datagrams left the decoder unable to read is the repair's matter, not
  // this test's.
  const auto f = video_fields(v.out);
  EXPECT_GT(number(f, "frames_decoded"), 0) << v.out;
  EXPECT_GT(number(f, "bars_read"), 0) << v.out;
  expect_orderly_stop(hostd);
}

}  // namespace
