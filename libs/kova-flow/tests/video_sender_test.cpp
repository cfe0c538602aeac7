#include "kova_flow/video_sender.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <vector>

#include "kova_flow/datagram.hpp"
#include "rs_reference.hpp"

#include "test_time.hpp"

namespace kova_flow {
namespace {

using std::chrono::milliseconds;
using std::chrono::microseconds;
using std::chrono::seconds;

using testing::T0;

SharedBytes frame_bytes(std::size_t n, std::uint8_t seed = 1) {
  auto v = std::make_shared<std::vector<std::uint8_t>>(n);
  for (std::size_t i = 0; i < n; ++i) v->at(i) = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return v;
}

EncodedFrame frame(std::uint8_t stream, std::uint32_t number, std::size_t n, std::uint8_t flags = 0,
                   std::optional<std::uint32_t> reference = std::nullopt, std::uint32_t epoch = 1) {
  EncodedFrame f;
  f.stream = stream;
  f.frame_number = number;
  f.epoch = epoch;
  f.payload = frame_bytes(n, static_cast<std::uint8_t>(number));
  f.flags.bits = flags;
  f.reference = reference;
  f.stamp = 0xABCD0000 + number;
  return f;
}

struct Fixture : ::testing::Test {
  VideoSender sender;
  Fixture() {
    auto& in = sender.inputs();
    in.now = T0;
    in.rtt = milliseconds(10);
    in.controller_rtt = milliseconds(10);
    in.rate = 8e6;
    in.pacer_bytes_per_s = 1e9;
  }
  void send(EncodedFrame f) { sender.send_video_frame(std::move(f), sender.inputs().now + milliseconds(150)); }
  std::vector<ShardRecord> shards_of(std::uint8_t stream, std::uint32_t number) const {
    std::vector<ShardRecord> out;
    for (const auto& s : sender.queue().shards)
      if (s.stream == stream && s.frame_number == number) out.push_back(s);
    return out;
  }
  std::uint64_t queue_sum() const {
    std::uint64_t sum = 0;
    for (const auto& s : sender.queue().shards) sum += s.payload.length + 40;
    return sum;
  }
  std::vector<std::uint16_t> parity_per_block(std::uint8_t stream, std::uint32_t number) const {
    std::vector<std::uint16_t> out;
    for (const auto& s : shards_of(stream, number))
      if (s.shard_index == 0) out.push_back(s.parity_shards);
    return out;
  }
};

// ---- Geometry ------------------------------------------------------------

using Geometry = Fixture;

TEST_F(Geometry, ShardLengthsBlocksAndHeadersParse) {
  struct Case {
    std::size_t n, max_datagram;
    std::uint16_t L;
    std::vector<std::uint16_t> k;
  };
  const Case cases[] = {
      {1, 1200, 2, {1}},
      {100'000, 1200, 1150, {32, 32, 23}},
      {74'240, 1200, 1160, {32, 32}},
      {1161, 1200, 582, {2}},
      {32'768, 42, 2, std::vector<std::uint16_t>(512, 32)},
      {8'388'608, 65'575, 65'028, {32, 32, 32, 32, 1}},
  };
  for (const auto& c : cases) {
    VideoSender s;
    s.inputs().now = T0;
    s.inputs().repair_enabled = false;  // geometry only
    s.set_max_datagram_size(c.max_datagram);
    auto f = frame(1, 7, c.n, FrameFlags::KEY);
    const auto payload = f.payload;
    s.send_video_frame(std::move(f), T0 + milliseconds(150));
    std::vector<std::uint16_t> k;
    std::vector<std::uint8_t> rebuilt;
    std::size_t last_flags = 0;
    for (const auto& r : s.queue().shards) {
      EXPECT_EQ(r.shard_length, c.L) << c.n;
      if (r.shard_index == 0) k.push_back(r.data_shards);
      auto d = shard_datagram(r);
      ASSERT_LE(d.size(), c.max_datagram) << c.n;
      auto parsed = parse_datagram(d);
      ASSERT_TRUE(parsed) << c.n << ": " << parsed.error().text();
      const auto& v = std::get<Video>(*parsed);
      rebuilt.insert(rebuilt.end(), v.payload.begin(), v.payload.end());
      if (v.flags & datagram_flags::kVideoLastShard) ++last_flags;
      EXPECT_EQ(v.flags & datagram_flags::kVideoKey, datagram_flags::kVideoKey);
      EXPECT_EQ(v.reference, kNoReference);
      EXPECT_EQ(v.stamp, 0xABCD0007u);
    }
    EXPECT_EQ(k, c.k) << c.n;
    EXPECT_TRUE(std::equal(rebuilt.begin(), rebuilt.end(), payload.begin(), payload.end())) << c.n;
    EXPECT_EQ(last_flags, 1u) << c.n;
    EXPECT_EQ(s.queue().shards.back().flags & datagram_flags::kVideoLastShard, datagram_flags::kVideoLastShard);
  }
}

TEST_F(Geometry, RefusedFramesQueueAndRetainNothing) {
  struct Case {
    std::size_t n, max_datagram;
  };
  const Case cases[] = {{0, 1200}, {8'388'609, 65'574}, {100, 41}, {100, 65'576}, {32'769, 42}};
  for (const auto& c : cases) {
    VideoSender s;
    s.inputs().now = T0;
    s.set_max_datagram_size(c.max_datagram);
    s.send_video_frame(frame(1, 3, c.n), T0 + milliseconds(150));
    EXPECT_TRUE(s.queue().shards.empty()) << c.n << "/" << c.max_datagram;
    EXPECT_TRUE(s.retained().empty()) << c.n << "/" << c.max_datagram;
    EXPECT_EQ(s.counters().offered_bytes, 0u);
    // The frame still counts as sent for the reference rule.
    EXPECT_EQ(s.streams()[1].last_sent, 3u);
  }
}

TEST_F(Geometry, FrameFlagsMapOntoTheDatagramFlagByte) {
  send(frame(1, 1, 10, FrameFlags::RECOVERY | FrameFlags::LTR | FrameFlags::REFINE, 0));
  const auto& r = sender.queue().shards.front();
  EXPECT_EQ(r.flags, datagram_flags::kVideoRecovery | datagram_flags::kVideoLtr | datagram_flags::kVideoLastShard);
  EXPECT_EQ(r.reference, 0u);
}

// ---- Parity --------------------------------------------------------------

using Parity = Fixture;

TEST_F(Parity, CountsOutsideCreditMode) {
  // KEY frames never use the credit.
  struct Case {
    const char* name;
    std::size_t n;
    std::optional<double> loss_ratio;
    double random_loss;
    bool repair;
    std::vector<std::uint16_t> m;
  };
  const Case cases[] = {
      {"no loss", 37'120, std::nullopt, 0, true, {2}},
      {"loss 0.25", 37'120, 0.25, 0, true, {16}},
      {"random loss", 37'120, std::nullopt, 0.1, true, {12}},
      {"repair off", 37'120, 0.25, 0, false, {0}},
      {"two shards, no loss", 2000, std::nullopt, 0, true, {0}},
      {"two shards, loss", 2000, 0.01, 0, true, {1}},
      {"tail block of two shards", 34 * 1160, std::nullopt, 0, true, {2, 0}},
      {"tail block of three shards", 35 * 1160, std::nullopt, 0, true, {2, 1}},
  };
  for (const auto& c : cases) {
    VideoSender s;
    s.inputs().now = T0;
    s.inputs().loss_ratio = c.loss_ratio;
    s.inputs().random_loss = c.random_loss;
    s.inputs().repair_enabled = c.repair;
    s.send_video_frame(frame(1, 1, c.n, FrameFlags::KEY), T0 + milliseconds(150));
    std::vector<std::uint16_t> m;
    for (const auto& r : s.queue().shards)
      if (r.shard_index == 0) m.push_back(r.parity_shards);
    EXPECT_EQ(m, c.m) << c.name;
    EXPECT_EQ(s.repair_credit(), 0) << c.name;
  }
}

TEST_F(Parity, CreditModeCarriesAndCapsTheCredit) {
  // 5 % of 37,120 bytes is 1,856: one 1,160-byte shard, 696 carried.
  send(frame(1, 1, 37'120));
  EXPECT_EQ(parity_per_block(1, 1), std::vector<std::uint16_t>{1});
  EXPECT_DOUBLE_EQ(sender.repair_credit(), 696);
  // 1,856 + 696 is capped at 2,400: two shards, 80 carried.
  send(frame(1, 2, 37'120));
  EXPECT_EQ(parity_per_block(1, 2), std::vector<std::uint16_t>{2});
  EXPECT_DOUBLE_EQ(sender.repair_credit(), 80);

  // A 1-byte frame (L = 2) gets parity once the credit reaches 2 bytes.
  sender.set_repair_credit(0);
  send(frame(1, 3, 1));
  EXPECT_EQ(parity_per_block(1, 3), std::vector<std::uint16_t>{0});
  EXPECT_DOUBLE_EQ(sender.repair_credit(), 0.05);
  sender.set_repair_credit(1.96);
  send(frame(1, 4, 1));
  EXPECT_EQ(parity_per_block(1, 4), std::vector<std::uint16_t>{1});
  EXPECT_NEAR(sender.repair_credit(), 0.01, 1e-9);

  // A late frame leaves credit mode and the credit alone: in priority mode
  // the given deadline stands, and 2 x RTT + 20 ms overshoots it.
  sender.set_repair_credit(500);
  sender.inputs().priority_mode = true;
  sender.inputs().rate = 1e9;  // the queue drains at once
  sender.inputs().rtt = milliseconds(20);
  sender.send_video_frame(frame(1, 5, 37'120), T0 + milliseconds(30));
  EXPECT_EQ(parity_per_block(1, 5), std::vector<std::uint16_t>{2});
  EXPECT_DOUBLE_EQ(sender.repair_credit(), 500);
}

TEST_F(Parity, ParityRebuildsEveryBlockWithTheReferenceDecoder) {
  sender.inputs().loss_ratio = 0.1;  // r = 0.25
  send(frame(2, 9, 100'000, FrameFlags::KEY));
  const auto shards = shards_of(2, 9);
  for (std::uint16_t b = 0; b < 3; ++b) {
    std::vector<ShardRecord> block;
    for (const auto& s : shards)
      if (s.block_index == b) block.push_back(s);
    const unsigned k = block.front().data_shards, m = block.front().parity_shards;
    ASSERT_EQ(block.size(), k + m);
    ASSERT_GT(m, 0u);
    // Lose the last m data shards (the short one among them) and rebuild.
    std::vector<std::optional<rs_reference::Shard>> slots;
    for (unsigned i = 0; i < k + m; ++i) {
      ASSERT_EQ(block[i].shard_index, i);
      ASSERT_EQ(block[i].parity, i >= k ? 1 : 0);
      auto bytes = block[i].payload.bytes();
      rs_reference::Shard s(bytes.begin(), bytes.end());
      s.resize(block[i].shard_length, 0);
      if (i < k - m || i >= k) slots.emplace_back(std::move(s));
      else slots.emplace_back();
    }
    auto rebuilt = rs_reference::decode(k, m, slots);
    ASSERT_TRUE(rebuilt);
    for (unsigned i = 0; i < k; ++i) {
      const auto want = block[i].payload.bytes();
      ASSERT_TRUE(std::equal(want.begin(), want.end(), (*rebuilt)[i].begin())) << b << "/" << i;
    }
  }
}

// ---- Skip rules ----------------------------------------------------------

using Skip = Fixture;

TEST_F(Skip, UnsentReferenceStartsSkippingUntilRecovery) {
  send(frame(1, 1, 100, FrameFlags::KEY));
  send(frame(1, 2, 100, 0, 1));
  send(frame(1, 4, 100, 0, 3));  // frame 3 was never sent
  EXPECT_EQ(sender.counters().skipped_frames, 1u);
  EXPECT_EQ(sender.streams()[1].skipping_since, T0);
  send(frame(1, 5, 100, 0, 2));  // skipping: every non-key frame goes
  EXPECT_EQ(sender.counters().skipped_frames, 2u);
  EXPECT_TRUE(shards_of(1, 5).empty());
  send(frame(1, 6, 100, FrameFlags::RECOVERY, 2));
  EXPECT_FALSE(sender.streams()[1].skipping_since);
  send(frame(1, 7, 100, 0, 6));
  EXPECT_EQ(shards_of(1, 7).size(), 1u);
  EXPECT_EQ(sender.counters().skipped_frames, 2u);
}

TEST_F(Skip, NewEpochStartsClean) {
  send(frame(1, 10, 100, FrameFlags::KEY | FrameFlags::LTR));
  send(frame(1, 12, 100, 0, 11));
  ASSERT_TRUE(sender.streams()[1].skipping_since);
  // Epoch 2: reference 50 is newer than nothing sent; no skipping left over.
  send(frame(1, 3, 100, 0, 50, 2));
  EXPECT_EQ(shards_of(1, 3).size(), 1u);
  const auto& st = sender.streams()[1];
  EXPECT_EQ(st.epoch, 2u);
  EXPECT_FALSE(st.skipping_since);
  EXPECT_FALSE(st.key_frame);
  EXPECT_TRUE(st.ltr_frames.empty());
}

TEST_F(Skip, QueueDrainAgainstDeadlineAndKeyFrame) {
  // Pacing at 1.25 x 1 Mbit/s: 100 KB take 0.64 s to drain.
  sender.inputs().rate = 1e6;
  send(frame(1, 1, 100'000));
  EXPECT_EQ(sender.counters().skipped_frames, 0u);
  send(frame(1, 2, 1000, 0, 1));  // drain beyond the 150 ms deadline
  EXPECT_EQ(sender.counters().skipped_frames, 1u);

  // With the stream's key frame still queued the test is drain > 1 s.
  send(frame(3, 1, 100'000, FrameFlags::KEY));
  send(frame(3, 2, 1000, 0, 1));  // about 1.3 s queued
  EXPECT_EQ(sender.counters().skipped_frames, 2u);
  send(frame(4, 1, 1000, FrameFlags::KEY));
  sender.inputs().rate = 4e6;  // now about 0.33 s: late for 150 ms but under 1 s
  send(frame(4, 2, 1000, 0, 1));
  EXPECT_EQ(sender.counters().skipped_frames, 2u);
  EXPECT_EQ(shards_of(4, 2).size(), 1u);
}

TEST_F(Skip, KeyFramePurgesOlderShardsOfItsStreamOnly) {
  sender.inputs().repair_enabled = false;  // five data shards a frame
  send(frame(1, 1, 5000));
  send(frame(2, 1, 5000));
  send(frame(1, 2, 5000, 0, 1));
  send(frame(1, 3, 5000, 0, 2));
  const auto older = shards_of(1, 1).size() + shards_of(1, 2).size();
  const auto other = shards_of(2, 1).size();
  send(frame(1, 3, 5000, FrameFlags::KEY));  // the same number again, now as KEY
  EXPECT_TRUE(shards_of(1, 1).empty());
  EXPECT_TRUE(shards_of(1, 2).empty());
  EXPECT_EQ(shards_of(1, 3).size(), 10u);  // the earlier copy stays beside the new one
  EXPECT_EQ(shards_of(2, 1).size(), other);
  EXPECT_EQ(sender.counters().purged_shards, older);
  EXPECT_EQ(sender.queue().queued_bytes, queue_sum());

  // A key frame of a new epoch purges every shard of the old epoch.
  send(frame(1, 0, 100, FrameFlags::KEY, std::nullopt, 2));
  EXPECT_TRUE(shards_of(1, 3).empty());
  EXPECT_EQ(shards_of(2, 1).size(), other);
  EXPECT_EQ(sender.queue().queued_bytes, queue_sum());
}

TEST_F(Skip, LtrListKeepsThirtyTwoAndKeyEmptiesIt) {
  send(frame(1, 0, 10, FrameFlags::KEY | FrameFlags::LTR));
  for (std::uint32_t i = 1; i <= 32; ++i) send(frame(1, i, 10, FrameFlags::LTR, i - 1));
  const auto& ltr = sender.streams()[1].ltr_frames;
  ASSERT_EQ(ltr.size(), 32u);
  EXPECT_EQ(ltr.front(), 1u);
  EXPECT_EQ(ltr.back(), 32u);
  sender.streams()[1].acked_ltr = 30;
  send(frame(1, 33, 10, FrameFlags::KEY));
  EXPECT_TRUE(sender.streams()[1].ltr_frames.empty());
  EXPECT_FALSE(sender.streams()[1].acked_ltr);
}

// ---- Deadlines and retention ---------------------------------------------

using Retention = Fixture;

TEST_F(Retention, FrameDeadlineFollowsTheRtt) {
  struct Case {
    milliseconds rtt;
    std::optional<milliseconds> min_rtt;
    bool priority;
    milliseconds expected;
  };
  const Case cases[] = {
      {milliseconds(5), std::nullopt, false, milliseconds(150)},
      {milliseconds(10), std::nullopt, false, milliseconds(150)},
      {milliseconds(5), milliseconds(100), false, milliseconds(420)},
      {milliseconds(126), std::nullopt, false, milliseconds(498)},
      {milliseconds(127), std::nullopt, false, milliseconds(500)},
      {milliseconds(200), std::nullopt, false, milliseconds(500)},
      {milliseconds(200), std::nullopt, true, milliseconds(100)},
  };
  for (const auto& c : cases) {
    VideoSender s;
    s.inputs().now = T0;
    s.inputs().rtt = c.rtt;
    s.inputs().min_rtt_10s = c.min_rtt;
    s.inputs().priority_mode = c.priority;
    s.inputs().rate = 8e6 / 1.25;  // pacing 1 MB/s
    s.inputs().repair_enabled = false;
    s.send_video_frame(frame(1, 1, 960, FrameFlags::KEY), T0 + milliseconds(100));
    // One shard of 1,000 bytes with header: 1 ms at 1 MB/s.
    const Instant expect = T0 + c.expected + milliseconds(1);
    EXPECT_EQ(std::chrono::round<std::chrono::microseconds>(s.queue().shards.front().deadline - expect).count(), 0)
        << c.rtt.count();
    EXPECT_EQ(s.retained().begin()->second.expiry, s.queue().shards.front().deadline + seconds(1));
  }
}

TEST_F(Retention, EvictsLowestKeyBeyondThirtyTwoMebibytes) {
  sender.inputs().repair_enabled = false;
  sender.inputs().rate = 1e12;
  constexpr std::size_t kEight = 8 * 1024 * 1024;
  sender.send_video_frame(frame(5, 1, kEight, FrameFlags::KEY), T0 + seconds(100));
  for (std::uint32_t n = 10; n <= 12; ++n)
    sender.send_video_frame(frame(1, n, kEight, n == 10 ? FrameFlags::KEY : 0, n - 1), T0 + seconds(100));
  EXPECT_EQ(sender.retained().size(), 4u);
  EXPECT_EQ(sender.retained_bytes(), 4 * kEight);
  sender.send_video_frame(frame(1, 13, kEight, 0, 12), T0 + seconds(100));
  EXPECT_EQ(sender.retained().size(), 4u);
  EXPECT_EQ(sender.retained_bytes(), 4 * kEight);
  // Stream 1's frame 10 goes, though stream 5's frame is older.
  EXPECT_FALSE(sender.retained().contains(RetainedKey{1, 1, 10}));
  EXPECT_TRUE(sender.retained().contains(RetainedKey{5, 1, 1}));

  // The same key again replaces the entry and its bytes.
  sender.send_video_frame(frame(1, 13, 100, FrameFlags::KEY), T0 + seconds(100));
  EXPECT_EQ(sender.retained().size(), 4u);
  EXPECT_EQ(sender.retained_bytes(), 3 * kEight + 100);
  EXPECT_EQ(sender.queue().queued_bytes, queue_sum());
}

// Retained frames go each at its own expiry, whatever their order by frame
// number; a frame number kept again stays until its new expiry; a shift
// moves them all.
TEST_F(Retention, RetainedFramesExpireEachAtItsTime) {
  sender.inputs().repair_enabled = false;
  sender.inputs().rate = 1e12;
  // Sent at different times, so that frame 2 expires last.
  for (const auto& [number, at] : {std::pair{1u, 0}, std::pair{2u, 300}, std::pair{3u, 100}}) {
    sender.inputs().now = T0 + milliseconds(at);
    send(frame(1, number, 100, number == 1 ? FrameFlags::KEY : 0, number == 1 ? std::nullopt : std::optional(1u)));
  }
  auto expiry = [&](std::uint32_t n) { return sender.retained().at(RetainedKey{1, 1, n}).expiry; };
  auto kept = [&](std::uint32_t n) { return sender.retained().contains(RetainedKey{1, 1, n}); };
  ASSERT_EQ(sender.retained().size(), 3u);
  const Instant e1 = expiry(1), e2 = expiry(2), e3 = expiry(3);
  ASSERT_LT(e1, e3);
  ASSERT_LT(e3, e2);

  EXPECT_EQ(sender.expire_retained(e1 - microseconds(1)), e1);
  EXPECT_EQ(sender.retained().size(), 3u);
  EXPECT_EQ(sender.expire_retained(e1), e3);
  EXPECT_FALSE(kept(1));
  EXPECT_EQ(sender.retained_bytes(), 200u);

  // Frame 3 kept again, later: its first expiry passes without it.
  sender.inputs().now = T0 + milliseconds(500);
  send(frame(1, 3, 50, 0, 1));
  const Instant e3b = expiry(3);
  ASSERT_GT(e3b, e2);
  (void)sender.expire_retained(e3);
  EXPECT_TRUE(kept(3));

  sender.shift_deadlines(milliseconds(40));
  (void)sender.expire_retained(e2);
  EXPECT_TRUE(kept(2));
  EXPECT_EQ(sender.expire_retained(e2 + milliseconds(40)), e3b + milliseconds(40));
  EXPECT_FALSE(kept(2));
  EXPECT_EQ(sender.expire_retained(e3b + milliseconds(40)), std::nullopt);
  EXPECT_TRUE(sender.retained().empty());
  EXPECT_EQ(sender.retained_bytes(), 0u);
}

TEST_F(Retention, OfferedAndBudgetWindowsKeepOneSecond) {
  sender.inputs().encoder_target = VideoSenderInputs::EncoderTarget{8000, 10};  // 100 bytes a frame
  send(frame(1, 1, 300, FrameFlags::KEY));  // not budgeted
  send(frame(1, 2, 200, 0, 1));
  sender.arm_budget_override(1, 50);
  send(frame(1, 3, 200, 0, 2));
  EXPECT_EQ(sender.frame_budget().frame_sum, 400u);
  EXPECT_DOUBLE_EQ(sender.frame_budget().budget_sum, 150);
  EXPECT_EQ(sender.offered_window().sum, 700u);
  sender.inputs().now = T0 + seconds(1);  // exactly 1 s: entries stay
  send(frame(1, 4, 10, 0, 3));
  EXPECT_EQ(sender.offered_window().sum, 710u);
  EXPECT_DOUBLE_EQ(sender.frame_budget().budget_sum, 250);
  sender.inputs().now = T0 + seconds(1) + milliseconds(1);
  sender.inputs().encoder_target.reset();
  send(frame(1, 5, 10, 0, 4));
  EXPECT_EQ(sender.offered_window().sum, 20u);
  EXPECT_EQ(sender.frame_budget().frame_sum, 10u);
  sender.inputs().now = T0 + seconds(3);
  send(frame(1, 6, 10, 0, 5));
  EXPECT_TRUE(sender.frame_budget().entries.empty());
  EXPECT_EQ(sender.frame_budget().budget_sum, 0);
  EXPECT_EQ(sender.counters().offered_bytes, 730u);
}

// ---- Key-request scan ----------------------------------------------------

using KeyScan = Fixture;

TEST_F(KeyScan, RequestsWhileSkippingOnTheClock) {
  // Skipping with no key frame yet: the first skip asks at once.
  send(frame(1, 1, 100));
  send(frame(1, 5, 100, 0, 4));
  EXPECT_EQ(sender.take_events(), std::vector<FlowEvent>{KeyFrameNeeded{1}});
  EXPECT_TRUE(sender.streams()[1].request_pending);
  sender.key_request_scan(T0 + milliseconds(299));
  EXPECT_TRUE(sender.take_events().empty());
  sender.key_request_scan(T0 + milliseconds(300));
  EXPECT_EQ(sender.take_events().size(), 1u);
  EXPECT_EQ(sender.counters().key_requests, 2u);

  // A key frame sent 0.5 s ago and not acknowledged: wait for it.
  sender.inputs().now = T0 + seconds(1);
  send(frame(1, 6, 100, FrameFlags::KEY));
  send(frame(1, 8, 100, 0, 7));
  EXPECT_TRUE(sender.take_events().empty());
  sender.key_request_scan(T0 + milliseconds(1500));
  EXPECT_TRUE(sender.take_events().empty());
  sender.key_request_scan(T0 + seconds(2));  // key frame 1 s old
  EXPECT_EQ(sender.take_events(), std::vector<FlowEvent>{KeyFrameNeeded{1}});

  // An acknowledged LTR turns the request into a recovery request.
  sender.streams()[1].acked_ltr = 3;
  sender.streams()[1].key_acked = true;
  sender.key_request_scan(T0 + seconds(2) + milliseconds(300));
  EXPECT_EQ(sender.take_events(), std::vector<FlowEvent>{(RecoveryNeeded{1, 3})});
}

// After a change of path, a stream with frames the viewer has not
// acknowledged asks at once for a frame that needs none of them, even
// within the backoff of an earlier request; nothing else asks.
TEST_F(KeyScan, PathChangeRepairsWhatTheViewerHasNotAcknowledged) {
  struct Case {
    const char* name;
    bool sent;
    std::optional<std::uint32_t> acked;  // highest frame acknowledged
    std::optional<std::uint32_t> ltr;    // acknowledged LTR frame
    bool pending;
    std::vector<FlowEvent> events;
  };
  const std::vector<Case> cases = {
      {"nothing sent", false, {}, {}, false, {}},
      {"nothing acknowledged", true, {}, {}, false, {KeyFrameNeeded{1}}},
      {"LTR acknowledged, later frames not", true, 2, 1, false, {RecoveryNeeded{1, 1}}},
      {"everything acknowledged", true, 3, 1, false, {}},
      {"a request already out", true, {}, {}, true, {}},
  };
  const VideoSenderInputs inputs = sender.inputs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sender = VideoSender{};
    sender.inputs() = inputs;
    if (c.sent) {
      send(frame(1, 1, 100, FrameFlags::KEY | FrameFlags::LTR));
      send(frame(1, 2, 100, 0, 1));
      send(frame(1, 3, 100, 0, 2));
      (void)sender.take_events();
      auto& st = sender.streams()[1];
      st.highest_acked = c.acked;
      st.acked_ltr = c.ltr;
      st.request_pending = c.pending;
      st.last_request = T0;  // an earlier request's backoff runs
    }
    sender.repair_after_path_change(T0 + milliseconds(10));
    EXPECT_EQ(sender.take_events(), c.events);
  }
}

TEST_F(KeyScan, WaitsFollowAttemptsStaleFeedbackAndQueue) {
  auto skipping = [&](StreamSendState& s) {
    s.skipping_since = T0;
    s.key_frame = 1;
    s.key_sent_at = T0;
    s.key_lost = true;
  };
  struct Case {
    const char* name;
    std::uint32_t attempts;
    bool stale;
    std::optional<milliseconds> last_scan, last_request;
    milliseconds at;
    bool requests;
  };
  const Case cases[] = {
      {"no reference", 0, false, std::nullopt, std::nullopt, milliseconds(0), true},
      {"300 ms after scan", 1, false, milliseconds(0), std::nullopt, milliseconds(299), false},
      {"300 ms after scan, due", 1, false, milliseconds(0), std::nullopt, milliseconds(300), true},
      {"attempts 2 use last request", 2, false, std::nullopt, milliseconds(0), milliseconds(999), false},
      {"attempts 2 due", 2, false, std::nullopt, milliseconds(0), milliseconds(1000), true},
      {"attempts 1 ignore last request", 1, false, std::nullopt, milliseconds(0), milliseconds(10), true},
      {"attempts 3", 3, false, milliseconds(0), std::nullopt, milliseconds(1999), false},
      {"stale waits 2 s from skipping", 0, true, std::nullopt, std::nullopt, milliseconds(1999), false},
      {"stale due", 0, true, std::nullopt, std::nullopt, milliseconds(2000), true},
  };
  for (const auto& c : cases) {
    VideoSender s;
    s.inputs().rate = 8e6;
    s.inputs().controller_rtt = milliseconds(10);
    auto& st = s.streams()[1];
    skipping(st);
    st.attempts = c.attempts;
    if (c.last_scan) st.last_scan_request = T0 + *c.last_scan;
    if (c.last_request) st.last_request = T0 + *c.last_request;
    const Instant now = T0 + c.at;
    s.inputs().last_feedback = c.stale ? now - milliseconds(251) : now;
    s.key_request_scan(now);
    EXPECT_EQ(s.take_events().size(), c.requests ? 1u : 0u) << c.name;
  }

  // A queue that takes over 30 ms to drain holds every request back.
  VideoSender s;
  s.inputs().rate = 8e6;
  s.inputs().now = T0;
  s.send_video_frame(frame(2, 1, 40'000, FrameFlags::KEY), T0 + seconds(1));
  skipping(s.streams()[1]);
  s.key_request_scan(T0);
  EXPECT_TRUE(s.take_events().empty());
}

TEST_F(KeyScan, KeyFrameDoneWaitsTwoRttsAndFourHundredMs) {
  auto& st = sender.streams()[1];
  st.skipping_since = T0;
  st.key_frame = 1;
  st.key_sent_at = T0;
  st.key_done_at = T0;
  sender.inputs().rtt = milliseconds(50);
  sender.key_request_scan(T0 + milliseconds(499));
  EXPECT_TRUE(sender.take_events().empty());
  sender.key_request_scan(T0 + milliseconds(500));
  EXPECT_EQ(sender.take_events().size(), 1u);
}

}  // namespace
}  // namespace kova_flow
