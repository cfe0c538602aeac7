/*
 * Keeps the daemon's table of kova sessions, which outlive their connections for a limited time. A
 * session is found by a hash of viewer, host and kova id, and the same hash keys its terminals in
 * the KeptRegistry. Joining creates or resumes an entry and hands back a JoinedSession, whose
 * detach gives the connection up; the last one to leave starts the keep time. Ending a session
 * takes two steps: the entry is taken out under m_, then finish_kova_session runs without the lock
 * to tell connections, terminals and subscribers.
 */
#include "kova_session/kept/kova_sessions.hpp"

#include <algorithm>
#include <utility>

#include "fresh_key.hpp"
#include "kova/local/v1/local.kova.hpp"
#include "kova_rt/log.hpp"
#include "kova_trust/crypto/crypto.hpp"

namespace kova_session {

namespace {

constexpr kova_rt::log::Logger kKovaSessionsLog("kova_session::kova");

// High byte first: 300 becomes 0, 0, 1, 44. A size beyond 32 bits loses its upper part.
std::array<std::uint8_t, 4> be32(std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

}  // namespace

KovaSessionHandle kova_session_handle(std::span<const std::uint8_t> viewer, std::span<const std::uint8_t> host,
                                      std::span<const std::uint8_t, 16> kova_id) {
  const auto viewer_len = be32(viewer.size());
  const auto host_len = be32(host.size());
  // The lengths mark where one field stops. Without them viewer "ab" with host "c" would hash the
  // same as viewer "a" with host "bc". The kova id is always 16 bytes and needs no length.
  return kova_trust::crypto::sha256({viewer_len, viewer, host_len, host, kova_id});
}

// A time before the epoch becomes 0, so the result is never negative.
std::int64_t unix_ms(kova_rt::WallTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// JoinedSession

JoinedSession& JoinedSession::operator=(JoinedSession&& o) noexcept {
  if (this != &o) {
    // Gives up the session held so far before its handle and connection are overwritten;
    // afterwards nothing could name that connection to its table.
    detach();
    history = std::move(o.history);
    handle = o.handle;
    id = o.id;
    resumed = o.resumed;
    granted = o.granted;
    // Moving the pointer leaves `o` without a table, which makes a later detach on it return at
    // once, so the connection is given up just once.
    table = std::move(o.table);
    forwarder = std::move(o.forwarder);
    kova_id = o.kova_id;
    connection = o.connection;
    reattached = o.reattached;
  }
  return *this;
}

// May be called more than once, as the table pointer also records whether there is anything left
// to give up. The local copy keeps the table alive until its own detach returns.
void JoinedSession::detach() {
  if (!table) return;
  forwarder.abort();
  auto t = std::move(table);
  table.reset();
  t->detach(handle, connection);
}

// KovaSessionTable

std::shared_ptr<KovaSessionTable> KovaSessionTable::create(std::shared_ptr<KeptRegistry> kept, kova_rt::Clock& clock,
                                                           kova_rt::Duration keep, kova_trust::RandomSource& random) {
  // join calls shared_from_this, which works only if a shared_ptr already owns the table.
  return std::shared_ptr<KovaSessionTable>(new KovaSessionTable(std::move(kept), clock, keep, random));
}

KovaSessionTable::KovaSessionTable(std::shared_ptr<KeptRegistry> kept, kova_rt::Clock& clock, kova_rt::Duration keep,
                                   kova_trust::RandomSource& random)
    : kept_(std::move(kept)),
      clock_(clock),
      random_(random),
      // The first receiver is dropped: with no subscriber a change is dropped.
      changes_(kova_rt::broadcast::channel<KovaSessionChange>(kChangeBacklog).first),
      keep_(std::clamp(keep, kova_rt::Duration::zero(), kMaxKeep)) {}

// Expects m_ held, since it reads keep_ and an entry of the table.
KovaSessionSummary KovaSessionTable::summary_locked(const KovaSessionEntry& e) const {
  return e.summary(keep_, clock_.now(), unix_ms(clock_.wall_now()), *kept_);
}

// Resumes the session for this handle or creates it, then registers the connection. The changes to
// the table happen under one lock; ending an evicted session, the broadcast and the forwarder's
// start come after it.
std::expected<JoinedSession, ErrorKind> KovaSessionTable::join(KovaJoin request) {
  auto [events_tx, events_rx] = kova_rt::mpsc::unbounded_channel<JoinedEvent>();
  const auto now = clock_.now();
  // Swept first, so that a session whose keep time has run out is not resumed.
  sweep_expired(now);
  static const Bytes kNoIdentity;
  const auto handle = kova_session_handle(request.viewer_identity ? *request.viewer_identity : kNoIdentity,
                                          request.host_identity, request.kova_id);

  JoinedSession joined;
  std::optional<KovaSessionEntry> evicted;
  KovaSessionSummary summary;
  {
    std::lock_guard lock(m_);
    const std::int64_t wall = unix_ms(clock_.wall_now());
    auto it = sessions_.find(handle);
    joined.resumed = it != sessions_.end();
    if (it == sessions_.end()) {
      // A full table makes room by ending the least recently active detached
      // kova session. When every one has a connection, the new one is not
      // made: the connection goes on as a plain session, and no viewer can
      // grow the table (each entry keeps its terminals and chat) without end.
      auto oldest = sessions_.end();
      // Below this size `oldest` stays at end(), and nothing is evicted further down.
      if (sessions_.size() >= kEvictAt) {
        for (auto s = sessions_.begin(); s != sessions_.end(); ++s) {
          if (s->second.detached_at &&
              (oldest == sessions_.end() || s->second.last_active_unix_ms < oldest->second.last_active_unix_ms)) {
            oldest = s;
          }
        }
        if (oldest == sessions_.end()) {
          kKovaSessionsLog.warn("kova session not made: every kova session has a connection",
                                kova_rt::log::kv("sessions", sessions_.size()));
          return std::unexpected(ErrorKind::policy(kKovaSessionsFull));
        }
      }
      // The id names the kova session to the app (which ends it by id), so it
      // must be unique; a failed draw refuses the join rather than sharing one.
      KovaId id{};
      // Drawn under m_, so the id is still unused when the entry is added.
      auto drawn = detail::draw_fresh_key(random_, id, [&](std::span<const std::uint8_t> k) {
        return std::any_of(sessions_.begin(), sessions_.end(),
                           [&](const auto& s) { return std::ranges::equal(s.second.id, k); });
      });
      if (!drawn) return std::unexpected(drawn.error());
      // Evicts only once the draw has succeeded: a join that fails leaves the table as it was.
      if (oldest != sessions_.end()) evicted.emplace(std::move(sessions_.extract(oldest).mapped()));
      KovaSessionEntry e;
      e.handle = handle;
      e.owner = request.viewer_identity;
      e.id = id;
      e.kept_key = handle;
      e.created_unix_ms = wall;
      e.last_active_unix_ms = wall;
      e.call = CallState::CALL_STATE_NONE;
      it = sessions_.emplace(handle, std::move(e)).first;
    }
    auto& e = it->second;
    e.viewer_name = std::move(request.viewer_name);
    if (request.viewer_fingerprint) e.viewer_fingerprint = std::move(request.viewer_fingerprint);
    // Grants are recorded per grant key. A second join with the same key adds its flags to the
    // record: one that holds the first flag and gets the second ends up with both. Once kMaxGrants
    // records exist, a new key is not recorded, but the join still goes through.
    if (request.permissions != Permissions{} || request.granted != Permissions{}) {
      auto rec = std::ranges::find(e.grants, request.grant_key, &GrantRecord::key);
      if (rec == e.grants.end() && e.grants.size() < KovaSessionEntry::kMaxGrants) {
        e.grants.push_back(GrantRecord{request.grant_key, {}, {}});
        rec = std::prev(e.grants.end());
      }
      // Flags only ever turn on.
      if (rec != e.grants.end()) {
        rec->permissions = permissions_or(rec->permissions, request.permissions);
        rec->granted = permissions_or(rec->granted, request.granted);
      }
    }
    // A connection id joined before gets the new queue; the old one closes.
    e.connections.insert_or_assign(request.connection, std::move(events_tx));
    // A session with a connection has no detach time, which shields it from both the sweep and
    // eviction.
    e.detached_at.reset();
    e.last_active_unix_ms = wall;
    // Copied under the same lock that registered the queue, so a later change made under m_
    // already finds this connection in the entry.
    joined.history.assign(e.history.begin(), e.history.end());
    joined.granted = e.granted();
    joined.id = e.id;
    summary = summary_locked(e);
  }
  // Done after m_ is released, as it calls into the registry and notifies others.
  if (evicted) finish_kova_session(std::move(*evicted));
  broadcast(KovaSessionChanged{std::move(summary)});

  joined.handle = handle;
  // Set only now that the join has succeeded: detach does nothing without a table, so the early
  // error returns leave nothing to undo. Events queued before the forwarder starts wait in its
  // channel.
  joined.table = shared_from_this();
  joined.kova_id = request.kova_id;
  joined.connection = request.connection;
  joined.reattached = request.reattached;
  joined.forwarder = kova_rt::spawn(request.executor, joined_event_forwarder(std::move(events_rx), std::move(request.inbox)),
                                    "kova-joined-events");
  return joined;
}

void KovaSessionTable::detach(const KovaSessionHandle& handle, const ConnectionId& connection) {
  // Declared before the lock, so the connection's queue is closed after m_ is released.
  std::optional<kova_rt::mpsc::Sender<JoinedEvent>> dropped;
  KovaSessionSummary summary;
  {
    std::lock_guard lock(m_);
    auto it = sessions_.find(handle);
    if (it == sessions_.end()) return;  // already ended
    auto& e = it->second;
    if (auto c = e.connections.find(connection); c != e.connections.end()) {
      dropped.emplace(std::move(c->second));
      e.connections.erase(c);
    }
    // The last connection to leave starts the keep time and ends the call state. While others
    // remain, just the activity time moves.
    if (e.connections.empty()) {
      e.detached_at = clock_.now();
      e.call = CallState::CALL_STATE_NONE;
    }
    e.last_active_unix_ms = unix_ms(clock_.wall_now());
    summary = summary_locked(e);
  }
  broadcast(KovaSessionChanged{std::move(summary)});
}

void KovaSessionTable::sweep_expired(kova_rt::Instant now) {
  std::vector<KovaSessionEntry> expired;
  {
    std::lock_guard lock(m_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // Sessions with a connection have no detach time and are passed over. With a keep time of
      // zero, a detached one goes at the next sweep, as no time passed already meets the limit.
      const auto& d = it->second.detached_at;
      // A detach time after `now` counts as no time passed.
      if (d && std::max(now - *d, kova_rt::Duration::zero()) >= keep_) {
        // The iterator steps on before its node is taken out; extracting first would leave it
        // pointing at an element no longer in the table.
        expired.push_back(std::move(sessions_.extract(it++).mapped()));
      } else {
        ++it;
      }
    }
  }
  for (auto& e : expired) finish_kova_session(std::move(e));
}

// Nothing returned means there is no such session, which differs from an empty list, a session
// without recorded grants. The sweep comes first so that grants of an expired session are not
// handed out.
std::optional<std::vector<GrantRecord>> KovaSessionTable::grants_for(std::span<const std::uint8_t> viewer,
                                                                     std::span<const std::uint8_t> host,
                                                                     std::span<const std::uint8_t, 16> kova_id) {
  sweep_expired(clock_.now());
  const auto handle = kova_session_handle(viewer, host, kova_id);
  std::lock_guard lock(m_);
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.grants;
}

// Only takes the entry out of the table. Its connections and terminals are not told until it is
// passed to finish_kova_session.
std::optional<KovaSessionEntry> KovaSessionTable::take(const KovaSessionHandle& handle) {
  std::lock_guard lock(m_);
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) return std::nullopt;
  return std::move(sessions_.extract(it).mapped());
}

// The table is keyed by handle, so this scans it. join keeps the ids unique, hence the first match
// is the one.
std::optional<KovaSessionEntry> KovaSessionTable::take_by_id(const KovaId& id) {
  std::lock_guard lock(m_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.id == id) return std::move(sessions_.extract(it).mapped());
  }
  return std::nullopt;
}

// Takes an entry that has already left the table, so no new connection can join it meanwhile. The
// end event is queued before the entry's senders are destroyed on return, which lets a forwarder
// deliver it before its channel closes.
void KovaSessionTable::finish_kova_session(KovaSessionEntry entry) {
  for (auto& [id, tx] : entry.connections) (void)tx.try_send(JoinedEvent{JoinedEnd{}});  // closed: skipped
  kept_->remove(entry.kept_key);
  broadcast(KovaSessionRemoved{entry.id});
}

void KovaSessionTable::broadcast(KovaSessionChange change) { (void)changes_.send(std::move(change)); }

kova_rt::broadcast::Receiver<KovaSessionChange> KovaSessionTable::subscribe() { return changes_.subscribe(); }

kova_rt::Duration KovaSessionTable::keep() const {
  std::lock_guard lock(m_);
  return keep_;
}

void KovaSessionTable::set_keep(kova_rt::Duration keep) {
  std::lock_guard lock(m_);
  // The sweep compares against the current value, so a shorter keep time also applies to sessions
  // detached earlier.
  keep_ = std::clamp(keep, kova_rt::Duration::zero(), kMaxKeep);
}

// Runs `f` with m_ held, so it must not call back into methods that take the lock, nor keep the
// reference, since the entry can be moved out afterwards. Returns false, without calling `f`, if
// the session has ended.
bool KovaSessionTable::with_entry(const KovaSessionHandle& handle, const std::function<void(KovaSessionEntry&)>& f) {
  std::lock_guard lock(m_);
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) return false;
  f(it->second);
  return true;
}

// Ends when the connection's queue closes, through detach or the session's end, or when the inbox
// refuses an event.
boost::asio::awaitable<void> joined_event_forwarder(kova_rt::mpsc::Receiver<JoinedEvent> events,
                                                    std::function<bool(JoinedEvent)> inbox) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event || !inbox(std::move(*event))) co_return;
  }
}

}  // namespace kova_session
