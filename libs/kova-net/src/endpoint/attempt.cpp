// One connection attempt per signalled offer: admission, registration, the
// answer, the QUIC connection in either role, the viewer key check and the
// hand-off of the finished link.

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "endpoint/handshake_wait.hpp"
#include "kova_net/attempt/upgrade.hpp"
#include "kova_net/endpoint/endpoint.hpp"
#include "kova_net/ice/ice_credentials.hpp"
#include "kova_net/ice/ice_handle.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_net/quic/quic_driver.hpp"
#include "kova_net/quic/quic_link.hpp"
#include "kova_net/random.hpp"
#include "kova_net/stun/stun_gather.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_net/tls/tls_peer_key.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"

namespace kova_net {

namespace sig = kova::signal::v1;

namespace detail {

// Waits for the handshake of `conn` with three outcomes: an empty optional when the deadline or
// `cancel` came first, an error inside the optional when the handshake itself failed, and a value
// when it finished. Callers have to test the outer optional before the inner result. The first
// case also stops the driver, so the connection is of no further use to the caller.
boost::asio::awaitable<std::optional<std::expected<void, LinkError>>> handshake_before(
    std::shared_ptr<quic::Driver> conn, kova_rt::Clock& clock, Instant deadline,
    std::shared_ptr<kova_rt::Notify> cancel) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The waiting task holds the driver itself, and it has ended before this
  // frame (perhaps the driver's last owner) lets go: an abort alone only
  // stops it at its next suspension, after the driver may be gone.
  auto wait = kova_rt::spawn(
      ex,
      [](std::shared_ptr<quic::Driver> c) -> boost::asio::awaitable<std::expected<void, LinkError>> {
        co_return co_await c->established();
      }(conn),
      "handshake-wait");
  // A notice that never comes stands in for a missing `cancel`.
  kova_rt::Notify never;
  // The position in the select gives the index tested below: 0 is the finished wait, 1 the
  // deadline, 2 the cancel notice.
  auto r = co_await kova_rt::select(wait.on_join(), kova_rt::on_deadline(clock, deadline),
                                    (cancel ? *cancel : never).on_notified());
  // The waiting task is shut down and awaited before the driver's own task is stopped, so nothing
  // is still inside `established()` when this frame drops its reference.
  if (r.index() != 0) {
    (void)co_await wait.shutdown();
    co_await conn->stop_task();
    co_return std::nullopt;
  }
  auto& joined = std::get<0>(r);
  // A failed join means the task ended without delivering a result, which is reported as a closed
  // link. Otherwise the handshake's own success or error is passed through.
  if (!joined) co_return std::unexpected(LinkError{LinkError::Closed{}});
  co_return std::move(*joined);
}

}  // namespace detail

namespace {

using Failure = ConnectError;
using Conn = std::shared_ptr<quic::Driver>;

Failure other(std::string text) { return ConnectError{ConnectError::Other{std::move(text)}}; }

// What one attempt carries from registration to hand-off. `drive_attempt` fills it, then runs
// either `serve` or `dial`, and both end in `handshake`. It lives in that coroutine's frame, so
// its methods may use the members across suspensions.
struct Attempt {
  sig::IncomingOffer offer;
  std::shared_ptr<EndpointState> st;
  AttemptId id;
  PathTable::Registration reg;
  std::shared_ptr<AttemptEntry> entry;
  // Holds no value until a first route is published; `dial` waits on it.
  kova_rt::watch::Receiver<std::optional<PathAddr>> route_rx;
  // Set only when the viewer dials. `serve` dereferences it without a test, so it must not be
  // called in the other role.
  std::optional<kova_rt::oneshot::Receiver<std::unique_ptr<quic::Incoming>>> arrival;
  // Stays empty when the offer's certificate yields no key, and `check_viewer_key` then turns down
  // every connection.
  std::optional<std::vector<std::uint8_t>> expected_key;
  // Set by `drive_attempt` after the answer is sent and before `serve` or `dial` runs; both
  // measure their waits against it.
  Instant deadline{};
  bool vetted = false;
  // A connection this attempt closed itself (key or datagram check).
  Conn closed_here;

  PathTable& table() { return st->socket->table(); }
  // A step's own limit, never past the attempt's deadline: with 3 seconds left and `d` of 10
  // seconds, the step gets 3.
  Instant cut(std::chrono::seconds d) const { return std::min(deadline, st->clock.now() + d); }

  // Shared end of both roles. No cancel notice is passed to `handshake_before`, so an empty result
  // here can only mean that time ran out. A connection that completes its handshake is still
  // turned down if it lacks datagram support.
  boost::asio::awaitable<std::expected<Conn, Failure>> handshake(Conn conn, bool client) {
    auto done = co_await detail::handshake_before(conn, st->clock, cut(kHandshakeDeadline));
    if (!done) co_return std::unexpected(ConnectError{ConnectError::TimedOut{}});
    if (!*done) {
      if (client) co_return std::unexpected(ConnectError{ConnectError::IdentityMismatch{done->error().text()}});
      co_return std::unexpected(other(done->error().text()));
    }
    if (auto d = quic::require_datagrams(*conn); !d) {
      closed_here = conn;
      co_return std::unexpected(d.error());
    }
    co_return conn;
  }

  // The attempt's strand (it runs there), which its connection takes.
  static boost::asio::awaitable<std::optional<kova_rt::Strand>> own_strand() {
    // Empty when the coroutine does not run directly on a strand, since `target` then finds no
    // match.
    auto ex = co_await boost::asio::this_coro::executor;
    const auto* strand = ex.target<kova_rt::Strand>();
    co_return strand ? std::optional(*strand) : std::nullopt;
  }

  // The viewer dials: waits for the request that `accept_incoming` hands over under this attempt's
  // alias, then accepts it with a transport configuration sized for the current route.
  boost::asio::awaitable<std::expected<Conn, Failure>> serve() {
    auto r = co_await kova_rt::select(arrival->on_recv(), kova_rt::on_deadline(st->clock, deadline));
    if (r.index() == 1) co_return std::unexpected(ConnectError{ConnectError::TimedOut{}});
    auto& got = std::get<0>(r);
    // The sending half went away without delivering a request, so none can come any more.
    if (!got) co_return std::unexpected(ConnectError{ConnectError::Cancelled{}});
    // With no route chosen yet, the connection is sized for the relay.
    const PathAddr route = table().route_of(reg.id).value_or(PathAddr::relay());
    auto config = quic::new_endpoint_config(
        st->server_config->tls, build_quic_transport_config(attempt::path_mtu(*entry, table(), route), false));
    if (!config) co_return std::unexpected(other(config.error().text()));
    const auto strand = co_await own_strand();
    auto conn = (*got)->accept(*config, strand);
    if (!conn) co_return std::unexpected(other(conn.error().text()));
    co_return co_await handshake(*conn, false);
  }

  // This side dials: waits for a first route, gives the size probes a moment, then connects and
  // runs the handshake. Each wait is bounded by the attempt's deadline.
  boost::asio::awaitable<std::expected<Conn, Failure>> dial() {
    while (!route_rx.get()) {
      auto r = co_await kova_rt::select(route_rx.on_changed(), kova_rt::on_deadline(st->clock, deadline));
      if (r.index() == 1) co_return std::unexpected(ConnectError{ConnectError::TimedOut{}});
      // A closed channel is an error only while no route is set. If the route was published just
      // before the sender went away, the loop condition sees it and dialing goes on.
      if (!std::get<0>(r) && !route_rx.get()) co_return std::unexpected(ConnectError{ConnectError::NoUsablePath{}});
    }
    const PathAddr route = *route_rx.get();
    const bool low_rtt = route.direct && is_local_network(route.direct->ip);
    // Let the route's size probes answer, so the connection starts at the
    // measured size rather than the minimum.
    const Instant ready_by = std::min(deadline, st->clock.now() + std::chrono::milliseconds(150));
    // Polls about every 5 ms, so some 30 rounds at most in the 150 ms window. Each round also
    // sends what the agent has queued. It ends early once the chosen route has an answered probe
    // and, if there is a relay leg, the relay has one too; running out of time here is no failure.
    for (;;) {
      auto [route_ok, relay_ok, transmits] = entry->ice->with([&](IceHandleState& s) {
        return std::tuple(ice::largest_answered_probe(s, route) > 0,
                          ice::largest_answered_probe(s, PathAddr::relay()) > 0, s.take_transmits());
      });
      entry->ice->send(transmits);
      if (route_ok && (!table().has_relay_leg(reg.id) || relay_ok)) break;
      if (st->clock.now() >= ready_by) break;
      co_await kova_rt::sleep_for(st->clock, std::chrono::milliseconds(5));
    }
    // `ready_by` is capped by the deadline, so the loop can end with no time left to connect.
    if (st->clock.now() >= deadline) co_return std::unexpected(ConnectError{ConnectError::TimedOut{}});
    // TLS accepts any certified identity at this point. Tying the peer to the offer is left to
    // `check_viewer_key`, which must run before the link is handed on.
    auto config = quic::new_client_config(
        tls::client_config(*st->identity, tls::PinnedIdentity::AnyCertified{}),
        build_quic_transport_config(attempt::path_mtu(*entry, table(), route), low_rtt));
    if (!config) co_return std::unexpected(other(config.error().text()));
    const auto strand = co_await own_strand();
    // The target is the registration's alias, not the address of the chosen route; the route only
    // sets the size and the round-trip hint.
    auto conn = st->quic->connect(*config, reg.alias, "kova", strand);
    if (!conn) {
      const std::string text = conn.error().text();
      // Matches on the wording of the error, so a change to that text would stop the failure from
      // being recorded on the socket.
      if (text.find("endpoint closed") != std::string::npos)
        st->socket->record_failure(std::string("the QUIC endpoint stopped"));
      co_return std::unexpected(other(text));
    }
    co_return co_await handshake(*conn, true);
  }

  // A link is handed on only when the TLS peer key is the key the offer
  // names; an offer without a usable certificate names none.
  std::expected<void, Failure> check_viewer_key(quic::Driver& conn) {
    // The key comes from the certificate presented in the handshake. A missing key on either side
    // counts as a mismatch, so two absent keys do not pass as equal.
    std::optional<std::vector<std::uint8_t>> key;
    if (auto cert = conn.peer_certificate())
      if (auto k = tls::peer_key_from_cert(*cert)) key.emplace(k->begin(), k->end());
    if (expected_key && key && *key == *expected_key) return {};
    static constexpr std::string_view kReason = "identity";
    conn.close(2, std::span(reinterpret_cast<const std::uint8_t*>(kReason.data()), kReason.size()));
    closed_here = conn.shared_from_this();
    return std::unexpected(ConnectError{ConnectError::IdentityMismatch{"viewer key does not match the offer"}});
  }

  // Ends an attempt that got past the answer. The event for a connection closed here is queued
  // before the attempt is removed, because the queue is reached through the entry.
  void fail(const ConnectError& e) {
    // The close we sent still has to leave through the connection's path
    // entry: the driver keeps it until the connection is over (and a second
    // after), instead of removing it as soon as the attempt is gone.
    if (closed_here) (void)entry->events.try_send(AttemptEvent{AttemptEvent::Connected{closed_here, 0}});
    const NetField field{"error", e.text()};
    st->sink->event("kova.net.accept_failed", std::span(&field, 1));
    st->remove_attempt(id, entry.get(), reg.alias);
  }
};

// Waits for the connection to end, then removes the attempt. Endpoint and entry are held weakly,
// so a long-lived connection does not keep either alive; if one is already gone there is nothing
// to do.
boost::asio::awaitable<void> reap(Conn conn, std::weak_ptr<EndpointState> weak, AttemptId id,
                                  std::weak_ptr<AttemptEntry> entry) {
  (void)co_await conn->closed();
  auto st = weak.lock();
  if (!st) co_return;
  if (auto e = entry.lock()) st->attempts.remove(id, e.get());
}

// Looks up reflexive candidates, gives them to the attempt's driver and, when `trickle` is set, to
// the viewer. A null `trickle` means that the viewer must not learn the addresses, while the
// driver still gets them.
boost::asio::awaitable<void> gather(GatherSources sources, std::weak_ptr<AttemptEntry> weak_entry, AttemptId id,
                                    std::shared_ptr<SignalClient> trickle) {
  auto found = co_await gather_reflexive_candidates(std::move(sources));
  if (found.empty()) co_return;
  if (auto e = weak_entry.lock()) (void)e->events.try_send(AttemptEvent{AttemptEvent::LocalCandidates{found}});
  if (!trickle) co_return;
  sig::ClientToSignal msg;
  auto* c = msg.mutable_candidates();
  c->set_attempt(std::string(id.begin(), id.end()));
  // The receiving side in `deliver_candidates` drops a message whose generation differs from its
  // agent's, so this number matters.
  c->set_generation(0);
  c->set_candidates(attempt::local_wire_candidates(found));
  c->set_done(true);
  (void)trickle->send(std::move(msg));
}

// A view, not a copy: the string must outlive it and stay unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

boost::asio::awaitable<void> drive_attempt(sig::IncomingOffer offer, std::shared_ptr<EndpointState> st) {
  // Phase 1: admission.
  auto id = attempt_id_from(offer.attempt());
  if (!id) co_return;
  // An early way out before anything is registered. It does not settle a race between two equal
  // offers; `insert_if_absent` below does.
  if (st->attempts.find(*id)) co_return;

  // Phase 2: whether the viewer learns our addresses before it is admitted.
  const bool vetted = st->config.viewer_check && st->config.viewer_check->check(bytes_of(offer.viewer_cert()));
  // Example: an unvetted viewer with `address_sharing` off gives `share` false and `relay_only`
  // true, so the answer carries no candidates, the viewer's own are ignored, and
  // `addresses_after_auth` is set.
  const bool share = vetted || st->config.address_sharing;
  const bool relay_only = !share || ice::relay_only();

  // Phase 3: registration.
  const bool viewer_dials = offer.dialer() != 2;
  auto [link_events, unused_rx] = kova_rt::broadcast::channel<LinkEvent>(kLinkEventCapacity);
  PathTable& table = st->socket->table();
  const auto reg = table.register_conn(link_events, viewer_dials);
  auto agent = ice::new_agent(st->local->current_candidates(), false, ice::relay_only());
  // No entry exists yet, so the table registration is the only thing to undo.
  if (!agent) {
    table.unregister(reg.id);
    co_return;
  }
  auto handle = std::make_shared<IceAgentHandle>(std::move(*agent), st->socket, reg.id, random_u64());
  table.set_sink(reg.id, handle);
  table.add_sink(handle);
  auto [route_tx, route_rx] = kova_rt::watch::channel<std::optional<PathAddr>>(std::nullopt);
  auto [events_tx, events_rx] = kova_rt::mpsc::unbounded_channel<AttemptEvent>();
  const Instant wait_start = st->clock.now();
  LivenessState live{.ice = handle,
                     .socket = st->socket,
                     .conn = reg.id,
                     .route = std::move(route_tx),
                     .sink = st->sink,
                     .first_route_wait_start = wait_start,
                     .route_selected_at = st->clock.now(),
                     .relay_leg = nullptr,
                     .connection = nullptr,
                     .connection_mtu = 0,
                     .relay_usable = false};
  // On the attempt's strand: the driver reads the connection's figures.
  const auto attempt_ex = co_await boost::asio::this_coro::executor;
  // Started before the entry exists. Events sent from here on wait in the unbounded queue until
  // the driver reads them.
  kova_rt::spawn(attempt_ex,
                 run_attempt_driver(std::move(live), std::move(events_rx), st->clock, st->relay_hooks), "attempt-driver")
      .detach();
  auto entry = std::make_shared<AttemptEntry>(reg.id, handle, std::move(events_tx), relay_only);
  // Checked and inserted under one lock: of two offers with one identifier
  // only the first runs; the other ends here and its driver with it.
  if (!st->attempts.insert_if_absent(*id, entry)) co_return;

  // `offer` is moved from here; later code has to read `a.offer`.
  Attempt a{std::move(offer), st, *id, reg, entry, std::move(route_rx), std::nullopt, std::nullopt, {}, vetted, nullptr};
  // The arrival is registered before the answer goes out. Otherwise a quick viewer could connect
  // before its alias is known, and `accept_incoming` would refuse it. The alias is unmapped to
  // match the form looked up there.
  if (viewer_dials) {
    auto [tx, rx] = kova_rt::oneshot::channel<std::unique_ptr<quic::Incoming>>();
    st->arrivals.insert(reg.alias.unmapped(), std::move(tx));
    a.arrival.emplace(std::move(rx));
  }
  // Missing or invalid credentials do not end the attempt; the driver just gets none from this
  // offer.
  if (a.offer.has_ice() && valid_remote_credentials(a.offer.ice().ufrag(), a.offer.ice().pwd()))
    (void)entry->events.try_send(
        AttemptEvent{AttemptEvent::RemoteCredentials{a.offer.ice().ufrag(), a.offer.ice().pwd()}});
  std::vector<IceCandidate> remote;
  // Without sharing the driver still gets its event, with an empty list, so the viewer's addresses
  // are not tried.
  if (share) remote = attempt::convert_candidates(a.offer.candidates(), kMaxSignalledCandidates);
  (void)entry->events.try_send(AttemptEvent{AttemptEvent::RemoteCandidates{std::move(remote)}});
  if (a.offer.has_relay()) {
    entry->relay_requested = true;
    if (st->relay_hooks.select) {
      const auto& t = a.offer.relay();
      st->relay_hooks.select(st->relay, RelayTicketFields{t.relay_id(), t.udp(), t.tcp(), t.ws(), std::vector<std::uint8_t>(t.ticket().begin(), t.ticket().end())},
                             AttemptLegTarget{entry, reg.id, st->sink});
    }
  }

  // Phase 4: the answer.
  auto [creds, tie_breaker, transmits] = handle->with([](IceHandleState& s) {
    return std::tuple(s.agent.local_credentials(), s.agent.tie_breaker(), s.take_transmits());
  });
  handle->send(transmits);
  sig::ClientToSignal msg;
  auto* answer = msg.mutable_answer();
  answer->set_attempt(a.offer.attempt());
  auto* ice_params = answer->mutable_ice();
  ice_params->set_ufrag(creds.ufrag);
  ice_params->set_pwd(creds.pwd);
  ice_params->set_tie_breaker(tie_breaker);
  ice_params->set_lite(false);
  if (share && !relay_only) {
    const auto locals = st->local->current_candidates();
    answer->set_candidates(attempt::local_wire_candidates(locals));
  }
  // Follows the reading of `viewer_dials`: 2 stays 2, and any other value, such as 0, is answered
  // as 1.
  answer->set_dialer(a.offer.dialer() == 2 ? 2 : 1);
  answer->set_addresses_after_auth(!share);
  // Without a delivered answer the viewer cannot proceed, so the attempt is removed at once
  // instead of waiting for its deadline.
  if (!st->signal || !st->signal->send(std::move(msg))) {
    st->remove_attempt(*id, entry.get(), reg.alias);
    co_return;
  }

  // Phase 5: gathering, the expected key, the deadline.
  kova_rt::spawn(kova_rt::executor_of(st->ctx),
                 gather(GatherSources{st->stun_servers, st->socket, st->addrs.stun, st->local, &st->clock}, entry,
                        *id, share ? st->signal : nullptr),
                 "attempt-gather")
      .detach();
  if (auto k = tls::peer_key_from_cert(bytes_of(a.offer.viewer_cert()))) a.expected_key.emplace(k->begin(), k->end());
  a.deadline = st->clock.now() + kAttemptDeadline;

  // Phase 6: the QUIC connection.
  // (Not a conditional expression: g++ 12 destroys the result of a co_await
  // inside one twice.)
  std::expected<Conn, Failure> conn = std::unexpected(ConnectError{ConnectError::Cancelled{}});
  if (viewer_dials) {
    conn = co_await a.serve();
  } else {
    conn = co_await a.dial();
  }
  // The key check applies in both roles, and a mismatch turns the finished connection into a
  // failure like any other.
  if (conn) {
    if (auto checked = a.check_viewer_key(**conn); !checked) conn = std::unexpected(checked.error());
  }
  if (conn && !st->admitting) {
    // The owner stopped admitting while this one connected: its viewer
    // hears so at once.
    static constexpr std::string_view kWhy = "not admitting";
    (*conn)->close(0, std::span(reinterpret_cast<const std::uint8_t*>(kWhy.data()), kWhy.size()));
    a.closed_here = *conn;
    conn = std::unexpected(ConnectError{ConnectError::Refused{"the host stopped admitting"}});
  }
  if (!conn) {
    a.fail(conn.error());
    co_return;
  }

  // Phase 7: hand the link on.
  const PathAddr route = table.route_of(reg.id).value_or(PathAddr::relay());
  // Measured again, since the route may have changed during the handshake.
  const std::uint16_t mtu = attempt::path_mtu(*entry, table, route);
  entry->mtu = mtu;
  (void)entry->events.try_send(AttemptEvent{AttemptEvent::Connected{*conn, mtu}});
  const auto current = table.current_route(reg.id);
  const RouteKind kind = current ? current->kind : RouteKind::RelayUdp;
  // Started before the link is sent on, because that send may wait, and a connection that ends
  // meanwhile must still be cleaned up.
  kova_rt::spawn((*conn)->strand(), reap(*conn, st, *id, entry), "attempt-reaper").detach();
  auto link = QuicLink::create(*conn, st->socket, reg.id, kind);
  link->set_local_key(st->host_key());
  const std::string& cert = a.offer.viewer_cert();
  // The certificate is the one from the offer; by now its key is known to equal the TLS peer's.
  IncomingLink record{std::vector<std::uint8_t>(cert.begin(), cert.end()), *id,
                      AttemptRegistry::upgrade_handle(st, *id), std::move(link), kind, vetted};
  auto tx = st->accept_tx;
  (void)co_await tx.send(std::move(record));
}

}  // namespace kova_net
