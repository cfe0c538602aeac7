/*
 * Holds small helpers for error texts, permission checks and the monotonic clock, most of which
 * pass the work on to other libraries.
 */
#include "kova_host/local_texts.hpp"

#include <ctime>

#include <fmt/format.h>

#include "kova_session/host/session_activity.hpp"
#include "kova_wire/local/errors.hpp"

namespace kova_host {

kova::local::v1::LocalError local::error_text(kova::local::v1::LocalErrorCode code, std::string_view name) {
  kova::local::v1::LocalError error;
  error.set_code(code);
  error.set_text(kova_wire::local::handler_text(name));
  error.set_retry_after_ms(0);
  return error;
}

std::string permissions::names(const kova_session::Permissions& p) { return kova_session::permission_names(p); }

bool permissions::is_subset_of(const kova_session::Permissions& a, const kova_session::Permissions& b) {
  return kova_session::permissions_within(a, b);
}

std::string server::uid_refused(std::uint32_t uid) { return fmt::format("uid {} may not connect", uid); }

MonotonicClock::time_point MonotonicClock::now() const { return std::chrono::steady_clock::now(); }

// Reads the clock in whole microseconds, rounded down: 2 s and 1,500 ns give 2,000,001. If the
// call fails, the zeroed timespec gives 0.
std::uint64_t MonotonicClock::now_micros() const {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // A negative value would turn into a huge number when cast to unsigned, so it is raised to 0
  // first.
  const std::uint64_t s = ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec);
  const std::uint64_t ns = ts.tv_nsec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_nsec);
  return s * 1'000'000 + ns / 1'000;
}

}  // namespace kova_host
