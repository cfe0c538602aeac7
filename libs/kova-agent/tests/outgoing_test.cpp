#include "kova_agent/outgoing.hpp"

#include <gtest/gtest.h>

#include "kova_wire/compact/codec.hpp"

namespace kova_agent {
namespace {

namespace ipc = kova_wire::compact::ipc;

// Bytes the encoding cannot pack tighter.
Bytes noise(std::size_t n) {
  Bytes b(n);
  std::uint32_t x = 2463534242u;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

TEST(OutgoingTest, FullQueueDropsTheOfferAndKeepsWhatIsQueued) {
  auto [queue, rx] = kova_rt::mpsc::channel<AgentMessage>(kOutgoingCapacity);
  OutgoingSender tx(std::move(queue));
  for (std::uint64_t i = 0; i < 65; ++i) send_to_service(tx, ipc::InputDropped{i});
  for (std::uint64_t i = 0; i < 64; ++i) {
    auto m = rx.try_recv();
    ASSERT_TRUE(m.has_value()) << i;
    EXPECT_EQ(std::get<ipc::InputDropped>(*m).count, i);
  }
  EXPECT_FALSE(rx.try_recv().has_value());
  rx.close();
  send_to_service(tx, ipc::ConsoleLost{});  // closed: dropped with a warning, nothing thrown
  send_blocking(tx, ipc::ConsoleLost{});    // closed: dropped at once
}

// The agent's link keeps one place of its queue for the rest of a frame
// written in part; the 64 places the senders see stay theirs.
TEST(OutgoingTest, TheLinkQueueHoldsItsSixtyFourBesideThePlaceKeptForARest) {
  Outgoing link = make_outgoing();  // no writer attached: nothing is written directly
  EXPECT_EQ(link.sender.capacity(), kOutgoingCapacity);
  for (std::uint64_t i = 0; i < kOutgoingCapacity; ++i) {
    ASSERT_TRUE(link.sender.try_send(ipc::InputDropped{i}).has_value()) << i;
  }
  const auto full = link.sender.try_send(ipc::InputDropped{64});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), kova_rt::TrySendError::Full);
}

TEST(OutgoingTest, OversizeResultBecomesItsFailureAndOtherOversizeMessagesAreDropped) {
  // The frame limit is checked where the message is queued, so one large
  // result never reaches (and ends) the writer.
  const std::size_t limit = 4096;
  AgentMessage result = ipc::TaskResult{7, noise(limit)};
  ASSERT_TRUE(fit_for_link(result, limit));
  const auto& r = std::get<ipc::TaskResult>(result);
  EXPECT_EQ(r.task, 7u);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_TRUE(r.result.error().starts_with("result too large for the link (")) << r.result.error();
  EXPECT_LE(kova_wire::compact::encode(result).size(), limit);

  AgentMessage frame = ipc::VideoFrame{1, 1, 1, 0, std::nullopt, 0, 1, noise(limit)};
  EXPECT_FALSE(fit_for_link(frame, limit));

  AgentMessage small = ipc::VideoFrame{1, 1, 1, 0, std::nullopt, 0, 1, noise(limit - 64)};
  EXPECT_TRUE(fit_for_link(small, limit));
  EXPECT_EQ(std::get<ipc::VideoFrame>(small).data.size(), limit - 64);
}

TEST(OutgoingTest, MessageNamesFollowTheTags) {
  EXPECT_EQ(message_name(ipc::Hello{}), "Hello");
  EXPECT_EQ(message_name(ipc::TaskResult{}), "TaskResult");
  EXPECT_EQ(message_name(ipc::MicrophoneChunk{}), "MicrophoneChunk");
}

}  // namespace
}  // namespace kova_agent
