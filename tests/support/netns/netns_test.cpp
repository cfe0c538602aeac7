// The harness itself: namespaces see each other only through their link,
// a link taken down stops traffic, a hung child is killed at its limit, and
// everything is gone after the lab.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "kova_test/netns.hpp"

namespace kova_test {
namespace {

using namespace std::chrono_literals;

bool names_exist(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (std::filesystem::exists("/run/netns/" + n)) return true;
  return false;
}

TEST(NetLab, LinkedNamespacesReachEachOtherOnlyWhileTheLinkIsUp) {
  KOVA_NETNS_REQUIRE();
  std::vector<std::string> names;
  {
    NetLab lab;
    auto& a = lab.add("a");
    auto& b = lab.add("b");
    names = {a.name(), b.name()};
    lab.link(a, "veth-a", "10.77.0.1/24", b, "veth-b", "10.77.0.2/24");
    EXPECT_EQ(a.exec({"ip", "addr", "show", "dev", "veth-a"}), 0);
    EXPECT_NE(a.exec({"ip", "addr", "show", "dev", "veth-b"}), 0);

    // A UDP datagram from a socket opened in b to one opened in a.
    int rx = -1, tx = -1;
    {
      ScopedNetns in(a);
      rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(47001);
      ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    }
    {
      ScopedNetns in(b);
      tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(47001);
    ::inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
    auto delivered = [&] {
      const char byte = 'x';
      (void)::sendto(tx, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      pollfd p{rx, POLLIN, 0};
      if (::poll(&p, 1, 500) != 1) return false;
      char got = 0;
      return ::recv(rx, &got, 1, 0) == 1;
    };
    EXPECT_TRUE(delivered());
    lab.set_up(a, "veth-a", false);
    EXPECT_FALSE(delivered());
    lab.set_up(a, "veth-a", true);
    // The address comes back with the link; duplicate detection is not
    // involved for IPv4, but the route may take a moment.
    bool again = false;
    for (int i = 0; i < 20 && !again; ++i) again = delivered();
    EXPECT_TRUE(again);
    ::close(rx);
    ::close(tx);

    // The machine's own namespace has neither end.
    EXPECT_EQ(::if_nametoindex("veth-a"), 0u);
    EXPECT_TRUE(names_exist(names));
  }
  EXPECT_FALSE(names_exist(names));
}

TEST(NetLab, ChildrenRunInsideAndAreKilledAtTheirLimit) {
  KOVA_NETNS_REQUIRE();
  NetLab lab;
  auto& a = lab.add("a");
  auto& b = lab.add("b");
  lab.link(a, "veth-a", "10.77.1.1/24", b, "veth-b", "10.77.1.2/24");
  EXPECT_EQ(run_in(a, [] { return ::if_nametoindex("veth-a") != 0 && ::if_nametoindex("veth-b") == 0 ? 7 : 1; }, 5s),
            7);
  EXPECT_EQ(run_in(
                a,
                [] {
                  std::this_thread::sleep_for(10s);
                  return 0;
                },
                200ms),
            -1);
}

}  // namespace
}  // namespace kova_test
