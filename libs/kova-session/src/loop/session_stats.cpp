/*
 * Boils a viewer's recent reports down to one set of figures. record_viewer_stats puts a report
 * into the window and then asks figures for the result, so the report counts in its own answer.
 * figures drops samples older than kViewerWindow from the front of the queue, which relies on
 * samples being added in time order, and then takes percentiles, means and sums over what is left.
 */
#include "kova_session/loop/session_stats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

namespace kova_session::stats {

namespace {

// Sort key of the IEEE-754 total order: negative floats have every bit but
// the sign flipped, so plain signed comparison orders them.
std::int32_t total_order_key(float f) {
  // Negative zero shows how this works: its bits 0x80000000 become 0xffffffff, which is -1 and
  // sorts just below the key 0 of positive zero. NaN gets a fixed place as well, so the comparison
  // in percentile stays a valid ordering for std::sort.
  const auto b = std::bit_cast<std::int32_t>(f);
  return b >= 0 ? b : (b ^ 0x7fffffff);
}

template <class F>
float percentile_of(const std::deque<ViewerStatsWindow::Sample>& samples, float q, F field) {
  // A copy of the field's values, because percentile sorts what it is given and the samples must
  // stay in time order.
  std::vector<float> v;
  v.reserve(samples.size());
  for (const auto& s : samples) v.push_back(field(s.report));
  return percentile(v, q);
}

}  // namespace

// Nearest-rank percentile without interpolation, which reorders the caller's values. Four values
// with q 0.5 give rank ceil(2) = 2, so the result is values[1], the lower of the middle two.
float percentile(std::span<float> values, float q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end(),
            [](float a, float b) { return total_order_key(a) < total_order_key(b); });
  const auto n = values.size();
  auto c = static_cast<std::size_t>(std::ceil(static_cast<float>(n) * q));
  // A q above 1 would put the rank past the end. Rank 0, which q = 0 gives, is mapped to the
  // smallest value below.
  c = std::min(c, n);
  return values[c == 0 ? 0 : c - 1];
}

ViewerFigures ViewerStatsWindow::figures(kova_rt::Instant now) {
  while (!samples_.empty() && now - samples_.front().at > kViewerWindow) samples_.pop_front();
  ViewerFigures f;
  f.reports = samples_.size();
  // With no samples left there is no front to read and no count to divide by, so the figures keep
  // their defaults.
  if (samples_.empty()) return f;
  using R = kova::v1::ViewerStats;
  f.capture_to_present_ms_p50 = percentile_of(samples_, 0.5f, [](const R& r) { return r.capture_to_present_ms_p50(); });
  f.capture_to_present_ms_p95 = percentile_of(samples_, 0.95f, [](const R& r) { return r.capture_to_present_ms_p95(); });
  f.decode_ms_p95 = percentile_of(samples_, 0.95f, [](const R& r) { return r.decode_ms_p95(); });
  f.jitter_ms_p95 = percentile_of(samples_, 0.95f, [](const R& r) { return r.jitter_ms(); });
  double presented = 0;
  double received = 0;
  double concealed = 0;
  std::uint64_t unrecoverable = 0;
  std::uint64_t glitches = 0;
  for (const auto& s : samples_) {
    presented += s.report.presented_fps();
    received += s.report.received_fps();
    concealed += s.report.audio_concealed_pct();
    unrecoverable += s.report.frames_unrecoverable();
    glitches += s.report.audio_glitches();
  }
  const double n = static_cast<double>(samples_.size());
  f.presented_fps = static_cast<float>(presented / n);
  f.received_fps = static_cast<float>(received / n);
  f.audio_concealed_pct = static_cast<float>(concealed / n);
  // Summed in 64 bits and capped, so a large total reads as the maximum instead of wrapping to a
  // small number.
  f.audio_glitches = static_cast<std::uint32_t>(std::min<std::uint64_t>(glitches, UINT32_MAX));
  // Each report counts the frames lost since the one before; the window
  // covers at least one second, so a lone report is not blown up.
  const double covered = std::clamp(std::chrono::duration<double>(now - samples_.front().at).count(), 1.0,
                                    std::chrono::duration<double>(kViewerWindow).count());
  f.unrecoverable_per_s = static_cast<float>(static_cast<double>(unrecoverable) / covered);
  return f;
}

ViewerFigures record_viewer_stats(ViewerStatsWindow& window, const kova::v1::ViewerStats& report,
                                  kova_rt::Instant now) {
  window.add(now, report);
  return window.figures(now);
}

}  // namespace kova_session::stats
