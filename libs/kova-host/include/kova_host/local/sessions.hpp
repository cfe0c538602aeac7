// The local session list: the connected viewer sessions as local clients see
// them, with the operations the local API's session calls use. The list
// itself is the session code's table; these operations take its lock for
// their look-up or change only and queue commands after releasing it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kova_session/host/viewer_sessions.hpp"

namespace kova_trust::approval {
class ApprovalQueue;
}

namespace kova_host::local::local_sessions {

using kova_session::SessionKey;

struct CallTarget {
  SessionKey id{};
  std::int32_t purpose = 0;
  bool operator==(const CallTarget&) const = default;
};

// Who a call of session `id` reaches: every connection of its kova session
// (the session alone when it has none), companion connections first, then
// the named session first; otherwise the table's order. Empty when `id` is
// not listed.
std::vector<CallTarget> call_targets(const kova_session::ViewerSessions& sessions, const SessionKey& id);

// Queues `command` to the session; false when the session, its command
// queue or the queue's receiver is gone.
bool queue_command(kova_session::ViewerSessions& sessions, const SessionKey& id, kova_session::SessionCommand command);

// Publishes the session's summary to its owner's and root clients.
void publish_summary(kova_session::ViewerSessions& sessions, const SessionKey& id);

// Publishes a chat line of the session, cut to 4,096 bytes at a character,
// stamped with the wall clock.
void publish_chat(kova_session::ViewerSessions& sessions, const SessionKey& id, std::string_view text,
                  bool from_viewer);

// The voice-call prompt: a viewer's wish to talk goes through the approval
// queue as a permissions-only prompt for its session; accepted when the
// person at the Mac accepts it.
std::shared_ptr<kova_session::CallApprover> queue_call_approver(
    std::shared_ptr<kova_trust::approval::ApprovalQueue> queue);

}  // namespace kova_host::local::local_sessions
