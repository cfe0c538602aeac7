/*
 * Turns recent frame samples and flow counters into the host statistics sent to the viewer.
 * record_frame adds samples to a one-second window, and fill_host_stats derives the frame rate and
 * encode time percentiles from it. The flow's counters are running totals, so fill_host_stats
 * keeps the previous values in the window object and reports differences; each call with a flow
 * moves that baseline. fill_rate_control uses only the flow snapshot.
 */
#include "kova_session/media/stats_window.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>

namespace kova_session {

namespace {

constexpr kova_rt::Duration kStatsWindowSpan = std::chrono::seconds(1);
constexpr std::int64_t kMaxEncodeUs = 10'000'000;

// A sample exactly one second old stays. Testing the order first keeps samples stamped later than
// now.
void drop_old(StatsWindow& w, kova_rt::Instant now) {
  while (!w.samples.empty() && now > w.samples.front().at && now - w.samples.front().at > kStatsWindowSpan) {
    w.samples.pop_front();
  }
}

// Maps a float's bits to an integer that sorts the same way. Negative floats grow in bit pattern
// as they fall in value, so their lower 31 bits are flipped. NaNs also get a fixed place, which
// keeps the comparison valid for std::sort.
std::int32_t window_sort_key(float v) {
  const auto b = std::bit_cast<std::int32_t>(v);
  return b >= 0 ? b : (b ^ 0x7fffffff);
}

// Index c - 1 with c = ceil(n x q) in single precision, clamped to n.
std::size_t percentile_index(std::size_t n, float q) {
  // For 10 samples, 0.5 gives c = 5 and index 4, and 0.95 gives 9.5, rounded up to 10, so index 9.
  const auto c = static_cast<std::size_t>(std::ceil(static_cast<float>(n) * q));
  const std::size_t clamped = std::min(c, n);
  return clamped == 0 ? 0 : clamped - 1;
}

// dt must be above zero. A total that went backwards counts as no bytes; 125,000 bytes in one
// second give 1000.
std::uint32_t kbps_of(std::uint64_t now_total, std::uint64_t before, double dt) {
  const std::uint64_t bytes = now_total > before ? now_total - before : 0;
  return static_cast<std::uint32_t>(static_cast<double>(bytes) * 8.0 / dt / 1000.0);
}

}  // namespace

void StatsWindow::record_frame(kova_rt::Instant now, std::uint8_t stream, std::uint64_t now_us,
                               std::uint64_t capture_us) {
  FrameSample s{now, stream, 0, last_encode_ms};
  // The unsigned difference is read as signed, so a capture time after now_us comes out negative
  // and is rejected. Such a frame still counts towards the frame rate, but its flag of 0 keeps it
  // out of the percentiles.
  const auto diff = static_cast<std::int64_t>(now_us - capture_us);
  if (diff >= 0 && diff <= kMaxEncodeUs) {
    s.flag = 1;
    s.encode_ms = static_cast<float>(static_cast<double>(diff) / 1000.0);
    last_encode_ms = s.encode_ms;
  }
  samples.push_back(s);
  drop_old(*this, now);
}

void sort_by_total_order(std::span<float> values) {
  const auto less = [](float a, float b) { return window_sort_key(a) < window_sort_key(b); };
  // Short inputs use an insertion sort. Both paths give the same result, since values with equal
  // keys have identical bits.
  if (values.size() <= 20) {
    for (std::size_t i = 1; i < values.size(); ++i) {
      const float v = values[i];
      std::size_t j = i;
      for (; j > 0 && less(v, values[j - 1]); --j) values[j] = values[j - 1];
      values[j] = v;
    }
    return;
  }
  std::sort(values.begin(), values.end(), less);
}

void fill_host_stats(StatsWindow& w, kova_rt::Instant now, const std::optional<kova_flow::RateSnapshot>& flow,
                     kova::v1::HostStats& st) {
  drop_old(w, now);
  std::map<std::uint8_t, std::uint32_t> per_stream;
  std::uint32_t fps = 0;
  std::vector<float> times;
  times.reserve(w.samples.size());
  for (const auto& s : w.samples) {
    // Reports the busiest stream, not the sum: 60 samples on one stream and 30 on another give 60.
    // The window spans one second, so the count serves as the rate.
    fps = std::max(fps, ++per_stream[s.stream]);
    if (s.flag != 0) times.push_back(s.encode_ms);
  }
  st.set_capture_fps(fps);
  sort_by_total_order(times);
  if (times.empty()) {
    st.set_encode_ms_p50(0);
    st.set_encode_ms_p95(0);
  } else {
    st.set_encode_ms_p50(times[percentile_index(times.size(), 0.5F)]);
    st.set_encode_ms_p95(times[percentile_index(times.size(), 0.95F)]);
  }
  if (!flow) return;
  st.set_target_kbps(static_cast<std::uint32_t>(flow->target / 1000.0));
  const double qdelay_s = std::chrono::duration<double>(flow->qdelay).count();
  st.set_queue_delay_ms(static_cast<float>(qdelay_s * 1000.0));
  st.set_loss_pct(static_cast<float>(flow->loss * 100.0));
  // `flow_sent` holds every datagram but the probes' padding, which the
  // second sender counter holds: together they are what went to the link.
  const std::uint64_t sent = flow->flow_sent + flow->sender_counters[1];
  const std::uint64_t repair = flow->class_bytes[2];
  const std::uint64_t skipped = flow->frame_counters[0];
  // The first call with a flow has no baseline, so it leaves the sent, repair and skipped figures
  // unset and only stores the totals.
  if (w.prev_time) {
    const double dt = now > *w.prev_time ? std::chrono::duration<double>(now - *w.prev_time).count() : 0.0;
    if (dt > 0) {
      st.set_sent_kbps(kbps_of(sent, w.prev_sent, dt));
      st.set_fec_kbps(kbps_of(repair, w.prev_repair, dt));
    }
    st.set_frames_skipped(static_cast<std::uint32_t>(skipped > w.prev_skipped ? skipped - w.prev_skipped : 0));
  }
  w.prev_time = now;
  w.prev_sent = sent;
  w.prev_repair = repair;
  w.prev_skipped = skipped;
}

// The loss limit fields are filled only while the policer has time remaining.
void fill_rate_control(const std::optional<kova_flow::RateSnapshot>& flow, kova::v1::HostRateControl& rate) {
  if (!flow) {
    rate.set_limiter("start");
    return;
  }
  rate.set_limiter(std::string(flow->reason_word()));
  if (flow->policer_remaining) {
    // Clamped to the 32-bit range, because converting a double outside it is undefined.
    rate.set_loss_limit_kbps(static_cast<std::uint32_t>(std::clamp(flow->policer_rate / 1000.0, 0.0, 4294967295.0)));
    rate.set_loss_limit_hold_s(static_cast<float>(std::chrono::duration<double>(*flow->policer_remaining).count()));
  }
  rate.set_competitive(flow->competitive);
  rate.set_pushback_pct(static_cast<std::uint32_t>(std::lround(std::max(flow->pushback, 0.0) * 100.0)));
  rate.set_random_loss_pct(static_cast<float>(flow->random_loss * 100.0));
}

}  // namespace kova_session
