// The small value types the path layer shares with connections and links:
// connection keys, route addresses, route kinds and reports, link events, and
// the synthetic alias addresses under which the QUIC endpoint sees a routed
// connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kova_net/route_kind.hpp"
#include "kova_net/socket_addr.hpp"

namespace kova_net {

// Key of one path-table entry; the first registered connection gets 1.
using ConnId = std::uint64_t;

// ECN codepoint of a datagram (the two low bits of the TOS / traffic class).
enum class Ecn : std::uint8_t { NotEct = 0, Ect1 = 1, Ect0 = 2, Ce = 3 };

// Route address of the path layer: a direct socket address or the peer as
// reached over the connection's relay leg. The relay marker compares by tag.
struct PathAddr {
  std::optional<SocketAddr> direct;  // empty: Relay

  static PathAddr relay() { return PathAddr{}; }
  static PathAddr to(const SocketAddr& a) { return PathAddr{a}; }
  bool is_relay() const { return !direct.has_value(); }
  // 0 IPv4, 1 IPv6, 2 Relay.
  std::uint8_t tag() const { return direct ? (direct->is_v6() ? 1 : 0) : 2; }

  friend bool operator==(const PathAddr&, const PathAddr&) = default;
};

struct PathAddrHash {
  std::size_t operator()(const PathAddr& a) const noexcept {
    return a.direct ? SocketAddrHash{}(*a.direct) : 0x9e3779b97f4a7c15ull;
  }
};

// The local-network address rule. Looks at the address as given: an
// IPv4-mapped IPv6 address is an IPv6 address outside the local ranges.
bool is_local_network(const IpAddr& ip);

struct RouteInfo {
  std::chrono::nanoseconds rtt{0};
  SocketAddr local;
  std::optional<SocketAddr> remote;  // absent for a WebSocket relay route
  std::uint64_t max_datagram_size = 0;
  RouteKind kind = RouteKind::DirectInternet;

  friend bool operator==(const RouteInfo&, const RouteInfo&) = default;
};

// Values of a link's event broadcast.
struct LinkEvent {
  struct Route {
    RouteInfo info;
  };
  struct PathNotice {
    std::string text;
  };
  struct Closed {
    std::vector<std::uint8_t> reason;
    std::uint32_t code = 0;
    bool remote = false;
  };
  std::variant<Route, PathNotice, Closed> value;
};

// 240.a.b.c port 9 from the 24-bit alias counter.
SocketAddr alias_addr(std::uint32_t counter);
// 240.0.0.0 port 9: stands for an entry without alias.
SocketAddr no_alias_addr();
// The alias counter after `counter`: modulo 2^24, never the value 0 that
// forms `no_alias_addr()`.
std::uint32_t next_alias_counter(std::uint32_t counter);
// True for IPv4 in 240.0.0.0/4 other than 255.255.255.255 (after unmapping).
bool is_alias_range(const SocketAddr& a);

}  // namespace kova_net
