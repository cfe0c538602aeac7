/*
 * Keeps a table of viewer sessions keyed by session id and reports changes to them through an
 * optional hub. insert, end_session and post_chat work on the table under its lock and hand the
 * hub a LocalEvent together with the uid stored in the entry. Without a hub the table is kept just
 * the same and no events are made. The coroutine at the end does not touch the table: it waits for
 * an answer to a call, audits it and passes it to the session.
 */
#include "kova_session/host/viewer_sessions.hpp"

#include "kova_rt/utf8.hpp"
#include "kova_session/chat_text.hpp"
#include "kova_trust/records/audit.hpp"

namespace kova_session {
namespace {

std::string key_bytes(const SessionKey& key) { return std::string(key.begin(), key.end()); }

}  // namespace

void ViewerSessions::insert(const SessionKey& id, ViewerSessionEntry entry) {
  // Copied before entry is moved into the table, because the announcement needs both after the
  // lock is gone.
  auto summary = entry.summary;
  const auto uid = entry.uid;
  std::optional<ViewerSessionEntry> replaced;
  {
    std::lock_guard lock(mutex_);
    // try_emplace leaves an existing entry alone, so under a reused id the old one can be moved
    // out before the new one takes its slot.
    auto [it, fresh] = entries_.try_emplace(id);
    if (!fresh) replaced.emplace(std::move(it->second));
    it->second = std::move(entry);
  }
  // The replaced entry goes after the lock is released.
  replaced.reset();
  announce(summary, uid);
}

// Gives the entry's uid rather than a yes or no; an unknown id gives nullopt.
std::optional<std::uint32_t> ViewerSessions::contains(const SessionKey& id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.uid;
}

// Returns the previous owner only when the owner changes. In the table here, a first record of uid
// 1000 gives nullopt, 1000 again gives nullopt, and 1001 after that gives 1000. With a hub, its
// answer is passed on and kova_owners_ is not touched.
std::optional<std::uint32_t> ViewerSessions::record_kova_owner(const SessionKey& handle, std::uint32_t uid) {
  // The local clients' owner table is the one the kova session events follow.
  if (hub_) return hub_->record_kova_owner(handle, uid);
  std::lock_guard lock(owners_mutex_);
  auto [it, fresh] = kova_owners_.try_emplace(handle, uid);
  if (fresh) return std::nullopt;
  const auto previous = it->second;
  it->second = uid;
  if (previous == uid) return std::nullopt;
  return previous;
}

void ViewerSessions::end_session(const SessionKey& id) {
  // The entry itself (its link and control sender) goes after the lock.
  std::optional<ViewerSessionEntry> removed;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // Moved out first, since erase would destroy the entry under the lock; the event below also
  // takes its uid from here.
  removed.emplace(std::move(it->second));
  entries_.erase(it);
  if (!hub_) return;
  kova::local::v1::LocalEvent change;
  kova::local::v1::SessionRemoved gone;
  gone.set_session(key_bytes(id));
  change.set_session_removed(std::move(gone));
  // Published under the table lock (the subscriber list's lock comes after it).
  hub_->deliver(change, removed->uid);
}

// Copies what it needs from the entry under the lock and delivers after releasing it. Chat for an
// id that is not in the table is dropped silently.
void ViewerSessions::post_chat(const SessionKey& id, std::string_view text, bool from_viewer, std::int64_t unix_ms) {
  kova::local::v1::SessionChat chat;
  std::uint32_t uid = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    uid = it->second.uid;
    chat.set_kova_session(it->second.summary.kova_session());
  }
  if (!hub_) return;
  chat.set_session(key_bytes(id));
  chat.set_text(std::string(cut_chat_text(text)));
  chat.set_from_viewer(from_viewer);
  chat.set_unix_ms(unix_ms);
  kova::local::v1::LocalEvent change;
  change.set_chat(std::move(chat));
  hub_->deliver(change, uid);
}

std::size_t ViewerSessions::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ViewerSessions::announce(const kova::local::v1::SessionSummary& summary, std::uint32_t uid) {
  if (!hub_) return;
  kova::local::v1::LocalEvent change;
  change.set_session_changed(summary);
  hub_->deliver(change, uid);
}

// The arguments are taken by value so that the coroutine owns them across the wait; references
// could dangle by the time the answer comes.
boost::asio::awaitable<void> record_call_answer(std::shared_ptr<CallApprover> approver, std::string label,
                                                SessionKey session, std::uint32_t uid,
                                                std::shared_ptr<kova_trust::audit::AuditLog> audit,
                                                SessionCommandSender control) {
  const bool accepted = co_await approver->ask_call(std::move(label), session, uid, std::chrono::seconds(30));
  // The audit log is optional; the answer goes to the session either way, a declined call
  // included.
  if (audit) {
    kova_trust::audit::append_audit_record(*audit, "session.voice", accepted ? "call accepted" : "call declined",
                                           session, uid);
  }
  (void)control.try_send(CommandAnswerVoice{accepted});
}

}  // namespace kova_session
