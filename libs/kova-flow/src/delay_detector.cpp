// The delay side of the rate controller: one-way-delay minima and the queue
// delay, stalls (a step in one-way delay that is a route or clock event, not
// a queue), packet groups, the delay trend and the overuse detector with its
// adaptive threshold.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "kova_flow/rate_controller.hpp"

namespace kova_flow {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Smallest growth in one-way delay between two consecutive packets that counts as a jump. The test
// is >=, so exactly 25 ms qualifies.
constexpr std::int64_t kJumpUs = 25'000;
// The trend stays at 0 until this many points exist, so the detector cannot report overuse right
// after a clear.
constexpr std::size_t kTrendPoints = 20;

// Least-squares slope of y over x; 0 when all x are equal.
double slope(const std::deque<std::pair<double, double>>& pts) {
  double mx = 0, my = 0;
  for (const auto& [x, y] : pts) {
    mx += x;
    my += y;
  }
  mx /= static_cast<double>(pts.size());
  my /= static_cast<double>(pts.size());
  double num = 0, den = 0;
  for (const auto& [x, y] : pts) {
    num += (x - mx) * (y - my);
    den += (x - mx) * (x - mx);
  }
  return den == 0 ? 0 : num / den;
}

}  // namespace

// Restarts grouping and trend from nothing but leaves the adapted threshold, its update time and
// the delay minima alone. After this, three groups must start before the first pair can be
// measured.
void RateController::clear_delay_state() {
  group = {};
  prev_group = {};
  origin_us.reset();
  points.clear();
  accumulated = 0;
  smoothed = 0;
  deltas = 0;
  over_time_set = false;
  over_count = 0;
  prev_trend = 0;
  detector = Detector::Normal;
}

void RateController::clear_min_windows() {
  short_min.clear();
  long_min.clear();
  min60.clear();
}

// Follows one possible stall at a time. A jump opens it; it ends when jumps repeat quickly, when
// the delay returns near its old level, or when the new level has lasted 2.5 s.
void RateController::stall_step(std::int64_t send_us, std::int64_t arrival_us, std::int64_t owd, Instant now) {
  // A reordered packet says nothing about a step in delay.
  if (last_send_us && *last_send_us > send_us) return;
  std::optional<std::int64_t> gap;
  std::int64_t prev_owd = 0;
  if (last_send_us) {
    // The unknown offset between the two clocks cancels here. Packets sent 10 ms apart that arrive
    // 40 ms apart give 30'000, which is a jump.
    gap = (arrival_us - *last_arrival_us) - (send_us - *last_send_us);
    prev_owd = *last_arrival_us - *last_send_us;
  }
  last_send_us = send_us;
  last_arrival_us = arrival_us;
  const bool jump = gap && *gap >= kJumpUs;

  if (!stall_open()) {
    if (!jump) return;
    stall_start = now;
    // The delay just before the jump is the level that a recovery is measured against.
    stall_base = prev_owd;
    stall_min = owd;
    stall_total = *gap;
    stall_rate = rate;
    stall_cut = false;
    stall_countdown = 3;
    stall_count = 0;
    clear_delay_state();
    return;
  }

  stall_min = std::min(stall_min, owd);
  if (stall_countdown > 0) {
    // The window covers the three packets after the latest counted start. Two further jumps within
    // it cancel the stall without touching the rate.
    --stall_countdown;
    if (jump) ++stall_count;
    // Jump after jump is jitter, not a step: forget the stall.
    if (stall_count >= 2) {
      stall_start.reset();
      return;
    }
    if (jump) {
      stall_total += *gap;
      stall_min = owd;
    }
  } else if (jump) {
    stall_countdown = 3;
    stall_count = 0;
    stall_total += *gap;
    stall_min = owd;
  }

  // The tolerance is a quarter of the total step, at least 10 ms: a step of 80 ms allows base + 20
  // ms, one of 30 ms allows base + 10 ms.
  if (owd <= stall_base + std::max<std::int64_t>(stall_total / 4, 10'000)) {
    // The delay came back down: the rate that was cut during it returns.
    stall_start.reset();
    clear_delay_state();
    const double back = stall_cut ? stall_rate * 0.85 : stall_rate;
    // The saved rate can only raise the current one; if the rate has meanwhile grown past it,
    // nothing changes.
    if (back > rate) {
      set_rate(back);
      state = ControlState::Hold;
    }
    return;
  }
  if (stall_countdown == 0 && now - *stall_start > milliseconds(2500)) {
    // The new delay level stays: unless it was judged congestion, it
    // becomes the baseline.
    stall_start.reset();
    clear_delay_state();
    if (!stall_cut) clear_min_windows();
  }
}

// Each deque rises from front to back, so the front is the window's minimum. A new sample drops
// older ones that are no smaller: 10, 30 followed by 20 becomes 10, 20. The trimming loops need no
// empty check because the sample just added has age zero.
void RateController::min_windows(std::int64_t arrival_us, std::int64_t owd, Instant now) {
  while (!short_min.empty() && short_min.back().second >= owd) short_min.pop_back();
  short_min.emplace_back(arrival_us, owd);
  while (arrival_us - short_min.front().first > 100'000) short_min.pop_front();

  while (!long_min.empty() && long_min.back().second >= owd) long_min.pop_back();
  long_min.emplace_back(now, owd);
  while (now - long_min.front().first > seconds(10)) long_min.pop_front();

  while (!min60.empty() && min60.back().second >= owd) min60.pop_back();
  min60.emplace_back(now, owd);
  // Competing traffic must not become the baseline while we share with it.
  if (!competitive)
    while (now - min60.front().first > seconds(60)) min60.pop_front();

  // Using the 100 ms minimum means one late packet does not show up as queue. With 42 ms here and
  // a 10 s minimum of 30 ms, the queue delay is 12 ms.
  const std::int64_t m100 = short_min.front().second;
  queue_delay = microseconds(std::max<std::int64_t>(m100 - long_min.front().second, 0));
  queue_delay60 = microseconds(std::max<std::int64_t>(m100 - min60.front().second, 0));
}

// Collects packets into groups by send time and returns true only when a pair was measured. The
// packet that opens a new group closes the current one, which is then compared with the group
// before it.
bool RateController::group_step(std::int64_t send_us, std::int64_t arrival_us) {
  if (!group.present) {
    group = {true, send_us, send_us, arrival_us};
    return false;
  }
  if (send_us < group.first_send_us) return false;
  const std::int64_t span = send_us - group.first_send_us;
  // Packets that bunched up in a queue and came out together belong to one group: sent 10 ms after
  // the last but arriving 1 ms after it gives -9 ms. The 100 ms span keeps such a group from
  // growing without end.
  const bool burst = arrival_us - group.last_arrival_us < 5'000 &&
                     (arrival_us - group.last_arrival_us) - (send_us - group.last_send_us) < 0 && span <= 100'000;
  if (span <= 5'000 || burst) {
    group.last_send_us = std::max(group.last_send_us, send_us);
    group.last_arrival_us = std::max(group.last_arrival_us, arrival_us);
    return false;
  }
  const PacketGroup earlier = prev_group;
  prev_group = group;
  group = {true, send_us, send_us, arrival_us};
  if (!earlier.present) return false;
  return measure_pair(earlier, prev_group);
}

bool RateController::measure_pair(const PacketGroup& p, const PacketGroup& c) {
  const std::int64_t send_delta = c.last_send_us - p.last_send_us;
  const std::int64_t arrival_delta = c.last_arrival_us - p.last_arrival_us;
  // A pair whose order is unusable is dropped before any trend state changes.
  if (arrival_delta < 0 || send_delta < 1) return false;
  const double delta_ms = static_cast<double>(arrival_delta - send_delta) / 1000;
  deltas = std::min<std::uint64_t>(deltas + 1, 1000);
  accumulated += delta_ms;
  smoothed = 0.9 * smoothed + (1 - 0.9) * accumulated;
  if (!origin_us) origin_us = c.last_arrival_us;
  points.emplace_back(static_cast<double>(c.last_arrival_us - *origin_us) / 1000, smoothed);
  if (points.size() > kTrendPoints) points.pop_front();
  const double trend = points.size() == kTrendPoints ? slope(points) : 0;
  // The gain grows with the number of measured pairs: a slope of 0.05 gives 4 after 20 pairs and
  // 12 from 60 pairs on.
  const double modified = trend * static_cast<double>(std::min<std::uint64_t>(deltas, 60)) * 4;

  if (modified > threshold) {
    const double send_ms = static_cast<double>(send_delta) / 1000;
    // The first pair above the threshold counts for half its send interval. With groups 8 ms apart
    // the time is 4, then 12, so the second pair can report overuse if the trend has not fallen.
    over_time = over_time_set ? over_time + send_ms : send_ms / 2;
    over_time_set = true;
    ++over_count;
    if (over_time > 10 && over_count >= 2 && modified >= prev_trend) {
      detector = Detector::Overuse;
      over_time = 0;
      over_count = 0;
    }
  } else {
    detector = modified < -threshold ? Detector::Underuse : Detector::Normal;
    over_time_set = false;
    over_count = 0;
  }
  prev_trend = modified;

  const double mag = std::abs(modified);
  // A value more than 15 above the threshold is treated as an outlier and does not move it.
  // Otherwise the threshold falls faster than it rises: at 12, with a magnitude of 6 and 10 ms
  // passed, it drops to 9.66.
  if (mag <= threshold + 15) {
    const double k = mag < threshold ? 0.039 : 0.0087;
    const double dt = last_threshold_update_us
                          ? std::clamp(static_cast<double>(c.last_arrival_us - *last_threshold_update_us) / 1000, 0.0, 100.0)
                          : 0.0;
    threshold = std::clamp(threshold + k * (mag - threshold) * dt, 6.0, 600.0);
  }
  // Updated even when the threshold was left alone, so the skipped time is not applied later.
  last_threshold_update_us = c.last_arrival_us;
  return true;
}

}  // namespace kova_flow
