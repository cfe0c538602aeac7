/*
 * Pins how wall-clock times become whole Unix seconds, signed and unsigned, at and around the
 * epoch.
 */
#include "kova_trust/credentials/key_rotation.hpp"

#include <gtest/gtest.h>

namespace kova_trust {
namespace {

TEST(Time, UnixSecondsSigned) {
  using namespace std::chrono;
  const kova_rt::WallTime epoch{};
  EXPECT_EQ(time::unix_seconds_signed(epoch), 0);
  // -1.5 s rounds toward zero to -1; rounding down would give -2.
  EXPECT_EQ(time::unix_seconds_signed(epoch - milliseconds(1500)), -1);
  EXPECT_EQ(time::unix_seconds_signed(epoch + milliseconds(1500)), 1);
  EXPECT_EQ(time::unix_seconds_signed(epoch + seconds(1'700'000'000)), 1'700'000'000);
}

TEST(Time, UnixNowFromAClock) {
  using namespace std::chrono;
  kova_rt::ManualClock clock(kova_rt::WallTime(seconds(1'700'000'123)));
  EXPECT_EQ(time::unix_now_s(clock), 1'700'000'123u);
  clock.set_wall(kova_rt::WallTime(-seconds(5)));
  // Five seconds before the epoch gives 0 instead of wrapping to a huge unsigned value.
  EXPECT_EQ(time::unix_now_s(clock), 0u);
}

}  // namespace
}  // namespace kova_trust
