/*
 * Feeds URL strings to parse_signal_url and checks the parts it returns. A table covers the
 * origin, connect host and port of accepted URLs, and the inputs that must give no value; a second
 * test covers the request target.
 */
#include <gtest/gtest.h>

#include "kova_signal/url.hpp"

namespace kova_signal {
namespace {

TEST(SignalUrl, OriginsHostsAndRefusals) {
  struct Case {
    const char* url;
    const char* origin;  // nullptr: refused
    const char* connect;
    // 443 when the URL names no port; the 0 in refused rows is never compared.
    std::uint16_t port;
  };
  // Origins are compared in normalised form: lower case, user info dropped, port 443 left out but
  // 8443 kept. In the mapped IPv6 row, 192.0 becomes c000 and 2.128 becomes 280 in hex. Port 65536
  // is refused as one above the 16-bit maximum.
  const Case cases[] = {
      {"wss://Signal.Example.COM/v1", "wss://signal.example.com", "signal.example.com", 443},
      {"wss://signal.example.com:443/v1", "wss://signal.example.com", "signal.example.com", 443},
      {"wss://signal.example.com:8443/v1", "wss://signal.example.com:8443", "signal.example.com", 8443},
      {"WSS://user:pw@host.example:/p?q", "wss://host.example", "host.example", 443},
      {"wss://[::1]:9000/", "wss://[::1]:9000", "::1", 9000},
      {"wss://[2001:DB8:0:0:0:0:0:1]", "wss://[2001:db8::1]", "2001:db8::1", 443},
      {"wss://[::ffff:192.0.2.128]", "wss://[::ffff:c000:280]", "::ffff:c000:280", 443},
      {"wss://127.1:5", "wss://127.0.0.1:5", "127.0.0.1", 5},
      {"wss://0x7f.0.0.1", "wss://127.0.0.1", "127.0.0.1", 443},
      {"wss:///host.example/p", "wss://host.example", "host.example", 443},
      {"wss://%41bc.example", "wss://abc.example", "abc.example", 443},
      {"ws://signal.example.com", nullptr, nullptr, 0},
      {"https://signal.example.com", nullptr, nullptr, 0},
      {"wss://", nullptr, nullptr, 0},
      {"wss://:443/", nullptr, nullptr, 0},
      {"wss://user@/p", nullptr, nullptr, 0},
      {"wss://host:65536", nullptr, nullptr, 0},
      {"wss://host:12a", nullptr, nullptr, 0},
      {"wss://[::1", nullptr, nullptr, 0},
      {"wss://256.0.0.1", nullptr, nullptr, 0},
      {"wss://bad host", nullptr, nullptr, 0},
      {"wss://a%0d%0aX-Injected:1", nullptr, nullptr, 0},
      {"not a url", nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto url = parse_signal_url(c.url);
    if (c.origin == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.url;
      continue;
    }
    // ASSERT leaves the test here, since the checks below dereference the result.
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(url->origin(), c.origin) << c.url;
    EXPECT_EQ(url->connect_host, c.connect) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
  }
}

TEST(SignalUrl, RequestTarget) {
  // The query stays in the target, the fragment does not.
  EXPECT_EQ(parse_signal_url("wss://h/a/b?x=1#frag")->target, "/a/b?x=1");
  EXPECT_EQ(parse_signal_url("wss://h")->target, "/");
}

}  // namespace
}  // namespace kova_signal
