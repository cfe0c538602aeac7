#include "kova_trust/credentials/login_guard.hpp"

namespace kova_trust {

Ke2Verdict start_opaque_login(Lockout& lockout, HostCredentials& credentials, AuthMethod method, const KeyDigest& key,
                              bool valid_grant, std::span<const std::uint8_t> ke1,
                              std::span<const std::uint8_t> context, MonoInstant now, RandomSource& random) {
  const bool one_time_code = method == AuthMethod::OneTimeCode;
  Admission admission = lockout.admit(key, valid_grant, one_time_code, now);
  Ke2Verdict verdict;
  if (admission.refused.locked()) {
    verdict.kind = Ke2Verdict::Kind::LockedOut;
    verdict.retry_after_s = admission.refused.retry_after_s();
    return verdict;
  }
  verdict.attempt = admission.attempt;
  // The record is copied before a revocation so that the attempt that
  // triggered it is answered like the others.
  const std::optional<OpaqueRecord> record = credentials.opaque_record(method);
  if (admission.failure.revoke_one_time_code) credentials.clear_one_time_code();

  auto start = opaque_server_login(record, ke1, credentials.account_context(), context, random);
  if (!start) {
    lockout.withdraw(verdict.attempt);
    verdict.kind = Ke2Verdict::Kind::Malformed;
    return verdict;
  }
  verdict.kind = Ke2Verdict::Kind::Answered;
  verdict.start = std::move(*start);
  return verdict;
}

Ke3Verdict finish_opaque_login(Lockout& lockout, const Attempt& attempt, LoginState& state,
                               std::span<const std::uint8_t> ke3, MonoInstant now) {
  // A lock other attempts started while this viewer was computing its KE3.
  if (const LockStatus status = lockout.check(attempt, now); status.locked()) {
    state.wipe();
    return {Ke3Verdict::Kind::LockedOut, status.retry_after_s()};
  }
  if (opaque_server_finish(state, ke3)) {
    // Only this attempt's own count goes; the key's earlier failures stay
    // until the whole authentication has succeeded (see the header).
    lockout.withdraw(attempt);
    return {Ke3Verdict::Kind::Accepted, 0};
  }
  if (attempt.lock) {
    // This attempt was the one that locked the key.
    const MonoDuration remaining = attempt.at + *attempt.lock - now;
    const LockStatus locked{LockStatus::Kind::LockedKey, remaining};
    return {Ke3Verdict::Kind::LockedOut, locked.retry_after_s()};
  }
  return {Ke3Verdict::Kind::WrongSecret, 0};
}

}  // namespace kova_trust
