// kova-hostd with its agent on the synthetic display, and kova-viewer through
// a UDP proxy that plays the viewer's NAT: one of the viewer's datagrams
// shows up from another address for a moment, and the host must neither
// stop nor lose the session.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <thread>

#include "e2e_support.hpp"
#include "kova_test/udp_rebind_proxy.hpp"

namespace {

using namespace kova_e2e;
using namespace std::chrono_literals;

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
  HostFiles files;
  files.with_agent();
  Process hostd(files.hostd_args(), {{"KOVA_HOST_DEV_PASSWORD", kPassword}});
  ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
  ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit)) << hostd.output();
  const auto h = dev_host(hostd.output());
  ASSERT_TRUE(h) << hostd.output();
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(h->port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  kova_test::UdpRebindProxy proxy(server);
  ASSERT_NE(proxy.inside_port(), 0);
  DevHost via = *h;
  via.port = proxy.inside_port();

  Ran v;
  std::thread viewer([&] { v = run(files.viewer_args(via, kPassword, {"--decode", "--fps", "30", "--stay", "12"}), 90s); });
  for (int i = 0; i < 600 && proxy.delivered() < 150; ++i) std::this_thread::sleep_for(50ms);
  const bool streaming = proxy.delivered() >= 150;
  if (streaming) {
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
  }
  viewer.join();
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

}  // namespace
