// What a session reports for the audit log and the app, and the one task per
// session that turns each report into a log line, audit records and changes
// for the local clients. Keeping this off the session's main loop means a
// slow audit file or a busy app never delays the session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova_rt/log.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_session/permissions.hpp"
#include "kova_session/host/viewer_sessions.hpp"

namespace kova_session {

namespace activity {
struct Authenticated {
  SessionKey session_id{};
  std::optional<std::string> viewer_id;
  std::string viewer_name;
  std::int32_t method = 0;  // AuthMethod
  Permissions permissions;
  bool resumed = false;
  std::int32_t purpose = 0;  // SessionPurpose
  bool reattached = false;
};
struct Joined {
  SessionKey handle{};
  bool resumed = false;
  bool reattached = false;
};
struct Call {
  std::int32_t state = 0;  // CallState
};
struct Chat {
  std::string text;
};
struct PermissionsChanged {
  Permissions permissions;
};
struct Recording {
  bool started = false;
};
struct VoiceRequest {};
struct FileTransfer {
  bool upload = false;
  std::uint32_t files = 0;
  std::uint64_t bytes = 0;
  // Why the transfer failed; empty when it completed.
  std::string failure;
};
struct Closed {
  std::string reason;
};
}  // namespace activity

using SessionActivity =
    std::variant<activity::Authenticated, activity::Joined, activity::Call, activity::Chat,
                 activity::PermissionsChanged, activity::Recording, activity::VoiceRequest, activity::FileTransfer,
                 activity::Closed>;
using ActivitySender = kova_rt::mpsc::Sender<SessionActivity>;
using ActivityReceiver = kova_rt::mpsc::Receiver<SessionActivity>;

// The fields of the daemon log's "session event" line: `event=` and the
// activity's own short key=value fields (session ids cut to their first 8
// hex digits, the permissions as a short list), e.g. `event=files
// direction=upload files=3 bytes=5120`. Flags that are off and values that
// are empty are left out; a chat line gives its length, not its text.
std::vector<kova_rt::log::Field> log_fields(const SessionActivity& activity);

// The names of the set flags in schema order joined by ", ", or "none".
std::string permission_names(const Permissions& p);

// The 20 lowercase hexadecimal digits of a viewer fingerprint.
std::string fingerprint_hex(const std::array<std::uint8_t, 10>& fingerprint);
// The 32 lowercase hexadecimal digits of a session id, as the audit log
// writes it.
std::string session_id_hex(const SessionKey& id);

struct ActivityContext {
  std::array<std::uint8_t, 10> fingerprint{};
  std::vector<std::uint8_t> viewer_key;
  SessionKey session_id{};
  std::uint32_t console_uid = 0;
  std::shared_ptr<kova_trust::audit::AuditLog> audit;  // may be null
  std::shared_ptr<CallApprover> approver;              // may be null
  std::shared_ptr<kova_trust::LocalHub> notice_hub;  // may be null
  std::shared_ptr<ViewerSessions> sessions;
  std::optional<SessionCommandSender> control;
  // Wall time for chat stamps; the system clock when null.
  const kova_rt::Clock* clock = nullptr;
};

// Runs until the queue is closed and drained (or the task is aborted).
boost::asio::awaitable<void> run_activity_task(ActivityContext context, ActivityReceiver activities);

}  // namespace kova_session
