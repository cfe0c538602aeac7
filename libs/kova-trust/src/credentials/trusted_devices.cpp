/*
 * Remembers which viewer keys are trusted, for which target and until when, holding digests in
 * place of the keys. Both methods hash outside the lock, then use the shared list under it.
 */
#include "kova_trust/credentials/trusted_devices.hpp"

#include <algorithm>

namespace kova_trust {

void TrustedDevices::remember(std::span<const std::uint8_t> viewer_key, std::optional<std::uint32_t> target,
                              std::uint64_t expiry_unix_s) {
  if (viewer_key.empty()) return;
  const KeyDigest digest = viewer_key_digest(viewer_key);
  std::lock_guard lock(mu_);
  // Drops the earlier entry for this key and target, so a new expiry replaces the old one, even
  // when it is sooner.
  std::erase_if(entries_, [&](const Entry& e) { return e.digest == digest && e.target == target; });
  entries_.push_back(Entry{target, digest, expiry_unix_s});
}

bool TrustedDevices::is_trusted(std::span<const std::uint8_t> viewer_key, std::optional<std::uint32_t> target,
                                std::uint64_t auth_time_s) const {
  if (viewer_key.empty()) return false;
  const KeyDigest digest = viewer_key_digest(viewer_key);
  std::lock_guard lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    // An absent target matches only an entry without one. Trust ends at the expiry second itself.
    return e.digest == digest && e.target == target && e.expiry > auth_time_s;
  });
}

}  // namespace kova_trust
