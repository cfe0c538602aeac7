// Route liveness and path switching: which route (a direct address or the
// relay leg) carries an attempt's QUIC connection, and the move to another.
//
// The driver task owns the attempt's `LivenessState` and calls
// `watch_route_liveness` on every tick; every change of route goes through
// `switch_path`, which only changes the connection's path-table entry, so the
// QUIC connection keeps its state across every switch.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kova_net/path/packet_sink.hpp"
#include "kova_net/path_types.hpp"

namespace kova_net {

struct LivenessState;

using LivenessDuration = std::chrono::nanoseconds;

// A stalled direct route being raced against the relay.
struct RaceRecord {
  Instant started;
  Instant last_relay_probe;
  Instant first_route_probe;
  Instant last_route_probe;
  std::optional<Instant> peer_reachable_at;
  PathAddr route;
  std::uint8_t route_probes = 0;
};

// A direct route that failed under load and is not chosen until `until`.
struct HoldRecord {
  Instant since;
  std::uint32_t count = 0;
  Instant until;
};

// A route with its probe RTT.
struct RouteCandidate {
  PathAddr addr;
  std::optional<LivenessDuration> rtt;
  friend bool operator==(const RouteCandidate&, const RouteCandidate&) = default;
};

// The windows derived from the connection's RTT.
struct LivenessWindows {
  LivenessDuration a;  // 3 × max(rtt, 50 ms)
  LivenessDuration w;  // suspect window: max(A + 3 × rtt, 1.5 s)
  LivenessDuration f;  // freshness window: max(3 × rtt, 500 ms)
  LivenessDuration s;  // settle time: A + rtt
};
LivenessWindows liveness_windows(LivenessDuration rtt);

// How long a direct route that failed under load is held at hold step c
// (10 s, 20 s, 40 s, then 60 s).
LivenessDuration hold_length(std::uint32_t step);
// The time on the relay after which candidate pairs are recreated for the
// n-th time in a stretch (5 s, 15 s, 30 s, then every 60 s from 90 s).
LivenessDuration recreate_threshold(std::uint32_t n);

// One liveness tick at `now`.
void watch_route_liveness(LivenessState& state, Instant now);
// The best direct route at `now`, or none.
std::optional<RouteCandidate> best_direct_route(LivenessState& state, Instant now);
// Marks `route` failed (held, when `with_hold` and direct) and moves away.
void fail_route(LivenessState& state, Instant now, const PathAddr& route, bool with_hold);
// Moves the connection to `target`; refused only for a relay leg whose
// answered datagram size is below the connection's.
void switch_path(LivenessState& state, const PathAddr& target, std::string_view reason, Instant now);

// "Relay" or "Direct(addr)", as routes appear in log fields.
std::string route_text(const PathAddr& route);
// A duration as log fields show it: "1.5s", "150ms", "20µs", "7ns".
std::string duration_text(LivenessDuration d);

}  // namespace kova_net
