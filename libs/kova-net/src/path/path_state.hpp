// Shared state of a PathSocket and its PathTable (internal).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "kova_net/path/packet_sink.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_net/path_types.hpp"
#include "kova_net/udp_io.hpp"
#include "kova_net/relay_packet.hpp"
#include "kova_rt/broadcast.hpp"

namespace kova_rt {
class Clock;
}

namespace kova_net {

using RelayLegRef = std::variant<std::monostate, std::shared_ptr<UdpRelayLeg>, std::shared_ptr<WsLegHandle>>;

struct PathEntry {
  RelayLegRef leg;
  std::vector<SocketAddr> aliases;  // the last is handed to the endpoint
  std::deque<std::string> recent_cids;
  std::optional<std::uint32_t> relay_max_kbps;
  std::optional<Instant> last_send;
  // The first unanswered reply-eliciting send and the route it left on: only
  // a datagram arriving on that route answers it, so a live relay leg cannot
  // hide a silent direct route (or the other way round).
  std::optional<Instant> unanswered_since;
  std::optional<PathAddr> unanswered_route;
  std::optional<PathAddr> route;
  std::vector<SocketAddr> remotes;
  std::optional<kova_rt::broadcast::Sender<LinkEvent>> events;
  std::unordered_map<PathAddr, Instant, PathAddrHash> last_heard;
  std::weak_ptr<PacketSink> sink;
  bool viewer_dials = true;

  SocketAddr endpoint_alias() const { return aliases.empty() ? no_alias_addr() : aliases.back(); }
};

struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct RelayKey {
  SocketAddr addr;
  std::uint16_t channel = 0;
  friend bool operator==(const RelayKey&, const RelayKey&) = default;
};
struct RelayKeyHash {
  std::size_t operator()(const RelayKey& k) const noexcept { return SocketAddrHash{}(k.addr) * 31 + k.channel; }
};

struct PendingCopy {
  std::vector<std::uint8_t> bytes;
  SocketAddr alias;
  std::optional<Ecn> ecn;
};

struct RelayedItem {
  ConnId k = 0;
  std::vector<std::uint8_t> bytes;  // keeps its capacity between uses
};

struct PathState {
  std::unique_ptr<UdpIo> io;
  SocketAddr local;
  bool is_v6 = false;
  const kova_rt::Clock* clock = nullptr;
  PathSocket* owner = nullptr;

  // --- the table, under table_mutex ---
  mutable std::mutex table_mutex;
  std::vector<std::weak_ptr<PacketSink>> sinks;
  std::unordered_map<ConnId, PathEntry> entries;
  std::unordered_map<SocketAddr, ConnId, SocketAddrHash> aliases;  // IPv4 form
  std::unordered_map<SocketAddr, std::vector<ConnId>, SocketAddrHash> remotes;
  std::unordered_map<std::string, ConnId, CidHash, std::equal_to<>> cids;
  std::unordered_map<RelayKey, ConnId, RelayKeyHash> relay_channels;
  std::unordered_set<SocketAddr, SocketAddrHash> direct_dests;
  std::size_t local_cid_len = 0;
  ConnId next_id = 0;
  std::uint32_t alias_counter = 0;
  std::vector<ConnId> chosen;  // receive-path scratch

  // --- relayed-packet queue (ring of kRelayedQueueCapacity) ---
  mutable std::mutex relayed_mutex;
  std::vector<RelayedItem> relayed;
  std::size_t relayed_head = 0;
  std::size_t relayed_count = 0;
  std::atomic<bool> relayed_nonempty{false};
  std::vector<std::function<void()>> relayed_room_waiters;  // legs held back by a full queue

  std::mutex capture_mutex;
  std::optional<SocketAddr> capture_addr;
  PathSocket::DatagramFn capture;
  std::atomic<bool> capture_set{false};

  // --- waiters for room in a WebSocket relay leg's queue ---
  std::atomic<std::uint64_t> relay_room_epoch{0};
  std::atomic<std::uint64_t> routed_drops{0};
  std::atomic<bool> relay_room_waiting{false};
  std::mutex relay_room_mutex;
  std::vector<std::function<void()>> relay_room_waiters;

  std::mutex tap_mutex;
  PathSocket::TapFn tap;

  std::mutex live_cid_mutex;
  PathSocket::LiveCidFn live_cid;

  std::mutex pending_mutex;
  std::deque<PendingCopy> pending;
  std::atomic<bool> pending_nonempty{false};

  mutable std::mutex failure_mutex;
  std::optional<std::string> failure;

  std::mutex waiter_mutex;
  std::function<void()> recv_waiter;
  // Takes the receive waiter, if one is set, and calls it outside the lock.
  void wake_recv_waiter() {
    std::function<void()> fn;
    {
      std::lock_guard lock(waiter_mutex);
      fn = std::exchange(recv_waiter, nullptr);
    }
    if (fn) fn();
  }

  Instant now() const;

  // Helpers that expect table_mutex held.
  PathEntry* entry(ConnId k) {
    auto it = entries.find(k);
    return it == entries.end() ? nullptr : &it->second;
  }
  void learn_cid_locked(ConnId k, std::span<const std::uint8_t> id);
  void note_heard_src_locked(const SocketAddr& src4, Instant now);
  void note_heard_conn_locked(ConnId k, Instant now);
  // Send bookkeeping of algorithm "table send": returns the leg to use.
  RelayLegRef prepare_send_locked(ConnId k, PathEntry& e, const PathAddr& r, std::span<const std::uint8_t> b,
                                  Instant now);
  RouteInfo route_info_locked(const PathEntry& e) const;
};

// The IPv4 form of a route address, as the table keys it.
inline PathAddr route_key(const PathAddr& a) { return a.direct ? PathAddr::to(a.direct->unmapped()) : a; }

// True for a STUN request, a QUIC long-header packet or a short-header packet
// over 80 bytes: datagrams whose silence means the route may be dead.
bool reply_eliciting(std::span<const std::uint8_t> b);

}  // namespace kova_net
