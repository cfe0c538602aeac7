// Connection attempts: the per-offer state the endpoint keeps (`AttemptEntry`
// in the `AttemptTable`, waiters for relayed arrivals in `RelayArrivals`),
// the attempt's event queue, the driver task that owns the attempt's ICE
// agent and route state, and the conversions between signalled candidates
// and candidate records.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/signal/v1/common.kova.hpp"
#include "kova/signal/v1/server.kova.hpp"
#include "kova_net/attempt/liveness.hpp"
#include "kova_net/ice_candidate.hpp"
#include "kova_net/path/packet_sink.hpp"
#include "kova_net/path_types.hpp"
#include "kova_net/quic/quic_endpoint.hpp"
#include "kova_net/relay/relay_select.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/oneshot.hpp"
#include "kova_rt/watch.hpp"

namespace boost::asio {
class io_context;
}

namespace kova_net::tls {
class TlsClientConfig;
}

namespace kova_net {

class IceAgentHandle;
class NetEventSink;
class PathSocket;
class PathTable;
namespace quic {
class Driver;
}

// A bound relay leg; defined with the relay legs. The attempt only holds it.
struct RelayLeg;

inline constexpr std::size_t kMaxSignalledCandidates = 32;

// What reaches an attempt's driver.
struct AttemptEvent {
  struct RemoteCredentials {
    std::string ufrag;
    std::string pwd;
  };
  struct RemoteCandidates {
    std::vector<IceCandidate> list;
  };
  struct LocalCandidates {
    std::vector<IceCandidate> list;
  };
  struct RelayLegBound {
    std::shared_ptr<RelayLeg> leg;
  };
  struct Connected {
    std::shared_ptr<quic::Driver> conn;
    std::uint16_t mtu = 0;
  };
  struct IceRestarted {};
  std::variant<RemoteCredentials, RemoteCandidates, LocalCandidates, RelayLegBound, Connected, IceRestarted> value;
};
using AttemptEventSender = kova_rt::mpsc::Sender<AttemptEvent>;
using AttemptEventReceiver = kova_rt::mpsc::Receiver<AttemptEvent>;

using AttemptId = std::array<std::uint8_t, 16>;
struct AttemptIdHash {
  std::size_t operator()(const AttemptId& id) const noexcept;
};
// The identifier of a signalled message, when it is exactly 16 bytes.
std::optional<AttemptId> attempt_id_from(const std::string& bytes);

// One running attempt as the endpoint sees it. The entry holds the only
// sender of the attempt's event queue, so releasing its last reference
// closes the queue and the driver ends (or lives on with its connection).
struct AttemptEntry {
  AttemptEntry(ConnId conn, std::shared_ptr<IceAgentHandle> ice, AttemptEventSender events, bool relay_only);

  std::mutex answer_m;
  std::optional<kova_rt::oneshot::Sender<kova::signal::v1::Answer>> answer_waiter;
  std::mutex generation_m;
  std::uint32_t local_generation = 0;
  const ConnId conn;
  const std::shared_ptr<IceAgentHandle> ice;
  AttemptEventSender events;
  std::atomic<std::uint32_t> mtu{0};
  std::atomic<bool> relay_requested{false};
  const bool controlling = false;
  const bool relay_only;
};

// Running attempts by identifier, under one mutex.
class AttemptTable {
 public:
  // Inserts unless an attempt with this identifier is present; false leaves
  // the present one alone.
  bool insert_if_absent(const AttemptId& id, std::shared_ptr<AttemptEntry> entry);
  std::shared_ptr<AttemptEntry> find(const AttemptId& id) const;
  // Removes the identifier's entry only while it is `entry`, so an attempt
  // never removes another's.
  void remove(const AttemptId& id, const AttemptEntry* entry);
  std::size_t size() const;
  // Runs `f` on the entry (or null) with the table locked.
  template <class F>
  auto with_entry(const AttemptId& id, F&& f) {
    std::lock_guard lock(m_);
    auto it = map_.find(id);
    return std::forward<F>(f)(it == map_.end() ? nullptr : it->second.get());
  }

 private:
  mutable std::mutex m_;
  std::unordered_map<AttemptId, std::shared_ptr<AttemptEntry>, AttemptIdHash> map_;
};

// Attempts that wait for the viewer's QUIC connection under their alias
// address (the IPv4 form). An entry is used once.
class RelayArrivals {
 public:
  // The request is boxed: it cannot be move-assigned.
  using Waiter = kova_rt::oneshot::Sender<std::unique_ptr<quic::Incoming>>;
  // A waiter already stored under `alias` is replaced (and so closed).
  void insert(const SocketAddr& alias, Waiter waiter);
  // Hands `request` to the waiter under `alias`, removing the entry. False
  // when there is none; a waiter that has gone away releases the request,
  // which refuses it. The lock is held across the hand-over.
  bool hand_over(const SocketAddr& alias, quic::Incoming&& request);
  void remove(const SocketAddr& alias);
  bool contains(const SocketAddr& alias) const;
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::unordered_map<SocketAddr, Waiter, SocketAddrHash> map_;
};

// --- relay legs ----------------------------------------------------------

// Where a bound leg goes: the attempt's event queue, held weakly so that a
// running selection does not keep a finished attempt's queue open.
struct AttemptLegTarget {
  std::weak_ptr<AttemptEntry> entry;
  ConnId conn = 0;
  std::shared_ptr<NetEventSink> sink;
  // Queues `RelayLegBound`; false when the attempt is gone (the caller then
  // closes the leg itself).
  bool deliver(std::shared_ptr<RelayLeg> leg) const;
};

// The relay library plugs in here. Without `select`, an offer with a ticket
// only marks the attempt as wanting a relay.
struct RelayHooks {
  // Starts leg selection for one attempt (spawns its own task).
  std::function<void(const RelayContext&, RelayTicketFields, AttemptLegTarget)> select;
  // Attaches a bound leg to the connection in the path table.
  std::function<void(PathTable&, ConnId, RelayLeg&)> attach;
  // The leg's peer-ready flag, when it has one.
  std::function<std::optional<kova_rt::watch::Receiver<bool>>(RelayLeg&)> peer_ready;
};


// --- candidates ----------------------------------------------------------

namespace attempt {

// The record of one signalled candidate, or none when it is refused: TCP,
// a foundation over 32 bytes, an address that does not parse, port 0, a
// multicast or unspecified address, or a kind outside 1 to 5.
std::optional<IceCandidate> candidate_from_wire(const kova::signal::v1::Candidate& wire);
// Records of the first `max` entries, refused ones left out.
std::vector<IceCandidate> convert_candidates(std::span<const kova::signal::v1::Candidate> wire, std::size_t max);
std::vector<kova::signal::v1::Candidate> local_wire_candidates(std::span<const IceCandidate> records);

// The UDP payload size a QUIC connection starts with on `route`.
std::uint16_t path_mtu(const AttemptEntry& entry, PathTable& table, const PathAddr& route);

}  // namespace attempt

// --- the driver ----------------------------------------------------------

// The route state of one attempt, owned by its driver.
struct LivenessState {
  std::shared_ptr<IceAgentHandle> ice;
  std::shared_ptr<PathSocket> socket;
  ConnId conn = 0;
  // The first chosen route; the attempt in the client role waits on it.
  kova_rt::watch::Sender<std::optional<PathAddr>> route;
  std::shared_ptr<NetEventSink> sink;
  std::optional<Instant> first_route_wait_start;
  std::optional<Instant> route_selected_at;
  std::shared_ptr<RelayLeg> relay_leg;
  std::shared_ptr<quic::Driver> connection;
  std::uint16_t connection_mtu = 0;
  bool relay_usable = false;
  // --- route liveness (liveness.hpp) ---
  std::optional<Instant> relay_since{};
  std::optional<std::pair<PathAddr, Instant>> pending_better{};
  std::uint32_t recreate_count = 0;
  std::optional<RaceRecord> current_race{};
  std::unordered_map<PathAddr, Instant, PathAddrHash> suspects{};
  std::unordered_map<PathAddr, HoldRecord, PathAddrHash> holds{};
  // The connection's smoothed RTT when set; otherwise read from
  // `connection`. Lets route liveness run against a scripted connection.
  std::function<std::chrono::nanoseconds()> connection_rtt{};

  void mark_suspect(const PathAddr& route, Instant at) { suspects.insert_or_assign(route, at); }
  bool has_connection() const { return connection != nullptr || static_cast<bool>(connection_rtt); }
};

inline constexpr std::chrono::milliseconds kTickBeforeConnected{50};
inline constexpr std::chrono::milliseconds kTickConnected{10};
inline constexpr std::chrono::milliseconds kFirstRouteRelayWait{250};
inline constexpr std::chrono::seconds kDriverLinger{1};

// The deadline of the next tick (from `now`, the state and the handle).
Instant next_tick_deadline(const LivenessState& state, Instant now);

// Runs until the event queue closes without a connection, or until the
// connection closes (then lingers 1 s); removes the connection from the path
// table at the end.
boost::asio::awaitable<void> run_attempt_driver(LivenessState state, AttemptEventReceiver events,
                                                kova_rt::Clock& clock, RelayHooks hooks);

}  // namespace kova_net
