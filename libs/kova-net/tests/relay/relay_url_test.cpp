// Relay URLs, server names and proxy replies.
#include <gtest/gtest.h>

#include "kova_net/relay/relay_url.hpp"

namespace kova_net {
namespace {

TEST(RelayUrl, ParsesHostAndPort) {
  struct Case {
    const char* url;
    std::optional<RelayTarget> target;  // none: "bad relay URL"
  };
  // A missing port means 443, and path and query are dropped. Text between the closing bracket and
  // the end is ignored when it is not a port, and a leading plus is accepted. Refused are other
  // schemes, an upper-case scheme, an unclosed bracket, and an empty, negative or too large port
  // (70000 is above 65535). An empty host still parses; check_server_name is what turns it down.
  const Case cases[] = {
      {"wss://relay.example/r?x=1", RelayTarget{"relay.example", 443}},
      {"wss://relay.example:8443", RelayTarget{"relay.example", 8443}},
      {"wss://[2001:db8::1]:8443/x", RelayTarget{"2001:db8::1", 8443}},
      {"wss://[2001:db8::1]", RelayTarget{"2001:db8::1", 443}},
      {"wss://[2001:db8::1]junk", RelayTarget{"2001:db8::1", 443}},
      {"wss://relay.example:+443", RelayTarget{"relay.example", 443}},
      {"wss://", RelayTarget{"", 443}},
      {"https://relay.example", std::nullopt},
      {"ws://relay.example", std::nullopt},
      {"WSS://relay.example", std::nullopt},
      {"wss:/", std::nullopt},
      {"wss://relay.example:", std::nullopt},
      {"wss://relay.example:70000", std::nullopt},
      {"wss://relay.example:-1", std::nullopt},
      {"wss://relay.example:+", std::nullopt},
      {"wss://[2001:db8::1:443", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parse_relay_url(c.url);
    if (c.target) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.target);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "relay: bad relay URL");
    }
  }
  EXPECT_EQ(parse_relay_url("").error().text(), "relay: no WebSocket relay URL");
  // The authority keeps its port, while the target runs from the first slash and includes the
  // query. Without a path the target is a single slash, since an HTTP request line needs one.
  EXPECT_EQ(relay_url_authority("wss://a.example:1/p?q"), "a.example:1");
  EXPECT_EQ(relay_url_target("wss://a.example:1/p?q"), "/p?q");
  EXPECT_EQ(relay_url_target("wss://a.example"), "/");
}

TEST(RelayUrl, HostIsLenient) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  // Unlike parse_relay_url, this lookup ignores a bad port such as 99999 and an unclosed bracket,
  // yet gives nothing for an empty host, which the parser lets through.
  const Case cases[] = {
      {"wss://relay.example:99999/x", "relay.example"},
      {"wss://[2001:db8::1", "2001:db8::1"},
      {"wss://[::1]:5", "::1"},
      {"wss://", std::nullopt},
      {"wss:///path", std::nullopt},
      {"wss://:443", std::nullopt},
      {"https://relay.example", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_url_host(c.url), c.host) << c.url;
}

// The host reaches the proxy request and the Host header, so every URL
// trying to smuggle header lines (or spaces) into them is refused before any
// connection is made.
TEST(RelayUrl, ServerNameCheckKeepsInjectionOut) {
  using namespace std::string_view_literals;
  // The host is a string_view so that the sv literals keep their embedded NUL bytes. As a C string
  // the last case would end at the NUL and look like the valid address 192.0.2.1.
  struct Case {
    std::string_view host;
    std::optional<ServerNameKind> kind;
  };
  const Case cases[] = {
      {"relay.example", ServerNameKind::Dns},
      {"relay.example.", ServerNameKind::Dns},
      {"r_1-a.example", ServerNameKind::Dns},
      {"192.0.2.1", ServerNameKind::Ip},
      {"2001:db8::1", ServerNameKind::Ip},
      {"", std::nullopt},
      {"relay.example\r\nProxy-Authorization: x", std::nullopt},
      {"a.example\nX: y", std::nullopt},
      {"a b.example", std::nullopt},
      {"a..example", std::nullopt},
      {"-a.example", std::nullopt},
      {"999.1.1.1", std::nullopt},
      {"[::1]", std::nullopt},
      // An address followed by a NUL and a header line.
      {"22::\0\0\n"sv, std::nullopt},
      {"192.0.2.1\0\r\nX: y"sv, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = check_server_name(c.host);
    if (c.kind) {
      EXPECT_EQ(r, *c.kind) << c.host;
    } else {
      ASSERT_FALSE(r.has_value()) << c.host;
      EXPECT_EQ(r.error().text(), "relay: invalid dns name");
    }
  }
  // Parsing succeeds even with line breaks in the host, so the parser alone is no filter: its host
  // must go through check_server_name before use.
  for (std::string_view url : {"wss://evil.example\r\nX-Injected: 1\r\n:443/"sv, "wss://[22::\0\0\n]:45443"sv}) {
    auto t = parse_relay_url(url);
    ASSERT_TRUE(t.has_value());
    EXPECT_FALSE(check_server_name(t->host).has_value());
  }
  // The port is written out even when it is 443, and an IPv6 host gets its brackets back so that
  // the port's colon can be told from the address.
  EXPECT_EQ(connect_request({"relay.example", 443}), "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n\r\n");
  EXPECT_EQ(connect_request({"2001:db8::1", 8443}),
            "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n\r\n");
}

TEST(ConnectReply, StatusAndLimits) {
  struct Case {
    std::string reply;
    std::optional<std::string> error;
  };
  // The code must be exactly 200 with a space after it, so both "200" at the line's end and "2000"
  // are refused. The last reply does have its blank line, but at 17 + 8200 + 4 = 8221 bytes it is
  // over the limit and reports the same error as an early close.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nVia: p\r\n\r\n", std::nullopt},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "relay: proxy refused CONNECT"},
      {"HTTP/1.1 200\r\n\r\n", "relay: proxy refused CONNECT"},
      {"HTTP/1.1 2000 x\r\n\r\n", "relay: proxy refused CONNECT"},
      {"\r\n\r\n", "relay: proxy refused CONNECT"},
      {"HTTP/1.1 200 OK\r\n", "relay: proxy closed during CONNECT"},
      {"", "relay: proxy closed during CONNECT"},
      {"HTTP/1.1 200 OK\r\n" + std::string(8200, 'a') + "\r\n\r\n", "relay: proxy closed during CONNECT"},
  };
  for (const auto& c : cases) {
    auto r = read_connect_reply(c.reply);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.reply;
      // The result is the number of bytes used, the blank line included.
      EXPECT_EQ(*r, c.reply.size());
    } else {
      ASSERT_FALSE(r.has_value()) << c.reply.substr(0, 40);
      EXPECT_EQ(r.error().text(), *c.error);
    }
  }
  // Nothing after the blank line is consumed: the TLS bytes stay unread.
  EXPECT_EQ(*read_connect_reply("HTTP/1.0 200 ok\r\n\r\n\x16\x03\x01"), 19u);
}

}  // namespace
}  // namespace kova_net
