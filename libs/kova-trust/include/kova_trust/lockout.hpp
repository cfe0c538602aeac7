// Failure accounting for viewer authentication.
//
// One table per daemon, shared by every viewer session, slows down guessing
// of the host password, one-time codes and TOTP codes. Failures are counted
// per viewer-key digest and, for viewers without a valid device grant, also
// host-wide. Five failures of one key within ten minutes lock that key for a
// back-off that doubles with every lock up to an hour; twenty grantless
// failures within an hour lock every grantless viewer for an hour. Every third
// failed one-time code revokes the code. State lives in memory only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

namespace kova_trust {

// A reading of the monotonic clock; only differences between readings matter.
using MonoInstant = std::chrono::steady_clock::time_point;
using MonoDuration = std::chrono::nanoseconds;

using KeyDigest = std::array<std::uint8_t, 32>;

// SHA-256 of the viewer key bytes: the key of lockout and trusted-device entries.
KeyDigest viewer_key_digest(std::span<const std::uint8_t> viewer_key);

struct LockStatus {
  enum class Kind : std::uint8_t {
    NotLocked,
    LockedKey,   // this viewer key is locked
    LockedHost,  // every viewer without a valid grant is locked
  };
  Kind kind = Kind::NotLocked;
  MonoDuration remaining{0};

  bool locked() const { return kind != Kind::NotLocked; }
  // Whole seconds of `remaining`, at least 1: what a refusal tells the viewer.
  std::uint32_t retry_after_s() const;
};

struct FailureOutcome {
  // The lock this failure started for the key, if any.
  std::optional<MonoDuration> lock;
  // The third failed one-time code: the caller revokes the one-time code,
  // after this call has returned (the table's mutex is released by then).
  bool revoke_one_time_code = false;
};

class Lockout {
 public:
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kKeyFailureLimit = 5;
  static constexpr std::size_t kHostFailureLimit = 20;
  static constexpr std::chrono::seconds kKeyWindow{600};
  static constexpr std::chrono::seconds kHostWindow{3600};
  static constexpr std::chrono::seconds kFirstLock{300};
  static constexpr std::chrono::seconds kMaxLock{3600};
  static constexpr std::chrono::seconds kHostLock{3600};
  static constexpr std::uint32_t kOneTimeCodeFailureLimit = 3;

  // Whether `key` may try now. Viewers holding a valid device grant are never
  // refused by the host-wide lock.
  LockStatus check(const KeyDigest& key, bool valid_grant, MonoInstant now) const;

  // Records one failed attempt of `key`.
  FailureOutcome record_failure(const KeyDigest& key, bool valid_grant, bool one_time_code, MonoInstant now);

  // Records a success: the key's recent failures are forgotten; its back-off
  // and any running lock stay.
  void reset(const KeyDigest& key, MonoInstant now);

  std::size_t entry_count() const;

 private:
  struct Entry {
    std::deque<MonoInstant> failures;  // oldest first
    MonoDuration backoff{0};
    std::optional<MonoInstant> lock_until;
    std::optional<MonoInstant> last_seen;
  };
  struct DigestHash {
    std::size_t operator()(const KeyDigest& d) const noexcept;
  };

  void prune(MonoInstant now);

  mutable std::mutex mu_;
  std::unordered_map<KeyDigest, Entry, DigestHash> entries_;
  std::deque<MonoInstant> host_failures_;
  std::optional<MonoInstant> host_lock_until_;
  std::uint32_t one_time_failures_ = 0;
};

}  // namespace kova_trust
