/*
 * Checks how a PassFlow turns encoded frames into datagrams and viewer reports into events. Video
 * and audio frames are queued, polled out as raw bytes and decoded again with parse_datagram, so
 * the assertions read the wire fields rather than internal state. Time and link backlog are passed
 * in by hand, which makes deadline and backlog results repeatable without sleeping.
 */
#include "kova_flow/pass_flow.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "test_time.hpp"

namespace kova_flow {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using testing::T0;

EncodedFrame frame_of(std::size_t n) {
  auto v = std::make_shared<std::vector<std::uint8_t>>(n);
  for (std::size_t i = 0; i < n; ++i) (*v)[i] = static_cast<std::uint8_t>(i * 13);
  EncodedFrame f;
  f.stream = 2;
  f.frame_number = 7;
  f.epoch = 3;
  f.payload = v;
  f.flags.bits = FrameFlags::KEY | FrameFlags::LTR;
  return f;
}

// Polls at T0 with no backlog, so frames queued with a T0 deadline are not yet late. The bytes
// stay in the caller's `keep`, which outlives the parsed results; pass it in empty, since whatever
// it already holds is parsed again.
std::vector<Video> drain(PassFlow& flow, std::vector<std::vector<std::uint8_t>>& keep) {
  std::vector<Video> out;
  while (auto d = flow.poll_transmit(T0, 0)) keep.push_back(*d);
  for (const auto& b : keep) {
    auto p = parse_datagram(b);
    EXPECT_TRUE(p) << p.error().text();
    if (p) out.push_back(std::get<Video>(*p));
  }
  return out;
}

TEST(PassFlow, CutsFramesIntoUnbalancedShards) {
  PassFlow flow(1200);
  flow.send_video_frame(frame_of(100'000), T0);
  std::vector<std::vector<std::uint8_t>> keep;
  const auto v = drain(flow, keep);
  // Each 1,200-byte datagram carries 1,160 payload bytes: 86 full shards make 99,760, and the 87th
  // holds the last 240.
  ASSERT_EQ(v.size(), 87u);
  std::uint32_t total = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].shard_length, 1160);
    EXPECT_EQ(v[i].block_count, 3);
    EXPECT_EQ(v[i].block_index, i / 32);
    // Blocks fill to 32 in turn and the last takes the remainder, 32 + 32 + 23, instead of an even
    // 29 each.
    EXPECT_EQ(v[i].data_shards, i < 64 ? 32 : 23);
    EXPECT_EQ(v[i].parity_shards, 0);
    EXPECT_EQ(v[i].flags, (i == 86 ? 0x40 : 0) | datagram_flags::kVideoKey | datagram_flags::kVideoLtr);
    total += static_cast<std::uint32_t>(v[i].payload.size());
  }
  EXPECT_EQ(v.back().payload.size(), 240u);
  EXPECT_EQ(total, 100'000u);
}

TEST(PassFlow, DropsFramesTheViewerWouldRefuse) {
  struct Case {
    std::size_t max_datagram, frame;
    bool sent;
  };
  const Case cases[] = {
      {41, 10, false},          // below the smallest datagram
      {42, 10, true},
      {65'574, 100'000, true},
      {65'575, 100'000, false},  // above the largest
      {1200, 8'388'608, true},  // 226 blocks
      {100, 8'388'608, false},  // 60-byte shards: 4,370 blocks
      {1200, 8'388'609, false},
      {1200, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_datagram);
    SCOPED_TRACE(c.frame);
    PassFlow flow(c.max_datagram);
    flow.send_video_frame(frame_of(c.frame), T0);
    EXPECT_EQ(flow.video_queued() > 0, c.sent);
  }
}

TEST(PassFlow, AudioFirstKeepsTwoAndVideoUntilItsDeadline) {
  PassFlow flow(1200);
  AudioFrame a;
  a.payload = std::make_shared<std::vector<std::uint8_t>>(10, 1);
  a.frame_ms = 20;
  flow.send_video_frame(frame_of(2000), T0);
  flow.send_video_frame(frame_of(1000), T0 + milliseconds(1));
  for (int i = 0; i < 3; ++i) flow.send_audio_frame(a, T0);
  EXPECT_EQ(flow.dropped(), 1u);
  // A backlog at the limit holds everything back, yet the queued audio still comes out in the
  // polls below.
  EXPECT_FALSE(flow.poll_transmit(T0, PassFlow::kLinkBacklogLimit));
  std::vector<std::uint32_t> counters;
  for (int i = 0; i < 2; ++i) {
    auto d = flow.poll_transmit(T0 + milliseconds(1), 0);
    ASSERT_TRUE(d);
    counters.push_back(std::get<Audio>(*parse_datagram(*d)).counter);
  }
  // Audio leaves first although both video frames were queued before it.
  EXPECT_EQ(counters, (std::vector<std::uint32_t>{1, 2}));
  // The first frame's two shards are late; the second's deadline is now.
  auto d = flow.poll_transmit(T0 + milliseconds(1), 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<Video>(*parse_datagram(*d)).frame_length, 1000u);
  // Drops count datagrams, not frames: one audio packet plus the late frame's two shards (1,160 +
  // 840 bytes).
  EXPECT_EQ(flow.dropped(), 3u);
}

TEST(PassFlow, LossReportsBecomeOneKeyFrameEvent) {
  PassFlow flow(1200);
  // VIDEO_REPORT for stream 5: an LTR ack, then two loss entries.
  const std::vector<std::uint8_t> report{7, 0, 0, 0, 5, 0, 0, 0, 1, 3,
                                         3, 0, 0, 0, 4, 2, 0, 0, 0, 9, 2, 0, 0, 0, 10};
  flow.on_datagram(report, T0);
  flow.on_datagram(report, T0);
  // Four loss entries over two reports, with no poll between them, collapse into a single event.
  EXPECT_EQ(flow.poll_event(), FlowEvent{KeyFrameNeeded{5}});
  EXPECT_EQ(flow.poll_event(), std::nullopt);
}

}  // namespace
}  // namespace kova_flow
