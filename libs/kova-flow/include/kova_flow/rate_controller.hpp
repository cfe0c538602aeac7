// The rate controller: the bit rate at which a session's video may be sent.
// Delay-based at its core (one-way-delay minima, stalls, packet groups, a
// delay trend with an overuse detector whose threshold adapts), with an
// AIMD update around a link-capacity estimate, probe results and a halving
// while feedback stays away; wrapped by loss control with a policer detector
// and by a competitive mode for standing queues of other traffic.
//
// Sans-IO: every operation is given its instant, so the flow sender and a
// network simulator drive it the same way. Fields are public because the
// flow sender keeps its inputs current (rtt, path cap, app-limited, ...) and
// reads its figures; only the operations below change the rest.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kova_flow/policer.hpp"
#include "kova_flow/rate_snapshot.hpp"
#include "kova_flow/video_flow_state.hpp"
#include "kova_flow/video_sender.hpp"

namespace kova_flow {

// One sent packet newly resolved by a feedback; each packet at most once.
struct FeedbackResult {
  bool received = false;
  std::int64_t arrival_us = 0;  // viewer clock, when received
  std::uint32_t kind = 0;       // 0 media, else a probe packet
  std::uint32_t cluster = 0;    // probe cluster of a probe packet
  Instant send_time{};
  std::uint64_t seq = 0;
  std::uint64_t size = 0;
};

// One bandwidth probe, created by the transmit step when it starts a probe.
struct ProbeCluster {
  std::uint64_t expected = 0;
  std::uint64_t received = 0;
  std::uint64_t bytes = 0;
  std::uint64_t first_size = 0;
  std::int64_t min_send_us = 0, max_send_us = 0;
  std::int64_t min_arrival_us = 0, max_arrival_us = 0;
  double target = 0;  // the probe rate
};

enum class ControlState : std::uint8_t {
  Hold = 0,      // the last update kept or cut the rate
  Increase = 1,  // the last update raised it
};

enum class Detector : std::uint8_t { Normal = 0, Overuse = 1, Underuse = 2 };

// The decision one measured group pair leads to.
enum class RateSignal : std::uint8_t { Normal, Overuse, Hold };

// A group of packets sent (or arrived) close together.
struct PacketGroup {
  bool present = false;
  std::int64_t first_send_us = 0;
  std::int64_t last_send_us = 0;
  std::int64_t last_arrival_us = 0;
};

struct LossRecord {
  Instant fed;  // `now` of the feedback that reported the packet
  bool lost = false;
  Instant send_time;
};

class RateController {
 public:
  explicit RateController(Instant epoch) : epoch(epoch) {}

  // One RATE_FEEDBACK's newly resolved packets, in order.
  void on_feedback(std::span<const FeedbackResult> results, std::uint16_t congestion_mark, Instant now);
  // A route change: clears path-dependent history; returns the new rate.
  double reset(bool force, Instant now, double start_rate);
  // Halves the rate while feedback stays away; run on every transmit call.
  void on_feedback_timeout(Instant now);
  RateSnapshot snapshot(const SnapshotInputs& in) const;

  // More than max(3 rtt, 250 ms) since the last feedback.
  bool feedback_timed_out(Instant now) const;
  std::optional<double> loss_ratio() const;  // defined from 10 records on
  std::optional<double> acked_rate() const;  // bit/s, over at least 100 ms of arrivals
  bool policer_hold_active(Instant now) const;
  bool stall_open() const { return stall_start.has_value(); }
  PolicerVerdict policer() const;  // the detector over the current bins
  std::int64_t send_us_of(Instant send_time) const;

  // ---- Frames the session recorded over the last second
  RateHistory history;

  // ---- Rate
  double rate = 2'000'000;
  double min_rate = 100'000;
  double max_rate = 100'000'000;
  ControlState state = ControlState::Increase;
  Instant epoch;
  std::optional<Instant> last_feedback;  // `now` of the last feedback (or reset)
  bool feedback_seen = false;
  Duration rtt = std::chrono::milliseconds(100);  // never below 1 ms
  Duration queue_threshold = std::chrono::milliseconds(40);

  // ---- Reset and timeout
  std::optional<Instant> reset_time;  // losses of packets sent before it are ignored
  std::optional<double> pending_restore;
  std::optional<Instant> last_halving;
  bool restored = false;  // read and cleared by the feedback handling
  std::optional<Instant> congestion_mark_time;

  // ---- Link capacity (kbit/s)
  bool capacity_set = false;
  double capacity = 0;
  double capacity_var = 0.4;

  std::optional<Instant> last_update, last_decrease, last_overuse;

  // ---- Acknowledged throughput: (arrival_us, size)
  std::deque<std::pair<std::int64_t, std::uint64_t>> acked;
  std::uint64_t acked_bytes = 0;

  // ---- Probing
  std::unordered_map<std::uint32_t, ProbeCluster> probes;
  bool probing = false;
  bool probe_again = false;
  std::uint32_t probe_count = 0;

  // ---- One-way delay (owd = arrival_us - send_us, offset by the clock difference)
  std::optional<std::int64_t> last_send_us, last_arrival_us;  // the previous packet
  std::deque<std::pair<std::int64_t, std::int64_t>> short_min;  // (arrival_us, owd), 100 ms
  std::deque<std::pair<Instant, std::int64_t>> long_min;        // 10 s
  std::deque<std::pair<Instant, std::int64_t>> min60;           // 60 s
  Duration queue_delay{};
  Duration queue_delay60{};
  // The queue the last feedback with media packets measured: its lowest
  // owd over the 10 s minimum, without the 100 ms window's lag.
  Duration feedback_delay{};
  std::optional<Instant> feedback_delay_at;

  // ---- Stall: a sudden step in one-way delay that is not congestion
  std::optional<Instant> stall_start;
  std::int64_t stall_base = 0;
  std::int64_t stall_min = 0;
  std::int64_t stall_total = 0;
  double stall_rate = 0;
  bool stall_cut = false;  // an overuse was honoured during it
  std::uint8_t stall_countdown = 0;
  std::uint8_t stall_count = 0;

  // ---- Packet groups, trend and detector
  PacketGroup group, prev_group;
  std::optional<std::int64_t> origin_us;
  std::deque<std::pair<double, double>> points;  // (x ms, smoothed ms), at most 20
  double accumulated = 0;
  double smoothed = 0;
  std::uint64_t deltas = 0;
  bool over_time_set = false;
  double over_time = 0;
  std::optional<std::int64_t> last_threshold_update_us;
  double threshold = 12.5;
  double prev_trend = 0;
  std::uint32_t over_count = 0;
  Detector detector = Detector::Normal;

  // ---- Loss records
  std::deque<LossRecord> loss_window;
  std::uint64_t lost_count = 0;
  std::optional<Instant> run_start;
  std::uint64_t run_seq = 0;
  std::uint32_t run_length = 0;
  std::deque<std::pair<Instant, Duration>> bursts;  // runs of 2+ losses, 30 s
  std::optional<std::uint64_t> prev_loss_seq;
  std::deque<std::pair<Instant, bool>> losses;  // (when, clustered), 5 s
  std::optional<Instant> bursty_time;
  std::optional<Instant> last_loss;
  std::deque<SendBin> bins;
  double random_loss = 0;

  // ---- Loss cuts and episodes
  std::optional<Instant> last_loss_cut;
  std::optional<Instant> episode_time;
  double episode_rate = 0;
  double episode_loss = 0;
  bool episode_benign = false;

  // ---- Policer hold
  double policer_rate = 0;
  Instant policer_set{};
  std::optional<Duration> policer_hold;
  bool policer_ended = false;  // a benign loss episode ended the hold early

  // ---- Inputs the flow sender keeps current
  bool app_limited = false;
  bool policer_enabled = false;
  bool hold_on_loss = false;
  std::optional<double> path_cap;
  std::optional<double> rate_limit;

  std::optional<Instant> queue_over_since;
  std::optional<double> saved_rate;  // the rate held while app-limited
  double peak_rate = 0;
  std::optional<Instant> peak_time;

  // ---- Competitive mode
  bool competitive = false;
  std::uint32_t competitive_entries = 0;
  std::optional<Instant> low_since;
  std::optional<Instant> last_stall_seen;
  std::optional<Instant> window_start;
  double window_rate = 0;
  bool window_stall = false;
  std::vector<Duration> window_samples;
  std::deque<std::pair<Instant, Duration>> recent;

 private:
  void set_rate(double r);
  bool mark_recent(Instant now) const;
  bool benign_recent(Instant now) const;
  void capacity_update(double sample_kbps);
  void clear_delay_state();
  void clear_min_windows();

  // Delay side, per received result.
  void stall_step(std::int64_t send_us, std::int64_t arrival_us, std::int64_t owd, Instant now);
  void min_windows(std::int64_t arrival_us, std::int64_t owd, Instant now);
  bool group_step(std::int64_t send_us, std::int64_t arrival_us);  // true when a pair was measured
  bool measure_pair(const PacketGroup& p, const PacketGroup& c);

  void signal_and_update(Instant now);
  void probe_step(const FeedbackResult& r, std::int64_t send_us, Instant now);
  double peak_rate_60s(Instant now) const;

  // Loss side.
  void loss_bookkeeping(const FeedbackResult& r, std::int64_t send_us, Instant now);
  RateSignal loss_gate(Instant now) const;
  void end_of_feedback(Instant now);
  void loss_cut(Instant now);
  void policer_step(Instant now);
  void app_limited_hold(Instant now);
  void competitive_step(Instant now);
  void rebaseline(bool restore);

  mutable std::optional<PolicerVerdict> policer_cache_;  // bins unchanged since
};

}  // namespace kova_flow
