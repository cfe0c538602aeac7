// A password or one-time-code login as the session runs it, against the
// lockout.
//
// A viewer can tell from the host's KE2 alone whether its guess was right
// (its envelope opens or not), so it need never send KE3. Every attempt is
// therefore checked and counted as a failure under one hold of the lockout's
// mutex before its KE2 is computed; a right KE3 takes that count back. The
// key's other recent failures, wrong TOTP codes among them, stay: the caller
// clears them (Lockout::reset) only once the whole authentication has
// succeeded, so that knowing the password does not buy fresh guesses at the
// second factor. A viewer that abandons the exchange has
// already paid for its guess. The lockout is asked again before a KE3
// counts, so a KE3 that was on its way when the viewer's key (or the host)
// became locked by other attempts is refused.
#pragma once

#include <optional>
#include <span>

#include "kova_trust/credentials/host_credentials.hpp"
#include "kova_trust/credentials/lockout.hpp"
#include "kova_trust/opaque/opaque.hpp"

namespace kova_trust {

struct Ke2Verdict {
  enum class Kind : std::uint8_t {
    Answered,    // `start` holds the KE2 and the state for the KE3 check
    LockedOut,   // refuse with `retry_after_s`; nothing was counted
    Malformed,   // the KE1 is unusable; nothing was counted
  };
  Kind kind = Kind::Malformed;
  std::uint32_t retry_after_s = 0;
  std::optional<LoginStart> start;
  // The counted attempt; finish_opaque_login needs it.
  Attempt attempt;
};

// The login step of `method` (Password or OneTimeCode) for the viewer with
// key digest `key`: admission by the lockout, then the KE2 from the method's
// record slot. The third counted one-time-code attempt empties the
// one-time-code slot (after the lockout's mutex is released); the attempt
// that did so is still answered.
Ke2Verdict start_opaque_login(Lockout& lockout, HostCredentials& credentials, AuthMethod method, const KeyDigest& key,
                              bool valid_grant, std::span<const std::uint8_t> ke1,
                              std::span<const std::uint8_t> context, MonoInstant now,
                              RandomSource& random = system_random_source());

struct Ke3Verdict {
  enum class Kind : std::uint8_t {
    Accepted,
    WrongSecret,  // ask again
    LockedOut,    // refuse with `retry_after_s`
  };
  Kind kind = Kind::WrongSecret;
  // With LockedOut: how long the viewer must wait.
  std::uint32_t retry_after_s = 0;
};

// Checks `ke3` against `state` for `attempt`, as returned together by
// start_opaque_login. The state is wiped in every case. A wrong KE3 was
// counted when the attempt was answered and is not counted again.
Ke3Verdict finish_opaque_login(Lockout& lockout, const Attempt& attempt, LoginState& state,
                               std::span<const std::uint8_t> ke3, MonoInstant now);

}  // namespace kova_trust
