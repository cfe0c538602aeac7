#include <gtest/gtest.h>

#include <vector>

#include "kova_flow/video_sender.hpp"

namespace kova_flow {
namespace {

using std::chrono::milliseconds;

const Instant T = Instant{} + std::chrono::seconds(50);

ShardRecord shard(std::uint32_t frame, std::uint16_t index, std::uint8_t parity = 0, std::uint16_t len = 100,
                  Instant deadline = T) {
  static const SharedBytes buf = std::make_shared<std::vector<std::uint8_t>>(1000);
  ShardRecord r;
  r.payload = {buf, 0, len};
  r.stream = 1;
  r.epoch = 1;
  r.frame_number = frame;
  r.shard_index = index;
  r.parity = parity;
  r.deadline = deadline;
  return r;
}

VideoSendQueue queue_of(std::vector<ShardRecord> shards) {
  VideoSendQueue q;
  for (auto& s : shards) {
    q.queued_bytes += s.payload.length + 40;
    q.shards.push_back(std::move(s));
  }
  return q;
}

struct Seen {
  std::uint32_t frame;
  std::uint16_t index;
  std::uint8_t parity;
  Instant deadline;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::vector<Seen> seen(const VideoSendQueue& q) {
  std::vector<Seen> out;
  for (const auto& s : q.shards) out.push_back({s.frame_number, s.shard_index, s.parity, s.deadline});
  return out;
}

TEST(RequeueShards, FrontInListOrderWithLatestDeadline) {
  auto q = queue_of({shard(1, 0), shard(1, 1, 0, 100, T + milliseconds(90)), shard(2, 0)});
  const auto bytes = q.queued_bytes;
  // Shard (1, 1) is queued with a later deadline than the one requested.
  requeue_shards(q, {shard(1, 1), shard(1, 5)}, T + milliseconds(10));
  EXPECT_EQ(seen(q), (std::vector<Seen>{{1, 1, 0, T + milliseconds(90)},
                                        {1, 5, 0, T + milliseconds(10)},
                                        {1, 0, 0, T},
                                        {2, 0, 0, T}}));
  EXPECT_EQ(q.queued_bytes, bytes + 140);
}

TEST(RequeueShards, DuplicatesEmptyListsAndParityKeys) {
  auto q = queue_of({shard(3, 2)});
  requeue_shards(q, {shard(1, 0, 0, 50), shard(1, 0, 1, 60), shard(1, 0, 0, 70)}, T);
  // One copy of the data shard (the last, 70 bytes) and the parity shard
  // with the same indices, in list order of their last occurrences.
  EXPECT_EQ(seen(q), (std::vector<Seen>{{1, 0, 1, T}, {1, 0, 0, T}, {3, 2, 0, T}}));
  EXPECT_EQ(q.shards[1].payload.length, 70);
  EXPECT_EQ(q.queued_bytes, 140u + 100 + 110);

  const auto before = seen(q);
  const auto bytes = q.queued_bytes;
  requeue_shards(q, {}, T + milliseconds(500));
  EXPECT_EQ(seen(q), before);
  EXPECT_EQ(q.queued_bytes, bytes);
}

}  // namespace
}  // namespace kova_flow
