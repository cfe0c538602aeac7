// Reading a WebSocket relay's URL and talking to an HTTP proxy with CONNECT:
// the pure parts of the WebSocket relay leg, kept apart so that they can be
// fuzzed and tested without sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kova_net/net_error.hpp"
#include "kova_rt/expected.hpp"

namespace kova_net {

// Host (without brackets) and port of a relay URL.
struct RelayTarget {
  std::string host;
  std::uint16_t port = 443;

  friend bool operator==(const RelayTarget&, const RelayTarget&) = default;
};

// "wss://" authority ["/" path]: `Relay` "no WebSocket relay URL" for an empty
// text, "bad relay URL" for another scheme, an unclosed bracket or a bad port.
// An empty host is no error here (the server-name check refuses it).
[[nodiscard]] std::expected<RelayTarget, EndpointError> parse_relay_url(std::string_view url);

// The host of a relay URL, leniently (no port check, an unclosed bracket
// runs to the end); nothing for another scheme or an empty host.
std::optional<std::string> relay_url_host(std::string_view url);

// The authority part of a wss URL and its path and query ("/" when none),
// as the WebSocket handshake sends them. Only for URLs `parse_relay_url`
// accepted.
std::string_view relay_url_authority(std::string_view url);
std::string relay_url_target(std::string_view url);

// How the TLS layer names a server: an IP address literal or a DNS name.
enum class ServerNameKind : std::uint8_t { Ip, Dns };
// `Relay` "invalid dns name" for anything else (this also keeps CR, LF,
// spaces and the like out of the proxy request built from the host).
[[nodiscard]] std::expected<ServerNameKind, EndpointError> check_server_name(std::string_view host);

// "CONNECT {a} HTTP/1.1\r\nHost: {a}\r\n\r\n" with a = host:port, the host
// bracketed when it holds a ":". Call only with a checked host.
std::string connect_request(const RelayTarget& target);

// The proxy's reply to CONNECT, fed one byte at a time so that nothing after
// its header is consumed.
class ConnectReplyReader {
 public:
  static constexpr std::size_t kMaxReply = 8192;

  // Nothing while the header goes on; then success for status "200", or
  // `Relay` "proxy refused CONNECT"; "proxy closed during CONNECT" once more
  // than 8,192 bytes came without the blank line.
  [[nodiscard]] std::optional<std::expected<void, EndpointError>> push(std::uint8_t byte);
  // The proxy closed the connection before the reply was complete.
  static EndpointError closed();

 private:
  std::string received_;
};

// The whole reply at once (for tests and fuzzing): the reader's verdict, or
// "proxy closed during CONNECT" when the bytes end before the header does.
[[nodiscard]] std::expected<std::size_t, EndpointError> read_connect_reply(std::string_view bytes);

}  // namespace kova_net
