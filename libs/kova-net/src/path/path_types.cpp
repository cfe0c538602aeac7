#include "kova_net/path_types.hpp"

namespace kova_net {

bool is_local_network(const IpAddr& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) {
    // The masks pick whole prefixes: 172.16 to 172.31 match the third test, and 100.64 to 100.127
    // match the last one.
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xC0) == 64);
  }
  if (b[0] == 0xfe && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  if ((b[0] & 0xFE) == 0xfc) return true;                  // fc00::/7
  for (std::size_t i = 0; i < 15; ++i)
    if (b[i] != 0) return false;
  return b[15] == 1;  // ::1
}

SocketAddr alias_addr(std::uint32_t counter) {
  return SocketAddr::v4(240, static_cast<std::uint8_t>(counter >> 16), static_cast<std::uint8_t>(counter >> 8),
                        static_cast<std::uint8_t>(counter), 9);
}

SocketAddr no_alias_addr() { return alias_addr(0); }

std::uint32_t next_alias_counter(std::uint32_t counter) {
  // The mask wraps 0xFFFFFF to 0, which the next line turns into 1.
  const std::uint32_t next = (counter + 1) & 0xFFFFFF;
  return next == 0 ? 1 : next;  // 0 forms the address reserved for "no alias"
}

bool is_alias_range(const SocketAddr& a) {
  SocketAddr v = a.unmapped();
  if (v.ip.v6) return false;
  const auto& b = v.ip.bytes;
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
  return (b[0] & 0xF0) == 240;
}

}  // namespace kova_net
