/*
 * Takes a relay's wss URL apart and handles the text exchanged with an HTTP proxy on the way to
 * it. connect_relay first calls parse_relay_url for host and port, then check_server_name, and
 * that order matters because parsing leaves the host's characters unchecked while connect_request
 * copies them unescaped. With a proxy, ConnectReplyReader then judges the answer byte by byte. The
 * authority and target functions cut the same URL again for the WebSocket handshake.
 */
#include "kova_net/relay/relay_url.hpp"

#include <algorithm>

#include "kova_net/relay/relay_control.hpp"
#include "kova_net/socket_addr.hpp"

namespace kova_net {

namespace {

constexpr std::string_view kScheme = "wss://";

EndpointError bad_url() { return relay_error("bad relay URL"); }

// Accepts one leading plus sign, so "+443" gives 443, while an empty text or a lone "+" gives
// nothing. The range check runs after each digit, so v never passes 655359 and a long run of
// digits cannot overflow it.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// The URL must have passed has_scheme, since substr throws when the text is shorter than the
// scheme. Without a slash, find gives npos and the whole rest is taken.
std::string_view authority_of(std::string_view url) {
  std::string_view rest = url.substr(kScheme.size());
  return rest.substr(0, rest.find('/'));
}

bool has_scheme(std::string_view url) { return url.size() >= kScheme.size() && url.starts_with(kScheme); }

// Underscore is accepted besides letters, digits and hyphen. Dots don't get here, because
// check_server_name splits the name at them first.
bool dns_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::expected<RelayTarget, EndpointError> parse_relay_url(std::string_view url) {
  if (url.empty()) return std::unexpected(relay_error("no WebSocket relay URL"));
  if (!has_scheme(url)) return std::unexpected(bad_url());
  const std::string_view auth = authority_of(url);
  RelayTarget t;
  if (!auth.empty() && auth.front() == '[') {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return std::unexpected(bad_url());
    t.host = std::string(auth.substr(1, close - 1));
    if (close + 1 < auth.size() && auth[close + 1] == ':') {
      auto port = parse_port(auth.substr(close + 2));
      if (!port) return std::unexpected(bad_url());
      t.port = *port;
    }
    return t;
  }
  if (const auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    auto port = parse_port(auth.substr(colon + 1));
    if (!port) return std::unexpected(bad_url());
    t.host = std::string(auth.substr(0, colon));
    t.port = *port;
  } else {
    t.host = std::string(auth);
  }
  return t;
}

std::optional<std::string> relay_url_host(std::string_view url) {
  if (!has_scheme(url)) return std::nullopt;
  const std::string_view auth = authority_of(url);
  if (auth.empty()) return std::nullopt;
  std::string_view host;
  if (auth.front() == '[') {
    host = auth.substr(1);
    host = host.substr(0, host.find(']'));
  } else {
    host = auth.substr(0, auth.rfind(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

// Keeps brackets and port as written. The result is a view into the caller's text and must not
// outlive it.
std::string_view relay_url_authority(std::string_view url) {
  return has_scheme(url) ? authority_of(url) : std::string_view{};
}

// Everything from the first slash on is kept, a query included.
std::string relay_url_target(std::string_view url) {
  if (!has_scheme(url)) return "/";
  std::string_view rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  return std::string(rest.substr(slash));
}

std::expected<ServerNameKind, EndpointError> check_server_name(std::string_view host) {
  // The address parser stops at a NUL, so "::1\0\r\nX: y" would pass as an
  // address and carry its line break into the proxy request: only the
  // characters of an address literal may reach it.
  const bool address_chars = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
  });
  if (address_chars && IpAddr::parse(host)) return ServerNameKind::Ip;
  std::string_view name = host;
  // One closing dot marks a fully qualified name and doesn't count towards the 253 characters.
  // "a.." still has a dot left and fails in the loop.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  auto invalid = [] { return std::unexpected(relay_error("invalid dns name")); };
  if (name.empty() || name.size() > 253) return invalid();
  std::string_view last;
  while (!name.empty()) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return invalid();
    if (!std::all_of(label.begin(), label.end(), dns_label_char)) return invalid();
    last = label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
    if (name.empty()) return invalid();  // "a..b" ends here as an empty label
  }
  // A name whose last label is all digits would read as a (bad) address.
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return invalid();
  return ServerNameKind::Dns;
}

std::string connect_request(const RelayTarget& target) {
  // A colon can only come from an IPv6 address once the host is checked, and it needs brackets to
  // stay apart from the port: "::1" with 443 becomes "[::1]:443".
  std::string a = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  a += ":" + std::to_string(target.port);
  return "CONNECT " + a + " HTTP/1.1\r\nHost: " + a + "\r\n\r\n";
}

// Nothing means more bytes are needed; a value or an error is the final answer, given at the blank
// line that ends the headers or once the reply outgrows kMaxReply.
std::optional<std::expected<void, EndpointError>> ConnectReplyReader::push(std::uint8_t byte) {
  received_.push_back(static_cast<char>(byte));
  if (!received_.ends_with("\r\n\r\n")) {
    if (received_.size() > kMaxReply) return std::unexpected(closed());
    return std::nullopt;
  }
  // The status code lies between the first space and the next one (or the
  // end of what came): only exactly "200" opens the tunnel.
  std::string_view r = received_;
  const auto sp = r.find(' ');
  std::string_view code;
  if (sp != std::string_view::npos) {
    // "HTTP/1.1 200 OK" gives "200". In "HTTP/1.1 200" followed directly by the line end, the code
    // would keep the line break and be refused.
    code = r.substr(sp + 1);
    code = code.substr(0, code.find(' '));
  }
  if (code != "200") return std::unexpected(relay_error("proxy refused CONNECT"));
  return std::expected<void, EndpointError>{};
}

EndpointError ConnectReplyReader::closed() { return relay_error("proxy closed during CONNECT"); }

// Returns how many bytes the reply took, blank line included, so whatever follows belongs to the
// tunnel. Running out of bytes first counts as a closed proxy.
std::expected<std::size_t, EndpointError> read_connect_reply(std::string_view bytes) {
  ConnectReplyReader reader;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (auto r = reader.push(static_cast<std::uint8_t>(bytes[i]))) {
      // The outer optional says that the reader has decided, the inner expected says what.
      if (!*r) return std::unexpected(r->error());
      return i + 1;
    }
  }
  return std::unexpected(ConnectReplyReader::closed());
}

}  // namespace kova_net
