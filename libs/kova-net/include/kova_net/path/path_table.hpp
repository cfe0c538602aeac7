// `PathTable`: the connections whose route may change, keyed by `ConnId`.
//
// The QUIC endpoint knows such a connection only by its alias address
// (240.a.b.c:9). The table turns the alias into the current route for every
// outgoing datagram (a direct address, a UDP relay leg or a WebSocket relay
// leg) and maps incoming datagrams back by source address, connection ID or
// relay channel. Each operation takes the table mutex for its whole duration
// and does no I/O under it; `send` sends after releasing it. The table lives
// inside its `PathSocket` and is reached through `PathSocket::table()`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kova_net/path/packet_sink.hpp"
#include "kova_net/path_types.hpp"

namespace kova_rt::broadcast {
template <class T>
class Sender;
template <class T>
class Receiver;
}

namespace kova_net {

class PathSocket;
class UdpRelayLeg;
struct PathState;

inline constexpr std::size_t kLinkEventCapacity = 32;
inline constexpr std::size_t kMaxDirectDestinations = 4096;
inline constexpr std::size_t kMaxRecentCids = 16;
// Aliases a connection keeps across route changes.
inline constexpr std::size_t kMaxEntryAliases = 4;

class PathTable {
 public:
  struct Registration {
    ConnId id = 0;
    SocketAddr alias;  // in the socket's family (IPv4-mapped on an IPv6 socket)
  };

  // A new entry with the connection's event sender; `viewer_dials` is fixed
  // for the entry's life.
  Registration register_conn(kova_rt::broadcast::Sender<LinkEvent> events, bool viewer_dials);
  // Removes the entry and every alias, remote, connection ID and relay
  // channel that refers to it. Unknown ids are ignored.
  void unregister(ConnId k);

  void set_sink(ConnId k, std::weak_ptr<PacketSink> sink);
  void add_sink(std::weak_ptr<PacketSink> sink);
  void add_remote(ConnId k, const SocketAddr& remote);
  void attach_relay_leg(ConnId k, std::shared_ptr<UdpRelayLeg> leg, std::optional<std::uint32_t> max_kbps);
  void attach_relay_leg(ConnId k, std::shared_ptr<WsLegHandle> leg, std::optional<std::uint32_t> max_kbps);

  std::optional<PathAddr> route_of(ConnId k) const;
  // A relay leg is attached to connection k.
  bool has_relay_leg(ConnId k) const;
  std::optional<RouteInfo> current_route(ConnId k) const;
  // Moves connection k to `target`: a direct target is registered as a
  // remote; on a real change a viewer-dialled entry gets a fresh alias (the
  // newest four are kept) and the new route is published as a route event.
  // True when the route changed.
  bool switch_route(ConnId k, const PathAddr& target);
  // The entry's aliases, oldest first (the last is the current one).
  std::vector<SocketAddr> aliases_of(ConnId k) const;
  // The connection an alias leads to.
  std::optional<ConnId> conn_of_alias(const SocketAddr& alias) const;

  // Sends `bytes` for connection k on route `r` (looked up by the caller).
  // Errors are swallowed: a congested socket drops routed datagrams.
  void send(ConnId k, const PathAddr& r, std::span<const std::uint8_t> bytes, Ecn ecn);

  void learn_cid(ConnId k, std::span<const std::uint8_t> cid);
  // Every connection registered at `src` heard from it now.
  void note_heard(const SocketAddr& src);
  // Connection k heard over its relay leg now.
  void note_heard(ConnId k);
  std::optional<Instant> last_heard(ConnId k, const PathAddr& from) const;
  // Every route connection k has heard from, with the instant it last did.
  std::vector<std::pair<PathAddr, Instant>> heard_routes(ConnId k) const;
  std::optional<Instant> last_send(ConnId k) const;
  std::optional<Instant> unanswered_since(ConnId k) const;
  std::optional<std::uint32_t> relay_max_kbps(ConnId k) const;

  void publish_event(ConnId k, const LinkEvent& event);
  // A new receiver of the entry's event broadcast; none without an entry.
  std::optional<kova_rt::broadcast::Receiver<LinkEvent>> subscribe_events(ConnId k);

 private:
  friend class PathSocket;
  explicit PathTable(PathState& state) : s_(state) {}
  PathState& s_;
};

}  // namespace kova_net
