// The LAN responder on real interfaces: a host on two subnets answers each
// prober with the address on the prober's own subnet. Everything runs in
// namespaces the test makes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kova/lan/v1/lan.kova.hpp"
#include "kova_net/host_addrs.hpp"
#include "kova_net/lan/lan_responder.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_test/netns.hpp"
#include "lan/lan_test_source.hpp"

namespace kova_net::lan {
namespace {

using namespace std::chrono_literals;

// A socket stays in the network namespace its thread was in when it was created. The descriptor
// therefore keeps sending from `ns` after ScopedNetns has gone out of scope, and probe() needs no
// namespace switch. The caller closes it.
int open_prober(const kova_test::Netns& ns) {
  kova_test::ScopedNetns in(ns);
  return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

// Sends one probe to `host` and waits for the answer while the runtime runs.
std::optional<kova::lan::v1::LanReply> probe(kova_rt::TestRuntime& rt, int fd, const char* host) {
  kova::lan::v1::LanProbe p;
  p.set_magic(std::string(kLanMagic));
  // Sixteen bytes, the nonce length the responder insists on; 15 or 17 would get no answer.
  p.set_nonce("0123456789abcdef");
  const std::string bytes = p.encode(kova_wire::Profile::Strict);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kLanProbePort);
  ::inet_pton(AF_INET, host, &to.sin_addr);
  if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return std::nullopt;
  // The responder runs on this same thread, so a blocking recv would starve it. Each round lets
  // the runtime work, then waits up to 5 ms for the answer: 400 rounds give about 2 s before
  // giving up.
  for (int i = 0; i < 400; ++i) {
    rt.run_until_idle();
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 5) == 1) {
      char buf[2048];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      auto r = kova::lan::v1::LanReply::decode(std::string_view(buf, static_cast<std::size_t>(n)),
                                               kova_wire::Profile::Strict);
      if (!r) return std::nullopt;
      return *r;
    }
  }
  return std::nullopt;
}

TEST(LanNetns, ProbersOnTwoSubnetsGetTheirOwnSubnetsAddress) {
  KOVA_NETNS_REQUIRE();
  kova_test::NetLab lab;
  auto& host = lab.add("host");
  auto& lan_a = lab.add("lan-a");
  auto& lan_b = lab.add("lan-b");
  lab.link(host, "eth-a", "192.168.1.7/24", lan_a, "eth0", "192.168.1.50/24");
  lab.link(host, "eth-b", "10.0.0.3/24", lan_b, "eth0", "10.0.0.50/24");

  kova_rt::TestRuntime rt;
  auto source = std::make_shared<testing::TestLanSource>();
  std::shared_ptr<UdpIo> socket;
  {
    kova_test::ScopedNetns in(host);
    ASSERT_TRUE(in.ok());
    // Interfaces and sockets both belong to a namespace, so the listing and the bind have to
    // happen while this scope is inside `host`.
    source->host = host_candidates(list_interfaces(false), source->port);
    // Bound to the wildcard address, one socket hears both subnets. Its local address then says
    // nothing about which address to advertise; the choice has to come from the prober's address.
    const SocketAddr bind = SocketAddr::v4(0, 0, 0, 0, kLanProbePort);
    auto io = bind_socket(std::span(&bind, 1), &rt.executor().context());
    ASSERT_TRUE(io) << io.error().text();
    socket = std::move(*io);
  }
  ASSERT_EQ(source->host.size(), 2u);
  auto task = rt.spawn(run_lan_responder(std::weak_ptr<const LanSource>(source), socket, rt.clock()));

  const int a = open_prober(lan_a);
  const int b = open_prober(lan_b);
  auto from_a = probe(rt, a, "192.168.1.7");
  auto from_b = probe(rt, b, "10.0.0.3");
  ASSERT_TRUE(from_a);
  ASSERT_TRUE(from_b);
  EXPECT_EQ(from_a->address(), "192.168.1.7:4433");
  EXPECT_EQ(from_b->address(), "10.0.0.3:4433");
  EXPECT_EQ(from_a->device_id(), "123456789");
  ::close(a);
  ::close(b);
}

}  // namespace
}  // namespace kova_net::lan
