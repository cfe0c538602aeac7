/*
 * Checks how viewer reports become summary figures: first the percentile rule on plain lists, then
 * the folding of reports held in a ViewerStatsWindow. record_viewer_stats adds a report at a given
 * instant and returns the figures as of then, while figures() recomputes them for a later instant
 * without a new report, which is how old reports are seen to drop out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kova_session/loop/session_stats.hpp"

namespace kova_session::stats {
namespace {

using namespace std::chrono_literals;

TEST(ViewerStats, PercentileRule) {
  struct Row {
    std::vector<float> values;
    float q;
    float want;
  };
  std::vector<float> twenty;
  for (int i = 20; i >= 1; --i) twenty.push_back(static_cast<float>(i));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Nearest rank without interpolation: of 20 values, 0.5 picks rank 10 and 0.95 rank 19. An empty
  // list gives 0.
  const std::vector<Row> rows = {
      {{}, 0.5f, 0},
      {{7}, 0.5f, 7},
      {{7}, 0.95f, 7},
      {twenty, 0.5f, 10},
      {twenty, 0.95f, 19},
      {{-3, -0.0f, 2, -7}, 0.5f, -3},
  };
  // Each row is copied because percentile reorders the vector passed to it.
  for (auto r : rows) EXPECT_EQ(percentile(r.values, r.q), r.want) << r.values.size() << " @" << r.q;
  // A NaN sorts after every number, so the top percentile can be it.
  std::vector<float> with_nan = {nan, 5, 1};
  EXPECT_TRUE(std::isnan(percentile(with_nan, 0.95f)));
  EXPECT_EQ(with_nan[0], 1);
}

kova::v1::ViewerStats viewer_report(float p50, float p95, std::uint32_t presented, std::uint32_t unrecoverable) {
  kova::v1::ViewerStats r;
  r.set_capture_to_present_ms_p50(p50);
  r.set_capture_to_present_ms_p95(p95);
  r.set_presented_fps(presented);
  r.set_received_fps(presented + 2);
  r.set_frames_unrecoverable(unrecoverable);
  return r;
}

TEST(ViewerStats, FoldsReportsOverTheWindowAndForgetsOldOnes) {
  ViewerStatsWindow w;
  const kova_rt::Instant t0{std::chrono::hours(1)};
  ViewerFigures f = record_viewer_stats(w, viewer_report(20, 40, 60, 3), t0);
  EXPECT_EQ(f.reports, 1u);
  EXPECT_EQ(f.capture_to_present_ms_p95, 40);
  EXPECT_EQ(f.presented_fps, 60);
  EXPECT_EQ(f.received_fps, 62);
  // A lone viewer_report counts over one second, not over no time at all.
  EXPECT_EQ(f.unrecoverable_per_s, 3);

  f = record_viewer_stats(w, viewer_report(30, 90, 30, 1), t0 + 1s);
  EXPECT_EQ(f.reports, 2u);
  // Of 20 and 30 the lower is the median by rank, whereas frame rates are averaged, (60 + 30) / 2
  // = 45, and losses summed, 3 + 1 over one second.
  EXPECT_EQ(f.capture_to_present_ms_p50, 20);
  EXPECT_EQ(f.capture_to_present_ms_p95, 90);
  EXPECT_EQ(f.presented_fps, 45);
  EXPECT_EQ(f.unrecoverable_per_s, 4);

  // A viewer_report exactly one window old still counts; one older does not.
  EXPECT_EQ(w.figures(t0 + kViewerWindow).reports, 2u);
  f = w.figures(t0 + kViewerWindow + 1ms);
  EXPECT_EQ(f.reports, 1u);
  EXPECT_EQ(f.capture_to_present_ms_p95, 90);
  // With both reports aged out, the figures fall back to their defaults.
  EXPECT_EQ(w.figures(t0 + 1s + kViewerWindow + 1ms), ViewerFigures{});
}

}  // namespace
}  // namespace kova_session::stats
