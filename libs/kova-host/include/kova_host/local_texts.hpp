// Small shared texts and tests of the daemon: the error reply of a local API
// request, the names of a permission set and the subset test between two,
// the refusal of the child IPC server, and the monotonic clock handed to
// viewer sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "kova/local/v1/local.kova.hpp"
#include "kova_session/permissions.hpp"

namespace kova_host {

namespace local {

// The error reply of a request handler: the class `code`, the text key
// "local.error.<name>" with `name`'s underscores as spaces for fallback, and
// no retry delay.
[[nodiscard]] kova::local::v1::LocalError error_text(kova::local::v1::LocalErrorCode code, std::string_view name);

}  // namespace local

namespace permissions {

// The names of the set permissions in schema order joined by ", ", or "none".
[[nodiscard]] std::string names(const kova_session::Permissions& p);

// True when every permission set in `a` is also set in `b`.
[[nodiscard]] bool is_subset_of(const kova_session::Permissions& a, const kova_session::Permissions& b);

}  // namespace permissions

namespace server {

// The refusal of a child connecting with an unexpected user: "uid <uid> may
// not connect".
[[nodiscard]] std::string uid_refused(std::uint32_t uid);

}  // namespace server

// The clock that counts from boot (CLOCK_MONOTONIC stands for the uptime
// clock here). Stateless.
class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  [[nodiscard]] time_point now() const;
  // Seconds × 1,000,000 plus nanoseconds / 1,000 of the same clock.
  [[nodiscard]] std::uint64_t now_micros() const;
};

}  // namespace kova_host
