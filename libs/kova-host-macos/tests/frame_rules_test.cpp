/*
 * Checks the encoder's small rules against exact values: presentation times, the table of frame
 * tokens, renewal waits, the session bitrate and the copy of a BGRA frame. The clock and the table
 * keep state between calls, so the order of calls inside their tests matters; the others are plain
 * function calls.
 */
#include "kova_host_macos/encode/frame_rules.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kova_host_macos::encode;

TEST(FrameRules, PresentationTimesStrictlyIncrease) {
  // One clock serves all four calls: a time not above the last result becomes that result plus
  // one, so 900 after 1001 gives 1002.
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

  // 1920 × 1080 × 30 / 100 is 622080, which outranks the 500000 asked for; in the next check the
  // request is the larger.
  EXPECT_EQ(session_bitrate(500000, 1920, 1080, 30), 622080u);
  EXPECT_EQ(session_bitrate(4000000, 1920, 1080, 60), 4000000u);
  EXPECT_EQ(session_bitrate(0, 1920, 1080, 0), session_bitrate(0, 1920, 1080, 1));
  EXPECT_EQ(session_bitrate(0, 64, 64, 30), 150000u);
  EXPECT_EQ(session_bitrate(0, 100000, 100000, 120), 6000000000u);  // 64-bit, no saturation
}

TEST(FrameRules, SyntheticFrameMustHoldItsRows) {
  struct Case {
    std::size_t bytes;
    std::uint32_t stride, width, height;
    bool ok;
  };
  const Case cases[] = {
      {8 * 4 + 2 * 40, 40, 8, 3, true},       // last row needs only width × 4
      {8 * 4 + 2 * 40 - 1, 40, 8, 3, false},  // one byte short
      {8 * 4, 40, 8, 0, true},                // height 0: one row's worth
      {8 * 4 - 1, 40, 8, 0, false},
      {1000, 31, 8, 3, false},  // rows shorter than the width
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> src(c.bytes, 7);
    // The spare byte keeps the buffer non-empty at height 0 and makes size() - 2 the picture's
    // last byte: 97 bytes for three rows of 32, so index 95.
    std::vector<std::uint8_t> dst(std::size_t{c.width} * 4 * c.height + 1, 0);
    const auto err = copy_bgra_frame(src, c.stride, c.width, c.height, dst.data(), c.width * 4u);
    EXPECT_EQ(!err.has_value(), c.ok) << c.bytes;
    if (err) { EXPECT_EQ(*err, "BGRA buffer smaller than its frame"); }
    if (c.ok && c.height > 0) { EXPECT_EQ(dst[dst.size() - 2], 7); }  // the last row was copied
  }
}

}  // namespace
