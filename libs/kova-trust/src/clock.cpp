/*
 * Converts wall-clock times to whole Unix seconds, signed for times before 1970 and held at 0 for
 * the unsigned current time.
 */
#include "kova_trust/clock.hpp"

namespace kova_trust::time {
namespace {

std::uint64_t non_negative_seconds(kova_rt::WallTime t) {
  const std::int64_t s = unix_seconds_signed(t);
  // Without the check, -1 would wrap to 18446744073709551615.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

std::int64_t unix_seconds_signed(kova_rt::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::uint64_t unix_now_s(const kova_rt::Clock& clock) { return non_negative_seconds(clock.wall_now()); }

std::uint64_t unix_now_s() { return non_negative_seconds(std::chrono::system_clock::now()); }

}  // namespace kova_trust::time
