// The viewer's playback figures as the host keeps them.
//
// The viewer reports its own statistics (decode time, frame rates, latency
// from capture to presentation, audio, load) in ViewerStats. The session
// keeps the latest report and, once per host statistics round, folds it into
// a short window so the host's log and the session's figures show how the
// viewer fares over the last seconds rather than one report's snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "kova/v1/stats.kova.hpp"
#include "kova_rt/clock.hpp"

namespace kova_session::stats {

// How far back the folded figures reach.
inline constexpr kova_rt::Duration kViewerWindow = std::chrono::seconds(10);

// The viewer's figures over the window. Percentiles are taken over the
// reports' own figures; rates are per second of the window covered.
struct ViewerFigures {
  std::size_t reports = 0;
  float capture_to_present_ms_p50 = 0;  // median of the reports' medians
  float capture_to_present_ms_p95 = 0;  // 95th percentile of the reports' p95
  float decode_ms_p95 = 0;              // 95th percentile of the reports' p95
  float jitter_ms_p95 = 0;
  float presented_fps = 0;  // mean
  float received_fps = 0;   // mean
  float unrecoverable_per_s = 0;
  float audio_concealed_pct = 0;  // mean
  std::uint32_t audio_glitches = 0;  // sum over the window
  friend bool operator==(const ViewerFigures&, const ViewerFigures&) = default;
};

class ViewerStatsWindow {
 public:
  struct Sample {
    kova_rt::Instant at;
    kova::v1::ViewerStats report;
  };

  // Drops the samples older than the window (one exactly that old stays) and
  // computes the figures of the rest.
  ViewerFigures figures(kova_rt::Instant now);
  void add(kova_rt::Instant now, const kova::v1::ViewerStats& report) { samples_.push_back({now, report}); }
  const std::deque<Sample>& samples() const { return samples_; }

 private:
  std::deque<Sample> samples_;
};

// Folds one viewer report, taken at `now`, into the window and returns the
// figures over it.
ViewerFigures record_viewer_stats(ViewerStatsWindow& window, const kova::v1::ViewerStats& report,
                                  kova_rt::Instant now);

// The value at quantile q (0..1) of `values`, sorted in place by the IEEE-754
// total order (a NaN sorts after every number): index c - 1 with c the
// smallest integer >= n * q, clamped to n; 0 for no values.
float percentile(std::span<float> values, float q);

}  // namespace kova_session::stats
