// The last step of an OPAQUE login as the session runs it: the lockout is
// asked again before the KE3 counts, so a KE3 that was already on its way
// when the viewer's key (or the host) became locked is refused, not accepted.
// A wrong KE3 is counted; a right one clears the key's recent failures.
#pragma once

#include <optional>
#include <span>

#include "kova_trust/host_credentials.hpp"
#include "kova_trust/lockout.hpp"
#include "kova_trust/opaque.hpp"

namespace kova_trust {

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

// Checks `ke3` against `state` for the viewer with key digest `key`. The
// state is wiped in every case. With `one_time_code` the failure counts
// towards revoking the one-time code, which this function then empties in
// `credentials` (after the lockout's mutex is released).
Ke3Verdict finish_opaque_login(Lockout& lockout, HostCredentials& credentials, const KeyDigest& key, bool valid_grant,
                               bool one_time_code, LoginState& state, std::span<const std::uint8_t> ke3,
                               MonoInstant now);

}  // namespace kova_trust
