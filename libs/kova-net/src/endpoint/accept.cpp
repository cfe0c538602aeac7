// The endpoint's two doors: signalling events routed to attempts, and QUIC
// connection requests sorted into relayed arrivals and direct connections.

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "kova_net/endpoint/endpoint.hpp"
#include "kova_net/ice/ice_handle.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_net/quic/quic_driver.hpp"
#include "kova_net/quic/quic_link.hpp"
#include "endpoint/handshake_wait.hpp"

namespace kova_net {

namespace sig = kova::signal::v1;

namespace {

void deliver_answer(EndpointState& st, const sig::Answer& answer) {
  auto id = attempt_id_from(answer.attempt());
  if (!id) return;
  st.attempts.with_entry(*id, [&](AttemptEntry* e) {
    if (!e) return;
    std::optional<kova_rt::oneshot::Sender<sig::Answer>> waiter;
    {
      std::lock_guard lock(e->answer_m);
      waiter.swap(e->answer_waiter);
    }
    if (waiter) (void)waiter->send(answer);
  });
}

void deliver_candidates(EndpointState& st, const sig::Candidates& msg) {
  auto id = attempt_id_from(msg.attempt());
  if (!id) return;
  st.attempts.with_entry(*id, [&](AttemptEntry* e) {
    if (!e) return;
    const std::uint32_t generation = e->ice->with([](IceHandleState& s) { return s.generation; });
    if (msg.generation() != generation) return;
    auto list = attempt::convert_candidates(msg.candidates(), kMaxSignalledCandidates);
    (void)e->events.try_send(AttemptEvent{AttemptEvent::RemoteCandidates{std::move(list)}});
  });
}

// Gives the seat back when the handshake's task ends, however it ends.
struct SeatHeld {
  std::shared_ptr<EndpointState> st;
  IpAddr ip;
  SeatHeld(std::shared_ptr<EndpointState> s, const IpAddr& a) : st(std::move(s)), ip(a) {}
  SeatHeld(const SeatHeld&) = delete;
  SeatHeld& operator=(const SeatHeld&) = delete;
  ~SeatHeld() { st->handshakes.give_back(ip); }
};

}  // namespace

bool HandshakeSeats::take(const IpAddr& ip) {
  std::lock_guard lock(m_);
  if (total_ >= kMaxHandshakes) return false;
  auto it = std::find_if(by_ip_.begin(), by_ip_.end(), [&](const auto& e) { return e.first == ip; });
  if (it != by_ip_.end() && it->second >= kMaxHandshakesPerAddress) return false;
  if (it == by_ip_.end()) {
    by_ip_.emplace_back(ip, 1);
  } else {
    ++it->second;
  }
  ++total_;
  return true;
}

void HandshakeSeats::give_back(const IpAddr& ip) {
  std::lock_guard lock(m_);
  auto it = std::find_if(by_ip_.begin(), by_ip_.end(), [&](const auto& e) { return e.first == ip; });
  if (it == by_ip_.end()) return;
  if (--it->second == 0) by_ip_.erase(it);
  --total_;
}

std::size_t HandshakeSeats::in_progress() const {
  std::lock_guard lock(m_);
  return total_;
}

boost::asio::awaitable<void> dispatch_signal_events(std::weak_ptr<EndpointState> weak,
                                                    kova_rt::broadcast::Receiver<SignalEvent> events) {
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev) {
      if (ev.error().kind == kova_rt::RecvError::Kind::Lagged) continue;
      co_return;
    }
    auto st = weak.lock();
    if (!st) co_return;
    switch (ev->msg_case()) {
      case SignalEvent::MsgCase::kIncomingOffer:
        kova_rt::spawn(st->ctx.get_executor(), drive_attempt(ev->incoming_offer(), st), "attempt").detach();
        break;
      case SignalEvent::MsgCase::kAnswer:
        deliver_answer(*st, ev->answer());
        break;
      case SignalEvent::MsgCase::kCandidates:
        deliver_candidates(*st, ev->candidates());
        break;
      default:
        break;
    }
  }
}

boost::asio::awaitable<void> accept_incoming(std::weak_ptr<EndpointState> weak) {
  for (;;) {
    std::shared_ptr<quic::Endpoint> ep;
    if (auto st = weak.lock()) {
      ep = st->quic;
    } else {
      co_return;
    }
    auto req = co_await ep->accept();
    if (!req) co_return;
    auto st = weak.lock();
    if (!st) {
      req->refuse();
      co_return;
    }
    const SocketAddr remote = req->remote().unmapped();
    if (is_alias_range(remote)) {
      if (!st->arrivals.hand_over(remote, std::move(*req))) req->refuse();
      continue;
    }
    if (!st->config.direct_accept) {
      req->refuse();
      continue;
    }
    if (req->remote_address_validated()) {
      if (!st->handshakes.take(remote.ip)) {
        req->refuse();
        continue;
      }
      kova_rt::spawn(st->ctx.get_executor(), handshake_incoming(std::move(*req), st), "endpoint-handshake").detach();
    } else if (!req->retry()) {
      req->refuse();
    }
  }
}

boost::asio::awaitable<void> handshake_incoming(quic::Incoming request, std::shared_ptr<EndpointState> st) {
  const SocketAddr remote = request.remote().unmapped();
  // The seat accept_incoming took for this handshake.
  const SeatHeld seat(st, remote.ip);
  const Instant deadline = st->clock.now() + kHandshakeDeadline;
  auto accepted = request.accept(st->server_config);
  if (!accepted) co_return;
  std::shared_ptr<quic::Driver> conn = std::move(*accepted);
  auto done = co_await detail::handshake_before(conn, st->clock, deadline);
  if (!done || !*done) co_return;
  if (!quic::require_datagrams(*conn)) co_return;
  std::vector<std::uint8_t> cert;
  if (auto c = conn->peer_certificate()) cert.assign(c->begin(), c->end());
  const RouteKind route = is_local_network(remote.ip) ? RouteKind::DirectLan : RouteKind::DirectInternet;
  auto link = QuicLink::create(boost::asio::make_strand(st->ctx), conn, st->socket, std::nullopt, route);
  link->set_local_key(st->host_key());
  IncomingLink record{std::move(cert), AttemptId{}, nullptr, std::move(link), route, false};
  auto tx = st->accept_tx;
  (void)co_await tx.send(std::move(record));
}

}  // namespace kova_net
