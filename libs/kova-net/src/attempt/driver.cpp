// The attempt driver, the attempt's tables and the candidate conversions.

#include <algorithm>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "kova_net/attempt/attempt.hpp"
#include "kova_net/ice/ice_credentials.hpp"
#include "kova_net/ice/ice_handle.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/path_table.hpp"
#include "kova_net/quic/quic_driver.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"

namespace kova_net {

namespace sig = kova::signal::v1;

// Both halves are read with memcpy, so the id needs no alignment. Only the first half is
// multiplied, since a plain xor would give 0 for every id whose halves are equal.
std::size_t AttemptIdHash::operator()(const AttemptId& id) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  return static_cast<std::size_t>(a * 0x9e3779b97f4a7c15ull ^ b);
}

std::optional<AttemptId> attempt_id_from(const std::string& bytes) {
  // The copy below reads 16 bytes, so input of any other length has to be turned away first.
  if (bytes.size() != 16) return std::nullopt;
  AttemptId id;
  std::memcpy(id.data(), bytes.data(), 16);
  return id;
}

AttemptEntry::AttemptEntry(ConnId c, std::shared_ptr<IceAgentHandle> i, AttemptEventSender e, bool ro)
    : conn(c), ice(std::move(i)), events(std::move(e)), relay_only(ro) {}

bool AttemptTable::insert_if_absent(const AttemptId& id, std::shared_ptr<AttemptEntry> entry) {
  std::lock_guard lock(m_);
  return map_.try_emplace(id, std::move(entry)).second;
}

std::shared_ptr<AttemptEntry> AttemptTable::find(const AttemptId& id) const {
  std::lock_guard lock(m_);
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second;
}

// Removes the entry only while it is still `entry`, so a late call for an old attempt cannot take
// out a newer one under the same id. The pointer is compared, not dereferenced.
void AttemptTable::remove(const AttemptId& id, const AttemptEntry* entry) {
  std::shared_ptr<AttemptEntry> gone;  // released after the lock
  std::lock_guard lock(m_);
  auto it = map_.find(id);
  if (it == map_.end() || it->second.get() != entry) return;
  gone = std::move(it->second);
  map_.erase(it);
}

std::size_t AttemptTable::size() const {
  std::lock_guard lock(m_);
  return map_.size();
}

// The newest waiter for an alias wins. The replaced one moves to `old`, declared ahead of the
// guard, so it is destroyed after the mutex is released.
void RelayArrivals::insert(const SocketAddr& alias, Waiter waiter) {
  std::optional<Waiter> old;
  std::lock_guard lock(m_);
  auto [it, fresh] = map_.try_emplace(alias, std::move(waiter));
  // When the key exists, try_emplace does not move from its argument, so `waiter` is still whole
  // for the assignment below.
  if (!fresh) {
    old.emplace(std::move(it->second));
    it->second = std::move(waiter);
  }
}

// One waiter takes one request: it leaves the map before the send, so a second request for the
// alias gets false. On false `request` has not been moved from; true says that a waiter was
// registered, not that it received the request.
bool RelayArrivals::hand_over(const SocketAddr& alias, quic::Incoming&& request) {
  std::lock_guard lock(m_);
  auto it = map_.find(alias);
  if (it == map_.end()) return false;
  Waiter w = std::move(it->second);
  map_.erase(it);
  // A waiter that is gone hands the request back; dropping it refuses it.
  (void)w.send(std::make_unique<quic::Incoming>(std::move(request)));
  return true;
}

void RelayArrivals::remove(const SocketAddr& alias) {
  std::optional<Waiter> gone;
  std::lock_guard lock(m_);
  auto it = map_.find(alias);
  if (it == map_.end()) return;
  gone.emplace(std::move(it->second));
  map_.erase(it);
}

bool RelayArrivals::contains(const SocketAddr& alias) const {
  std::lock_guard lock(m_);
  return map_.contains(alias);
}

std::size_t RelayArrivals::size() const {
  std::lock_guard lock(m_);
  return map_.size();
}

// False means that the attempt is gone or that its event queue did not take the leg.
bool AttemptLegTarget::deliver(std::shared_ptr<RelayLeg> leg) const {
  auto e = entry.lock();
  if (!e) return false;
  return e->events.try_send(AttemptEvent{AttemptEvent::RelayLegBound{std::move(leg)}}).has_value();
}

namespace attempt {

std::optional<IceCandidate> candidate_from_wire(const sig::Candidate& wire) {
  if (wire.tcp()) return std::nullopt;
  if (wire.foundation().size() > 32) return std::nullopt;
  auto addr = SocketAddr::parse(wire.addr());
  if (!addr || addr->port == 0) return std::nullopt;
  const IpAddr& ip = addr->ip;
  if (ip.is_unspecified()) return std::nullopt;
  // The mask keeps the top four bits: 239 (0xef) becomes 0xe0 and is refused, 240 becomes 0xf0 and
  // passes.
  if (!ip.v6 && (ip.bytes[0] & 0xf0) == 0xe0) return std::nullopt;  // 224.0.0.0/4
  if (ip.v6 && ip.bytes[0] == 0xff) return std::nullopt;            // ff00::/8
  // The range has to be checked before the cast below: wire kinds 1 to 5 become enum values 0 to
  // 4, and local_wire_candidates adds the one back.
  if (wire.kind() < 1 || wire.kind() > 5) return std::nullopt;
  IceCandidate c;
  c.foundation = wire.foundation();
  c.addr = *addr;
  c.priority = wire.priority();
  c.network_id = 0;
  c.kind = static_cast<CandidateKind>(wire.kind() - 1);
  return c;
}

// `max` limits the wire entries looked at, not the ones accepted: with a max of 3 and a bad second
// entry, at most two candidates come back.
std::vector<IceCandidate> convert_candidates(std::span<const sig::Candidate> wire, std::size_t max) {
  std::vector<IceCandidate> out;
  for (std::size_t i = 0; i < wire.size() && i < max; ++i)
    if (auto c = candidate_from_wire(wire[i])) out.push_back(std::move(*c));
  return out;
}

std::vector<sig::Candidate> local_wire_candidates(std::span<const IceCandidate> records) {
  std::vector<sig::Candidate> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    sig::Candidate c;
    c.set_addr(r.addr.to_string());
    c.set_foundation(r.foundation);
    c.set_kind(static_cast<std::int32_t>(r.kind) + 1);
    c.set_priority(r.priority);
    c.set_network_id(r.network_id);
    out.push_back(std::move(c));
  }
  return out;
}

// The result is never below 1200. With a relay leg the size has to fit both ways: a direct probe
// of 1452 and a relay probe of 1300 give min(1452, 1300 - 27) = 1273.
std::uint16_t path_mtu(const AttemptEntry& entry, PathTable& table, const PathAddr& route) {
  constexpr std::uint64_t kRelayOverhead = 27;
  auto [m, r, transmits] = entry.ice->with([&](IceHandleState& s) {
    return std::tuple(ice::largest_answered_probe(s, route), ice::largest_answered_probe(s, PathAddr::relay()),
                      s.take_transmits());
  });
  entry.ice->send(transmits);
  // Testing before the subtraction keeps an unsigned size below 27 from wrapping round to a huge
  // one.
  std::uint64_t e = route.is_relay() ? (m < kRelayOverhead ? 0 : m - kRelayOverhead) : m;
  if (table.has_relay_leg(entry.conn)) {
    if (e == 0) return 1200;
    e = std::min(e, r == 0 ? std::uint64_t{1425} : (r < kRelayOverhead ? 0 : r - kRelayOverhead));
  } else if (entry.relay_requested.load()) {
    // The relay is asked for but has no leg yet, so the size is kept between 1200 and 1425: 1500
    // becomes 1425, and 0 becomes 1200.
    return static_cast<std::uint16_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(e, 1425), 1200));
  }
  return (e >= 1201 && e <= 65535) ? static_cast<std::uint16_t>(e) : 1200;
}

}  // namespace attempt

// Picks the earliest of the regular tick interval, the agent's own deadline and the moment the
// relay may become the first route.
Instant next_tick_deadline(const LivenessState& st, Instant now) {
  Instant deadline = now + (st.connection ? kTickConnected : kTickBeforeConnected);
  auto [agent, transmits] =
      st.ice->with([&](IceHandleState& s) { return std::pair(ice::next_deadline(s), s.take_transmits()); });
  st.ice->send(transmits);
  if (agent && *agent < deadline) deadline = *agent;
  // The moment from which route liveness may take the relay as the first
  // route; once past, it no longer brings the tick forward.
  if (!st.socket->table().route_of(st.conn) && st.first_route_wait_start) {
    const Instant relay_at = *st.first_route_wait_start + kFirstRouteRelayWait;
    if (relay_at > now && relay_at < deadline) deadline = relay_at;
  }
  // A deadline the tick just served must not spin the loop.
  return std::max(deadline, now + std::chrono::milliseconds(1));
}

namespace {

// `handle` and `tick` both run from the one coroutine, between its waits, so they do not overlap.
// `clock` is held by reference and must outlive the driver.
struct Driver {
  LivenessState st;
  AttemptEventReceiver events;
  kova_rt::Clock& clock;
  RelayHooks hooks;
  std::optional<kova_rt::watch::Receiver<bool>> peer_ready;
  // The leg `peer_ready` was taken from (compared, never used).
  const RelayLeg* subscribed_leg = nullptr;
  bool events_open = true;

  void send_taken(std::vector<ProbeTransmit> t) { st.ice->send(t); }

  // The ICE branches share one shape: change the state under the handle's mutex, take the queued
  // probes, send them once the mutex is released. No route is chosen here; the loop runs a tick
  // after each event for that.
  void handle(AttemptEvent&& ev) {
    const Instant now = clock.now();
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, AttemptEvent::RemoteCredentials>) {
            if (!valid_remote_credentials(e.ufrag, e.pwd)) return;
            const IceCredentials creds{e.ufrag, e.pwd};
            send_taken(st.ice->with([&](IceHandleState& s) {
              ice::apply_remote_credentials(s, creds, now);
              return s.take_transmits();
            }));
          } else if constexpr (std::is_same_v<E, AttemptEvent::RemoteCandidates>) {
            if (ice::relay_only()) return;
            send_taken(st.ice->with([&](IceHandleState& s) {
              ice::apply_remote_candidates(s, e.list, now);
              return s.take_transmits();
            }));
          } else if constexpr (std::is_same_v<E, AttemptEvent::LocalCandidates>) {
            if (ice::relay_only()) return;
            send_taken(st.ice->with([&](IceHandleState& s) {
              ice::apply_local_candidates(s, e.list);
              return s.take_transmits();
            }));
          } else if constexpr (std::is_same_v<E, AttemptEvent::RelayLegBound>) {
            if (!e.leg) return;
            // The hook needs `*e.leg`, so it has to run before the pointer is moved into the
            // state.
            if (hooks.attach) hooks.attach(st.socket->table(), st.conn, *e.leg);
            // Replacing the held leg destroys it, which closes it at its relay.
            st.relay_leg = std::move(e.leg);
            // This receiver belongs to the replaced leg. Without it, the next tick can subscribe
            // to the new one.
            peer_ready.reset();
          } else if constexpr (std::is_same_v<E, AttemptEvent::Connected>) {
            st.connection = std::move(e.conn);
            st.connection_mtu = e.mtu;
          } else {
            // Until the relay is usable the event is ignored; watch_route_liveness adds the
            // candidate itself once the relay's peer is ready.
            if (!st.relay_usable) return;
            send_taken(st.ice->with([&](IceHandleState& s) {
              ice::add_relay_candidate(s, now);
              return s.take_transmits();
            }));
          }
        },
        ev.value);
  }

  // Runs the tick and returns the next deadline.
  Instant tick() {
    const Instant now = clock.now();
    watch_route_liveness(st, now);
    // Once per leg: the flag of a leg whose task has ended stays closed, and
    // subscribing to it again would wake the loop at once, forever.
    if (!peer_ready && st.relay_leg && st.relay_leg.get() != subscribed_leg && hooks.peer_ready) {
      peer_ready = hooks.peer_ready(*st.relay_leg);
      subscribed_leg = st.relay_leg.get();
    }
    return next_tick_deadline(st, now);
  }
};

// Resolves when `conn` has ended.
boost::asio::awaitable<void> wait_closed(std::shared_ptr<quic::Driver> conn,
                                         kova_rt::oneshot::Sender<bool> done) {
  (void)co_await conn->closed();
  (void)done.send(true);
}

}  // namespace

// Waits for whichever source comes first, handles it, runs a tick and arms the timer anew. The
// loop ends when the connection ends, or when the event queue closes before there is a connection;
// the attempt then leaves the path table.
boost::asio::awaitable<void> run_attempt_driver(LivenessState state, AttemptEventReceiver events,
                                                kova_rt::Clock& clock, RelayHooks hooks) {
  // The frame stays small: the driver's state lives on the heap.
  auto owned = std::make_unique<Driver>(Driver{std::move(state), std::move(events), clock, std::move(hooks), std::nullopt, nullptr});
  Driver& d = *owned;
  auto timer_box = std::make_unique<kova_rt::Timer>(clock);
  kova_rt::Timer& timer = *timer_box;
  auto progress = d.st.ice->progress();
  // Placeholders for the sources that are absent: never fire.
  auto never_ready = kova_rt::watch::channel<bool>(false);
  // The whole pair stays in this frame, sender included, because a watch whose sender is gone also
  // wakes its receiver.
  auto& never_ready_rx = never_ready.second;
  auto never_closed = kova_rt::oneshot::channel<bool>();
  auto& never_closed_rx = never_closed.second;
  std::optional<kova_rt::oneshot::Receiver<bool>> closed_rx;
  kova_rt::JoinHandle<void> close_waiter;
  std::shared_ptr<quic::Driver> watched;
  auto ex = co_await boost::asio::this_coro::executor;

  timer.arm(d.tick());
  bool linger = false;
  bool closed_without_connection = false;
  for (;;) {
    if (d.st.connection && watched != d.st.connection) {
      // Runs once per connection. The old receiver is replaced before the old waiter is aborted,
      // so the end of that waiter cannot be taken for the end of the new connection.
      auto closed = kova_rt::oneshot::channel<bool>();
      closed_rx.emplace(std::move(closed.second));
      close_waiter.abort();
      close_waiter = kova_rt::spawn(ex, wait_closed(d.st.connection, std::move(closed.first)), "attempt-close-waiter");
      watched = d.st.connection;
    }
    // Chosen afresh on each pass, since an event or a tick may have set or dropped either
    // receiver.
    auto& ready_rx = d.peer_ready ? *d.peer_ready : never_ready_rx;
    auto& conn_rx = closed_rx ? *closed_rx : never_closed_rx;
    // An event queue that closed while the connection lives is no longer
    // waited on; the tick keeps running until the connection ends.
    if (d.events_open) {
      // The index in `r` follows the order of the arguments. Progress and timer (3 and 4) need no
      // handling of their own, as the tick after the switch serves them.
      auto r = co_await kova_rt::select(d.events.on_recv(), conn_rx.on_recv(), ready_rx.on_changed(),
                                        progress.on_changed(), timer.on_expiry());
      switch (r.index()) {
        case 0: {
          auto& ev = std::get<0>(r);
          if (ev) {
            d.handle(std::move(*ev));
          } else if (!d.st.connection) {
            closed_without_connection = true;
          } else {
            d.events_open = false;
          }
          break;
        }
        case 1:
          linger = true;
          break;
        case 2:
          // The flag's sender is gone. The placeholder takes over, and `subscribed_leg` keeps the
          // tick from subscribing to the same leg again.
          if (!std::get<2>(r)) d.peer_ready.reset();
          break;
        default:
          break;
      }
    } else {
      // Without the event queue the indices move down by one: 0 is the closed connection, 1 the
      // relay flag.
      auto r = co_await kova_rt::select(conn_rx.on_recv(), ready_rx.on_changed(), progress.on_changed(),
                                        timer.on_expiry());
      if (r.index() == 0) linger = true;
      if (r.index() == 1 && !std::get<1>(r)) d.peer_ready.reset();
    }
    if (linger || closed_without_connection) break;
    timer.arm(d.tick());
  }
  // The connection ended: serve nothing for a second, then tear down.
  if (linger) co_await kova_rt::sleep_for(clock, kDriverLinger);
  close_waiter.abort();
  // The connection stays registered through the linger and leaves the table only here.
  d.st.socket->table().unregister(d.st.conn);
  d.events.close();
  co_return;
}

}  // namespace kova_net
