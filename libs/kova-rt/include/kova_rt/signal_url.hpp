// The signalling URL, "wss://host[:port]/path", read by the WHATWG URL rules
// as far as the connection needs them (scheme, host, port), and refused
// where the signalling client could not connect with it.
//
// Kept at the bottom of the stack, beside the runtime, so that the settings
// file, the local API's checks of a settings change and the signalling
// client judge an address by the same rules; the signalling client knows it
// as kova_signal::parse_signal_url.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kova_rt {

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

// The URL `text` names, or nullopt unless its scheme is "wss" and it names a
// host the client can reach: a DNS name (see valid_dns_name) or an IP
// literal (an IPv6 one closed by its bracket), and a port from 1 to 65535.
// Spaces, control characters and bytes outside ASCII are refused anywhere in
// the text: a host outside ASCII would need international names mapped, and
// the path goes into the request line as it stands. The empty text is
// refused too; callers that take it as "no signalling" say so themselves.
std::optional<SignalUrl> parse_signal_url(std::string_view text);

// A name a resolver and a TLS server name can carry: dot-separated labels of
// 1 to 63 letters, digits, hyphens and underscores, none beginning or ending
// with a hyphen, 253 bytes at most; one trailing dot is allowed.
bool valid_dns_name(std::string_view name);

}  // namespace kova_rt
