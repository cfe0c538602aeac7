// Our socket addresses to the system's and back: the bytes the kernel and
// ngtcp2 see (ports and flow information in network order, the IPv6 scope
// as is) and the lengths written.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>

#include "os_sockaddr.hpp"

namespace kova_net {
namespace {

TEST(OsSockaddr, RoundTripsEveryFieldOfBothFamilies) {
  SocketAddr scoped = *SocketAddr::parse("[fe80::1]:443");
  scoped.flowinfo = 0x000abcde;
  scoped.scope_id = 7;
  const struct {
    SocketAddr addr;
    socklen_t len;
  } cases[] = {
      {*SocketAddr::parse("192.0.2.7:40123"), sizeof(sockaddr_in)},
      {*SocketAddr::parse("0.0.0.0:0"), sizeof(sockaddr_in)},
      {*SocketAddr::parse("[2001:db8::5]:65535"), sizeof(sockaddr_in6)},
      {SocketAddr::v4(10, 0, 0, 1, 9).mapped(), sizeof(sockaddr_in6)},
      {scoped, sizeof(sockaddr_in6)},
  };
  for (const auto& c : cases) {
    sockaddr_storage os;
    std::memset(&os, 0xa5, sizeof os);
    EXPECT_EQ(to_os_sockaddr(c.addr, &os), c.len) << c.addr.to_string();
    const SocketAddr back = from_os_sockaddr(reinterpret_cast<const sockaddr*>(&os));
    EXPECT_EQ(back, c.addr) << c.addr.to_string();
    EXPECT_EQ(back.is_v6(), c.addr.is_v6()) << c.addr.to_string();
  }
}

TEST(OsSockaddr, WritesNetworkOrderAndClearsTheRest) {
  SocketAddr v6 = *SocketAddr::parse("[2001:db8::1]:4660");
  v6.flowinfo = 0x12345;
  v6.scope_id = 3;
  sockaddr_storage os;
  std::memset(&os, 0xff, sizeof os);
  ASSERT_EQ(to_os_sockaddr(v6, &os), sizeof(sockaddr_in6));
  sockaddr_in6 s6;
  std::memcpy(&s6, &os, sizeof s6);
  EXPECT_EQ(s6.sin6_family, AF_INET6);
  EXPECT_EQ(s6.sin6_port, htons(4660));
  EXPECT_EQ(s6.sin6_flowinfo, htonl(0x12345));
  EXPECT_EQ(s6.sin6_scope_id, 3u);
  EXPECT_EQ(std::memcmp(&s6.sin6_addr, v6.ip.bytes.data(), 16), 0);

  std::memset(&os, 0xff, sizeof os);
  ASSERT_EQ(to_os_sockaddr(SocketAddr::v4(198, 51, 100, 2, 80), &os), sizeof(sockaddr_in));
  sockaddr_in s4;
  std::memcpy(&s4, &os, sizeof s4);
  EXPECT_EQ(s4.sin_family, AF_INET);
  EXPECT_EQ(s4.sin_port, htons(80));
  EXPECT_EQ(s4.sin_addr.s_addr, htonl(0xc6336402));
  // Token bytes cover the whole written length: nothing of an earlier
  // address may be left in the padding.
  for (unsigned char b : s4.sin_zero) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace kova_net
