// The signalling URL: "wss://host[:port]/path", read by the WHATWG URL rules
// as far as the connection needs them (scheme, host, port).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kova_signal {

struct SignalUrl {
  // The host as serialised by the URL rules: lower-case domain, dotted IPv4,
  // or an IPv6 address in brackets.
  std::string host;
  // The host to resolve and connect to: `host` without IPv6 brackets.
  std::string connect_host;
  std::uint16_t port = 443;
  // Path and query as the request target ("/" when there is no path).
  std::string target = "/";
  bool is_ip = false;

  // "wss://" + host, plus ":" + port unless the port is 443.
  std::string origin() const;
};

// Nullopt unless `text` parses as a URL with the scheme "wss" and a host.
// International domain names are not mapped: a host with characters outside
// ASCII is refused.
std::optional<SignalUrl> parse_signal_url(std::string_view text);

}  // namespace kova_signal
