/*
 * Keeps the table that ties a registered connection to its aliases, remote addresses, connection
 * IDs, relay leg and current route, all held in the PathState shared with PathSocket. The socket's
 * send side resolves an alias to an entry and passes through prepare_send_locked, which records
 * the send and learns connection IDs; its receive side uses those IDs to pick a connection and
 * notes what was heard. Switching a route updates the same entry and announces the change to
 * subscribers. Functions ending in _locked expect table_mutex held, while the PathTable methods
 * take it themselves, so calling one with the lock held would deadlock. Direct addresses are keyed
 * in their unmapped form.
 */
#include "kova_net/path/path_table.hpp"

#include <algorithm>

#include "kova_rt/clock.hpp"
#include "path/path_state.hpp"

namespace kova_net {

Instant PathState::now() const { return clock ? clock->now() : std::chrono::steady_clock::now(); }

bool reply_eliciting(std::span<const std::uint8_t> b) {
  if (b.empty()) return false;
  std::uint8_t b0 = b[0];
  // The two STUN class bits must both be clear, which marks a request: type 0x0001 counts, while
  // the response 0x0101 and the indication 0x0011 do not.
  if (b0 < 4) return b.size() >= 2 && (b0 & 0x01) == 0 && (b[1] & 0x10) == 0;
  if (b0 & 0x80) return true;
  return b0 > 0x3F && b.size() > 80;
}

void PathState::learn_cid_locked(ConnId k, std::span<const std::uint8_t> id) {
  if (id.empty()) return;
  PathEntry* e = entry(k);
  if (!e) return;
  std::string_view key(reinterpret_cast<const char*>(id.data()), id.size());
  // An ID already mapped to this connection returns here, so repeats neither grow recent_cids nor
  // push older IDs out.
  if (auto it = cids.find(key); it != cids.end() && it->second == k) return;
  e->recent_cids.emplace_back(key);
  if (e->recent_cids.size() > kMaxRecentCids) {
    // The oldest ID leaves the shared map only if it still points at this connection; another one
    // may have learned the same ID since, and its mapping must survive.
    if (auto it = cids.find(e->recent_cids.front()); it != cids.end() && it->second == k) cids.erase(it);
    e->recent_cids.pop_front();
  }
  if (auto it = cids.find(key); it != cids.end()) {
    it->second = k;
  } else {
    cids.emplace(std::string(key), k);
  }
}

namespace {

void note_heard_on(PathEntry& e, const PathAddr& from, Instant t) {
  e.last_heard[from] = t;
  // Only the route that carries the mark can clear it. With a mark on a direct route, a relayed
  // datagram updates last_heard and leaves the mark standing.
  if (e.unanswered_route == from) {
    e.unanswered_since.reset();
    e.unanswered_route.reset();
  }
}

}  // namespace

// Expects the address already unmapped, as remotes is keyed that way. If several connections share
// the address, all of them are credited, since the source alone cannot tell them apart.
void PathState::note_heard_src_locked(const SocketAddr& src4, Instant t) {
  auto it = remotes.find(src4);
  if (it == remotes.end()) return;
  for (ConnId k : it->second) {
    if (PathEntry* e = entry(k)) note_heard_on(*e, PathAddr::to(src4), t);
  }
}

void PathState::note_heard_conn_locked(ConnId k, Instant t) {
  if (PathEntry* e = entry(k)) note_heard_on(*e, PathAddr::relay(), t);
}

RelayLegRef PathState::prepare_send_locked(ConnId k, PathEntry& e, const PathAddr& r,
                                           std::span<const std::uint8_t> b, Instant t) {
  e.last_send = t;
  // Sends on a route other than the current one, such as probes, leave the mark alone.
  if (e.route && route_key(*e.route) == route_key(r) && reply_eliciting(b)) {
    const PathAddr key = route_key(r);
    // The mark keeps the time of the first unanswered send: sends at 10, 11 and 12 on one route
    // leave it at 10. A mark from another route is replaced.
    if (!e.unanswered_since || e.unanswered_route != key) {
      e.unanswered_since = t;
      e.unanswered_route = key;
    }
  }
  // Reads the source ID from an outgoing long header, because the peer will address its packets to
  // that ID. Byte 5 holds the destination ID length. With both IDs 8 bytes long, the source length
  // is at byte 14 and the ID at 15 to 22, so at least 23 bytes are needed; a shorter datagram
  // teaches nothing.
  if (b.size() > 5 && (b[0] & 0x80)) {
    std::size_t dl = b[5];
    if (6 + dl < b.size()) {
      std::size_t sl = b[6 + dl];
      if (sl > 0 && 7 + dl + sl <= b.size()) {
        // Short headers carry no ID length, so the receive side cuts their IDs to this value. It
        // is one value for the whole socket, taken from the latest long header sent.
        local_cid_len = sl;
        learn_cid_locked(k, b.subspan(7 + dl, sl));
      }
    }
  }
  return e.leg;
}

// The entry must have a route, as it is dereferenced unchecked; current_route tests for one and
// switch_route has just set it.
RouteInfo PathState::route_info_locked(const PathEntry& e) const {
  RouteInfo info;
  info.local = local;
  if (e.route->is_relay()) {
    if (auto* udp = std::get_if<std::shared_ptr<UdpRelayLeg>>(&e.leg)) {
      info.kind = RouteKind::RelayUdp;
      info.remote = (*udp)->relay_addr();
    } else if (std::holds_alternative<std::shared_ptr<WsLegHandle>>(e.leg)) {
      info.kind = RouteKind::RelayWs;
    } else {
      info.kind = RouteKind::RelayUdp;
    }
  } else {
    const SocketAddr& a = *e.route->direct;
    info.remote = a;
    info.kind = is_local_network(a.ip) ? RouteKind::DirectLan : RouteKind::DirectInternet;
  }
  return info;
}

namespace {

// Takes the next free alias for connection `k`, in the socket's family.
SocketAddr claim_alias_locked(PathState& s, ConnId k) {
  SocketAddr alias;
  do {
    s.alias_counter = next_alias_counter(s.alias_counter);
    alias = alias_addr(s.alias_counter);
  } while (s.aliases.contains(alias));
  s.aliases.emplace(alias, k);
  // The map holds the IPv4 form while the caller gets the socket's own form, so lookups must unmap
  // an alias first.
  return s.is_v6 ? alias.mapped() : alias;
}

}  // namespace

PathTable::Registration PathTable::register_conn(kova_rt::broadcast::Sender<LinkEvent> events, bool viewer_dials) {
  std::lock_guard lock(s_.table_mutex);
  ConnId k = ++s_.next_id;
  PathEntry e;
  const SocketAddr given = claim_alias_locked(s_, k);
  e.aliases.push_back(given);
  e.events.emplace(std::move(events));
  e.viewer_dials = viewer_dials;
  s_.entries.emplace(k, std::move(e));
  return Registration{k, given};
}

void PathTable::unregister(ConnId k) {
  PathEntry removed;
  {
    std::lock_guard lock(s_.table_mutex);
    auto it = s_.entries.find(k);
    if (it == s_.entries.end()) return;
    removed = std::move(it->second);
    s_.entries.erase(it);
    // These maps are searched by value, so a key that another connection has since taken over
    // stays with its new holder.
    std::erase_if(s_.aliases, [k](const auto& kv) { return kv.second == k; });
    for (auto r = s_.remotes.begin(); r != s_.remotes.end();) {
      std::erase(r->second, k);
      r = r->second.empty() ? s_.remotes.erase(r) : std::next(r);
    }
    std::erase_if(s_.cids, [k](const auto& kv) { return kv.second == k; });
    std::erase_if(s_.relay_channels, [k](const auto& kv) { return kv.second == k; });
  }
  // The entry's leg, event sender and sink go here, outside the lock.
}

void PathTable::set_sink(ConnId k, std::weak_ptr<PacketSink> sink) {
  std::lock_guard lock(s_.table_mutex);
  if (PathEntry* e = s_.entry(k)) e->sink = std::move(sink);
}

// Sinks are offered direct datagrams in the order added, after the connection's own sink. Expired
// ones are removed during dispatch.
void PathTable::add_sink(std::weak_ptr<PacketSink> sink) {
  std::lock_guard lock(s_.table_mutex);
  s_.sinks.push_back(std::move(sink));
}

namespace {

// Records the link in both directions, without duplicates. Order matters in the shared list: if
// connections 3 and then 5 add one address, STUN from it goes to 5, and adding 3 again does not
// change that.
void add_remote_locked(PathState& s, ConnId k, PathEntry& e, const SocketAddr& remote) {
  const SocketAddr a = remote.unmapped();
  if (std::find(e.remotes.begin(), e.remotes.end(), a) == e.remotes.end()) e.remotes.push_back(a);
  auto& list = s.remotes[a];
  if (std::find(list.begin(), list.end(), k) == list.end()) list.push_back(k);
}

}  // namespace

void PathTable::add_remote(ConnId k, const SocketAddr& remote) {
  std::lock_guard lock(s_.table_mutex);
  if (PathEntry* e = s_.entry(k)) add_remote_locked(s_, k, *e, remote);
}

// Returns true only when the route changed. A direct target is added as a remote even if the route
// stays the same, so datagrams from it find the connection.
bool PathTable::switch_route(ConnId k, const PathAddr& target) {
  std::lock_guard lock(s_.table_mutex);
  PathEntry* e = s_.entry(k);
  if (!e) return false;
  const std::optional<PathAddr> old = e->route;
  if (target.direct) add_remote_locked(s_, k, *e, *target.direct);
  if (old && *old == target) return false;
  e->route = target;
  // A viewer that dials knows the connection only by its peer address: a
  // fresh alias makes its QUIC stack see (and validate) a new path.
  if (old && e->viewer_dials) {
    e->aliases.push_back(claim_alias_locked(s_, k));
    // Earlier aliases keep resolving for sends until the list exceeds its limit; then the oldest
    // is dropped from both the entry and the map.
    if (e->aliases.size() > kMaxEntryAliases) {
      const SocketAddr oldest = e->aliases.front().unmapped();
      if (auto it = s_.aliases.find(oldest); it != s_.aliases.end() && it->second == k) s_.aliases.erase(it);
      e->aliases.erase(e->aliases.begin());
    }
  }
  // The broadcast never waits, so it may go out under the table lock.
  if (e->events) (void)e->events->send(LinkEvent{LinkEvent::Route{s_.route_info_locked(*e)}});
  return true;
}

std::vector<SocketAddr> PathTable::aliases_of(ConnId k) const {
  std::lock_guard lock(s_.table_mutex);
  auto it = s_.entries.find(k);
  return it == s_.entries.end() ? std::vector<SocketAddr>{} : it->second.aliases;
}

std::optional<ConnId> PathTable::conn_of_alias(const SocketAddr& alias) const {
  std::lock_guard lock(s_.table_mutex);
  auto it = s_.aliases.find(alias.unmapped());
  if (it == s_.aliases.end()) return std::nullopt;
  return it->second;
}

void PathTable::attach_relay_leg(ConnId k, std::shared_ptr<UdpRelayLeg> leg, std::optional<std::uint32_t> max_kbps) {
  // Declared outside the block so that a replaced leg is released after the lock is.
  RelayLegRef old;
  {
    std::lock_guard lock(s_.table_mutex);
    PathEntry* e = s_.entry(k);
    if (!e) return;
    // The receive side finds the connection by this relay address and channel. The key must be
    // built before the leg is moved into the entry below.
    s_.relay_channels.insert_or_assign(RelayKey{leg->relay_addr().unmapped(), leg->channel()}, k);
    old = std::exchange(e->leg, std::move(leg));
    e->relay_max_kbps = max_kbps;
  }
}

void PathTable::attach_relay_leg(ConnId k, std::shared_ptr<WsLegHandle> leg, std::optional<std::uint32_t> max_kbps) {
  RelayLegRef old;
  {
    std::lock_guard lock(s_.table_mutex);
    PathEntry* e = s_.entry(k);
    if (!e) return;
    old = std::exchange(e->leg, std::move(leg));
    e->relay_max_kbps = max_kbps;
  }
}

bool PathTable::has_relay_leg(ConnId k) const {
  std::lock_guard lock(s_.table_mutex);
  auto it = s_.entries.find(k);
  return it != s_.entries.end() && !std::holds_alternative<std::monostate>(it->second.leg);
}

std::optional<PathAddr> PathTable::route_of(ConnId k) const {
  std::lock_guard lock(s_.table_mutex);
  auto it = s_.entries.find(k);
  if (it == s_.entries.end()) return std::nullopt;
  return it->second.route;
}

std::optional<RouteInfo> PathTable::current_route(ConnId k) const {
  std::lock_guard lock(s_.table_mutex);
  auto it = s_.entries.find(k);
  if (it == s_.entries.end() || !it->second.route) return std::nullopt;
  return s_.route_info_locked(it->second);
}

void PathTable::learn_cid(ConnId k, std::span<const std::uint8_t> cid) {
  std::lock_guard lock(s_.table_mutex);
  s_.learn_cid_locked(k, cid);
}

void PathTable::note_heard(const SocketAddr& src) {
  Instant t = s_.now();
  std::lock_guard lock(s_.table_mutex);
  s_.note_heard_src_locked(src.unmapped(), t);
}

void PathTable::note_heard(ConnId k) {
  Instant t = s_.now();
  std::lock_guard lock(s_.table_mutex);
  s_.note_heard_conn_locked(k, t);
}

std::optional<Instant> PathTable::last_heard(ConnId k, const PathAddr& from) const {
  std::lock_guard lock(s_.table_mutex);
  auto it = s_.entries.find(k);
  if (it == s_.entries.end()) return std::nullopt;
  // Must match the key form note_heard_src_locked stores, or a mapped IPv6 address would miss its
  // entry.
  PathAddr key = from.direct ? PathAddr::to(from.direct->unmapped()) : from;
  auto h = it->second.last_heard.find(key);
  if (h == it->second.last_heard.end()) return std::nullopt;
  return h->second;
}

std::vector<std::pair<PathAddr, Instant>> PathTable::heard_routes(ConnId k) const {
  std::lock_guard lock(s_.table_mutex);
  auto it = s_.entries.find(k);
  if (it == s_.entries.end()) return {};
  return {it->second.last_heard.begin(), it->second.last_heard.end()};
}

std::optional<Instant> PathTable::last_send(ConnId k) const {
  std::lock_guard lock(s_.table_mutex);
  auto it = s_.entries.find(k);
  return it == s_.entries.end() ? std::nullopt : it->second.last_send;
}

// After a switch from a direct route to the relay, the old mark is withheld, and this stays empty
// until a reply-eliciting datagram goes out over the relay.
std::optional<Instant> PathTable::unanswered_since(ConnId k) const {
  std::lock_guard lock(s_.table_mutex);
  auto it = s_.entries.find(k);
  if (it == s_.entries.end()) return std::nullopt;
  const PathEntry& e = it->second;
  // A mark left on an earlier route says nothing about the current one.
  if (!e.route || e.unanswered_route != route_key(*e.route)) return std::nullopt;
  return e.unanswered_since;
}

std::optional<std::uint32_t> PathTable::relay_max_kbps(ConnId k) const {
  std::lock_guard lock(s_.table_mutex);
  auto it = s_.entries.find(k);
  return it == s_.entries.end() ? std::nullopt : it->second.relay_max_kbps;
}

void PathTable::publish_event(ConnId k, const LinkEvent& event) {
  std::lock_guard lock(s_.table_mutex);
  PathEntry* e = s_.entry(k);
  if (!e || !e->events) return;
  // Nobody listening is not an error: the link may not have subscribed yet.
  (void)e->events->send(event);
}

std::optional<kova_rt::broadcast::Receiver<LinkEvent>> PathTable::subscribe_events(ConnId k) {
  std::lock_guard lock(s_.table_mutex);
  PathEntry* e = s_.entry(k);
  if (!e || !e->events) return std::nullopt;
  return e->events->subscribe();
}

}  // namespace kova_net
