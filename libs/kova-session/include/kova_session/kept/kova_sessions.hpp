// Kova sessions: a viewer's session with this host that outlives single
// connections. Several connections of one viewer join the same kova session
// (named by a handle derived from the viewer, the host and the 16 bytes the
// viewer sends), share its grant records, chat history and kept terminals,
// and a viewer that comes back within the keep duration rejoins it.
//
// The table is one object for the daemon, shared by reference count. Its
// lock guards the map and the keep duration and is held only for map work:
// it is released before broadcasting, before a kova session is finished and
// before any send that can wait. Lock order: the table lock, then the kept
// registry lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kova/local/v1/local.kova.fwd.hpp"
#include "kova_rt/broadcast.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/task.hpp"
#include "kova_session/error_kind.hpp"
#include "kova_session/kept/kept_registry.hpp"
#include "kova_session/permissions.hpp"

namespace kova_trust {
class RandomSource;
}

namespace kova_session {

using KovaSessionHandle = std::array<std::uint8_t, 32>;
using KovaId = std::array<std::uint8_t, 16>;
// How earlier connections of a kova session were admitted.
struct GrantRecord {
  std::uint32_t key = 0;  // the AuthMethod number
  Permissions permissions;  // what a new connection may receive without approval
  Permissions granted;      // what such a connection receives
};

using ConnectionId = std::array<std::uint8_t, 16>;
using CallState = kova::local::v1::CallState;

// SHA-256 over the 4-byte big-endian length of `viewer`, `viewer`, the same
// for `host`, then the 16 bytes of `kova_id`.
KovaSessionHandle kova_session_handle(std::span<const std::uint8_t> viewer, std::span<const std::uint8_t> host,
                                      std::span<const std::uint8_t, 16> kova_id);

// One chat line of a kova session.
struct ChatEntry {
  std::string text;  // at most 4,096 bytes
  std::uint64_t id = 0;
  std::int64_t sent_ms = 0;  // wall clock
  bool from_viewer = false;
  friend bool operator==(const ChatEntry&, const ChatEntry&) = default;
};

// What a joined connection hears from its kova session.
struct JoinedEnd {
  friend bool operator==(const JoinedEnd&, const JoinedEnd&) = default;
};
using JoinedEvent = std::variant<JoinedEnd, ChatEntry>;

// The record of one kova session shown to the app.
struct KovaSessionSummary {
  std::string viewer_name;
  std::vector<ConnectionId> connections;  // ascending
  std::optional<Bytes> viewer_fingerprint;
  std::shared_ptr<const Bytes> owner;
  KovaId handle{};  // the entry's id: how the app names the kova session
  std::int64_t created_unix_ms = 0;
  std::int64_t last_active_unix_ms = 0;
  std::int64_t expires_unix_ms = 0;  // 0 while a connection is joined
  CallState call{};
  Permissions granted;  // union over the grant records
  std::uint32_t kept_terminals = 0;
};

struct KovaSessionChanged {
  KovaSessionSummary summary;
};
struct KovaSessionRemoved {
  KovaId handle{};
};
using KovaSessionChange = std::variant<KovaSessionChanged, KovaSessionRemoved>;

struct KovaSessionEntry {
  static constexpr std::size_t kMaxGrants = 8;
  static constexpr std::size_t kHistoryLines = 200;

  KovaSessionHandle handle{};
  std::string viewer_name;
  std::vector<GrantRecord> grants;
  std::deque<ChatEntry> history;  // oldest first
  std::optional<Bytes> viewer_fingerprint;
  std::optional<kova_rt::Instant> detached_at;  // set while no connection is joined
  std::shared_ptr<const Bytes> owner;
  std::map<ConnectionId, kova_rt::mpsc::Sender<JoinedEvent>> connections;
  KovaId id{};
  KovaSessionHandle kept_key{};  // always `handle`
  std::uint64_t next_chat_id = 1;
  std::int64_t created_unix_ms = 0;
  std::int64_t last_active_unix_ms = 0;
  CallState call{};
  std::int64_t call_changed_unix_ms = 0;  // when `call` last changed (wall clock)

  Permissions granted() const;
  // The summary at (`now`, `wall_ms`); counts kept terminals in `kept`.
  KovaSessionSummary summary(kova_rt::Duration keep, kova_rt::Instant now, std::int64_t wall_ms,
                             const KeptRegistry& kept) const;
};

// Wall-clock milliseconds since the epoch; 0 before it, saturating above.
std::int64_t unix_ms(kova_rt::WallTime t);

class KovaSessionTable;

// A connection's membership in a kova session, owned by its session.
// Dropping it (or detach()) takes the connection out of the kova session.
class JoinedSession {
 public:
  JoinedSession(JoinedSession&&) noexcept = default;
  // Leaves the kova session this one was joined to first.
  JoinedSession& operator=(JoinedSession&& o) noexcept;
  JoinedSession(const JoinedSession&) = delete;
  JoinedSession& operator=(const JoinedSession&) = delete;
  ~JoinedSession() { detach(); }

  void detach();

  std::vector<ChatEntry> history;  // at join time, oldest first
  KovaSessionHandle handle{};
  KovaId id{};
  bool resumed = false;  // the kova session existed before this join
  Permissions granted;   // union over the grant records after the join
  std::shared_ptr<KovaSessionTable> table;
  kova_rt::JoinHandle<void> forwarder;
  KovaId kova_id{};
  ConnectionId connection{};
  bool reattached = false;

 private:
  friend class KovaSessionTable;
  JoinedSession() = default;
};

// What the handshake knows when a connection joins.
struct KovaJoin {
  std::string viewer_name;
  std::optional<Bytes> viewer_fingerprint;
  std::shared_ptr<const Bytes> viewer_identity;
  Bytes host_identity;
  KovaId kova_id{};
  ConnectionId connection{};
  Permissions permissions;  // what later connections may get without approval
  Permissions granted;      // newly granted by this authentication
  std::uint32_t grant_key = 0;
  bool reattached = false;
  // The session's inbox; false once it is closed.
  std::function<bool(JoinedEvent)> inbox;
  // Where the connection's event forwarder runs (the session's strand).
  boost::asio::any_io_executor executor;
};

// Why a join made no kova session: the table is full of kova sessions that
// all have a connection.
inline constexpr std::string_view kKovaSessionsFull = "kova_sessions.full";

class KovaSessionTable : public std::enable_shared_from_this<KovaSessionTable> {
 public:
  // The table holds at most this many entries: a join of a new kova session
  // beyond them ends the least recently active detached one, and is refused
  // (kKovaSessionsFull) when none is detached.
  static constexpr std::size_t kEvictAt = 64;
  static constexpr kova_rt::Duration kMaxKeep = std::chrono::hours(24 * 30);
  static constexpr std::size_t kChangeBacklog = 64;

  // `clock` and `random` must outlive the table.
  static std::shared_ptr<KovaSessionTable> create(std::shared_ptr<KeptRegistry> kept, kova_rt::Clock& clock,
                                                  kova_rt::Duration keep, kova_trust::RandomSource& random);

  // Joins the connection to its kova session, making the kova session when
  // it is new. Fails when the table is full of live kova sessions or no id
  // can be drawn for a new one.
  [[nodiscard]] std::expected<JoinedSession, ErrorKind> join(KovaJoin request);

  // Ends the kova sessions detached for at least the keep duration.
  void sweep_expired(kova_rt::Instant now);
  // The grant records of the viewer's kova session, after a sweep.
  std::optional<std::vector<GrantRecord>> grants_for(std::span<const std::uint8_t> viewer,
                                                     std::span<const std::uint8_t> host,
                                                     std::span<const std::uint8_t, 16> kova_id);

  // Takes the entry out of the map; the caller then finishes it.
  std::optional<KovaSessionEntry> take(const KovaSessionHandle& handle);
  // The same for the kova session the app names by `id`.
  std::optional<KovaSessionEntry> take_by_id(const KovaId& id);
  // Ends a kova session taken out of the map: End to every connection, its
  // kept terminals closed, Removed broadcast.
  void finish_kova_session(KovaSessionEntry entry);

  std::vector<KovaSessionSummary> list();
  void broadcast(KovaSessionChange change);
  kova_rt::broadcast::Receiver<KovaSessionChange> subscribe();

  kova_rt::Duration keep() const;
  // At most kMaxKeep.
  void set_keep(kova_rt::Duration keep);

  // Runs `f` on the entry under the table lock; false when there is none.
  // `f` must not wait or take the table lock.
  bool with_entry(const KovaSessionHandle& handle, const std::function<void(KovaSessionEntry&)>& f);

  kova_rt::Clock& clock() const { return clock_; }
  const std::shared_ptr<KeptRegistry>& kept() const { return kept_; }

 private:
  friend class JoinedSession;
  KovaSessionTable(std::shared_ptr<KeptRegistry> kept, kova_rt::Clock& clock, kova_rt::Duration keep,
                   kova_trust::RandomSource& random);
  void detach(const KovaSessionHandle& handle, const ConnectionId& connection);
  KovaSessionSummary summary_locked(const KovaSessionEntry& e) const;

  std::shared_ptr<KeptRegistry> kept_;
  kova_rt::Clock& clock_;
  kova_trust::RandomSource& random_;
  kova_rt::broadcast::Sender<KovaSessionChange> changes_;

  mutable std::mutex m_;
  std::map<KovaSessionHandle, KovaSessionEntry> sessions_;
  kova_rt::Duration keep_;
};

// Receives the connection's events in order and posts each to the session's
// inbox; ends when either side closes.
boost::asio::awaitable<void> joined_event_forwarder(kova_rt::mpsc::Receiver<JoinedEvent> events,
                                                    std::function<bool(JoinedEvent)> inbox);

}  // namespace kova_session
