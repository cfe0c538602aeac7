#include "kova_host_macos/encode/frame_rules.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kova_host_macos::encode;

TEST(FrameRules, PresentationTimesStrictlyIncrease) {
  PresentationClock clock;
  EXPECT_EQ(clock.next(1000), 1000);
  EXPECT_EQ(clock.next(1000), 1001);  // same capture time
  EXPECT_EQ(clock.next(900), 1002);   // earlier one
  EXPECT_EQ(clock.next(5000), 5000);
}

TEST(FrameRules, LtrMapKeepsTheNewest32) {
  LtrMap map;
  for (std::uint32_t f = 1; f <= 40; ++f) map.insert(f, f * 100u);
  EXPECT_EQ(map.size(), 32u);
  EXPECT_FALSE(map.token(8).has_value());  // evicted: recovery from it means a key frame
  EXPECT_EQ(map.token(9), std::optional<std::uint64_t>(900));
  EXPECT_EQ(map.token(40), std::optional<std::uint64_t>(4000));
}

TEST(FrameRules, RenewalBackOffAndSessionBitrate) {
  using std::chrono::milliseconds;
  const milliseconds want[] = {milliseconds(250), milliseconds(1000), milliseconds(2000), milliseconds(4000),
                               milliseconds(8000), milliseconds(16000), milliseconds(16000)};
  for (std::uint32_t n = 0; n < 7; ++n) EXPECT_EQ(renewal_wait(n), want[n]) << n;
  EXPECT_EQ(renewal_wait(0xFFFFFFFF), milliseconds(16000));

  EXPECT_EQ(session_bitrate(500000, 1920, 1080, 30), 622080u);
  EXPECT_EQ(session_bitrate(4000000, 1920, 1080, 60), 4000000u);
  EXPECT_EQ(session_bitrate(0, 1920, 1080, 0), session_bitrate(0, 1920, 1080, 1));
  EXPECT_EQ(session_bitrate(0, 64, 64, 30), 150000u);
  EXPECT_EQ(session_bitrate(0, 100000, 100000, 120), 6000000000u);  // 64-bit, no saturation
}

}  // namespace
