// The daemon's table of connected viewer sessions, shared with the local API,
// and the hub of connected local clients that the session code delivers
// changes to. Also the per-session control channel through which the local
// API reaches a running session.
//
// Locks: the table lock, the kova-session owner lock and the hub lock are
// each taken briefly and one at a time; a delivery happens after the table
// lock is released and never waits for a client.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/local/v1/local.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_session/permissions.hpp"
#include "kova_session/link/session_link.hpp"
#include "kova_trust/approvals/local_hub.hpp"

namespace kova_trust::audit {
class AuditLog;
}

namespace kova_session {

using SessionKey = std::array<std::uint8_t, 16>;

// Host commands to one session (its main loop owns the receiver).
struct CommandSetPermissions {
  Permissions permissions;
};
struct CommandChat {
  std::string text;
};
struct CommandNotice {
  kova::v1::Notice notice;
  // Sent too, with the session's next video frame: the picture is back.
  std::optional<kova::v1::Notice> once_pictures_return;
};
struct CommandAnswerVoice {
  bool accept = false;
};
struct CommandHostVoice {
  bool start = false;
};
struct CommandEnd {};
// The daemon is stopping; `restarting` when it will come back.
struct CommandHostStop {
  bool restarting = false;
};
using SessionCommand = std::variant<CommandSetPermissions, CommandChat, CommandNotice, CommandAnswerVoice,
                                    CommandHostVoice, CommandEnd, CommandHostStop>;
using SessionCommandSender = kova_rt::mpsc::Sender<SessionCommand>;
using SessionCommandReceiver = kova_rt::mpsc::Receiver<SessionCommand>;

struct ViewerSessionEntry {
  kova::local::v1::SessionSummary summary;
  std::shared_ptr<SessionLink> link;
  std::optional<SessionCommandSender> control;
  std::uint32_t uid = 0;
};

class ViewerSessions {
 public:
  explicit ViewerSessions(std::shared_ptr<kova_trust::LocalHub> hub) : hub_(std::move(hub)) {}

  // Stores `entry` under `id` (replacing an older one) and announces it.
  void insert(const SessionKey& id, ViewerSessionEntry entry);
  // The entry's uid when the session is listed.
  std::optional<std::uint32_t> contains(const SessionKey& id) const;
  // Applies `edit` to the listed summary and delivers the result as
  // `session_changed`; false when the session is not listed.
  template <class Edit>
  bool update_summary(const SessionKey& id, Edit&& edit) {
    std::optional<std::pair<kova::local::v1::SessionSummary, std::uint32_t>> copy;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(id);
      if (it == entries_.end()) return false;
      edit(it->second.summary);
      copy.emplace(it->second.summary, it->second.uid);
    }
    announce(copy->first, copy->second);
    return true;
  }
  // Records that kova session `handle` is used under `uid`; gives the uid it
  // was used under before when that differs.
  std::optional<std::uint32_t> record_kova_owner(const SessionKey& handle, std::uint32_t uid);
  // Removes the session and tells the clients it is gone; the event goes out
  // before the table lock is released, so it follows every change of the
  // entry.
  void end_session(const SessionKey& id);
  // Runs `f` on the listed entry under the table lock; false when not
  // listed. `f` must not wait or take the table lock.
  template <class F>
  bool with_entry(const SessionKey& id, F&& f) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    f(it->second);
    return true;
  }
  // Runs `f` on every entry under the table lock, in storage order, until it
  // answers false. `f` must not wait or take the table lock.
  template <class F>
  void visit(F&& f) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_) {
      if (!f(id, entry)) return;
    }
  }
  // Delivers a chat line of the session (cut to 4,096 bytes at a character
  // boundary, stamped `unix_ms`); nothing when the session is not listed.
  void post_chat(const SessionKey& id, std::string_view text, bool from_viewer, std::int64_t unix_ms);

  const std::shared_ptr<kova_trust::LocalHub>& hub() const { return hub_; }
  std::size_t size() const;

 private:
  void announce(const kova::local::v1::SessionSummary& summary, std::uint32_t uid);

  const std::shared_ptr<kova_trust::LocalHub> hub_;
  mutable std::mutex mutex_;
  std::map<SessionKey, ViewerSessionEntry> entries_;
  std::mutex owners_mutex_;
  std::map<SessionKey, std::uint32_t> kova_owners_;
};

// Asks the person at the Mac whether to take a viewer's voice call.
class CallApprover {
 public:
  virtual ~CallApprover() = default;
  // True when the person accepted within `limit` (shortened to the host's
  // own approval time-out when that is shorter).
  virtual boost::asio::awaitable<bool> ask_call(std::string label, SessionKey session, std::uint32_t uid,
                                                std::chrono::seconds limit) = 0;
};

// The voice-call approval task: asks, writes "call accepted" or "call
// declined" to the audit log (when there is one), and answers the session.
boost::asio::awaitable<void> record_call_answer(std::shared_ptr<CallApprover> approver, std::string label,
                                                SessionKey session, std::uint32_t uid,
                                                std::shared_ptr<kova_trust::audit::AuditLog> audit,
                                                SessionCommandSender control);

}  // namespace kova_session
