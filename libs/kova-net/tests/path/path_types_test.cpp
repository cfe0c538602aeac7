/*
 * Pins the value-level rules for addresses: which count as local network, which IPv4 range stands
 * for aliases, and how parsing, mapping and equality behave. The tests feed literal strings
 * through the parsers and share no state. The local rule takes a mapped IPv4 address as plain
 * IPv6, while the alias rule looks through the mapping.
 */
#include "kova_net/path_types.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace kova_net {
namespace {

// Dereferences the parse result unchecked, so it may only be given literals that parse.
IpAddr ip(const char* s) { return *IpAddr::parse(s); }

TEST(LocalNetworkRule, Classification) {
  struct Case {
    const char* addr;
    bool local;
  };
  const Case cases[] = {
      {"10.0.0.1", true},          {"9.255.255.255", false},  {"11.0.0.0", false},
      {"127.0.0.1", true},         {"172.16.0.1", true},      {"172.31.255.255", true},
      {"172.15.255.255", false},   {"172.32.0.0", false},     {"192.168.1.1", true},
      {"192.169.0.1", false},      {"169.254.3.4", true},     {"169.253.0.1", false},
      {"100.64.0.0", true},        {"100.100.1.1", true},     {"100.127.255.255", true},
      {"100.128.0.1", false},      {"100.63.255.255", false}, {"8.8.8.8", false},
      {"fe80::1", true},           {"febf::1", true},         {"fec0::1", false},
      {"fc00::1", true},           {"fdff::1", true},         {"fe00::1", false},
      {"::1", true},               {"::2", false},            {"::", false},
      {"2001:db8::5", false},
      // The rule looks at the address as given: mapped IPv4 is IPv6 here.
      {"::ffff:192.168.1.1", false}, {"::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_network(ip(c.addr)), c.local) << c.addr;
}

TEST(AliasAddr, FormAndRange) {
  EXPECT_EQ(alias_addr(1).to_string(), "240.0.0.1:9");
  // The number fills the three bytes below 240, high byte first, so 0x010203 becomes 1.2.3.
  EXPECT_EQ(alias_addr(0x010203).to_string(), "240.1.2.3:9");
  EXPECT_EQ(no_alias_addr().to_string(), "240.0.0.0:9");
  struct Case {
    const char* addr;
    bool alias;
  };
  const Case cases[] = {{"240.0.0.7:9", true},       {"255.255.255.254:1", true}, {"255.255.255.255:9", false},
                        {"239.255.255.255:9", false}, {"[::ffff:240.0.0.7]:9", true}, {"[f000::1]:9", false}};
  for (const auto& c : cases) EXPECT_EQ(is_alias_range(*SocketAddr::parse(c.addr)), c.alias) << c.addr;
}

TEST(SocketAddr, MappedFormsAndEquality) {
  auto v4 = *SocketAddr::parse("1.2.3.4:5");
  auto m = *SocketAddr::parse("[::ffff:1.2.3.4]:5");
  EXPECT_FALSE(v4 == m);
  EXPECT_EQ(m.unmapped(), v4);
  EXPECT_EQ(v4.mapped(), m);
  auto a = *SocketAddr::parse("[fe80::1]:5");
  auto b = a;
  b.scope_id = 2;
  EXPECT_FALSE(a == b);  // scope is part of an IPv6 address
  // One past the largest 16-bit port; a parser that wrapped would read it as port 0.
  EXPECT_FALSE(SocketAddr::parse("1.2.3.4:65536"));
  // Without brackets this text is itself a valid IPv6 address, so no port can be told apart.
  EXPECT_FALSE(SocketAddr::parse("::1:5"));
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after the NUL; a plain C string would end there and parse as a
  // good address.
  EXPECT_FALSE(IpAddr::parse("1.2.3.4\0junk"sv));  // nothing hides behind a NUL
  EXPECT_FALSE(SocketAddr::parse("[22::\0\n]:5"sv));
  EXPECT_EQ(to_string(RouteKind::RelayWs), "RelayWs");
}

}  // namespace
}  // namespace kova_net
