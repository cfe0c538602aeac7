/*
 * Checks how VideoFlow numbers, queues and caps outgoing video, and how VideoReportHook turns
 * viewer reports into key frame requests. VideoFlow forwards frames and rate samples to a
 * VideoFlowParts object, here one that records them, while datagrams and caps are read back from
 * the flow itself. The hook keeps its requests in a queue that the caller empties, and what is
 * still in that queue decides whether a new request is added.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kova_session/media/video_flow.hpp"

namespace kova_session {
namespace {

using namespace std::chrono_literals;

// Stores what the flow passes on and returns `snap` as it is at the time of the call, so a test
// can change it after building the flow.
struct RecordingParts final : VideoFlowParts {
  std::vector<kova_flow::EncodedFrame> frames;
  std::vector<std::tuple<RateSample, kova_rt::Instant, kova_rt::Instant>> samples;
  RateSnapshot snap;
  void send_video_frame(kova_flow::EncodedFrame frame) override { frames.push_back(std::move(frame)); }
  RateSnapshot rate_snapshot() const override { return snap; }
  void push_rate_sample(const RateSample& s, kova_rt::Instant a, kova_rt::Instant b) override {
    samples.emplace_back(s, a, b);
  }
};

// Lengths below 1024 are class 1. From there each doubling adds 4, so 1024 gives 5, 2048 gives 9
// and 65536 gives 29, where it stops growing. The pairs sit on both sides of a boundary, such as
// 65535 with 25.
TEST(DatagramSizeClass, GrowsByFourPerDoublingUpTo29) {
  const std::vector<std::pair<std::size_t, std::uint64_t>> cases = {
      {0, 1},      {1023, 1},   {1024, 5},   {2047, 5},           {2048, 9},
      {65535, 25}, {65536, 29}, {131072, 29}, {std::size_t{1} << 30, 29},
  };
  for (const auto& [len, cls] : cases) EXPECT_EQ(datagram_size_class(len), cls) << len;
}

// Count and total are kept per key and stamped before the frame itself is added, so the first
// frame of a key gets 0 and 0. Each unit adds 48 to the total: for key 1 the third sample carries
// 2 * 48 = 96 and the fourth 96 + 3 * 48 = 240. The frame of key 2 in between changes neither.
TEST(VideoFlow, RecordFrameStampsPerKeyCountAndTotalBeforeCounting) {
  auto parts = std::make_shared<RecordingParts>();
  VideoFlow flow(parts);
  const kova_rt::Instant t0{}, t1 = t0 + 5ms;
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> frames = {{1, 2}, {2, 1}, {1, 3}, {1, 1}};
  for (const auto& [key, units] : frames) {
    RateSample s;
    s.key = key;
    s.units = units;
    s.count = 99;  // overwritten
    flow.record_frame(s, t0, t1);
  }
  ASSERT_EQ(parts->samples.size(), 4u);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> want = {{0, 0}, {0, 0}, {1, 96}, {2, 240}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [s, a, b] = parts->samples[i];
    EXPECT_EQ(s.count, want[i].first) << i;
    EXPECT_EQ(s.total, want[i].second) << i;
    EXPECT_EQ(a, t0);
    EXPECT_EQ(b, t1);
  }
}

TEST(VideoFlow, QueuesCopiesWithSizeClassAndPassesFramesAndSnapshots) {
  auto parts = std::make_shared<RecordingParts>();
  VideoFlow flow(parts);
  {
    std::vector<std::uint8_t> payload(1024, 0xab);
    flow.queue_datagram(payload, 7, 9);
    payload.assign(payload.size(), 0);  // the queue holds its own copy
  }
  ASSERT_EQ(flow.datagrams().size(), 1u);
  const auto& q = flow.datagrams().front();
  EXPECT_EQ(q.payload, std::vector<std::uint8_t>(1024, 0xab));
  EXPECT_EQ(q.size_class, 5u);
  EXPECT_EQ(q.value, 7u);
  EXPECT_EQ(q.extra, 9u);

  kova_flow::EncodedFrame f;
  f.frame_number = 42;
  flow.send_frame(f);
  ASSERT_EQ(parts->frames.size(), 1u);
  EXPECT_EQ(parts->frames[0].frame_number, 42u);

  parts->snap.sent = 1234;
  parts->snap.target_bps = 2'500'900;
  EXPECT_EQ(flow.snapshot().sent, 1234u);
  // The short form divides the target by 1000 and drops the remainder, so 2,500,900 becomes 2500.
  EXPECT_EQ(flow.snapshot_short(), (RateShort{1234, 2500}));
}

// A cap that is switched off or has rate 0 is no cap. The effective cap is the lower of cap A and
// the transport cap, or whichever of them is set; cap B never enters it, as the row with only B at
// 500 shows.
TEST(VideoFlow, CapsCombineWithTheTransportCap) {
  struct Case {
    RateCap other;
    bool a_on;
    std::uint32_t a;
    bool b_on;
    std::uint32_t b;
    RateCap want_a, want_eff, want_b;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, 0, true, 0, std::nullopt, std::nullopt, std::nullopt},  // a rate of 0 is off
      {std::nullopt, true, 800, false, 500, 800.0, 800.0, std::nullopt},
      {std::nullopt, false, 800, true, 500, std::nullopt, std::nullopt, 500.0},
      {600.0, true, 800, false, 0, 800.0, 600.0, std::nullopt},
      {900.0, true, 800, false, 0, 800.0, 800.0, std::nullopt},
      {600.0, false, 800, false, 0, std::nullopt, 600.0, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    VideoFlow flow(std::make_shared<RecordingParts>());
    flow.set_other_cap(c.other);
    flow.set_caps(c.a_on, c.a, c.b_on, c.b);
    EXPECT_EQ(flow.cap_a(), c.want_a) << i;
    EXPECT_EQ(flow.effective_cap(), c.want_eff) << i;
    EXPECT_EQ(flow.cap_b(), c.want_b) << i;
  }
  // A later transport cap recombines with cap A.
  VideoFlow flow(std::make_shared<RecordingParts>());
  // Cap A is remembered apart from the effective value, so lifting the transport cap of 300 brings
  // back 800.
  flow.set_caps(true, 800, false, 0);
  flow.set_other_cap(300.0);
  EXPECT_EQ(flow.effective_cap(), RateCap(300.0));
  flow.set_other_cap(std::nullopt);
  EXPECT_EQ(flow.effective_cap(), RateCap(800.0));
}

// The entry count is given separately from the bytes, so a test can build reports in which the two
// disagree.
kova_flow::Datagram report(std::uint8_t stream, std::uint8_t count, const std::vector<std::uint8_t>& entries) {
  kova_flow::VideoReport r;
  r.kind = 7;
  r.stream = stream;
  r.entry_count = count;
  r.entries = entries;
  return r;
}

// The first byte of an entry is its type, which fixes its length: 4 stands alone, 2 and 3 take
// four more bytes, and 1 takes four bytes, an item count and four bytes per item. A nack with
// count 2 thus needs eight bytes of items, and with five left the walk ends, so the trailing 4 is
// not taken as a key request. An unknown type ends it too, since its length cannot be known.
TEST(VideoReportHook, WalksEntriesAndAsksForAKeyFrameOnLossOrKeyRequest) {
  struct Case {
    const char* name;
    std::uint8_t count;
    std::vector<std::uint8_t> entries;
    bool key_frame;
  };
  const std::vector<Case> cases = {
      {"key request", 1, {4}, true},
      {"loss", 1, {2, 0, 0, 0, 1}, true},
      {"short loss ignores the report", 1, {2, 0, 0, 0}, false},
      {"nack then key request", 2, {1, 0, 0, 0, 0, 1, 9, 9, 9, 9, 4}, true},
      {"empty nack ignores the report", 2, {1, 0, 0, 0, 0, 0, 4}, false},
      {"nack short of its items", 2, {1, 0, 0, 0, 0, 2, 9, 9, 9, 9, 4}, false},
      {"ltr ack then loss", 2, {3, 0, 0, 0, 1, 2, 0, 0, 0, 1}, true},
      {"ltr ack only", 1, {3, 0, 0, 0, 1}, false},
      {"unknown type", 2, {5, 4}, false},
      {"key request past the entry count", 1, {3, 0, 0, 0, 1, 4}, false},
      {"no entries", 0, {4}, false},
  };
  for (const auto& c : cases) {
    VideoReportHook hook;
    hook.on_video_report(report(3, c.count, c.entries));
    if (c.key_frame) {
      ASSERT_EQ(hook.pending().size(), 1u) << c.name;
      EXPECT_EQ(hook.pending().front(), (PendingVideoRequest{kKeyFrameRequest, 3})) << c.name;
    } else {
      EXPECT_TRUE(hook.pending().empty()) << c.name;
    }
  }
}

// A stream has at most one request waiting, however many reports ask for it, and different streams
// do not hold each other back.
TEST(VideoReportHook, QueuesOneKeyFrameRequestPerStreamAndIgnoresOtherKinds) {
  VideoReportHook hook;
  const std::vector<std::uint8_t> key = {4};
  hook.on_video_report(report(1, 1, key));
  hook.on_video_report(report(1, 1, key));
  hook.on_video_report(report(2, 1, key));
  hook.on_video_report(kova_flow::Ping{});
  ASSERT_EQ(hook.pending().size(), 2u);
  EXPECT_EQ(hook.pending()[0].stream, 1);
  EXPECT_EQ(hook.pending()[1].stream, 2);
  // Takes the request of stream 1 as a consumer would. One entry is left, so the size of 2 below
  // shows that the repeated report was accepted.
  hook.pending().pop_front();
  hook.on_video_report(report(1, 1, key));  // taken: may be asked again
  EXPECT_EQ(hook.pending().size(), 2u);
}

}  // namespace
}  // namespace kova_session
