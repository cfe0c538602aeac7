// Admission of a viewer into the kova session it already holds, from the
// grant records the kova session table keeps, without a new authentication
// when the records cover everything the viewer's purpose may ask for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kova_session/handshake/features.hpp"
#include "kova_session/handshake/viewer_auth.hpp"
#include "kova_session/kept/kova_sessions.hpp"

namespace kova_session {

// The console-user check of the approver: true when a user is at the console
// and `console` holds that user's id, big-endian.
class ConsoleCheck {
 public:
  virtual ~ConsoleCheck() = default;
  virtual bool console_check(std::span<const std::uint8_t, 4> console) const = 0;
};

struct JoinContext {
  Permissions ceiling;
  std::vector<AuthMethod> offered_methods;
  std::optional<GrantSnapshot> grant;
  std::uint64_t wall_clock_s = 0;
  std::array<std::uint8_t, 4> console{};
};

namespace join {
struct NoMatch {};
struct Admitted {
  Permissions granted;
  AuthMethod method = AuthMethod::AUTH_METHOD_UNSPECIFIED;
};
struct NotCovered {
  Permissions granted;  // union of granted
  Permissions covered;  // union of permissions
};
}  // namespace join
using JoinAdmission = std::variant<join::NoMatch, join::Admitted, join::NotCovered>;

// The 16-byte kova session handle, when sessions were negotiated and the
// viewer has a key.
std::optional<std::array<std::uint8_t, 16>> join_session_handle(std::span<const std::uint8_t> kova_session,
                                                                const FeatureMap& negotiated,
                                                                std::span<const std::uint8_t> viewer_key);

JoinAdmission check_join_admission(const std::optional<std::vector<GrantRecord>>& records, const JoinContext& context,
                                   const ConsoleCheck& approver);

// The AuthResult of an admitted viewer and the success the handshake goes on
// with; every flag counts as inherited, so no device grant is written.
struct JoinResult {
  kova::v1::AuthPrompt prompt;
  AuthSuccess success;
};
JoinResult join_admission_result(const Permissions& granted, AuthMethod method);

}  // namespace kova_session
