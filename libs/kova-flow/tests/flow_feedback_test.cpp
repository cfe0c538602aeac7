// Viewer feedback into the flow sender and the encoder target step.
#include <gtest/gtest.h>

#include "kova_flow/flow_sender.hpp"
#include "kova_test/ref_viewer.hpp"

#include "test_time.hpp"

namespace kova_flow {
namespace {

using kova_test::ref_viewer::build_rate_feedback;
using kova_test::ref_viewer::FeedbackEntry;
using kova_test::ref_viewer::ReportBuilder;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Kind = FeedbackEntry::Kind;

using testing::T0;

// Sends `n` small datagrams through the transmit step.
void send_some(FlowSender& flow, int n, Instant at) {
  for (int i = 0; i < n; ++i) {
    flow.queue_datagram(std::vector<std::uint8_t>{1, 0, 0, 0, static_cast<std::uint8_t>(i)}, at + seconds(1));
    ASSERT_TRUE(flow.poll_transmit(at, 0));
  }
}

TEST(Feedback, EntriesMatchTheHistoryAndAccumulateDeltas) {
  FlowSender flow(1200, T0);
  flow.controller().last_feedback.reset();
  // Start the counter just below the 16-bit wrap: sequences 65534, 65535, 0, 1, ...
  flow.sequence_counter()->store(65'534);
  send_some(flow, 5, T0);
  ASSERT_EQ(flow.history().size(), 5u);
  // 65534: received +4; 65535: not reported; 0: received with -2 (253);
  // 1: lost; 2: received +10.
  const std::vector<FeedbackEntry> e{{Kind::Received, 4}, {Kind::NotReported, 0}, {Kind::Received, -2},
                                     {Kind::Lost, 0}, {Kind::Received, 10}};
  flow.on_datagram(build_rate_feedback(65'534, 1'000'000, 0, e), T0 + milliseconds(30));
  const auto& h = flow.history();
  EXPECT_EQ(h[0].state, SentRecord::kReceived);
  EXPECT_EQ(h[1].state, SentRecord::kSent);
  EXPECT_EQ(h[2].state, SentRecord::kReceived);
  EXPECT_EQ(h[3].state, SentRecord::kLost);
  EXPECT_EQ(h[4].state, SentRecord::kReceived);
  std::vector<std::int64_t> arrivals;
  for (const auto& [a, size] : flow.controller().acked) arrivals.push_back(a);
  EXPECT_EQ(arrivals, (std::vector<std::int64_t>{1'001'000, 1'000'500, 1'003'000}));

  // A lost packet reported received later is not passed on again; records
  // already received are left alone.
  const std::vector<FeedbackEntry> again{{Kind::Received, 0}, {Kind::Received, 1}};
  flow.on_datagram(build_rate_feedback(0, 1'000'000, 0, again), T0 + milliseconds(40));
  EXPECT_EQ(h[3].state, SentRecord::kReceived);
  EXPECT_EQ(flow.controller().acked.size(), 3u);
}

struct Nack : ::testing::Test {
  FlowSender flow{1200, T0};
  Nack() {
    flow.controller().last_feedback.reset();
    EncodedFrame f;
    f.stream = 1;
    f.epoch = 7;
    f.frame_number = 3;
    f.flags.bits = FrameFlags::KEY;
    f.payload = std::make_shared<std::vector<std::uint8_t>>(3000, 0xAB);  // 3 shards of 1,000
    flow.send_video_frame(std::move(f), T0 + seconds(5));
    for (Instant t = T0; t < T0 + milliseconds(50); t += milliseconds(1))
      while (flow.poll_transmit(t, 0)) {
      }
  }
  std::vector<std::uint8_t> nack(std::uint16_t first, std::uint16_t count) {
    const ReportBuilder::Range r{first, count};
    return ReportBuilder(1, 7).nack(3, std::span(&r, 1)).build();
  }
};

TEST_F(Nack, ServesDataShardsOnceWithinTheHold) {
  const auto& q = flow.video().queue().shards;
  ASSERT_TRUE(q.empty());
  // Indexes past the last data shard (and so parity) are not served.
  flow.on_datagram(nack(1, 8), T0 + milliseconds(60));
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].shard_index, 1);
  EXPECT_EQ(q[0].flags, datagram_flags::kVideoKey | datagram_flags::kVideoRetransmission);
  EXPECT_EQ(q[1].flags, datagram_flags::kVideoKey | datagram_flags::kVideoRetransmission | datagram_flags::kVideoLastShard);
  EXPECT_EQ(q[1].payload.length, 1000);
  // The RTT is 100 ms: the hold is half of it outside priority mode.
  flow.on_datagram(nack(1, 1), T0 + milliseconds(109));
  EXPECT_EQ(flow.counters().retransmitted_shards, 2u);
  flow.on_datagram(nack(1, 1), T0 + milliseconds(110));
  EXPECT_EQ(flow.counters().retransmitted_shards, 3u);
  // Another epoch is ignored whole.
  const ReportBuilder::Range r{0, 1};
  flow.on_datagram(ReportBuilder(1, 8).nack(3, std::span(&r, 1)).build(), T0 + milliseconds(200));
  EXPECT_EQ(flow.counters().retransmitted_shards, 3u);
}

TEST_F(Nack, LossAndKeyRequestAskForAKeyFrame) {
  flow.on_datagram(ReportBuilder(1, 7).loss(3).build(), T0 + milliseconds(60));
  const auto& s = flow.video().streams().at(1);
  EXPECT_TRUE(s.key_lost);
  EXPECT_EQ(s.attempts, 1u);
  EXPECT_TRUE(s.skipping_since);
  bool key = false;
  while (auto e = flow.poll_event()) key = key || std::holds_alternative<KeyFrameNeeded>(*e);
  EXPECT_TRUE(key);
  // An acknowledgement of the key frame resets the attempts and drops the tail.
  flow.on_datagram(ReportBuilder(1, 7).ltr_ack(3).build(), T0 + milliseconds(70));
  EXPECT_TRUE(s.key_acked);
  EXPECT_FALSE(s.tail);
}

TEST(Pong, FirstSampleSetsTheRttAndAMismatchedTimeIsIgnored) {
  FlowSender flow(1200, T0);
  ASSERT_TRUE(flow.poll_transmit(T0, 0));  // ping 1, sent at 0 us
  flow.on_datagram(build_pong(1, 5, 0, 0), T0 + milliseconds(30));
  EXPECT_EQ(flow.rtt(), milliseconds(100));
  flow.on_datagram(build_pong(1, 0, 100, 2'100), T0 + milliseconds(30));
  EXPECT_EQ(flow.rtt(), milliseconds(28));
  EXPECT_EQ(flow.controller().rtt, milliseconds(28));
}

TEST(Target, VideoBudgetFrameRateAndPublishing) {
  FlowSender flow(1200, T0);
  kova_flow::PathStats st;
  st.rtt = milliseconds(20);
  flow.on_path_stats(RouteKind::RelayWs, st, 1200, T0);  // no repair on this route
  flow.controller().last_feedback.reset();
  flow.controller().rate = 10'000'000;
  flow.set_frame_rate(60);
  // A full link: nothing is emitted, so no ping counts as small traffic.
  constexpr std::uint64_t kFull = 1 << 30;
  flow.poll_transmit(T0, kFull);
  EXPECT_EQ(flow.poll_event(), (FlowEvent{TargetUpdate{9'500'000, 60}}));
  EXPECT_TRUE(flow.controller().app_limited);  // nothing offered yet

  // Under 2 %: nothing; under 95 %: at once.
  flow.controller().rate = 10'100'000;
  flow.poll_transmit(T0 + seconds(1), kFull);
  EXPECT_EQ(flow.poll_event(), std::nullopt);
  flow.controller().rate = 9'400'000;
  flow.poll_transmit(T0 + seconds(1), kFull);
  EXPECT_EQ(flow.poll_event(), (FlowEvent{TargetUpdate{8'930'000, 60}}));

  // Frame-rate hysteresis: 30 fps below 2 Mbit/s, back to 60 only at 2.2.
  for (const auto& [rate, fps] : {std::pair{2'094'737.0, 30u}, {2'105'264.0, 30u}, {2'315'790.0, 60u}}) {
    flow.controller().rate = rate;
    flow.poll_transmit(T0 + seconds(2), kFull);
    std::optional<FlowEvent> last;
    while (auto e = flow.poll_event()) last = e;
    if (last) {
      EXPECT_EQ(std::get<TargetUpdate>(*last).frame_rate, fps) << rate;
    }
    EXPECT_EQ(flow.encoder_target().published_fps, fps) << rate;
  }
}

TEST(Target, AppLimitedFlowProbesAtTwiceTheRate) {
  FlowSender flow(1200, T0);
  flow.controller().last_feedback.reset();
  flow.controller().rate = 1'000'000;
  EncodedFrame f;
  f.payload = std::make_shared<std::vector<std::uint8_t>>(100, 1);
  f.flags.bits = FrameFlags::KEY;
  flow.send_video_frame(std::move(f), T0 + seconds(1));
  flow.poll_transmit(T0, 0);
  ASSERT_TRUE(flow.probe().probing);
  EXPECT_DOUBLE_EQ(flow.probe().rate, 2'000'000);
  EXPECT_EQ(flow.probe().packet_count, 5u);
  EXPECT_TRUE(flow.controller().probing);
  EXPECT_EQ(flow.controller().probes.at(flow.probe().cluster).expected, 5u);
  // A queue delay of 10 ms prevents the next one.
  flow.controller().probing = false;
  flow.controller().queue_delay = milliseconds(10);
  flow.poll_transmit(T0 + seconds(6), 0);
  EXPECT_EQ(flow.controller().probe_count, 1u);
}

}  // namespace
}  // namespace kova_flow
