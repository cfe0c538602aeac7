// The rate controller's state as the rest of the session sees it: one
// read-only record built on demand, and the one word that names what limits
// the rate now. The flow log line, the flow trace and the viewer's rate
// statistics are all written from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kova_flow/video_sender.hpp"

namespace kova_flow {

// What currently limits the rate; the first that applies, in this order.
enum class RateReason : std::uint8_t {
  Competitive,  // competitive mode is on
  Policer,      // a policer hold is active
  AppLimited,   // the encoders offer less than the rate allows
  Probe,        // a bandwidth probe is under way
  Start,        // no feedback and no reset yet
  Ceiling,      // the target sits at the rate limit or the path cap
  Loss,         // a loss cut less than 2 s ago
  Delay,        // otherwise: the delay controller
};

std::string_view rate_reason_word(RateReason r);

// Rates in bit/s; fields in the order the viewer's statistics list them.
struct RateSnapshot {
  std::optional<double> ceiling;  // the congestion-window rate
  std::optional<double> path_cap;
  std::optional<double> tokens;  // path-budget tokens now
  std::optional<double> limit_a;
  std::optional<double> limit_b;
  Duration qdelay{};
  Duration backlog{};
  Duration rtt{};
  std::optional<Duration> longest_burst;  // only while losses are bursty
  double policer_rate = 0;                // meaningful with policer_remaining
  std::optional<Duration> policer_remaining;
  RateReason reason = RateReason::Start;
  double target = 0;  // rate capped by the path cap and the rate limit
  double loss = 0;    // 0 until ten loss records exist
  std::uint64_t audio_dropped = 0;
  std::uint64_t expired = 0;
  std::uint64_t retx = 0;
  std::uint64_t refused = 0;
  std::uint64_t probes = 0;
  std::uint64_t flow_sent = 0;
  double rate = 0;  // the controller's own rate
  std::uint64_t max_datagram = 0;
  std::array<std::uint64_t, 9> class_bytes{};  // [0] is the trace's `other` column
  double repair_ratio = 0;
  std::array<std::uint64_t, 2> sender_counters{};  // tail repairs, padding bytes
  double pushback = 1;
  double random_loss = 0;
  std::array<std::uint64_t, 2> frame_counters{};  // skipped frames, key requests
  std::uint32_t target_frame_rate = 0;             // of the last TargetUpdate, 0 before one
  bool bursty = false;
  bool stall = false;
  bool feedback_stale = false;
  bool fps_limited = false;
  bool benign_loss = false;
  bool competitive = false;
  std::uint8_t frame_rate_reason = 0;  // 0 none, 1 budget, 2 frame-size limiter

  std::string_view reason_word() const { return rate_reason_word(reason); }
};

// What the flow sender adds to a snapshot from its own state.
struct SnapshotInputs {
  Instant now{};  // the flow's latest instant
  std::optional<double> ceiling;
  std::optional<double> tokens;
  std::optional<double> limit_a;
  std::optional<double> limit_b;
  Duration backlog{};
  Duration rtt{};
  std::uint64_t audio_dropped = 0;
  std::uint64_t expired = 0;
  std::uint64_t retx = 0;
  std::uint64_t refused = 0;
  std::uint64_t probes = 0;
  std::uint64_t flow_sent = 0;
  std::uint64_t max_datagram = 0;
  std::array<std::uint64_t, 9> class_bytes{};
  std::uint64_t repair_bytes_1s = 0;  // parity sent in the last second
  std::uint64_t video_bytes_1s = 0;   // video data sent in the last second
  std::array<std::uint64_t, 2> sender_counters{};
  std::array<std::uint64_t, 2> frame_counters{};
  std::uint32_t target_frame_rate = 0;
  bool fps_limited = false;
  std::uint8_t frame_rate_reason = 0;
};

// Bytes of a window's last second at `now`: walks from the newest entry back
// and stops at the first one more than 1 s older; entries after `now` count.
std::uint64_t one_second_sum(const ByteWindow& w, Instant now);

// 1.0 up to 50 ms of backlog, falling to 0.5 at 350 ms.
double pushback_for(Duration backlog);

}  // namespace kova_flow
