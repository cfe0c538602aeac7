// The kind of path a link's packets take, with its two text forms: the
// variant name for logs and the route name viewers see in the host
// statistics. Kept at the bottom of the stack, beside the runtime, so that
// the media flow and the session can name a route without the network layer;
// the network layer knows it as kova_net::RouteKind.
#pragma once

#include <cstdint>
#include <string_view>

namespace kova_rt {

enum class RouteKind : std::uint8_t {
  DirectLan = 0,       // direct UDP path to a local-network address
  DirectInternet = 1,  // direct UDP path to any other address
  RelayUdp = 2,        // through a UDP relay leg
  RelayWs = 3,         // through a WebSocket relay leg
  Gateway = 4,         // reserved; never produced
};

inline constexpr RouteKind kRouteKinds[] = {RouteKind::DirectLan, RouteKind::DirectInternet, RouteKind::RelayUdp,
                                            RouteKind::RelayWs, RouteKind::Gateway};

// The variant name ("DirectLan", ...), for logs and traces.
constexpr std::string_view to_string(RouteKind kind) {
  switch (kind) {
    case RouteKind::DirectLan: return "DirectLan";
    case RouteKind::DirectInternet: return "DirectInternet";
    case RouteKind::RelayUdp: return "RelayUdp";
    case RouteKind::RelayWs: return "RelayWs";
    case RouteKind::Gateway: return "Gateway";
  }
  return "Gateway";
}

// Both direct kinds are one UDP path to the viewer.
constexpr bool is_direct(RouteKind kind) { return kind == RouteKind::DirectLan || kind == RouteKind::DirectInternet; }

// The route's name on the wire: "direct-udp", "relay-udp", "relay-ws" or
// "gateway".
constexpr std::string_view wire_name(RouteKind kind) {
  switch (kind) {
    case RouteKind::DirectLan:
    case RouteKind::DirectInternet: return "direct-udp";
    case RouteKind::RelayUdp: return "relay-udp";
    case RouteKind::RelayWs: return "relay-ws";
    case RouteKind::Gateway: return "gateway";
  }
  return "gateway";
}

}  // namespace kova_rt
