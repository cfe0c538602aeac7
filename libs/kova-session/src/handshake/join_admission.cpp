/*
 * Decides whether stored grant records let a viewer join, and builds the handshake's success
 * reply. Records whose method was offered are merged, and the merged coverage must contain the
 * whole ceiling before the viewer is admitted. The handle check stands apart and yields a value
 * only when the sessions feature was negotiated.
 */
#include "kova_session/handshake/join_admission.hpp"

#include <algorithm>

namespace kova_session {

std::optional<std::array<std::uint8_t, 16>> join_session_handle(std::span<const std::uint8_t> kova_session,
                                                                const FeatureMap& negotiated,
                                                                std::span<const std::uint8_t> viewer_key) {
  // Exactly 16 bytes are required, so the copy below fills the array without overrunning it.
  if (!has_feature(negotiated, kFeatureSessions) || kova_session.size() != 16 || viewer_key.empty()) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> out{};
  std::ranges::copy(kova_session, out.begin());
  return out;
}

JoinAdmission check_join_admission(const std::optional<std::vector<GrantRecord>>& records, const JoinContext& context,
                                   const ConsoleCheck& approver) {
  if (!records || records->empty()) return join::NoMatch{};
  // A grant without an expiry stays valid; one expiring at 100 already fails when the clock reads
  // 100.
  const bool grant_valid =
      context.grant && (!context.grant->expires_unix_s || *context.grant->expires_unix_s > context.wall_clock_s);
  const auto matches = [&](const GrantRecord& r) {
    const auto m = static_cast<std::int32_t>(r.key);
    if (r.key > 5 || std::ranges::find(context.offered_methods, kova_wire::enum_from_number<AuthMethod>(m)) ==
                         context.offered_methods.end()) {
      return false;
    }
    switch (r.key) {
      case 1: case 2: case 3: return true;  // approval, password, one-time code
      case 4: return grant_valid;           // device grant
      default: return false;
    }
  };
  Permissions covered, granted;
  std::optional<std::uint32_t> first, first_strong;
  for (const GrantRecord& r : *records) {
    if (!matches(r)) continue;
    covered = permissions_or(covered, r.permissions);
    granted = permissions_or(granted, r.granted);
    if (!first) first = r.key;
    if (!first_strong && (r.key == 4 || r.key == 1)) first_strong = r.key;
  }
  if (!first) return join::NoMatch{};
  // Asked only once a record matched; a refusal looks the same to the caller as no match.
  if (!approver.console_check(context.console)) return join::NoMatch{};
  // Coverage is pooled, so two records that each cover half the ceiling admit together.
  if (permissions_within(context.ceiling, covered)) {
    // Keys 2, 1, 4 in that order report method 1, not 2.
    const auto method = kova_wire::enum_from_number<AuthMethod>(static_cast<std::int32_t>(first_strong.value_or(*first)));
    return join::Admitted{permissions_and(context.ceiling, granted), method};
  }
  return join::NotCovered{granted, covered};
}

JoinResult join_admission_result(const Permissions& granted, AuthMethod method) {
  AuthSuccess success;
  success.method = method;
  success.granted = granted;
  success.inherited = granted;
  return {success_prompt(success), success};
}

}  // namespace kova_session
