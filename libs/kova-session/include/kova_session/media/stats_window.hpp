// The host's side of the session's statistics: a one-second window of the
// encoded frames (one sample each) and the flow's byte and frame counters as
// of the previous report, from which `fill_host_stats` writes the capture,
// encode and flow figures of a HostStats.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "kova/v1/stats.kova.hpp"
#include "kova_flow/rate_snapshot.hpp"
#include "kova_rt/clock.hpp"

namespace kova_session {

struct FrameSample {
  kova_rt::Instant at{};
  std::uint8_t stream = 0;
  std::uint32_t flag = 0;  // non-zero: `encode_ms` was measured for this frame
  float encode_ms = 0;
};

struct StatsWindow {
  std::deque<FrameSample> samples;  // oldest first
  float last_encode_ms = 0;
  std::optional<kova_rt::Instant> prev_time;
  std::uint64_t prev_sent = 0;
  std::uint64_t prev_repair = 0;
  std::uint64_t prev_skipped = 0;

  // One encoded frame of `stream`, captured at `capture_us` and seen at
  // `now_us` (both microseconds of the host's monotonic clock).
  void record_frame(kova_rt::Instant now, std::uint8_t stream, std::uint64_t now_us, std::uint64_t capture_us);
};

// Ascending by the IEEE-754 total order (a NaN with the sign clear sorts
// after every number).
void sort_by_total_order(std::span<float> values);

void fill_host_stats(StatsWindow& window, kova_rt::Instant now, const std::optional<kova_flow::RateSnapshot>& flow,
                     kova::v1::HostStats& stats);

// The rate control's side of `HostStats.rate`: what limits the rate (never
// empty: "start" while the flow has no snapshot), the policer's limit and
// its remaining hold, the competitive flag, pushback and random loss. The
// mode and the frame-rate limiter are the session's own.
void fill_rate_control(const std::optional<kova_flow::RateSnapshot>& flow, kova::v1::HostRateControl& rate);

}  // namespace kova_session
