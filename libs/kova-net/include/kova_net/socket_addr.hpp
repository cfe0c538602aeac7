// Socket addresses of the path layer, without operating-system headers.
//
// The path layer keys its tables by socket address and hands addresses across
// the seam to `UdpIo`; keeping our own plain value type lets every header of
// this library stay free of <netinet/in.h> and lets fakes build addresses
// without a socket. IPv6 addresses carry flow information and scope, and two
// addresses are equal only when family, bytes, port and (IPv6) both of those
// match.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace kova_net {

// An IP address without port: IPv4 in the first 4 bytes, or IPv6.
struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddr v6_from(const std::array<std::uint8_t, 16>& b);
  // Parses dotted-quad IPv4 or textual IPv6 (no brackets, no scope).
  static std::optional<IpAddr> parse(std::string_view text);

  bool is_unspecified() const;
  bool is_v4_mapped() const;
  // The IPv4 form of an IPv4-mapped IPv6 address; any other address unchanged.
  IpAddr unmapped() const;
  // The IPv4-mapped IPv6 form of an IPv4 address; any other address unchanged.
  IpAddr mapped() const;
  // Dotted quad, or the compressed IPv6 form.
  std::string to_string() const;

  // Compared on every packet: fixed-size compares the compiler inlines.
  friend bool operator==(const IpAddr& a, const IpAddr& b) {
    if (a.v6 != b.v6) return false;
    return a.v6 ? std::memcmp(a.bytes.data(), b.bytes.data(), 16) == 0
                : std::memcmp(a.bytes.data(), b.bytes.data(), 4) == 0;
  }
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only

  static SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);
  // "1.2.3.4:5" or "[::1]:5".
  static std::optional<SocketAddr> parse(std::string_view text);

  bool is_v6() const { return ip.v6; }
  // The IPv4 form when the address is IPv4-mapped, else unchanged (flow and
  // scope are dropped with the family).
  SocketAddr unmapped() const;
  // The IPv4-mapped IPv6 form of an IPv4 address, else unchanged.
  SocketAddr mapped() const;
  // "1.2.3.4:5" or "[::1]:5".
  std::string to_string() const;

  friend bool operator==(const SocketAddr& a, const SocketAddr& b) {
    if (!(a.ip == b.ip) || a.port != b.port) return false;
    return !a.ip.v6 || (a.flowinfo == b.flowinfo && a.scope_id == b.scope_id);
  }
};

struct SocketAddrHash {
  std::size_t operator()(const SocketAddr& a) const noexcept;
};

}  // namespace kova_net
