// Viewer devices that passed the second factor and asked to be trusted for
// 30 days, so that they are not asked again. Memory only.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kova_trust/credentials/lockout.hpp"

namespace kova_trust {

inline constexpr std::uint64_t kTrustedDeviceSeconds = 2'592'000;  // 30 days

class TrustedDevices {
 public:
  // Replaces any entry of the same device and target. An empty viewer key is
  // never remembered.
  void remember(std::span<const std::uint8_t> viewer_key, std::optional<std::uint32_t> target,
                std::uint64_t expiry_unix_s);

  // True when an entry of this device and target expires after `auth_time_s`.
  bool is_trusted(std::span<const std::uint8_t> viewer_key, std::optional<std::uint32_t> target,
                  std::uint64_t auth_time_s) const;

 private:
  struct Entry {
    std::optional<std::uint32_t> target;
    KeyDigest digest;
    std::uint64_t expiry;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace kova_trust
