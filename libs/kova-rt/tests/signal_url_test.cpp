/*
 * Runs parse_signal_url over a table of accepted and refused addresses, then checks the request
 * target it extracts and the length limits of valid_dns_name. An accepted address yields a
 * normalised origin, the host to connect to and a port. Letters in the host become lower case,
 * percent escapes are decoded and IP literals get one standard spelling. IPv6 brackets stay in the
 * origin but are left out of the connect host.
 */
#include <gtest/gtest.h>

#include "kova_rt/signal_url.hpp"

namespace kova_rt {
namespace {

TEST(SignalUrl, OriginsHostsAndRefusals) {
  struct Case {
    const char* url;
    const char* origin;  // nullptr: refused
    const char* connect;
    std::uint16_t port;
  };
  // The origin leaves out user info, path and query, and names the port only when it is not 443. A
  // missing, empty or explicit 443 port therefore gives the same origin, while 8443 stays visible
  // in it.
  const Case cases[] = {
      {"wss://Signal.Example.COM/v1", "wss://signal.example.com", "signal.example.com", 443},
      {"wss://signal.example.com:443/v1", "wss://signal.example.com", "signal.example.com", 443},
      {"wss://signal.example.com:8443/v1", "wss://signal.example.com:8443", "signal.example.com", 8443},
      {"wss://signal.example.com:65535/", "wss://signal.example.com:65535", "signal.example.com", 65535},
      {"wss://host:1/x", "wss://host:1", "host", 1},
      {"wss://signal.example.com./v1", "wss://signal.example.com.", "signal.example.com.", 443},
      {"wss://relay_1.example/v1", "wss://relay_1.example", "relay_1.example", 443},
      {"WSS://user:pw@host.example:/p?q", "wss://host.example", "host.example", 443},
      {"wss://[::1]:9000/", "wss://[::1]:9000", "::1", 9000},
      {"wss://[2001:DB8:0:0:0:0:0:1]", "wss://[2001:db8::1]", "2001:db8::1", 443},
      {"wss://[::ffff:192.0.2.128]", "wss://[::ffff:c000:280]", "::ffff:c000:280", 443},
      {"wss://127.1:5", "wss://127.0.0.1:5", "127.0.0.1", 5},
      {"wss://0x7f.0.0.1", "wss://127.0.0.1", "127.0.0.1", 443},
      {"wss:///host.example/p", "wss://host.example", "host.example", 443},
      {"wss://%41bc.example", "wss://abc.example", "abc.example", 443},
      // Not wss.
      {"ws://signal.example.com", nullptr, nullptr, 0},
      {"https://signal.example.com", nullptr, nullptr, 0},
      {"not a url", nullptr, nullptr, 0},
      {"", nullptr, nullptr, 0},
      // No host.
      {"wss://", nullptr, nullptr, 0},
      {"wss://:443/x", nullptr, nullptr, 0},
      {"wss://user@/p", nullptr, nullptr, 0},
      {"wss://./x", nullptr, nullptr, 0},
      // A port the client cannot connect to.
      {"wss://host:99999/x", nullptr, nullptr, 0},
      {"wss://host:65536", nullptr, nullptr, 0},
      {"wss://host:0/x", nullptr, nullptr, 0},
      {"wss://host:12a", nullptr, nullptr, 0},
      // IP literals that are none.
      {"wss://[::1/x", nullptr, nullptr, 0},
      {"wss://[::1", nullptr, nullptr, 0},
      {"wss://[fe80::1%25eth0]/x", nullptr, nullptr, 0},
      {"wss://256.0.0.1", nullptr, nullptr, 0},
      {"wss://host.123/x", nullptr, nullptr, 0},
      // Names no resolver takes.
      {"wss://a..b/x", nullptr, nullptr, 0},
      {"wss://-host/x", nullptr, nullptr, 0},
      {"wss://host-/x", nullptr, nullptr, 0},
      {"wss://a!b/x", nullptr, nullptr, 0},
      {"wss://a%2fb/x", nullptr, nullptr, 0},
      {"wss://a%0d%0aX-Injected:1", nullptr, nullptr, 0},
      // Spaces, controls and non-ASCII, in the host or anywhere else.
      {"wss://a b/x", nullptr, nullptr, 0},
      {"wss://bad host", nullptr, nullptr, 0},
      {"wss://h\u00f4st.example/x", nullptr, nullptr, 0},
      {"wss://h%C3%B4st.example/x", nullptr, nullptr, 0},
      {"wss://host/caf\u00e9", nullptr, nullptr, 0},
      {"wss://host/a b", nullptr, nullptr, 0},
      {" wss://host/x", nullptr, nullptr, 0},
      {"wss://host/x\n", nullptr, nullptr, 0},
      {"wss://ho\tst/x", nullptr, nullptr, 0},
      {"wss://host/\x7f", nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto url = parse_signal_url(c.url);
    // The connect field of a refused row is null and must not reach the comparisons below.
    if (c.origin == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.url;
      continue;
    }
    // ASSERT ends the test here because the lines below dereference the result, which must hold a
    // value.
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(url->origin(), c.origin) << c.url;
    EXPECT_EQ(url->connect_host, c.connect) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
  }
}

TEST(SignalUrl, RequestTarget) {
  // The query belongs to the target but the fragment does not, and an absent path becomes a single
  // slash.
  EXPECT_EQ(parse_signal_url("wss://h/a/b?x=1#frag")->target, "/a/b?x=1");
  EXPECT_EQ(parse_signal_url("wss://h")->target, "/");
}

TEST(SignalUrl, DnsNameLengths) {
  // A DNS label may have 63 characters; the extra a in the second check makes 64.
  const std::string label63(63, 'a');
  EXPECT_TRUE(valid_dns_name(label63 + ".example"));
  EXPECT_FALSE(valid_dns_name(label63 + "a.example"));
  // The name grows from 1 by 2 characters a step and so lands on exactly 253, as 127 labels of one
  // letter. No label is near its own limit, so only the total length is tested.
  std::string name;
  while (name.size() < 253) name += name.empty() ? "a" : ".a";
  EXPECT_TRUE(valid_dns_name(name));
  // The final dot is not counted, so 254 characters pass here, while 254 without such a dot are
  // refused below.
  EXPECT_TRUE(valid_dns_name(name + "."));
  EXPECT_FALSE(valid_dns_name(name + "a"));
}

}  // namespace
}  // namespace kova_rt
