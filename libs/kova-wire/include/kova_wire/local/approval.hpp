// Approval decisions and the permission sets they carry.
//
// The app answers the approval prompt on screen with an ApprovalDecision that
// repeats the daemon's boot id, the request id, the session id and the
// console epoch of the PendingApproval; the daemon takes it only when those
// name the request at the head of its queue in the same run. Both halves of
// that binding live here, with the flag arithmetic both sides apply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kova/local/v1/local.kova.hpp"
#include "kova/v1/auth.kova.hpp"

namespace kova_wire::local {

// Lengths of the identifiers a decision carries.
inline constexpr std::size_t kBootIdSize = 16;
inline constexpr std::size_t kApprovalRequestIdSize = 32;
inline constexpr std::size_t kSessionIdSize = 16;

// Flag by flag AND; an absent set reads as every flag false. The result is
// always a present set.
kova::v1::Permissions permissions_and(const kova::v1::Permissions& a,
                                      const kova::v1::Permissions& b);

// True when every flag set in `wanted` is also set in `held`: such a change
// narrows or keeps a session's permissions and adds none.
bool permissions_within(const kova::v1::Permissions& wanted, const kova::v1::Permissions& held);

// The decision the app sends for `pending`. Accepting, it grants `chosen`
// restricted to `maximum` and keeps `remember`; refusing, it carries no
// permissions and remember false.
kova::local::v1::ApprovalDecision make_decision(const kova::local::v1::PendingApproval& pending,
                                                std::string daemon_boot_id, bool accept,
                                                const kova::v1::Permissions& chosen,
                                                bool remember);

// How a decision relates to the request on screen, in the order the daemon
// checks it.
enum class DecisionMatch : std::uint8_t {
  Matches,
  OtherRun,      // boot id not 16 bytes or not this run's
  OtherRequest,  // request id not 32 bytes or not the head's; the queue tells
                 // a queued-but-hidden request ("not_your_prompt") from a gone one
  OtherSession,  // session id not the head's (empty when the head has none)
  OtherEpoch,    // console epoch not the head's
};

// Compares the fields of `decision` with `head`, the request the queue shows,
// and `daemon_boot_id`, this run's boot id. The console, the client's user and
// the display time are the queue's to check afterwards.
DecisionMatch match_decision(const kova::local::v1::ApprovalDecision& decision,
                             std::string_view daemon_boot_id,
                             const kova::local::v1::PendingApproval& head);

// What an accepted decision grants: its permissions AND the request's
// maximum (absent permissions grant nothing). A refusal grants nothing.
kova::v1::Permissions granted_permissions(const kova::local::v1::ApprovalDecision& decision,
                                          const kova::local::v1::PendingApproval& request);

// Microseconds left until `pending` expires when the uptime clock reads
// `now_us`; 0 once the deadline has passed.
std::uint64_t time_left_us(const kova::local::v1::PendingApproval& pending, std::uint64_t now_us);

}  // namespace kova_wire::local
