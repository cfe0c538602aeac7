// The TOTP second factor: six-digit codes over 30-second steps (RFC 6238 with
// the RFC 4226 truncation), and the host-wide state that accepts each step at
// most once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "kova_trust/crypto/crypto.hpp"

namespace kova_trust {

inline constexpr std::uint64_t kTotpStepSeconds = 30;

// The code of `step` for `key` (any length, used as the HMAC-SHA-1 key as
// stored): a number below 1,000,000.
std::uint32_t compute_totp(std::span<const std::uint8_t> key, std::uint64_t step);

// The TOTP key and the last accepted step, under one mutex. Absent key: TOTP
// is off.
class TotpState {
 public:
  TotpState() = default;
  explicit TotpState(crypto::SecretBytes secret) : secret_(std::move(secret)) {}

  bool enabled() const;

  // Checks `code` (the bytes as typed: exactly six ASCII digits) against the
  // steps around `auth_time_s` (unix seconds): T-1 (when the time is 30 or
  // more), T, then T+1. A step at or before the last accepted one is a replay
  // and refused, for every viewer alike. On success the step is recorded.
  bool verify(std::string_view code, std::uint64_t auth_time_s);

 private:
  mutable std::mutex mu_;
  std::optional<crypto::SecretBytes> secret_;
  std::optional<std::uint64_t> last_step_;
};

}  // namespace kova_trust
