/*
 * Builds approval decisions, matches them to a pending request and works out the permissions they
 * grant. `make_decision` copies the identifying fields of the request, and `match_decision` later
 * compares those same fields. Permissions are cut to the request's maximum both when the decision
 * is made and when it is applied.
 */
#include "kova_wire/local/approval.hpp"

namespace kova_wire::local {

using kova::local::v1::ApprovalDecision;
using kova::local::v1::PendingApproval;
using kova::v1::Permissions;

// Each flag must be listed here: one left out stays unset in the result, and `permissions_within`
// would then refuse every wanted set that has it.
Permissions permissions_and(const Permissions& a, const Permissions& b) {
  Permissions out;
  out.set_view(a.view() && b.view());
  out.set_control(a.control() && b.control());
  out.set_clipboard(a.clipboard() && b.clipboard());
  out.set_files(a.files() && b.files());
  out.set_audio(a.audio() && b.audio());
  out.set_microphone(a.microphone() && b.microphone());
  out.set_terminal(a.terminal() && b.terminal());
  out.set_tunnel(a.tunnel() && b.tunnel());
  out.set_power(a.power() && b.power());
  out.set_privacy(a.privacy() && b.privacy());
  out.set_record(a.record() && b.record());
  return out;
}

bool permissions_within(const Permissions& wanted, const Permissions& held) {
  // `wanted` AND `held` equals `wanted` exactly when nothing is added; the
  // unknown bytes of `wanted` play no part.
  Permissions flags = wanted;
  flags.set_unknown_fields({});
  return permissions_and(wanted, held) == flags;
}

ApprovalDecision make_decision(const PendingApproval& pending, std::string daemon_boot_id,
                               bool accept, const Permissions& chosen, bool remember) {
  ApprovalDecision decision;
  decision.set_daemon_boot_id(std::move(daemon_boot_id));
  decision.set_request(pending.request());
  decision.set_session(pending.session().session());
  decision.set_console_epoch(pending.console_epoch());
  decision.set_accept(accept);
  // A refusal leaves permissions and the remember flag unset, whatever the caller passed for them.
  if (accept) {
    decision.set_permissions(permissions_and(chosen, pending.maximum()));
    decision.set_remember_user_scoped_device(remember);
  }
  return decision;
}

// Checks from the widest scope inwards and returns the first difference. The size tests matter
// because two empty ids would otherwise compare equal and count as a match.
DecisionMatch match_decision(const ApprovalDecision& decision, std::string_view daemon_boot_id,
                             const PendingApproval& head) {
  if (decision.daemon_boot_id().size() != kBootIdSize ||
      decision.daemon_boot_id() != daemon_boot_id) {
    return DecisionMatch::OtherRun;
  }
  if (decision.request().size() != kApprovalRequestIdSize || decision.request() != head.request()) {
    return DecisionMatch::OtherRequest;
  }
  // An absent session reads as an empty id.
  if (decision.session() != head.session().session()) {
    return DecisionMatch::OtherSession;
  }
  if (decision.console_epoch() != head.console_epoch()) {
    return DecisionMatch::OtherEpoch;
  }
  return DecisionMatch::Matches;
}

Permissions granted_permissions(const ApprovalDecision& decision, const PendingApproval& request) {
  if (!decision.accept()) {
    return Permissions{};
  }
  // Cuts to the maximum again, since the decision may not have come from `make_decision`.
  return permissions_and(decision.permissions(), request.maximum());
}

std::uint64_t time_left_us(const PendingApproval& pending, std::uint64_t now_us) {
  const std::uint64_t deadline = pending.expires_monotonic_us();
  // Comparing first keeps the unsigned subtraction from wrapping to a huge time once the deadline
  // has passed.
  return deadline > now_us ? deadline - now_us : 0;
}

}  // namespace kova_wire::local
