#include "kova_rt/datagram_buffers.hpp"

#include <gtest/gtest.h>

namespace kova_rt {
namespace {

// A buffer given back is the next one taken, empty and with its room; one
// larger than any datagram is not kept.
TEST(DatagramBuffers, TheNextTakeOnTheThreadReusesTheBufferGivenBack) {
  auto first = take_datagram_buffer(1'200);
  EXPECT_TRUE(first.empty());
  EXPECT_GE(first.capacity(), 1'200u);
  first.assign(1'200, 7);
  const auto* storage = first.data();
  recycle_datagram_buffer(std::move(first));
  auto again = take_datagram_buffer(1'000);
  EXPECT_EQ(again.data(), storage);
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), 1'200u);

  std::vector<std::uint8_t> huge(70'000);
  recycle_datagram_buffer(std::move(huge));
  EXPECT_LT(take_datagram_buffer(10).capacity(), 70'000u);
}

}  // namespace
}  // namespace kova_rt
