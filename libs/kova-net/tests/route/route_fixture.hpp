// One attempt's route state on the manual clock against a scripted viewer.
//
// The host side is real: a path socket over an in-memory UDP socket, the
// path table entry, the ICE agent handle and the `LivenessState` that the
// tests tick. The viewer is a script: each of its addresses (and the relay,
// reached through a WebSocket-style leg) answers STUN requests after its own
// RTT while it is up, echoes reply-eliciting traffic, and may chatter so the
// host keeps hearing from it. The QUIC connection is stood in for by a fixed
// smoothed RTT.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "fakes/fake_udp_io.hpp"
#include "kova_net/attempt/attempt.hpp"
#include "kova_net/ice/ice_agent.hpp"
#include "kova_net/ice/ice_handle.hpp"
#include "kova_net/net_event_sink.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/path_table.hpp"
#include "kova_net/relay/relay_leg.hpp"
#include "kova_rt/watch.hpp"
#include "kova_net/stun/stun_codec.hpp"
#include "kova_rt/broadcast.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"

namespace kova_net::testing {

// Two viewer addresses, their routes, and the relay route.
inline const SocketAddr kV1 = SocketAddr::v4(198, 51, 100, 7, 5001);
inline const SocketAddr kV2 = SocketAddr::v4(198, 51, 100, 8, 5002);
inline const PathAddr kD1 = PathAddr::to(kV1);
inline const PathAddr kD2 = PathAddr::to(kV2);
inline const PathAddr kRelay = PathAddr::relay();

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

class CountingSink final : public NetEventSink {
 public:
  void count(std::string_view name, std::uint64_t amount, std::span<const NetField> labels) override {
    std::string key(name);
    for (const auto& l : labels) key += " " + l.name + "=" + l.value;
    counts[key] += amount;
  }
  void event(std::string_view, std::span<const NetField>) override {}
  std::map<std::string, std::uint64_t> counts;
};

struct ScriptedPeer {
  std::chrono::nanoseconds rtt = 20ms;
  bool up = true;
  // Sends something every tick, so the host hears from this address.
  bool chatter = false;
};

struct RouteBench {
  kova_rt::ManualClock clock;
  const SocketAddr host_addr = SocketAddr::v4(10, 0, 0, 1, 4000);
  FakeUdpIo* io = nullptr;
  std::shared_ptr<PathSocket> sock;
  std::optional<kova_rt::broadcast::Receiver<LinkEvent>> link_events;
  ConnId conn = 0;
  const IceCredentials host_creds{"hostufrag", "hostpasswordhostpassword"};
  IceCredentials viewer_creds{"vwrufrag", "viewerpasswordviewerpwd"};
  std::shared_ptr<IceAgentHandle> handle;
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::optional<kova_rt::mpsc::Receiver<Bytes>> relay_out;
  boost::asio::io_context leg_ctx;  // never run: a leg without a task needs no executor work
  std::optional<kova_rt::watch::Sender<bool>> leg_ready;
  std::optional<kova_rt::mpsc::Receiver<RelayControl>> leg_control;
  std::unordered_map<PathAddr, ScriptedPeer, PathAddrHash> peers;
  std::chrono::nanoseconds quic_rtt = 100ms;
  // Reply-eliciting datagrams on the current route every tick.
  bool traffic = false;
  std::chrono::nanoseconds tick_every = 10ms;
  std::optional<kova_rt::watch::Receiver<std::optional<PathAddr>>> first_route;

  struct Arrival {
    Instant at;
    PathAddr from;
    Bytes bytes;
  };
  std::vector<Arrival> arrivals;
  std::vector<PathAddr> routes;  // route events, in order
  std::vector<std::string> notices;
  std::unique_ptr<LivenessState> live;
  LivenessState& st;

  explicit RouteBench(bool viewer_dials = true) : st(make_state(viewer_dials)) {}
  RouteBench(const RouteBench&) = delete;
  RouteBench& operator=(const RouteBench&) = delete;

  LivenessState& make_state(bool viewer_dials) {
    auto u = std::make_unique<FakeUdpIo>(host_addr);
    io = u.get();
    sock = PathSocket::create(std::move(u), &clock);
    auto [tx, rx] = kova_rt::broadcast::channel<LinkEvent>(kLinkEventCapacity);
    link_events = std::move(rx);
    conn = sock->table().register_conn(std::move(tx), viewer_dials).id;
    IceAgent agent(host_creds, 7, false, {}, 11);
    agent.add_local_candidate(IceCandidate::new_local(CandidateKind::Host, host_addr, 0));
    handle = std::make_shared<IceAgentHandle>(std::move(agent), sock, conn, 13);
    sock->table().set_sink(conn, handle);
    sock->table().add_sink(handle);
    auto [route_tx, route_rx] = kova_rt::watch::channel<std::optional<PathAddr>>(std::nullopt);
    first_route.emplace(std::move(route_rx));
    live = std::make_unique<LivenessState>(LivenessState{.ice = handle,
                                                         .socket = sock,
                                                         .conn = conn,
                                                         .route = std::move(route_tx),
                                                         .sink = sink,
                                                         .first_route_wait_start = clock.now(),
                                                         .route_selected_at = clock.now(),
                                                         .relay_leg = nullptr,
                                                         .connection = nullptr,
                                                         .connection_mtu = 0,
                                                         .relay_usable = false});
    return *live;
  }

  Instant now() const { return clock.now(); }

  // The viewer's candidates at `addrs`, signalled with its credentials.
  void viewer_at(std::vector<SocketAddr> addrs, std::chrono::nanoseconds rtt = 20ms) {
    std::vector<IceCandidate> cands;
    for (const auto& a : addrs) {
      peers[PathAddr::to(a)].rtt = rtt;
      IceCandidate c = IceCandidate::new_local(CandidateKind::Host, a, 0);
      c.foundation = "v" + std::to_string(a.port);
      cands.push_back(c);
    }
    run_ice([&](IceHandleState& s) {
      ice::apply_remote_credentials(s, viewer_creds, now());
      ice::apply_remote_candidates(s, cands, now());
    });
  }

  // A relay leg whose peer is there, with the relay pseudo-candidate added
  // as route liveness adds it.
  void relay(std::chrono::nanoseconds rtt = 40ms, bool usable = true) {
    auto queue = attach_queue(rtt);
    if (!usable) return;
    st.relay_usable = true;
    run_ice([&](IceHandleState& s) { ice::add_relay_candidate(s, now()); });
  }

  // The same as a bound leg held by the liveness state, whose peer-ready
  // flag the test sets; route liveness adds the pseudo-candidate itself.
  void relay_leg(std::chrono::nanoseconds rtt = 40ms, bool peer_ready = false) {
    auto queue = attach_queue(rtt);
    auto [ready_tx, ready_rx] = kova_rt::watch::channel<bool>(peer_ready);
    leg_ready.emplace(std::move(ready_tx));
    auto [control_tx, control_rx] = kova_rt::mpsc::unbounded_channel<RelayControl>();
    leg_control.emplace(std::move(control_rx));
    RelayBinding binding{std::vector<std::uint8_t>(16, 7), std::nullopt, std::nullopt, 0, 9};
    st.relay_leg = std::make_shared<RelayLeg>(RelayLeg::WebSocket{"wss://relay.test/", queue}, std::move(binding),
                                              std::move(ready_rx), std::move(control_tx),
                                              std::make_shared<std::atomic<std::uint64_t>>(0),
                                              leg_ctx.get_executor(), clock);
  }

  // Refreshes the leg queued for its relay.
  std::size_t refreshes() {
    std::size_t n = 0;
    while (auto c = leg_control->try_recv()) ++n;
    return n;
  }

  std::shared_ptr<WsPacketQueue> attach_queue(std::chrono::nanoseconds rtt) {
    auto [tx, rx] = kova_rt::mpsc::channel<Bytes>(kWsLegQueueCapacity);
    relay_out.emplace(std::move(rx));
    auto queue = std::make_shared<WsPacketQueue>(std::move(tx));
    sock->table().attach_relay_leg(conn, queue, std::nullopt);
    peers[PathAddr::relay()].rtt = rtt;
    return queue;
  }

  // The stand-in connection, with its MTU.
  void connect(std::uint16_t mtu = 1200) {
    st.connection_rtt = [this] { return quic_rtt; };
    st.connection_mtu = mtu;
    tick_every = 10ms;
  }

  // The viewer (controlling) nominates its pair from `from`.
  void nominate(const SocketAddr& from) {
    const IceCredentials local = handle->with([](IceHandleState& s) { return s.agent.local_credentials(); });
    CheckRequest check{local.ufrag + ":" + viewer_creds.ufrag, 100, true, 99, local.pwd};
    auto attrs = check_attributes(check);
    attrs.emplace_back(stun::UseCandidate{});
    StunEncodeOptions opts;
    opts.integrity_key = stun_key(local.pwd);
    opts.fingerprint = true;
    static std::uint64_t n = 1;
    auto bytes = encode_stun(StunClass::Request, TransactionId::from_parts(0xabc0 + n++, 1), attrs, opts);
    ASSERT_TRUE(bytes.has_value());
    io->arrive(from, *bytes);
    drain();
  }

  template <class F>
  void run_ice(F&& f) {
    auto out = handle->with([&](IceHandleState& s) {
      f(s);
      return s.take_transmits();
    });
    handle->send(out);
    collect_sent();
  }

  void drain() {
    std::vector<Bytes> bufs(16, Bytes(2048));
    std::vector<RecvSlot> slots(16);
    for (std::size_t i = 0; i < 16; ++i) slots[i].buf = bufs[i];
    for (int guard = 0; guard < 100; ++guard) {
      auto r = sock->poll_recv(slots);
      if (!r || *r == 0) break;
    }
    collect_sent();
  }

  // Answers what the host sent, as the scripted viewer would.
  void collect_sent() {
    std::vector<Datagram> sent = io->take_sent();
    std::vector<std::pair<PathAddr, Bytes>> out;
    for (auto& d : sent) out.emplace_back(PathAddr::to(d.peer.unmapped()), std::move(d.bytes));
    if (relay_out)
      while (auto b = relay_out->try_recv()) out.emplace_back(PathAddr::relay(), std::move(*b));
    for (auto& [dest, bytes] : out) {
      auto p = peers.find(dest);
      if (p == peers.end() || !p->second.up) continue;
      const Instant at = now() + p->second.rtt;
      if (bytes.empty()) continue;
      if (bytes[0] < 4) {
        auto msg = decode_stun(bytes);
        if (!msg || msg->cls != StunClass::Request) continue;
        const std::array<StunAttr, 1> attrs{stun::XorMappedAddress{host_addr}};
        StunEncodeOptions opts;
        opts.integrity_key = stun_key(viewer_creds.pwd);
        opts.fingerprint = true;
        if (auto r = encode_stun(StunClass::Success, msg->id, attrs, opts)) arrivals.push_back({at, dest, *r});
      } else if (bytes[0] & 0x40) {
        arrivals.push_back({at, dest, Bytes(30, 0x41)});
      }
    }
  }

  void deliver(const Arrival& a) {
    if (a.from.direct)
      io->arrive(*a.from.direct, a.bytes);
    else
      (void)sock->push_relayed(conn, a.bytes);
  }

  void read_events() {
    while (auto e = link_events->try_recv()) {
      if (auto* r = std::get_if<LinkEvent::Route>(&e->value)) {
        const auto& info = r->info;
        const bool relayed = info.kind == RouteKind::RelayUdp || info.kind == RouteKind::RelayWs;
        routes.push_back(relayed ? PathAddr::relay() : PathAddr::to(*info.remote));
      } else if (auto* n = std::get_if<LinkEvent::PathNotice>(&e->value)) {
        notices.push_back(n->text);
      }
    }
  }

  // One tick at the current instant, after the traffic of this instant.
  void tick() {
    for (auto& [addr, peer] : peers)
      if (peer.up && peer.chatter) {
        if (addr.direct)
          io->arrive(*addr.direct, Bytes(30, 0x41));
        else
          (void)sock->push_relayed(conn, Bytes(30, 0x41));
      }
    drain();
    if (traffic)
      if (auto r = sock->table().route_of(conn)) sock->table().send(conn, *r, Bytes(120, 0x42), Ecn::NotEct);
    watch_route_liveness(st, now());
    collect_sent();
    read_events();
  }

  // Runs `d` of virtual time: datagrams arrive at their instants, ticks
  // every `tick_every`.
  void run(std::chrono::nanoseconds d) {
    const Instant end = now() + d;
    Instant next_tick = now();
    while (now() <= end) {
      std::sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
      Instant next = next_tick;
      if (!arrivals.empty() && arrivals.front().at < next) next = arrivals.front().at;
      if (next > end) break;
      if (next > now()) clock.advance(next - now());
      while (!arrivals.empty() && arrivals.front().at <= now()) {
        Arrival a = std::move(arrivals.front());
        arrivals.erase(arrivals.begin());
        auto p = peers.find(a.from);
        if (p != peers.end() && p->second.up) deliver(a);
      }
      drain();
      if (now() >= next_tick) {
        tick();
        next_tick = now() + tick_every;
      }
    }
    if (now() < end) clock.advance(end - now());
  }

  // Runs until `pred` holds or `limit` passes; true when it held.
  template <class P>
  bool run_until(P pred, std::chrono::nanoseconds limit) {
    const Instant end = now() + limit;
    while (now() < end) {
      run(tick_every);
      if (pred()) return true;
    }
    return pred();
  }

  std::optional<PathAddr> route() const { return sock->table().route_of(conn); }
  std::uint64_t switches(std::string_view to) const {
    auto it = sink->counts.find("kova.net.path_switch to=" + std::string(to));
    return it == sink->counts.end() ? 0 : it->second;
  }
};

}  // namespace kova_net::testing
