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
#include <vector>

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

// One login attempt that was let through and counted as a failure up front
// (see Lockout::admit), with what counting it changed, so that a success can
// take it back.
struct Attempt {
  KeyDigest key{};
  bool valid_grant = false;
  bool one_time_code = false;
  MonoInstant at{};
  // The key's lock this attempt started, and the key's state before it.
  std::optional<MonoDuration> lock;
  MonoDuration backoff_before{0};
  std::optional<MonoInstant> lock_until_before;
  // With `lock`: the key's earlier failures, which the lock emptied.
  std::vector<MonoInstant> failures_before;
  // Whether it started the host-wide lock, and that lock's end before it.
  bool started_host_lock = false;
  std::optional<MonoInstant> host_lock_until_before;
};

struct Admission {
  // Locked: the attempt is refused and nothing was counted.
  LockStatus refused;
  // Otherwise what counting the attempt as a failure did.
  FailureOutcome failure;
  Attempt attempt;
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

  // Checks `key` and, when it may try, counts the attempt as a failure at
  // once, both under one hold of the mutex. A viewer learns whether its
  // password was right from the host's answer alone and need never send a
  // proof, so a guess is paid for when it is answered: however many
  // connections try at once, no more attempts get through than the limits
  // allow.
  Admission admit(const KeyDigest& key, bool valid_grant, bool one_time_code, MonoInstant now);

  // The attempt's own lock (a fifth failure) does not count against it;
  // a lock other attempts started does.
  LockStatus check(const Attempt& attempt, MonoInstant now) const;

  // The whole authentication succeeded: what counting the attempt added is
  // taken back (its host-wide failure, its one-time-code failure and a lock
  // it started), and the key is reset.
  void succeeded(const Attempt& attempt, MonoInstant now);

  // The attempt was never answered, or proved a first factor while more is
  // asked: what counting it added is taken back, the key's earlier failures
  // (which a lock it started had emptied) included.
  void withdraw(const Attempt& attempt);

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
  FailureOutcome record_failure_locked(const KeyDigest& key, bool valid_grant, bool one_time_code, MonoInstant now);
  void take_back_locked(const Attempt& attempt);

  mutable std::mutex mu_;
  std::unordered_map<KeyDigest, Entry, DigestHash> entries_;
  std::deque<MonoInstant> host_failures_;
  std::optional<MonoInstant> host_lock_until_;
  std::uint32_t one_time_failures_ = 0;
};

}  // namespace kova_trust
