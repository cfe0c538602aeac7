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
  HandshakeSeats::Ticket ticket;
  SeatHeld(std::shared_ptr<EndpointState> s, HandshakeSeats::Ticket t) : st(std::move(s)), ticket(std::move(t)) {}
  SeatHeld(const SeatHeld&) = delete;
  SeatHeld& operator=(const SeatHeld&) = delete;
  ~SeatHeld() { st->handshakes.give_back(ticket.id); }
};

// Closes a connection the endpoint will not hand on because it stopped
// admitting, so that its client hears so instead of waiting.
void refuse_late(quic::Driver& conn) {
  static constexpr std::string_view kWhy = "not admitting";
  conn.close(0, std::span(reinterpret_cast<const std::uint8_t*>(kWhy.data()), kWhy.size()));
}

}  // namespace

std::optional<HandshakeSeats::Ticket> HandshakeSeats::take(const IpAddr& ip, Instant now) {
  std::lock_guard lock(m_);
  // Seats per address, the newcomer's own address counted as competing.
  std::vector<std::pair<IpAddr, std::size_t>> held;
  auto count_of = [&](const IpAddr& a) -> std::size_t& {
    for (auto& [addr, n] : held)
      if (addr == a) return n;
    return held.emplace_back(a, 0).second;
  };
  for (const Seat& s : seats_) ++count_of(s.ip);
  const std::size_t mine = count_of(ip);
  const std::size_t share = std::clamp<std::size_t>(kMaxHandshakes / held.size(), 1, kMaxHandshakesPerAddress);
  if (mine >= share) return std::nullopt;
  if (seats_.size() >= kMaxHandshakes) {
    // The address holding the most seats gives up its oldest handshake
    // that has made no progress; the newcomer is below its share, so that
    // address is above it.
    std::optional<std::size_t> victim;
    std::size_t most = 0;
    for (std::size_t i = 0; i < seats_.size(); ++i) {
      const Seat& s = seats_[i];
      if (s.progressed) continue;
      const std::size_t n = count_of(s.ip);
      if (!victim || n > most) {
        victim = i;
        most = n;
      }
    }
    if (!victim || most <= mine) return std::nullopt;
    seats_[*victim].evicted->notify_one();
    seats_.erase(seats_.begin() + static_cast<std::ptrdiff_t>(*victim));
  }
  Seat seat{++next_id_, ip, now, false, std::make_shared<kova_rt::Notify>()};
  Ticket ticket{seat.id, seat.evicted};
  seats_.push_back(std::move(seat));
  return ticket;
}

void HandshakeSeats::progressed(std::uint64_t id) {
  std::lock_guard lock(m_);
  for (Seat& s : seats_)
    if (s.id == id) s.progressed = true;
}

void HandshakeSeats::give_back(std::uint64_t id) {
  std::lock_guard lock(m_);
  std::erase_if(seats_, [id](const Seat& s) { return s.id == id; });
}

std::size_t HandshakeSeats::in_progress() const {
  std::lock_guard lock(m_);
  return seats_.size();
}

void HandshakeSeats::cancel_all() {
  std::lock_guard lock(m_);
  for (const Seat& s : seats_) s.evicted->notify_one();
}

std::size_t HandshakeSeats::held_by(const IpAddr& ip) const {
  std::lock_guard lock(m_);
  return static_cast<std::size_t>(
      std::count_if(seats_.begin(), seats_.end(), [&](const Seat& s) { return s.ip == ip; }));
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
        // The viewer's strand, made once here: the attempt, its connection,
        // the link and the session over it all run on it.
        kova_rt::spawn(kova_rt::make_strand(st->ctx), drive_attempt(ev->incoming_offer(), st), "attempt").detach();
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
    if (!st->admitting) {
      req->refuse();
      continue;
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
      auto seat = st->handshakes.take(remote.ip, st->clock.now());
      if (!seat) {
        req->refuse();
        continue;
      }
      // The viewer's strand, made once here: the handshake, the connection,
      // its link and the session over it all run on it.
      kova_rt::spawn(kova_rt::make_strand(st->ctx), handshake_incoming(std::move(*req), st, std::move(*seat)),
                     "endpoint-handshake")
          .detach();
    } else if (!req->retry()) {
      req->refuse();
    }
  }
}

boost::asio::awaitable<void> handshake_incoming(quic::Incoming request, std::shared_ptr<EndpointState> st,
                                                HandshakeSeats::Ticket ticket) {
  const SocketAddr remote = request.remote().unmapped();
  // The seat accept_incoming took for this handshake.
  const SeatHeld seat(st, std::move(ticket));
  const Instant deadline = st->clock.now() + kHandshakeDeadline;
  auto ex = co_await boost::asio::this_coro::executor;
  const auto* strand = ex.target<kova_rt::Strand>();
  auto accepted = request.accept(st->server_config, strand ? std::optional(*strand) : std::nullopt);
  if (!accepted) co_return;
  std::shared_ptr<quic::Driver> conn = std::move(*accepted);
  // Ends at the deadline, when a newer request took the seat, or when the
  // endpoint stopped admitting (the client then hears so).
  auto done = co_await detail::handshake_before(conn, st->clock, deadline, seat.ticket.evicted);
  if (!st->admitting) {
    refuse_late(*conn);
    co_return;
  }
  if (!done || !*done) co_return;
  st->handshakes.progressed(seat.ticket.id);
  if (!quic::require_datagrams(*conn)) co_return;
  std::vector<std::uint8_t> cert;
  if (auto c = conn->peer_certificate()) cert.assign(c->begin(), c->end());
  const RouteKind route = is_local_network(remote.ip) ? RouteKind::DirectLan : RouteKind::DirectInternet;
  auto link = QuicLink::create(conn, st->socket, std::nullopt, route);
  link->set_local_key(st->host_key());
  IncomingLink record{std::move(cert), AttemptId{}, nullptr, std::move(link), route, false};
  if (!st->admitting) {
    refuse_late(*conn);
    co_return;
  }
  auto tx = st->accept_tx;
  (void)co_await tx.send(std::move(record));
}

}  // namespace kova_net
