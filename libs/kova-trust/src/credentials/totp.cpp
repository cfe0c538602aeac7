/*
 * Computes six-digit TOTP codes with HMAC-SHA1 and checks a submitted code against the shared
 * secret. The mutex covers both the secret and the last accepted step, so two concurrent calls
 * cannot both spend the same code.
 */
#include "kova_trust/credentials/totp.hpp"

#include <array>

namespace kova_trust {

std::uint32_t compute_totp(std::span<const std::uint8_t> key, std::uint64_t step) {
  std::array<std::uint8_t, 8> counter;
  // The step goes into the MAC as a big-endian counter, lowest byte last.
  for (int i = 7; i >= 0; --i) {
    counter[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(step & 0xff);
    step >>= 8;
  }
  const auto mac = crypto::hmac_sha1(key, counter);
  // The low four bits of the last MAC byte give an offset of 0 to 15, so the four bytes read end
  // at index 18 at most, inside the 20-byte MAC.
  const std::size_t offset = mac[19] & 0x0f;
  const std::uint32_t value = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                              (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                              (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                              static_cast<std::uint32_t>(mac[offset + 3]);
  return value % 1'000'000;
}

bool TotpState::enabled() const {
  std::lock_guard lock(mu_);
  return secret_.has_value();
}

bool TotpState::verify(std::string_view code, std::uint64_t auth_time_s) {
  std::lock_guard lock(mu_);
  if (!secret_) return false;
  if (code.size() != 6) return false;
  std::uint32_t value = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  const std::uint64_t t = auth_time_s / kTotpStepSeconds;
  std::optional<std::uint64_t> matched;
  for (int delta = -1; delta <= 1 && !matched; ++delta) {
    // In the very first period t is 0, and the step before it would wrap around.
    if (delta < 0 && auth_time_s < kTotpStepSeconds) continue;
    const std::uint64_t step = t + static_cast<std::uint64_t>(static_cast<std::int64_t>(delta));
    // Compare every candidate the same way so that timing says nothing about
    // which digit was wrong.
    if (compute_totp(secret_->view(), step) == value) matched = step;
  }
  if (!matched) return false;
  // Each accepted step also rules out earlier ones: after step 100, codes for 99 and 100 are
  // refused and 101 still passes.
  if (last_step_ && *matched <= *last_step_) return false;
  last_step_ = matched;
  return true;
}

}  // namespace kova_trust
