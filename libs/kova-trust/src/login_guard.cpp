/*
 * Decides the outcome of a login's last message by checking the lock first, then the KE3, and then
 * updating the failure count that may start a new lock.
 */
#include "kova_trust/login_guard.hpp"

namespace kova_trust {

Ke3Verdict finish_opaque_login(Lockout& lockout, HostCredentials& credentials, const KeyDigest& key, bool valid_grant,
                               bool one_time_code, LoginState& state, std::span<const std::uint8_t> ke3,
                               MonoInstant now) {
  // The lock may have begun while this viewer was computing its KE3.
  if (const LockStatus status = lockout.check(key, valid_grant, now); status.locked()) {
    // Returning here skips opaque_server_finish, which would otherwise have cleared the state.
    state.wipe();
    return {Ke3Verdict::Kind::LockedOut, status.retry_after_s()};
  }
  if (opaque_server_finish(state, ke3)) {
    lockout.reset(key, now);
    return {Ke3Verdict::Kind::Accepted, 0};
  }
  const FailureOutcome failure = lockout.record_failure(key, valid_grant, one_time_code, now);
  // The code is cleared even when the same failure also starts a lock.
  if (failure.revoke_one_time_code) credentials.clear_one_time_code();
  if (failure.lock) {
    const LockStatus locked{LockStatus::Kind::LockedKey, *failure.lock};
    return {Ke3Verdict::Kind::LockedOut, locked.retry_after_s()};
  }
  return {Ke3Verdict::Kind::WrongSecret, 0};
}

}  // namespace kova_trust
