#include "kova_session/media/video_rate_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kova_flow/flow_sender.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/media/display_capture.hpp"
#include "kova_session/media/session_media.hpp"
#include "kova_session/media/stats_window.hpp"

namespace kova_session {
namespace {

using namespace std::chrono_literals;

// ---- statistics window ------------------------------------------------------

kova_rt::Instant sample_time(kova_rt::Duration d) { return kova_rt::Instant{} + 100s + d; }

void add_times(StatsWindow& w, std::initializer_list<float> ms) {
  for (const float v : ms) w.samples.push_back({sample_time(0s), 1, 1, v});
}

TEST(StatsWindow, Percentiles) {
  struct Row {
    std::vector<float> times;
    float p50, p95;
  };
  std::vector<float> twenty;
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
    EXPECT_EQ(st.encode_ms_p50(), r.p50) << r.times.size();
    EXPECT_EQ(st.encode_ms_p95(), r.p95) << r.times.size();
    EXPECT_EQ(st.capture_fps(), r.times.size());
  }
  // A NaN sorts after every number and can become the 95th percentile.
  StatsWindow w;
  add_times(w, {std::numeric_limits<float>::quiet_NaN(), 4, 1});
  kova::v1::HostStats st;
  fill_host_stats(w, sample_time(0s), std::nullopt, st);
  EXPECT_EQ(st.encode_ms_p50(), 4);
  EXPECT_TRUE(std::isnan(st.encode_ms_p95()));
  std::vector<float> v = {2, -1, std::numeric_limits<float>::quiet_NaN(), -0.0F, 0.0F};
  sort_by_total_order(v);
  EXPECT_EQ(v[0], -1);
  EXPECT_TRUE(std::signbit(v[1]));
  EXPECT_FALSE(std::signbit(v[2]));
  EXPECT_TRUE(std::isnan(v[4]));
}

TEST(StatsWindow, OneSecondOfFramesPerStream) {
  StatsWindow w;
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
  EXPECT_EQ(st2.sent_kbps(), 4'000u);
  EXPECT_EQ(st2.fec_kbps(), 200u);
  EXPECT_EQ(st2.frames_skipped(), 2u);

  // The same instant again: no rates, but the skipped frames.
  snap.frame_counters[0] = 6;
  kova::v1::HostStats st3;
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

// What HostStats reports as sent is what the flow handed to the link over
// the window: every datagram once, video shards, parity and probe padding
// alike (the padding in its own counter), and nothing for the frames as
// offered.
TEST(StatsWindow, SentRateIsTheDatagramBytesOfTheWindow) {
  const kova_rt::Instant t0 = sample_time(0s);
  kova_flow::FlowSender flow(1'200, t0);
  flow.controller().rate = 50e6;
  flow.set_pacer_rate(50e6);
  flow.pacer().tokens = flow.pacer().cap;
  StatsWindow w;
  kova::v1::HostStats first;
  fill_host_stats(w, t0, flow.snapshot(), first);

  std::uint64_t sent = 0;
  for (std::uint32_t i = 0; i < 10; ++i) {
    const kova_rt::Instant t = t0 + i * 50ms;
    kova_flow::EncodedFrame f;
    f.stream = 1;
    f.epoch = 1;
    f.frame_number = i;
    f.payload = std::make_shared<std::vector<std::uint8_t>>(20'000, static_cast<std::uint8_t>(i));
    if (i == 0) f.flags.bits = kova_flow::FrameFlags::KEY;
    flow.send_video_frame(std::move(f), t + 1s);
    if (i == 5) {
      flow.probe() = kova_flow::ProbeState{true, 100e6, 5, 1'200, 0, 1, t};
      flow.controller().probing = true;
    }
    for (kova_rt::Instant at = t; at < t + 50ms; at += 5ms) {
      while (auto d = flow.poll_transmit(at, 0)) sent += d->size();
    }
  }
  const auto snap = flow.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->sender_counters[1], 5u * 1'200u);  // the probe's padding bytes
  EXPECT_EQ(snap->flow_sent + snap->sender_counters[1], sent);
  ASSERT_GT(sent, 200'000u);
  kova::v1::HostStats st;
  fill_host_stats(w, t0 + 500ms, snap, st);
  const double want_kbps = static_cast<double>(sent) * 8 / 0.5 / 1000;
  EXPECT_NEAR(st.sent_kbps(), want_kbps, 1.0) << sent << " bytes in 500 ms";
}

// ---- video rate window and frame sink -----------------------------------------

TEST(VideoRateWindow, LowRateThreshold) {
  EXPECT_EQ(low_rate_threshold(20'000'000), 2'400'000u);
  EXPECT_EQ(low_rate_threshold(16'000'000), 2'400'000u);
  EXPECT_EQ(low_rate_threshold(10'000'000), 1'500'000u);
  EXPECT_EQ(low_rate_threshold(4'000'000), 1'000'000u);
  EXPECT_EQ(low_rate_threshold(0), 1'000'000u);
}

kova_rt::Instant window_time(kova_rt::Duration d) { return kova_rt::Instant{} + 50s + d; }

// A stream's checks over 3 s, one frame of `bytes` (none: no frame) every
// 250 ms just before each check; the instants of the checks that found it low.
std::vector<kova_rt::Duration> low_checks(std::optional<std::uint64_t> bytes, std::uint32_t target) {
  VideoRateWindow w(window_time(0s), 2s);
  std::vector<kova_rt::Duration> low;
  for (int i = 1; i <= 12; ++i) {
    const kova_rt::Duration at = i * 250ms;
    if (bytes) w.add(window_time(at - 1ms), *bytes);
    if (w.check(window_time(at), target)) low.push_back(at);
  }
  return low;
}

TEST(VideoRateWindow, LowStreamsAreFoundOncePerCheckAfterAWholeSpan) {
  // Key frames alone count nothing: low at every check from two seconds on.
  EXPECT_EQ(low_checks(std::nullopt, 4'000'000),
            (std::vector<kova_rt::Duration>{2000ms, 2250ms, 2500ms, 2750ms, 3000ms}));
  // 60 kB every 250 ms: 1.92 Mbit/s, above the 1 Mbit/s floor of a 4 Mbit/s
  // share, below the 2.4 Mbit/s of a 20 Mbit/s one.
  EXPECT_TRUE(low_checks(60'000, 4'000'000).empty());
  EXPECT_EQ(low_checks(60'000, 20'000'000).size(), 5u);
  // A check is not repeated before its time, nor made up after a stall.
  VideoRateWindow w(window_time(0s), 2s);
  EXPECT_FALSE(w.check(window_time(249ms), 0));
  EXPECT_TRUE(w.check(window_time(5s), 0));
  EXPECT_FALSE(w.check(window_time(5s + 249ms), 0));
  EXPECT_TRUE(w.check(window_time(5s + 250ms), 0));
}

// A long session at 60 frames a second: the window holds the frames of its
// span and no more, whether or not anyone checks it.
TEST(VideoRateWindow, StaysWithinItsSpan) {
  VideoRateWindow w(window_time(0s), 2s);
  for (int i = 0; i < 60 * 600; ++i) w.add(window_time(i * 16667us), 1'000);
  EXPECT_LE(w.frames(), 121u);
  EXPECT_EQ(w.bytes(), 1'000u * w.frames());
}

// The session's check runs over the streams that keep a window and posts a
// tiles suggestion for a low one.
TEST(VideoRateWindow, SessionCheckPostsSuggestions) {
  kova_rt::TestRuntime rt;
  SessionMedia m(make_outbound_queue().first, rt.executor());
  std::vector<std::pair<std::uint32_t, std::uint8_t>> suggested;
  m.display_posts.mode_suggestion = [&](std::uint32_t display, std::uint8_t stream, bool to_video) {
    EXPECT_FALSE(to_video);
    suggested.emplace_back(display, stream);
    return true;
  };
  DisplayStreamEntry watched;
  watched.display = 3;
  watched.stream = 9;
  watched.target->store(4'000'000);
  watched.rates.emplace(window_time(0s), 2s);
  DisplayStreamEntry unwatched;  // no adaptive display: no window, no check
  unwatched.display = 4;
  unwatched.stream = 10;
  m.streams.entries.push_back(std::move(watched));
  m.streams.entries.push_back(std::move(unwatched));
  check_video_rates(m, window_time(1s));
  EXPECT_TRUE(suggested.empty());
  check_video_rates(m, window_time(2s));
  EXPECT_EQ(suggested, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{3, 9}}));
}

struct SinkRig {
  kova_rt::TestRuntime rt;
  std::optional<kova_rt::mpsc::Receiver<MediaInput>> media;
  std::vector<std::optional<HostError>> ended;
  std::shared_ptr<FrameSink> sink;

  explicit SinkRig(std::size_t capacity = 8) {
    auto [tx, rx] = kova_rt::mpsc::channel<MediaInput>(capacity);
    media.emplace(std::move(rx));
    sink = std::make_shared<FrameSink>(std::move(tx), [this](std::optional<HostError> e) { ended.push_back(e); });
  }
  static VideoFrameItem frame(std::uint32_t number) {
    VideoFrameItem f;
    f.payload = std::make_shared<const std::vector<std::uint8_t>>(100, 1);
    f.frame_number = number;
    return f;
  }
};

// Frames go straight onto the session's media queue, moved, never copied;
// a full queue refuses (the daemon drops the frame and asks for a key one).
TEST(FrameSink, FramesReachTheMediaQueueMoved) {
  SinkRig r(2);
  VideoFrameItem f = SinkRig::frame(0);
  const auto* bytes = f.payload.data();
  ASSERT_TRUE(r.sink->try_send(std::move(f)));
  ASSERT_TRUE(r.sink->try_send(SinkRig::frame(1)));
  auto full = r.sink->try_send(SinkRig::frame(2));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), kova_rt::TrySendError::Full);
  auto first = r.media->try_recv();
  ASSERT_TRUE(first);
  const auto& got = std::get<VideoFrameItem>(*first);
  EXPECT_EQ(got.payload.data(), bytes);
  EXPECT_EQ(got.payload.owner().use_count(), 1);
  EXPECT_EQ(std::get<VideoFrameItem>(*r.media->try_recv()).frame_number, 1u);
  EXPECT_TRUE(r.ended.empty());
}

// Letting go of the sink tells the session, once, with the cell's reason;
// a session that is gone refuses frames as closed.
TEST(FrameSink, EndsWhenLetGoAndRefusesOnceTheSessionIsGone) {
  {
    SinkRig r;
    r.sink->cell()->set_end_reason(HostError(HostError::Kind::Busy));
    auto held = r.sink;
    r.sink.reset();
    EXPECT_TRUE(r.ended.empty());  // another holder keeps the stream
    held.reset();
    ASSERT_EQ(r.ended.size(), 1u);
    EXPECT_EQ(r.ended[0], HostError(HostError::Kind::Busy));
  }
  {
    SinkRig r;
    r.media.reset();
    auto sent = r.sink->try_send(SinkRig::frame(0));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), kova_rt::TrySendError::Closed);
    r.sink.reset();
    ASSERT_EQ(r.ended.size(), 1u);
    EXPECT_EQ(r.ended[0], std::nullopt);
  }
}

// What limits the rate is always named; the policer's limit and hold show
// only while the hold remains.
TEST(StatsWindow, RateControlFromTheSnapshot) {
  kova::v1::HostRateControl none;
  fill_rate_control(std::nullopt, none);
  EXPECT_EQ(none.limiter(), "start");

  struct Row {
    kova_flow::RateReason reason;
    std::optional<kova_flow::Duration> hold;
    double pushback;
    std::string limiter;
    std::uint32_t limit_kbps;
    float hold_s;
    std::uint32_t pushback_pct;
  };
  const std::vector<Row> rows = {
      {kova_flow::RateReason::Delay, std::nullopt, 1.0, "delay", 0, 0, 100},
      {kova_flow::RateReason::Policer, 2500ms, 0.5, "policer", 410, 2.5F, 50},
      // A hold that ran out: no limit, whatever the word.
      {kova_flow::RateReason::Loss, std::nullopt, 0.754, "loss", 0, 0, 75},
      {kova_flow::RateReason::Ceiling, std::nullopt, 0.996, "ceiling", 0, 0, 100},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.limiter);
    kova_flow::RateSnapshot snap;
    snap.reason = r.reason;
    snap.policer_rate = 410'700;
    snap.policer_remaining = r.hold;
    snap.pushback = r.pushback;
    snap.random_loss = 0.005;
    kova::v1::HostRateControl rate;
    fill_rate_control(snap, rate);
    EXPECT_EQ(rate.limiter(), r.limiter);
    EXPECT_EQ(rate.loss_limit_kbps(), r.limit_kbps);
    EXPECT_FLOAT_EQ(rate.loss_limit_hold_s(), r.hold_s);
    EXPECT_EQ(rate.pushback_pct(), r.pushback_pct);
    EXPECT_FLOAT_EQ(rate.random_loss_pct(), 0.5F);
    EXPECT_FALSE(rate.competitive());
  }
}

}  // namespace
}  // namespace kova_session
