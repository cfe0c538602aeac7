/*
 * Relays chat lines within a kept session and builds the summaries that describe such sessions. A
 * line is numbered, stored in a bounded history and queued to the connections, all under the table
 * lock. Summaries combine an entry's own fields with its merged permissions, its expiry and the
 * number of kept terminals.
 */
#include "kova_session/kept/chat.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "kova/local/v1/local.kova.hpp"

namespace kova_session {

namespace {


// Guards only against overflow upwards; the caller passes a b that is never negative. With a at
// the maximum minus 5 and b at 10, the result is the maximum.
std::int64_t saturating_add_ms(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

}  // namespace

// The excluded connection is not sent the line, but the line still enters the history.
void relay_chat(KovaSessionTable& table, const KovaSessionHandle& handle, std::optional<ConnectionId> exclude,
                std::string_view text, bool from_viewer) {
  const auto cut = cut_chat_text(text);
  if (cut.empty()) return;
  const std::int64_t now_ms = unix_ms(table.clock().wall_now());
  // The sends go to unbounded queues and never wait, so they may happen under
  // the table lock; that keeps every connection's lines in history order.
  table.with_entry(handle, [&](KovaSessionEntry& e) {
    e.last_active_unix_ms = now_ms;
    ChatEntry line{std::string(cut), e.next_chat_id++, now_ms, from_viewer};
    while (e.history.size() >= KovaSessionEntry::kHistoryLines) e.history.pop_front();
    e.history.push_back(line);
    for (auto it = e.connections.begin(); it != e.connections.end();) {
      if (exclude && it->first == *exclude) {
        ++it;
        continue;
      }
      // A failed send removes the connection from the entry; erase returns the next iterator, so
      // the loop goes on without skipping one.
      if (it->second.try_send(JoinedEvent{line})) {
        ++it;
      } else {
        it = e.connections.erase(it);  // its detach time stays as it was
      }
    }
  });
}

// The union of all grants; without any, the default Permissions.
Permissions KovaSessionEntry::granted() const {
  Permissions all;
  for (const auto& g : grants) all = permissions_or(all, g.granted);
  return all;
}

KovaSessionSummary KovaSessionEntry::summary(kova_rt::Duration keep, kova_rt::Instant now, std::int64_t wall_ms,
                                             const KeptRegistry& kept) const {
  KovaSessionSummary s;
  s.viewer_name = viewer_name;
  for (const auto& [id, tx] : connections) s.connections.push_back(id);
  s.viewer_fingerprint = viewer_fingerprint;
  s.owner = owner;
  s.handle = id;
  s.created_unix_ms = created_unix_ms;
  s.last_active_unix_ms = last_active_unix_ms;
  // Only a session without connections gets an expiry. With a keep time of 10 minutes and a detach
  // 4 minutes ago, it is 360000 ms after wall_ms; once the time is used up, it is wall_ms itself.
  if (connections.empty()) {
    const auto elapsed = detached_at ? std::max(now - *detached_at, kova_rt::Duration::zero()) : kova_rt::Duration::zero();
    const auto left = std::max(keep - elapsed, kova_rt::Duration::zero());
    s.expires_unix_ms = saturating_add_ms(wall_ms, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
  }
  s.call = call;
  s.granted = granted();
  s.kept_terminals = kept.kept_terminal_count(kept_key);
  return s;
}

std::vector<KovaSessionSummary> KovaSessionTable::list() {
  // Held for the whole loop, so the summaries show the table at a single moment.
  std::lock_guard lock(m_);
  std::vector<KovaSessionSummary> out;
  out.reserve(std::max<std::size_t>(4, sessions_.size()));
  for (const auto& [handle, e] : sessions_) out.push_back(summary_locked(e));
  return out;
}

}  // namespace kova_session
