#include "kova_flow/flow_sender.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kova_flow/datagram.hpp"

#include "test_time.hpp"

namespace kova_flow {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

using testing::T0;

SharedBytes bytes_of(std::size_t n) {
  auto v = std::make_shared<std::vector<std::uint8_t>>(n);
  for (std::size_t i = 0; i < n; ++i) (*v)[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

EncodedFrame key_frame(std::uint32_t number, std::size_t n, std::uint8_t stream = 1) {
  EncodedFrame f;
  f.stream = stream;
  f.frame_number = number;
  f.epoch = 1;
  f.payload = bytes_of(n);
  f.flags.bits = FrameFlags::KEY;
  return f;
}

// The next event that is not a TargetUpdate (the transmit step publishes
// those on its own schedule).
std::optional<FlowEvent> next_request(FlowSender& flow) {
  for (;;) {
    auto e = flow.poll_event();
    if (!e || !std::holds_alternative<TargetUpdate>(*e)) return e;
  }
}

struct Sent {
  Instant at;
  std::vector<std::uint8_t> bytes;
  std::uint8_t kind() const { return bytes[0]; }
};

// A link that drains instantly: it calls the transmit step whenever the flow
// asks to be woken and takes every datagram handed out.
struct FakeLink {
  explicit FakeLink(FlowSender& f) : flow(f) {}
  FlowSender& flow;
  std::vector<Sent> sent;
  std::uint64_t queued = 0;
  void poll_at(Instant t) {
    while (auto d = flow.poll_transmit(t, queued)) sent.push_back({t, *d});
  }
  void run_until(Instant end) {
    Instant t = flow.latest();
    while (t <= end) {
      poll_at(t);
      const auto w = flow.next_wakeup();
      if (!w) break;
      t = std::max(*w, t + microseconds(1));
    }
  }
  std::vector<std::uint8_t> kinds() const {
    std::vector<std::uint8_t> out;
    for (const auto& s : sent) out.push_back(s.kind());
    return out;
  }
};

struct Flow : ::testing::Test {
  FlowSender flow{1200, T0};
  FakeLink link{flow};
  Flow() {
    flow.controller().rate = 50e6;
    flow.set_pacer_rate(50e6);
    flow.pacer().tokens = flow.pacer().cap;
  }
};

TEST_F(Flow, PriorityOrderOtherAudioPingProbeThenVideo) {
  flow.send_video_frame(key_frame(1, 3000), T0 + seconds(5));
  AudioFrame a;
  a.payload = bytes_of(100);
  a.frame_ms = 20;
  flow.send_audio_frame(a, T0);
  const std::vector<std::uint8_t> other{1, 0, 0, 0, 9, 9};
  EXPECT_FALSE(flow.queue_datagram(other, T0 + seconds(1)));
  flow.probe() = ProbeState{true, 100e6, 2, 300, 0, 7, T0};
  flow.controller().probing = true;
  link.poll_at(T0);
  const std::vector<std::uint8_t> want{1, 3, 9, 11, 11, 4, 4, 4};
  ASSERT_GE(link.sent.size(), want.size());
  auto kinds = link.kinds();
  kinds.resize(want.size());
  EXPECT_EQ(kinds, want);
  EXPECT_FALSE(flow.probe().probing);
  for (int i : {3, 4}) EXPECT_EQ(link.sent[i].bytes.size(), 300u);
  // Every datagram got the next sequence number and a history record.
  for (std::size_t i = 0; i < link.sent.size(); ++i)
    EXPECT_EQ((link.sent[i].bytes[2] << 8) | link.sent[i].bytes[3], static_cast<int>(i));
  ASSERT_EQ(flow.history().size(), link.sent.size());
  EXPECT_EQ(flow.history()[3].kind, 1u);
  EXPECT_EQ(flow.history()[3].cluster, 7u);
  EXPECT_EQ(flow.history()[5].kind, 0u);
}

TEST_F(Flow, LinkBacklogAboveAllowanceHoldsEverything) {
  flow.queue_datagram(std::vector<std::uint8_t>{1, 0, 0, 0}, T0 + seconds(1));
  // 50 Mbit/s: two milliseconds are 12,500 bytes.
  EXPECT_FALSE(flow.poll_transmit(T0, 12'501));
  EXPECT_TRUE(flow.poll_transmit(T0, 12'500));
  EXPECT_TRUE(flow.poll_transmit(T0, 12'500));  // the ping
  EXPECT_FALSE(flow.poll_transmit(T0, 0));       // nothing else queued
}

TEST_F(Flow, PacerHoldsItsRate) {
  // The pacer runs at 1.25 times the rate; at the rate limit no probe starts.
  flow.set_rate_limits(true, 800'000, false, 0);
  flow.poll_transmit(T0, 1 << 30);
  flow.pacer().tokens = 0;
  for (std::uint32_t i = 0; i < 4; ++i) flow.send_video_frame(key_frame(i + 1, 60'000, static_cast<std::uint8_t>(i)), T0 + seconds(30));
  link.run_until(T0 + seconds(1));
  std::uint64_t video = 0;
  for (const auto& s : link.sent)
    if (s.kind() == 4 || s.kind() == 5) video += s.bytes.size();
  // One second at the rate, give or take the last datagram.
  EXPECT_GE(video, 125'000u - 1'300u);
  EXPECT_LE(video, 125'000u + 1'300u);
}

TEST_F(Flow, PathBudgetHoldsCapacityAndChargesOtherTraffic) {
  PathStats st;
  st.capacity = 1'000'000;
  st.rtt = milliseconds(20);
  flow.on_path_stats(RouteKind::DirectInternet, st, 1200, T0);
  ASSERT_TRUE(flow.path_budget());
  EXPECT_DOUBLE_EQ(flow.path_budget()->rate, 118'750);
  EXPECT_DOUBLE_EQ(flow.path_budget()->cap, 32'768);
  EXPECT_NEAR(*flow.path_cap(), 1e6 * 0.95 * 1200 / 1259, 1e-6);
  flow.controller().rate = 50e6;
  flow.controller().last_feedback.reset();  // no feedback timeout halving here
  for (std::uint32_t i = 0; i < 4; ++i) flow.send_video_frame(key_frame(i + 1, 60'000, static_cast<std::uint8_t>(i)), T0 + seconds(30));
  link.run_until(T0 + seconds(1));
  std::uint64_t charged = 0;
  for (const auto& s : link.sent) charged += s.bytes.size() + 59;

  // The pacer (1.25 times the path cap) is a little under the budget plus
  // its burst over this one second; the budget bounds it from above.
  EXPECT_GE(charged, 118'750u + 32'768u - 3'000u);
  EXPECT_LE(charged, 118'750u + 32'768u + 1'300u);

  // Other traffic: the link sent 10,000 bytes more while the flow's own
  // departures grew by 8,000 (8,000 - 26 overhead per datagram).
  FlowSender f(1200, T0);
  st.capacity = 10'000'000;
  f.on_path_stats(RouteKind::DirectInternet, st, 1200, T0);
  EXPECT_DOUBLE_EQ(f.path_budget()->rate, 1'187'500);
  EXPECT_DOUBLE_EQ(f.path_budget()->cap, 156'250);
  f.controller().rate = 50e6;
  f.set_pacer_rate(50e6);
  f.pacer().tokens = f.pacer().cap;
  const double p0 = f.pacer().tokens, b0 = f.path_budget()->tokens;
  st.sent_bytes = 10'000;
  std::vector<std::uint8_t> d(8000 - 26, 0);
  d[0] = 11;
  f.queue_datagram(d, T0 + seconds(1));
  ASSERT_TRUE(f.poll_transmit(T0, 0));
  const double p1 = f.pacer().tokens, b1 = f.path_budget()->tokens;
  f.on_path_stats(RouteKind::DirectInternet, st, 1200, T0);
  EXPECT_EQ(f.counters().other_traffic_bytes, 2'000u);
  EXPECT_DOUBLE_EQ(p1 - f.pacer().tokens, 2'000);
  EXPECT_DOUBLE_EQ(b1 - f.path_budget()->tokens, 2'054);
  EXPECT_LT(p1, p0);
  EXPECT_LT(b1, b0);
}

// The bytes of the link's packets that carried the session's downloads
// yield to the media by their own share: they are no other traffic, neither
// charged to the pacer or the path budget nor counted, and what one sample
// cannot take off waits for the next; the link's other bytes still are.
TEST(FlowOtherTraffic, DownloadBytesAreNotChargedToTheMedia) {
  FlowSender f(1200, T0);
  PathStats st;
  st.capacity = 10'000'000;
  f.on_path_stats(RouteKind::DirectInternet, st, 1200, T0);
  f.controller().rate = 50e6;
  f.set_pacer_rate(50e6);
  struct Step {
    std::uint64_t link_sent;  // more bytes the link sent (none of them the flow's)
    std::uint64_t bulk;       // more of them that carried the downloads
    std::uint64_t charged;    // other traffic, as the flow takes it
  };
  // Counted ahead of the link's sent bytes, the bulk bytes come off the
  // next samples.
  const Step steps[] = {{0, 30'000, 0}, {10'000, 0, 0}, {25'000, 0, 5'000}, {3'000, 2'000, 1'000}};
  std::uint64_t other = 0;
  for (const auto& step : steps) {
    st.sent_bytes += step.link_sent;
    st.yielding_bytes += step.bulk;
    f.pacer().tokens = f.pacer().cap;
    const double p0 = f.pacer().tokens, b0 = f.path_budget()->tokens;
    f.on_path_stats(RouteKind::DirectInternet, st, 1200, T0);
    other += step.charged;
    EXPECT_EQ(f.counters().other_traffic_bytes, other);
    EXPECT_DOUBLE_EQ(p0 - f.pacer().tokens, static_cast<double>(step.charged));
    if (step.charged == 0) EXPECT_EQ(f.path_budget()->tokens, b0);
    else EXPECT_LT(f.path_budget()->tokens, b0);
  }
}

TEST_F(Flow, RouteChangesSetRepairPolicerThresholdAndStartRate) {
  PathStats st;
  st.rtt = milliseconds(2);
  flow.on_path_stats(RouteKind::DirectLan, st, 1200, T0);
  EXPECT_DOUBLE_EQ(flow.controller().rate, 10'000'000);
  flow.set_priority_mode(true);
  st.rtt = microseconds(50);
  flow.on_path_stats(RouteKind::DirectInternet, st, 1200, T0);
  EXPECT_DOUBLE_EQ(flow.controller().rate, 20'000'000);
  EXPECT_EQ(flow.rtt(), microseconds(100));
  EXPECT_EQ(flow.controller().rtt, milliseconds(1));
  flow.on_path_stats(RouteKind::RelayWs, st, 1200, T0);
  EXPECT_FALSE(flow.repair_enabled());
  EXPECT_TRUE(flow.policer_enabled());
  EXPECT_EQ(flow.controller().queue_threshold, milliseconds(100));
  st.rtt = microseconds(500);
  st.cwnd = 30'000;
  flow.on_path_stats(RouteKind::DirectInternet, st, 1200, T0);
  EXPECT_TRUE(flow.repair_enabled());
  EXPECT_FALSE(flow.policer_enabled());
  EXPECT_EQ(flow.controller().queue_threshold, milliseconds(40));
  EXPECT_EQ(flow.rate_limit(), 240'000'000.0);
}

TEST_F(Flow, PingsComeNineQuickThenEverySecond) {
  std::vector<std::pair<Instant, std::uint32_t>> pings;
  for (Instant t = T0; t <= T0 + milliseconds(1200); t += milliseconds(20)) {
    link.poll_at(t);
  }
  for (const auto& s : link.sent) {
    auto p = parse_datagram(s.bytes);
    ASSERT_TRUE(p);
    pings.emplace_back(s.at, std::get<Ping>(*p).ping_id);
  }
  ASSERT_EQ(pings.size(), 10u);
  for (std::uint32_t i = 0; i < 9; ++i) {
    EXPECT_EQ(pings[i].second, i + 1);
    EXPECT_EQ(pings[i].first, T0 + milliseconds(20) * i);
  }
  EXPECT_EQ(pings[9].first, pings[8].first + seconds(1));
}

TEST_F(Flow, LateAudioAndStallShift) {
  AudioFrame a;
  a.payload = bytes_of(10);
  a.frame_ms = 20;
  flow.send_audio_frame(a, T0);
  flow.send_audio_frame(a, T0 + nanoseconds(1));
  auto d = flow.poll_transmit(T0 + milliseconds(20) + nanoseconds(1), 0);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)[0], 3);
  EXPECT_EQ(flow.counters().late_audio, 1u);

  // A 60 ms gap between calls moves queued deadlines; 50 ms does not.
  FlowSender f(1200, T0);
  f.controller().rate = 50e6;
  f.set_pacer_rate(1);  // keep the shards queued
  f.pacer().tokens = -1;
  f.poll_transmit(T0, 0);
  f.send_video_frame(key_frame(1, 3000), T0 + seconds(5));
  const Instant d0 = f.video().queue().shards.front().deadline;
  f.poll_transmit(T0 + milliseconds(50), 0);
  EXPECT_EQ(f.video().queue().shards.front().deadline, d0);
  f.poll_transmit(T0 + milliseconds(110), 0);
  EXPECT_EQ(f.video().queue().shards.front().deadline, d0 + milliseconds(60));
}

TEST_F(Flow, ExpiredShardsBreakTheFrameAndAskForAKeyFrame) {
  flow.send_video_frame(key_frame(1, 3000), T0 + milliseconds(100));
  ASSERT_FALSE(flow.video().queue().shards.empty());
  const Instant dl = flow.video().queue().shards.front().deadline;
  // A full link keeps every shard queued while the expiry steps run.
  flow.poll_transmit(dl - nanoseconds(1), 1 << 30);
  EXPECT_FALSE(flow.video().queue().shards.empty());
  flow.poll_transmit(dl, 1 << 30);
  EXPECT_TRUE(flow.video().queue().shards.empty());
  EXPECT_EQ(flow.video().queue().queued_bytes, 0u);
  const auto& s = flow.video().streams().at(1);
  EXPECT_TRUE(s.skipping_since);
  EXPECT_TRUE(s.key_lost);
  EXPECT_EQ(next_request(flow), FlowEvent{KeyFrameNeeded{1}});
  EXPECT_EQ(next_request(flow), std::nullopt);
}

TEST_F(Flow, HistoryFillsGapsLeftByOtherSenders) {
  flow.queue_datagram(std::vector<std::uint8_t>{1, 0, 0, 0}, T0 + seconds(1));
  ASSERT_TRUE(flow.poll_transmit(T0, 0));
  ASSERT_EQ(flow.history().size(), 1u);
  const std::vector<std::uint8_t> feedback{6, 0, 0xAB, 0xCD};
  flow.queue_datagram(feedback, T0 + seconds(1));
  flow.queue_datagram(std::vector<std::uint8_t>{1, 0, 0, 0}, T0 + seconds(1));
  flow.sequence_counter()->fetch_add(5);
  auto fb = flow.poll_transmit(T0, 0);
  ASSERT_TRUE(fb);
  EXPECT_EQ(*fb, feedback);  // RATE_FEEDBACK keeps its bytes and leaves no record
  ASSERT_EQ(flow.history().size(), 1u);
  ASSERT_TRUE(flow.poll_transmit(T0, 0));
  ASSERT_EQ(flow.history().size(), 7u);      // the first, five gaps, then this one
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(flow.history()[i].state, SentRecord::kGap);
  EXPECT_EQ(flow.history()[6].seq, 6u);
}

TEST_F(Flow, SmallOperations) {
  EXPECT_EQ(flow.poll_event(), std::nullopt);
  flow.set_rate_limits(true, 0, true, 5);
  EXPECT_EQ(flow.rate_limit(), std::nullopt);
  flow.set_rate_limits(true, 700'000, false, 0);
  EXPECT_EQ(flow.rate_limit(), 700'000.0);

  // A shrinking limit removes exactly the shards that no longer fit.
  flow.set_pacer_rate(1);
  flow.pacer().tokens = -1;
  flow.send_video_frame(key_frame(1, 2000), T0 + seconds(5));
  flow.set_datagram_limit(1200);
  const auto before = flow.video().queue().shards.size();
  flow.set_datagram_limit(0);
  EXPECT_EQ(flow.max_datagram(), 1200u);
  EXPECT_EQ(flow.video().queue().shards.size(), before);
  flow.set_datagram_limit(1039);  // the shards are 1,000 bytes + 40
  EXPECT_TRUE(flow.video().queue().shards.empty());
  EXPECT_EQ(flow.video().counters().purged_shards, before);
}

// ---- The video flow's frame records, size classes, caps and short snapshot

// The session's hooks into its video flow, case by case.
TEST_F(Flow, VideoFlowHooks) {
  // Queued datagrams are filed under the class of their length.
  const std::pair<std::size_t, std::uint32_t> classes[] = {
      {0, 1},      {1'023, 1},  {1'024, 5},  {2'047, 5},  {2'048, 9},
      {4'096, 13}, {65'535, 25}, {65'536, 29}, {1'048'576, 29},
  };
  for (const auto& [length, size_class] : classes) {
    EXPECT_EQ(datagram_size_class(length), size_class) << length;
    flow.queue_datagram(std::vector<std::uint8_t>(length, 1), T0 + seconds(1));
    EXPECT_EQ(flow.queued_datagrams().back().size_class, size_class) << length;
    EXPECT_EQ(flow.queued_datagrams().back().bytes.size(), length);
  }

  // Caps: A holds only when on and not 0; the effective cap is A within the
  // other cap; B stands alone.
  struct Caps {
    const char* name;
    std::optional<double> other;
    bool a_on;
    double a;
    bool b_on;
    double b;
    RateCap want_a, want_effective, want_b;
  };
  const Caps caps[] = {
      {"A on at 0 holds nothing", std::nullopt, true, 0, true, 0, {false, 0}, {false, 0}, {false, 0}},
      {"A alone", std::nullopt, true, 800, false, 300, {true, 800}, {true, 800}, {false, 300}},
      {"A below the other", 1'000.0, true, 800, true, 300, {true, 800}, {true, 800}, {true, 300}},
      {"the other below A", 500.0, true, 800, false, 0, {true, 800}, {true, 500}, {false, 0}},
      {"the other without A", 500.0, false, 800, false, 0, {false, 800}, {true, 500}, {false, 0}},
  };
  for (const auto& c : caps) {
    RateCaps r;
    r.set_other(c.other);
    r.set(c.a_on, c.a, c.b_on, c.b);
    EXPECT_EQ(r.a.on, c.want_a.on) << c.name;
    EXPECT_EQ(r.a.kbps, c.want_a.kbps) << c.name;
    EXPECT_EQ(r.b.on, c.want_b.on) << c.name;
    EXPECT_EQ(r.b.kbps, c.want_b.kbps) << c.name;
    EXPECT_EQ(r.effective.on, c.want_effective.on) << c.name;
    EXPECT_EQ(r.effective.kbps, c.want_effective.kbps) << c.name;
  }
  // The flow's limits in bit/s come from its caps, exactly as given, and the
  // congestion window's rate is the other cap.
  flow.set_rate_limits(true, 2'500'999, true, 1'234'567);
  EXPECT_EQ(flow.caps().a.kbps, 2'500.999);
  ASSERT_TRUE(flow.snapshot()->limit_a && flow.snapshot()->limit_b);
  EXPECT_EQ(*flow.snapshot()->limit_a, 2'500'999.0);
  EXPECT_EQ(*flow.snapshot()->limit_b, 1'234'567.0);
  EXPECT_EQ(flow.rate_limit(), 2'500'999.0);
  PathStats st;
  st.rtt = milliseconds(100);
  st.cwnd = 12'500;  // 1 Mbit/s over 100 ms
  flow.on_path_stats(RouteKind::DirectLan, st, 1200, T0);
  EXPECT_EQ(flow.caps().other.kbps, 1'000.0);
  EXPECT_EQ(flow.rate_limit(), 1'000'000.0);
  flow.set_caps(true, 0, false, 0);
  EXPECT_EQ(flow.rate_limit(), 1'000'000.0);
  EXPECT_EQ(flow.snapshot()->limit_a, std::nullopt);

  // Frames are numbered per stream in the order the streams came, 48 ticks
  // per millisecond, and land in the rate controller's frame history.
  struct Frame {
    std::uint8_t key;
    std::uint8_t units;
    std::uint32_t count, total;
  };
  const Frame frames[] = {{1, 17, 0, 0}, {1, 17, 1, 816}, {2, 100, 0, 0}, {1, 33, 2, 1'632}, {2, 100, 1, 4'800}};
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    FrameSample sample;
    sample.key = frames[i].key;
    sample.units = frames[i].units;
    sample.bytes = 1'000 + static_cast<std::uint32_t>(i);
    flow.record_frame(sample, T0 + milliseconds(10 * i), T0 + seconds(1));
    const auto& kept = flow.controller().history.entries().back();
    EXPECT_EQ(kept.sample.count, frames[i].count) << i;
    EXPECT_EQ(kept.sample.total, frames[i].total) << i;
    EXPECT_EQ(kept.sample.bytes, sample.bytes) << i;
    EXPECT_EQ(kept.at, T0 + milliseconds(10 * i));
  }
  ASSERT_EQ(flow.frame_records().entries().size(), 2u);
  EXPECT_EQ(flow.frame_records().entries()[0].key, 1);
  EXPECT_EQ(flow.frame_records().entries()[0].count, 3u);
  EXPECT_EQ(flow.frame_records().entries()[0].total, 3'216u);
  EXPECT_EQ(flow.frame_records().entries()[1].total, 9'600u);
  // The history keeps one second.
  flow.record_frame(FrameSample{}, T0 + milliseconds(1'015), T0 + seconds(2));
  EXPECT_EQ(flow.controller().history.entries().size(), 4u);

  // The short snapshot is two figures of the whole one.
  link.poll_at(T0);
  const auto whole = flow.snapshot();
  const auto short_form = flow.snapshot_short();
  ASSERT_TRUE(whole && short_form);
  EXPECT_GT(short_form->flow_sent, 0u);
  EXPECT_EQ(short_form->flow_sent, whole->flow_sent);
  EXPECT_EQ(short_form->frame_rate, whole->target_frame_rate);
}

// ---- Tail repair -----------------------------------------------------------

struct Tail : Flow {
  Tail() {
    PathStats st;
    st.rtt = milliseconds(50);
    flow.on_path_stats(RouteKind::RelayUdp, st, 1200, T0);
    flow.controller().rate = 50e6;
    // The route change starts the feedback clock; these tests give no
    // feedback, so only those that want the timeout set the clock.
    flow.controller().last_feedback.reset();
  }
  std::vector<Sent> repairs() const {
    std::vector<Sent> out;
    for (const auto& s : link.sent)
      if ((s.kind() == 4 || s.kind() == 5) && (s.bytes[1] & 0x10)) out.push_back(s);
    return out;
  }
};

TEST_F(Tail, WaitsDoubleThenGivesUp) {
  flow.send_video_frame(key_frame(9, 3000), T0 + seconds(5));
  link.poll_at(T0);
  ASSERT_TRUE(flow.video().queue().shards.empty());
  // The wait started with the call that found the frame gone.
  const Instant left = T0;
  link.poll_at(left + milliseconds(250) - nanoseconds(1));
  EXPECT_TRUE(repairs().empty());
  link.poll_at(left + milliseconds(250));
  ASSERT_EQ(repairs().size(), 1u);
  link.poll_at(left + milliseconds(750) - nanoseconds(1));
  EXPECT_EQ(repairs().size(), 1u);
  link.poll_at(left + milliseconds(750));
  ASSERT_EQ(repairs().size(), 2u);
  EXPECT_EQ(flow.counters().tail_repairs, 2u);
  EXPECT_EQ(flow.counters().class_bytes[6], repairs()[0].bytes.size() * 2);
  while (flow.poll_event()) {
  }
  flow.video().streams().at(1).last_request.reset();
  link.poll_at(left + milliseconds(1750) - nanoseconds(1));
  EXPECT_TRUE(flow.video().streams().at(1).tail);
  link.poll_at(left + milliseconds(1750));
  EXPECT_FALSE(flow.video().streams().at(1).tail);
  EXPECT_EQ(next_request(flow), FlowEvent{KeyFrameNeeded{1}});
  EXPECT_EQ(repairs().size(), 2u);
}

TEST_F(Tail, AcknowledgedOrTimedOutTails) {
  flow.send_video_frame(key_frame(9, 3000), T0 + seconds(5));
  link.poll_at(T0);
  flow.video().streams().at(1).highest_acked = 9;
  link.poll_at(T0 + seconds(2));
  EXPECT_TRUE(repairs().empty());
  EXPECT_FALSE(flow.video().streams().at(1).tail);

  // With the feedback timed out, two repairs and then only a restarted wait.
  flow.send_video_frame(key_frame(10, 3000), T0 + seconds(5));
  Instant t = T0 + seconds(2);
  link.poll_at(t);
  flow.controller().last_feedback = t;
  for (int i = 0; i < 8; ++i) link.poll_at(t += milliseconds(500));
  EXPECT_EQ(repairs().size(), 2u);
  EXPECT_TRUE(flow.video().streams().at(1).tail);
  EXPECT_EQ(flow.video().streams().at(1).tail->attempts, 2u);
  EXPECT_EQ(next_request(flow), std::nullopt);
}

TEST_F(Tail, RepairShardIsTheFramesLastDataShard) {
  struct Case {
    std::uint32_t length;
    std::uint16_t index, block, data_shards;
    std::uint32_t offset, bytes;
  };
  const Case cases[] = {
      {1000, 2, 0, 3, 800, 200},
      {12'800, 31, 0, 32, 12'400, 400},
      {12'801, 0, 1, 1, 12'800, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    FlowSender f(1200, T0);
    FakeLink l{f};
    auto& s = f.video().streams()[2];
    s.epoch = 1;
    FrameShape shape;
    shape.epoch = 1;
    shape.frame_number = 4;
    shape.frame_length = c.length;
    shape.shard_length = 400;
    shape.block_count = static_cast<std::uint16_t>(c.block + 1);
    shape.flags = datagram_flags::kVideoLtr;
    shape.stream = 2;
    shape.parity_counts = {3, 1};
    shape.payload = bytes_of(c.length);
    s.tail = TailFrame{shape, T0, 0};
    l.poll_at(T0 + milliseconds(400));
    ASSERT_FALSE(l.sent.empty());
    auto p = parse_datagram(l.sent.back().bytes);
    ASSERT_TRUE(p) << p.error().text();
    const auto& v = std::get<Video>(*p);
    EXPECT_EQ(v.flags, datagram_flags::kVideoLtr | 0x50);
    EXPECT_EQ(v.shard_index, c.index);
    EXPECT_EQ(v.block_index, c.block);
    EXPECT_EQ(v.data_shards, c.data_shards);
    EXPECT_EQ(v.parity_shards, shape.parity_counts[c.block]);
    ASSERT_EQ(v.payload.size(), c.bytes);
    EXPECT_TRUE(std::equal(v.payload.begin(), v.payload.end(), shape.payload.begin() + c.offset));
  }
}

}  // namespace
}  // namespace kova_flow
