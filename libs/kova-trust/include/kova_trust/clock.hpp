// Wall-clock helpers of the certificate checks. The current time always comes
// from a kova_rt::Clock, so tests set it instead of waiting for it.
#pragma once

#include <chrono>
#include <cstdint>

#include "kova_rt/clock.hpp"

namespace kova_trust::time {

// Whole seconds since the UNIX epoch, truncated toward zero (1.5 s before the
// epoch gives -1). system_clock's range lies inside the signed 64-bit range
// of seconds, so no saturation is ever needed.
std::int64_t unix_seconds_signed(kova_rt::WallTime t);

// The clock's wall time in whole seconds since the epoch; 0 before 1970.
std::uint64_t unix_now_s(const kova_rt::Clock& clock);

// The same for the system's wall clock.
std::uint64_t unix_now_s();

}  // namespace kova_trust::time
