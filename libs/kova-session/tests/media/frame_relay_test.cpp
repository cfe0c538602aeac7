/*
 * Checks two parts of the media path: the window that turns frame samples and flow counters into
 * host statistics, and the relay task that passes video frames on to the media queue. The window
 * tests feed samples or counter snapshots at chosen instants and read the filled message. The
 * relay tests run the task on a test runtime whose clock moves only when advanced, push frames in
 * at one end and drain them at the other. What the relay posts, a stream's end or a suggested
 * display mode, is collected by the fixture's callbacks.
 */
#include "kova_session/media/frame_relay.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kova_rt/test_runtime.hpp"
#include "kova_session/media/stats_window.hpp"

namespace kova_session {
namespace {

using namespace std::chrono_literals;

// ---- statistics window ------------------------------------------------------

kova_rt::Instant sample_time(kova_rt::Duration d) { return kova_rt::Instant{} + 100s + d; }

// Writes the samples directly instead of through record_frame, so odd values such as NaN can be
// placed in the window. All share one instant, so none ages out before the others.
void add_times(StatsWindow& w, std::initializer_list<float> ms) {
  for (const float v : ms) w.samples.push_back({sample_time(0s), 1, 1, v});
}

// The expected figures fit the nearest rank, the fraction times the count rounded up. Of 20 values
// the 95th percentile is the 19th; of 4 values it is rank 3.8, so the 4th. An empty window gives 0
// for both.
TEST(StatsWindow, Percentiles) {
  struct Row {
    std::vector<float> times;
    float p50, p95;
  };
  std::vector<float> twenty;
  // Filled from high to low, so a percentile taken without sorting would be wrong.
  for (int i = 20; i >= 1; --i) twenty.push_back(static_cast<float>(i));
  std::vector<float> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(static_cast<float>(i));
  const std::vector<Row> rows = {
      {{}, 0, 0},
      {{7.5F}, 7.5F, 7.5F},
      {twenty, 10, 19},
      {hundred, 50, 95},  // above 20 values: the general sort
      {{3, -0.0F, 0.0F, -2}, -0.0F, 3},
  };
  for (const auto& r : rows) {
    StatsWindow w;
    for (const float v : r.times) w.samples.push_back({sample_time(0s), 1, 1, v});
    kova::v1::HostStats st;
    fill_host_stats(w, sample_time(0s), std::nullopt, st);
    // Negative and positive zero compare equal here, so this cannot tell which of them was picked;
    // the signbit checks below do that for the sort.
    EXPECT_EQ(st.encode_ms_p50(), r.p50) << r.times.size();
    EXPECT_EQ(st.encode_ms_p95(), r.p95) << r.times.size();
    EXPECT_EQ(st.capture_fps(), r.times.size());
  }
  // A NaN sorts after every number and can become the 95th percentile.
  StatsWindow w;
  // Sorted this is 1, 4, NaN: the median has rank 1.5 rounded up to 2, which is 4, and the 95th
  // percentile has rank 3, the NaN.
  add_times(w, {std::numeric_limits<float>::quiet_NaN(), 4, 1});
  kova::v1::HostStats st;
  fill_host_stats(w, sample_time(0s), std::nullopt, st);
  EXPECT_EQ(st.encode_ms_p50(), 4);
  EXPECT_TRUE(std::isnan(st.encode_ms_p95()));
  // The expected order is -1, -0, +0, 2, NaN. Plain comparison with < treats both zeros as equal
  // and is no valid ordering once a NaN is present.
  std::vector<float> v = {2, -1, std::numeric_limits<float>::quiet_NaN(), -0.0F, 0.0F};
  sort_by_total_order(v);
  EXPECT_EQ(v[0], -1);
  EXPECT_TRUE(std::signbit(v[1]));
  EXPECT_FALSE(std::signbit(v[2]));
  EXPECT_TRUE(std::isnan(v[4]));
}

TEST(StatsWindow, OneSecondOfFramesPerStream) {
  StatsWindow w;
  // Stream 1 has 30 frames up to 957 ms and stream 2 has 60 up to 944 ms, all less than a second
  // old at 990 ms. The rate must be the 60 of one stream, not the sum of 90.
  for (int i = 0; i < 30; ++i) w.record_frame(sample_time(i * 33ms), 1, 5'000, 1'000);
  for (int i = 0; i < 60; ++i) w.record_frame(sample_time(i * 16ms), 2, 5'000, 1'000);
  kova::v1::HostStats st;
  fill_host_stats(w, sample_time(990ms), std::nullopt, st);
  EXPECT_EQ(st.capture_fps(), 60u);
  EXPECT_EQ(st.encode_ms_p50(), 4.0F);
  // A sample exactly one second old stays; older ones go.
  StatsWindow edge;
  edge.samples.push_back({sample_time(0s), 1, 0, 0});
  edge.samples.push_back({sample_time(1ms), 1, 0, 0});
  // At 1001 ms the first sample is 1001 ms old and goes, while the second is exactly 1000 ms old
  // and still counts.
  fill_host_stats(edge, sample_time(1001ms), std::nullopt, st);
  EXPECT_EQ(st.capture_fps(), 1u);
  fill_host_stats(edge, sample_time(5s), std::nullopt, st);
  EXPECT_EQ(st.capture_fps(), 0u);
  EXPECT_EQ(st.encode_ms_p50(), 0);
}

TEST(StatsWindow, EncodeTimeFlag) {
  StatsWindow w;
  w.record_frame(sample_time(0s), 1, 20'000, 12'000);      // 8 ms
  w.record_frame(sample_time(0s), 1, 20'000, 25'000);      // captured "later": not measured
  w.record_frame(sample_time(0s), 1, 20'000'000, 1'000);   // more than 10 s: not measured
  w.record_frame(sample_time(0s), 1, 10'000'000, 0);       // exactly 10 s: measured
  // Frames without a valid encode time still add a sample, so they count towards the frame rate.
  ASSERT_EQ(w.samples.size(), 4u);
  EXPECT_EQ(w.samples[0].flag, 1u);
  EXPECT_EQ(w.samples[0].encode_ms, 8.0F);
  EXPECT_EQ(w.samples[1].flag, 0u);
  EXPECT_EQ(w.samples[1].encode_ms, 8.0F);  // the previous value is kept
  EXPECT_EQ(w.samples[2].flag, 0u);
  EXPECT_EQ(w.samples[3].flag, 1u);
  EXPECT_EQ(w.samples[3].encode_ms, 10'000.0F);
}

TEST(StatsWindow, FlowFiguresFromCounterDeltas) {
  StatsWindow w;
  kova_flow::RateSnapshot snap;
  snap.target = 2'500'999;
  snap.loss = 0.25;
  snap.qdelay = 12500us;
  snap.flow_sent = 1'000'000;
  snap.sender_counters[1] = 1000;
  snap.class_bytes[2] = 50'000;
  snap.frame_counters[0] = 3;
  kova::v1::HostStats st;
  // With no earlier snapshot there is nothing to subtract, so rates and skipped frames are 0,
  // while target, loss and delay come straight from the snapshot. The target is cut, not rounded:
  // 2'500'999 gives 2500.
  fill_host_stats(w, sample_time(0s), snap, st);  // the first call only records
  EXPECT_EQ(st.target_kbps(), 2'500u);
  EXPECT_EQ(st.loss_pct(), 25.0F);
  EXPECT_EQ(st.queue_delay_ms(), 12.5F);
  EXPECT_EQ(st.sent_kbps(), 0u);
  EXPECT_EQ(st.frames_skipped(), 0u);

  snap.flow_sent += 250'000;  // over half a second
  snap.class_bytes[2] += 12'500;
  snap.frame_counters[0] = 5;
  kova::v1::HostStats st2;
  fill_host_stats(w, sample_time(500ms), snap, st2);
  // 250'000 bytes in 0.5 s are 500'000 bytes/s, or 4000 kbit/s. In the same way 12'500 bytes give
  // 200 kbit/s below, and the skipped frames are 5 - 3 = 2.
  EXPECT_EQ(st2.sent_kbps(), 4'000u);
  EXPECT_EQ(st2.fec_kbps(), 200u);
  EXPECT_EQ(st2.frames_skipped(), 2u);

  // The same instant again: no rates, but the skipped frames.
  snap.frame_counters[0] = 6;
  kova::v1::HostStats st3;
  // No time has passed since the last call, so a rate would divide by zero; the skipped frames are
  // a plain difference and need no interval.
  fill_host_stats(w, sample_time(500ms), snap, st3);
  EXPECT_EQ(st3.sent_kbps(), 0u);
  EXPECT_EQ(st3.frames_skipped(), 1u);

  // Counters that went down (a reset) give 0, not a wrapped figure.
  snap.flow_sent = 10;
  snap.sender_counters[1] = 0;
  snap.class_bytes[2] = 0;
  snap.frame_counters[0] = 0;
  kova::v1::HostStats st4;
  fill_host_stats(w, sample_time(1500ms), snap, st4);
  EXPECT_EQ(st4.sent_kbps(), 0u);
  EXPECT_EQ(st4.fec_kbps(), 0u);
  EXPECT_EQ(st4.frames_skipped(), 0u);
}

// ---- relay -------------------------------------------------------------------

TEST(FrameRelay, LowRateThreshold) {
  // The values fit 15 % of the share, held between 1 and 2.4 Mbit/s: 10 Mbit/s gives 1.5, while 4
  // Mbit/s would give 0.6 and is raised to 1.
  EXPECT_EQ(low_rate_threshold(20'000'000), 2'400'000u);
  EXPECT_EQ(low_rate_threshold(16'000'000), 2'400'000u);
  EXPECT_EQ(low_rate_threshold(10'000'000), 1'500'000u);
  EXPECT_EQ(low_rate_threshold(4'000'000), 1'000'000u);
  EXPECT_EQ(low_rate_threshold(0), 1'000'000u);
}

// Runs one relay between two channels and records what it posts. The callbacks capture this, so a
// fixture must stay where it was built once start has run.
struct RelayFixture {
  kova_rt::TestRuntime rt;
  std::optional<kova_rt::mpsc::Sender<VideoFrameItem>> frames;
  std::optional<kova_rt::mpsc::Receiver<MediaInput>> media;
  // A share of 4 Mbit/s puts the low-rate threshold at its 1 Mbit/s floor unless a test stores
  // another value.
  std::shared_ptr<std::atomic<std::uint32_t>> target = std::make_shared<std::atomic<std::uint32_t>>(4'000'000);
  std::shared_ptr<StreamCell> cell = std::make_shared<StreamCell>();
  std::vector<std::optional<HostError>> ended;
  std::vector<kova_rt::Instant> suggestions;
  kova_rt::JoinHandle<void> task;

  void start(std::optional<AdaptiveDisplayConfig> adaptive, std::size_t media_capacity = 8) {
    auto [ftx, frx] = kova_rt::mpsc::channel<VideoFrameItem>(16);
    auto [mtx, mrx] = kova_rt::mpsc::channel<MediaInput>(media_capacity);
    frames.emplace(std::move(ftx));
    media.emplace(std::move(mrx));
    DisplayPosts posts;
    posts.stream_ended = [this](std::uint32_t, std::uint8_t, std::optional<HostError> e) {
      ended.push_back(std::move(e));
      return true;
    };
    posts.mode_suggestion = [this](std::uint32_t display, std::uint8_t stream, bool to_video) {
      EXPECT_EQ(display, 3u);
      EXPECT_EQ(stream, 9);
      EXPECT_FALSE(to_video);
      suggestions.push_back(rt.clock().now());
      return true;
    };
    RelayInputs in{std::move(frx), std::move(mtx), target, posts, adaptive, cell, 3, 9};
    task = rt.spawn(video_frame_relay(rt.clock(), std::move(in)));
    // Lets the relay run up to its wait for the first frame before the test goes on.
    rt.run_until_idle();
  }
  // Only queues the frame; the relay sees it when the test next runs or advances the runtime.
  void frame(std::size_t bytes, std::uint8_t flags, std::uint32_t number = 0) {
    VideoFrameItem f;
    f.payload = std::make_shared<const std::vector<std::uint8_t>>(bytes, 0xab);
    f.flags.bits = flags;
    f.frame_number = number;
    ASSERT_TRUE(frames->try_send(std::move(f)));
  }
  // Takes what is queued now without running the relay, so a relay waiting for room continues only
  // on the next run.
  std::vector<VideoFrameItem> drain() {
    std::vector<VideoFrameItem> out;
    while (auto m = media->try_recv()) out.push_back(std::get<VideoFrameItem>(std::move(*m)));
    return out;
  }
  ~RelayFixture() {
    // The task is ended and the runtime run while the vectors its callbacks write to still exist.
    task.abort();
    rt.run_until_idle();
  }
};

TEST(FrameRelay, KeyFramesAloneSuggestTilesEveryCheck) {
  RelayFixture f;
  f.start(AdaptiveDisplayConfig{});
  for (int i = 0; i < 12; ++i) {
    // 200 kB every 250 ms is 6.4 Mbit/s, far above the threshold, so suggestions can come only if
    // key frames are left out of the measured rate.
    f.frame(200'000, kova_flow::FrameFlags::KEY);
    f.rt.advance(250ms);
    f.drain();
  }
  // Nothing before two seconds, then one per check.
  ASSERT_EQ(f.suggestions.size(), 5u);
  EXPECT_EQ(f.suggestions[1] - f.suggestions[0], 250ms);
}

TEST(FrameRelay, BusyStreamOrNoConfigSuggestsNothing) {
  // Each case lacks one condition: the configured run sends ordinary frames above the floor, and
  // the other sends key frames, which would bring suggestions if a configuration were set.
  for (const bool configured : {true, false}) {
    RelayFixture f;
    f.start(configured ? std::optional(AdaptiveDisplayConfig{}) : std::nullopt);
    for (int i = 0; i < 16; ++i) {
      // 60 kB every 250 ms: 1.92 Mbit/s, above the 1 Mbit/s floor.
      f.frame(60'000, configured ? 0 : kova_flow::FrameFlags::KEY);
      f.rt.advance(250ms);
      f.drain();
    }
    EXPECT_TRUE(f.suggestions.empty()) << configured;
  }
  // Below the threshold of a 20 Mbit/s share (2.4 Mbit/s) a busy stream is low.
  RelayFixture f;
  f.target->store(20'000'000);
  f.start(AdaptiveDisplayConfig{});
  for (int i = 0; i < 16; ++i) {
    f.frame(60'000, 0);
    f.rt.advance(250ms);
    f.drain();
  }
  EXPECT_FALSE(f.suggestions.empty());
}

TEST(FrameRelay, FullMediaQueueDelaysWithoutLoss) {
  RelayFixture f;
  f.start(std::nullopt, 1);
  for (std::uint32_t i = 0; i < 6; ++i) f.frame(1000, 0, i);
  f.rt.run_until_idle();
  std::vector<std::uint32_t> got;
  int rounds = 0;
  // The cap on rounds makes a stuck relay fail the test instead of looping forever.
  for (; rounds < 10 && got.size() < 6; ++rounds) {
    for (auto& fr : f.drain()) got.push_back(fr.frame_number);
    f.rt.run_until_idle();
  }
  EXPECT_GT(rounds, 1);  // the relay waited for room
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(f.ended.empty());
}

TEST(FrameRelay, FramesAreMovedNotCopied) {
  RelayFixture f;
  f.start(std::nullopt);
  VideoFrameItem fr;
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(4096, 1);
  const auto* bytes = payload->data();
  fr.payload = payload;
  // Leaves the frame as the sole owner, so a count of 1 at the end shows that the relay kept no
  // reference.
  payload.reset();
  ASSERT_TRUE(f.frames->try_send(std::move(fr)));
  f.rt.run_until_idle();
  auto out = f.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload->data(), bytes);
  EXPECT_EQ(out[0].payload.use_count(), 1);
}

TEST(FrameRelay, EndsWithTheStreamOrTheMediaQueue) {
  {
    RelayFixture f;
    f.start(std::nullopt);
    // Set before the sender is dropped, since the relay reports this reason when it finds the
    // frame queue closed.
    f.cell->set_end_reason(HostError(HostError::Kind::Busy));
    f.frames.reset();
    f.rt.run_until_idle();
    ASSERT_EQ(f.ended.size(), 1u);
    EXPECT_EQ(f.ended[0], HostError(HostError::Kind::Busy));
    EXPECT_TRUE(f.task.is_finished());
  }
  {
    RelayFixture f;
    f.start(std::nullopt);
    f.media.reset();
    // Queued after the media receiver is gone, so the relay has a frame it cannot deliver. It then
    // finishes without posting a stream end.
    f.frame(10, 0);
    f.rt.run_until_idle();
    EXPECT_TRUE(f.task.is_finished());
    EXPECT_TRUE(f.ended.empty());
  }
}

}  // namespace
}  // namespace kova_session
