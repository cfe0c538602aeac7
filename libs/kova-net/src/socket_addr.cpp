/*
 * Converts IP and socket addresses between text and bytes, and between IPv4 and its IPv6-mapped
 * form. Both families share one 16-byte array: IPv4 uses the first four bytes, and the v6 flag
 * decides how many count, so it has to be looked at before the bytes are. SocketAddr leaves the
 * address part to IpAddr and adds the port.
 */
#include "kova_net/socket_addr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace kova_net {
namespace {

// The first 12 bytes of ::ffff:a.b.c.d; the IPv4 address fills the last four.
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddr ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IpAddr IpAddr::v6_from(const std::array<std::uint8_t, 16>& b) {
  IpAddr ip;
  ip.v6 = true;
  ip.bytes = b;
  return ip;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // The system parser reads up to the first NUL; what follows must not ride
  // along unseen.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminated string, which a view doesn't promise.
  std::string s(text);
  IpAddr ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

bool IpAddr::is_unspecified() const {
  std::size_t n = v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// Without the flag check, the bytes of an IPv4 address could be compared as if they were a prefix.
bool IpAddr::is_v4_mapped() const {
  return v6 && std::memcmp(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

IpAddr IpAddr::unmapped() const {
  if (!is_v4_mapped()) return *this;
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

IpAddr IpAddr::mapped() const {
  if (v6) return *this;
  IpAddr ip;
  ip.v6 = true;
  std::memcpy(ip.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
  std::memcpy(ip.bytes.data() + 12, bytes.data(), 4);
  return ip;
}

std::string IpAddr::to_string() const {
  // Zeroed, so a failed conversion yields an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

SocketAddr SocketAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  SocketAddr s;
  s.ip = IpAddr::v4(a, b, c, d);
  s.port = port;
  return s;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits reach 99999 at most, which fits p, so the range check can wait until after the
  // loop. "00080" passes, "000080" doesn't.
  if (port.empty() || port.size() > 5) return std::nullopt;
  std::uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (p > 65535) return std::nullopt;
  auto ip = IpAddr::parse(host);
  if (!ip || ip->v6 != (text.front() == '[')) return std::nullopt;
  SocketAddr s;
  s.ip = *ip;
  s.port = static_cast<std::uint16_t>(p);
  return s;
}

// Only address and port are carried over; flowinfo and scope_id belong to IPv6 and keep their
// defaults.
SocketAddr SocketAddr::unmapped() const {
  if (!ip.is_v4_mapped()) return *this;
  SocketAddr s;
  s.ip = ip.unmapped();
  s.port = port;
  return s;
}

SocketAddr SocketAddr::mapped() const {
  if (ip.v6) return *this;
  SocketAddr s;
  s.ip = ip.mapped();
  s.port = port;
  return s;
}

// Flow info and scope are not written, so parsing the text again does not bring them back.
std::string SocketAddr::to_string() const {
  if (ip.v6) return "[" + ip.to_string() + "]:" + std::to_string(port);
  return ip.to_string() + ":" + std::to_string(port);
}

std::size_t SocketAddrHash::operator()(const SocketAddr& a) const noexcept {
  // FNV-1a over the compared fields.
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  // The family goes in first, so an IPv4 address and its mapped form feed different bytes from the
  // start.
  mix(a.ip.v6 ? 6 : 4);
  std::size_t n = a.ip.v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) mix(a.ip.bytes[i]);
  // Shifting fixes the byte order whatever the machine's: port 443 feeds 1, then 187.
  mix(static_cast<std::uint8_t>(a.port >> 8));
  mix(static_cast<std::uint8_t>(a.port));
  // For IPv4 these two fields are left out, so addresses differing only there hash alike.
  if (a.ip.v6) {
    for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(a.flowinfo >> (8 * i)));
    for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(a.scope_id >> (8 * i)));
  }
  return static_cast<std::size_t>(h);
}

}  // namespace kova_net
