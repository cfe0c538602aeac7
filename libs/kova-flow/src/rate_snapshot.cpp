/*
 * Gathers the controller's state and the caller's counters into one report, with a single reason
 * for the current rate. snapshot is const and changes no rate decision. Two helpers derive figures
 * from queues: the bytes of the last second and a factor that shrinks as the backlog grows.
 */
#include "kova_flow/rate_snapshot.hpp"

#include <algorithm>

#include "kova_flow/rate_controller.hpp"

namespace kova_flow {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string_view rate_reason_word(RateReason r) {
  switch (r) {
    case RateReason::Competitive: return "competitive";
    case RateReason::Policer: return "policer";
    case RateReason::AppLimited: return "app-limited";
    case RateReason::Probe: return "probe";
    case RateReason::Start: return "start";
    case RateReason::Ceiling: return "ceiling";
    case RateReason::Loss: return "loss";
    case RateReason::Delay: break;
  }
  // Also covers a value outside the enum, so the function always returns a word.
  return "delay";
}

// Walks back from the newest entry and stops at the first one older than a second, so entries must
// be in time order. Those stamped after now still count.
std::uint64_t one_second_sum(const ByteWindow& w, Instant now) {
  std::uint64_t sum = 0;
  for (auto it = w.entries.rbegin(); it != w.entries.rend(); ++it) {
    if (it->first < now && now - it->first > seconds(1)) break;
    sum += it->second;
  }
  return sum;
}

// Up to 50 ms of backlog costs nothing. 200 ms gives 0.75, and from 350 ms the factor stays at
// 0.5.
double pushback_for(Duration backlog) {
  const double b = backlog < milliseconds(50) ? 0 : std::chrono::duration<double>(backlog - milliseconds(50)).count();
  return std::max(1 - 0.5 * b / 0.3, 0.5);
}

RateSnapshot RateController::snapshot(const SnapshotInputs& in) const {
  const Instant now = in.now;
  RateSnapshot s;
  s.ceiling = in.ceiling;
  s.path_cap = path_cap;
  s.tokens = in.tokens;
  s.limit_a = in.limit_a;
  s.limit_b = in.limit_b;
  s.qdelay = queue_delay;
  s.backlog = in.backlog;
  s.rtt = in.rtt;
  s.bursty = bursty_time && (*bursty_time > now || now - *bursty_time < seconds(5));
  if (s.bursty && !bursts.empty()) {
    Duration longest = bursts.front().second;
    for (const auto& b : bursts) longest = std::max(longest, b.second);
    s.longest_burst = longest;
  }
  s.policer_rate = policer_rate;
  if (policer_hold_active(now)) s.policer_remaining = *policer_hold - (now - policer_set);
  // The target is the rate after both caps, while s.rate keeps the uncapped value.
  s.target = rate;
  if (path_cap) s.target = std::min(s.target, *path_cap);
  if (rate_limit) s.target = std::min(s.target, *rate_limit);
  // Too few records are reported as zero loss.
  s.loss = loss_ratio().value_or(0);
  s.audio_dropped = in.audio_dropped;
  s.expired = in.expired;
  s.retx = in.retx;
  s.refused = in.refused;
  s.probes = in.probes;
  s.flow_sent = in.flow_sent;
  s.rate = rate;
  s.max_datagram = in.max_datagram;
  s.class_bytes = in.class_bytes;
  s.repair_ratio =
      static_cast<double>(in.repair_bytes_1s) / static_cast<double>(std::max<std::uint64_t>(in.video_bytes_1s, 1));
  s.sender_counters = in.sender_counters;
  s.pushback = pushback_for(in.backlog);
  s.random_loss = random_loss;
  s.frame_counters = in.frame_counters;
  s.target_frame_rate = in.target_frame_rate;
  s.stall = stall_open();
  s.feedback_stale = feedback_timed_out(now);
  s.fps_limited = in.fps_limited;
  s.benign_loss = benign_recent(now);
  s.competitive = competitive;
  s.frame_rate_reason = in.frame_rate_reason;

  // The first match wins, so a competitive flow under a policer hold is reported as competitive. A
  // target within 1% of a cap counts as being at the ceiling.
  if (competitive) s.reason = RateReason::Competitive;
  else if (policer_hold_active(now)) s.reason = RateReason::Policer;
  else if (app_limited) s.reason = RateReason::AppLimited;
  else if (probing) s.reason = RateReason::Probe;
  else if (!last_feedback) s.reason = RateReason::Start;
  else if ((rate_limit && s.target >= 0.99 * *rate_limit) || (path_cap && s.target >= 0.99 * *path_cap))
    s.reason = RateReason::Ceiling;
  else if (last_loss_cut && now - *last_loss_cut < seconds(2)) s.reason = RateReason::Loss;
  else s.reason = RateReason::Delay;
  return s;
}

}  // namespace kova_flow
