// Route liveness on real interfaces: a host namespace and a client
// namespace joined by two veth pairs, one the direct link and one carrying a
// relay (each side's relay leg forwarded as UDP between the namespaces). The
// host streams to the client and the client echoes; the direct link goes down
// and comes back, and the connection stalls, moves to the relay and returns
// to the direct route without being re-established.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "kova_net/attempt/attempt.hpp"
#include "kova_net/attempt/liveness.hpp"
#include "kova_net/ice/ice_agent.hpp"
#include "kova_net/ice/ice_handle.hpp"
#include "kova_net/net_event_sink.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_net/relay/relay_leg.hpp"
#include "kova_rt/broadcast.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"
#include "kova_test/netns.hpp"
#include "kova_test/rt.hpp"
#include "quic/endpoint_fixture.hpp"

namespace kova_net {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using quic::testing::Awaitable;

// A plain UDP socket in `ns` bound to `ip`, port chosen by the kernel.
int relay_socket(const kova_test::Netns& ns, const char* ip, SocketAddr& bound) {
  kova_test::ScopedNetns in(ns);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  bound = *SocketAddr::parse(std::string(ip) + ":" + std::to_string(ntohs(a.sin_port)));
  return fd;
}

// One side of the relay: what the side's leg queues goes to the other
// side's relay socket; what arrives is pushed into the side's path socket as
// relayed. A thread, stopped and joined on destruction.
class RelayForwarder {
 public:
  RelayForwarder(int fd, SocketAddr peer, kova_rt::mpsc::Receiver<Bytes> leg, std::shared_ptr<PathSocket> sock,
                 ConnId conn)
      : fd_(fd), thread_([this, peer, leg = std::move(leg), sock, conn]() mutable {
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(peer.port);
          std::memcpy(&to.sin_addr, peer.ip.bytes.data(), 4);
          std::vector<std::uint8_t> buf(2048);
          while (!stop_) {
            while (auto b = leg.try_recv())
              (void)::sendto(fd_, b->data(), b->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd pf{fd_, POLLIN, 0};
            if (::poll(&pf, 1, 2) != 1) continue;
            for (;;) {
              const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
              if (n <= 0) break;
              (void)sock->push_relayed(conn, std::span(buf.data(), static_cast<std::size_t>(n)));
            }
          }
        }) {}
  ~RelayForwarder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Side {
  std::shared_ptr<PathSocket> sock;
  PathTable::Registration reg;
  std::shared_ptr<IceAgentHandle> ice;
  IceCandidate cand;
  IceCredentials creds;
  std::unique_ptr<RelayForwarder> relay;
};

template <class F>
void with_ice(IceAgentHandle& h, F&& f) {
  auto out = h.with([&](IceHandleState& s) {
    f(s);
    return s.take_transmits();
  });
  h.send(out);
}

Side make_side(kova_rt::Runtime& rt, const kova_test::Netns& ns, const char* ip, bool viewer_dials,
               bool controlling, kova_rt::broadcast::Sender<LinkEvent> events) {
  Side s;
  std::unique_ptr<UdpIo> io;
  {
    kova_test::ScopedNetns in(ns);
    EXPECT_TRUE(in.ok());
    const SocketAddr bind = *SocketAddr::parse(std::string(ip) + ":0");
    auto bound = bind_socket(std::span(&bind, 1), &rt.executor().context());
    EXPECT_TRUE(bound.has_value());
    if (!bound) return s;
    io = std::move(*bound);
  }
  s.sock = PathSocket::create(std::move(io), &rt.clock());
  s.reg = s.sock->table().register_conn(std::move(events), viewer_dials);
  auto agent = ice::new_agent({}, controlling, false);
  EXPECT_TRUE(agent.has_value());
  s.creds = agent->local_credentials();
  s.cand = IceCandidate::new_local(CandidateKind::Host, s.sock->local(), 0);
  agent->add_local_candidate(s.cand);
  s.ice = std::make_shared<IceAgentHandle>(std::move(*agent), s.sock, s.reg.id, controlling ? 21 : 22);
  s.sock->table().set_sink(s.reg.id, s.ice);
  s.sock->table().add_sink(s.ice);
  return s;
}

template <class P>
bool wait_for(P pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Everything the tasks of the test share; they get it by pointer.
struct Rig {
  std::unique_ptr<kova_rt::Runtime> rt = kova_rt::testing::make_runtime(2);
  Side host, client;
  std::unique_ptr<LivenessState> live;
  std::mutex conn_m;
  std::shared_ptr<quic::Driver> host_conn;
  std::shared_ptr<quic::Endpoint> host_ep, client_ep;
  std::shared_ptr<const quic::ClientConfig> client_config;
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> echoed{0};
  std::atomic<bool> broken{false};
  kova_rt::JoinHandle<void> ticker, traffic;
  // The connections' strand, where the tasks that use them run.
  kova_rt::Strand strand = rt->make_strand();

  std::optional<PathAddr> host_route() const { return host.sock->table().route_of(host.reg.id); }

  // The host's driver ticks route liveness; the client's agent runs its
  // timers and its route follows the host's (it has no liveness here).
  static Awaitable tick(Rig* r) {
    while (r->running) {
      const Instant now = r->rt->clock().now();
      {
        std::lock_guard lock(r->conn_m);
        if (r->host_conn && !r->live->connection) {
          r->live->connection = r->host_conn;
          r->live->connection_mtu = 1200;
        }
      }
      watch_route_liveness(*r->live, now);
      if (auto route = r->host_route())
        r->client.sock->table().switch_route(
            r->client.reg.id, route->is_relay() ? PathAddr::relay() : PathAddr::to(r->host.sock->local()));
      co_await kova_rt::sleep_for(r->rt->clock(), 10ms);
    }
  }

  static Awaitable echo(std::shared_ptr<quic::Driver> s) {
    auto id = co_await s->accept_stream(true);
    if (!id) co_return;
    Bytes buf(4096);
    for (;;) {
      auto got = co_await s->read(*id, buf);
      if (!got || got->bytes == 0) co_return;
      if (!co_await s->write_all(*id, std::span(buf.data(), got->bytes))) co_return;
    }
  }

  static Awaitable read_echo(Rig* r, std::shared_ptr<quic::Driver> c, quic::StreamId sid) {
    Bytes b(4096);
    for (;;) {
      auto got = co_await c->read(sid, b);
      if (!got || got->bytes == 0) {
        if (r->running) r->broken = true;
        co_return;
      }
      for (std::size_t i = 0; i < got->bytes; ++i)
        if (b[i] != 0x5a) r->broken = true;
      r->echoed += got->bytes;
    }
  }

  // The host sends 1000 bytes every 10 ms, as a session's video would; the
  // client echoes them.
  static Awaitable run_traffic(Rig* r) {
    auto client_conn = r->client_ep->connect(r->client_config, r->client.reg.alias, {}, r->strand);
    if (!client_conn) co_return;
    auto server = co_await quic::testing::accept_one(*r->host_ep);
    if (!server || !(co_await server->established()) || !(co_await (*client_conn)->established())) co_return;
    {
      std::lock_guard lock(r->conn_m);
      r->host_conn = server;
    }
    auto ex = co_await boost::asio::this_coro::executor;
    auto echoer = kova_rt::spawn(ex, echo(*client_conn), "route-netns-echo");
    auto id = co_await server->open_stream(true, 0);
    if (!id) co_return;
    auto reader = kova_rt::spawn(ex, read_echo(r, server, *id), "route-netns-reader");
    const Bytes chunk(1000, 0x5a);
    while (r->running) {
      if (!co_await server->write_all(*id, chunk)) {
        r->broken = true;
        break;
      }
      co_await kova_rt::sleep_for(r->rt->clock(), 10ms);
    }
    reader.abort();
    echoer.abort();
    const std::uint8_t none = 0;
    (*client_conn)->close(0, std::span(&none, 0));
  }

  // Stops every task and closes the endpoints, whatever the test got to.
  ~Rig() {
    running = false;
    kova_rt::testing::run(*rt, [](Rig* r) -> Awaitable {
      (void)co_await r->traffic.shutdown();
      (void)co_await r->ticker.shutdown();
      const std::uint8_t none = 0;
      for (auto* ep : {&r->host_ep, &r->client_ep}) {
        if (!*ep) continue;
        (*ep)->close(0, std::span(&none, 0));
        co_await (*ep)->shutdown();
      }
    }(this));
    host.relay.reset();
    client.relay.reset();
  }
};

TEST(RouteNetns, DirectLinkDownStallsMovesToTheRelayAndComesBack) {
  KOVA_NETNS_REQUIRE();
  kova_test::NetLab lab;
  auto& host_ns = lab.add("host");
  auto& client_ns = lab.add("client");
  lab.link(host_ns, "direct0", "10.61.0.1/24", client_ns, "direct0", "10.61.0.2/24");
  lab.link(host_ns, "relay0", "10.62.0.1/24", client_ns, "relay0", "10.62.0.2/24");

  Rig rig;
  kova_rt::Runtime& rt = *rig.rt;
  auto [host_events, host_events_rx] = kova_rt::broadcast::channel<LinkEvent>(kLinkEventCapacity);
  auto [client_events, client_events_rx] = kova_rt::broadcast::channel<LinkEvent>(kLinkEventCapacity);
  rig.host = make_side(rt, host_ns, "10.61.0.1", true, false, host_events);
  rig.client = make_side(rt, client_ns, "10.61.0.2", false, true, client_events);
  Side& host = rig.host;
  Side& client = rig.client;
  ASSERT_TRUE(host.sock && client.sock);

  // The relay between the namespaces, over the second link.
  SocketAddr host_relay_addr, client_relay_addr;
  const int host_fd = relay_socket(host_ns, "10.62.0.1", host_relay_addr);
  const int client_fd = relay_socket(client_ns, "10.62.0.2", client_relay_addr);
  ASSERT_GE(host_fd, 0);
  ASSERT_GE(client_fd, 0);
  auto [host_leg_tx, host_leg_rx] = kova_rt::mpsc::channel<Bytes>(1024);
  auto [client_leg_tx, client_leg_rx] = kova_rt::mpsc::channel<Bytes>(1024);
  host.sock->table().attach_relay_leg(host.reg.id, std::make_shared<WsPacketQueue>(host_leg_tx), std::nullopt);
  client.sock->table().attach_relay_leg(client.reg.id, std::make_shared<WsPacketQueue>(client_leg_tx), std::nullopt);
  host.relay = std::make_unique<RelayForwarder>(host_fd, client_relay_addr, std::move(host_leg_rx), host.sock,
                                                host.reg.id);
  client.relay = std::make_unique<RelayForwarder>(client_fd, host_relay_addr, std::move(client_leg_rx), client.sock,
                                                  client.reg.id);

  // What signalling would carry.
  const Instant t0 = rt.clock().now();
  with_ice(*host.ice, [&](IceHandleState& s) {
    ice::apply_remote_credentials(s, client.creds, t0);
    ice::apply_remote_candidates(s, std::span(&client.cand, 1), t0);
    ice::add_relay_candidate(s, t0);
  });
  with_ice(*client.ice, [&](IceHandleState& s) {
    ice::apply_remote_credentials(s, host.creds, t0);
    ice::apply_remote_candidates(s, std::span(&host.cand, 1), t0);
    ice::add_relay_candidate(s, t0);
  });

  auto [route_tx, route_rx] = kova_rt::watch::channel<std::optional<PathAddr>>(std::nullopt);
  rig.live = std::make_unique<LivenessState>(LivenessState{.ice = host.ice,
                                                           .socket = host.sock,
                                                           .conn = host.reg.id,
                                                           .route = std::move(route_tx),
                                                           .sink = std::make_shared<NullNetEventSink>(),
                                                           .first_route_wait_start = t0,
                                                           .route_selected_at = t0,
                                                           .relay_leg = nullptr,
                                                           .connection = nullptr,
                                                           .connection_mtu = 0,
                                                           .relay_usable = true});
  rig.ticker = kova_rt::spawn(rig.strand, Rig::tick(&rig), "route-netns-ticker");

  // The endpoints read the sockets (and so feed the agents) from the start.
  auto host_id = quic::testing::new_identity();
  auto client_id = quic::testing::new_identity();
  auto transport = build_quic_transport_config(1200, true);
  auto server_config = *quic::new_endpoint_config(tls::server_config(*host_id), transport);
  rig.host_ep = quic::Endpoint::start(rt.executor().context(), rt.clock(), host.sock, *quic::new_endpoint_settings(),
                                      server_config);
  rig.client_ep = quic::Endpoint::start(rt.executor().context(), rt.clock(), client.sock,
                                        *quic::new_endpoint_settings(), server_config);
  rig.client_config = *quic::new_client_config(tls::client_config(*client_id, quic::testing::pin(*host_id)), transport);
  const PathAddr direct = PathAddr::to(client.sock->local());
  ASSERT_TRUE(wait_for([&] { return rig.host_route() == direct && client.sock->table().route_of(client.reg.id); }, 5s));

  // The connection: the client dials its own alias, which its path table
  // sends on the route.
  rig.traffic = kova_rt::spawn(rig.strand, Rig::run_traffic(&rig), "route-netns-traffic");

  std::vector<std::string> notices;
  auto read_notices = [&] {
    while (auto e = host_events_rx.try_recv())
      if (auto* n = std::get_if<LinkEvent::PathNotice>(&e->value)) notices.push_back(n->text);
  };
  auto echoed_more = [&](std::uint64_t from, std::uint64_t by) {
    return wait_for([&] { return rig.echoed.load() >= from + by; }, 10s);
  };

  ASSERT_TRUE(echoed_more(0, 20000)) << "no echo over the direct link";
  EXPECT_EQ(rig.host_route(), direct);

  // The direct link goes down: the route stalls and moves to the relay.
  lab.set_up(host_ns, "direct0", false);
  const auto down_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return rig.host_route() == PathAddr::relay(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - down_at, 5s);
  read_notices();
  EXPECT_NE(std::find(notices.begin(), notices.end(), "path suspect"), notices.end());
  ASSERT_TRUE(echoed_more(rig.echoed.load(), 20000)) << "no echo over the relay";

  // It returns: after the hold the connection goes back to the direct link.
  lab.set_up(host_ns, "direct0", true);
  // The way back is found by the pair recreations of the relay stretch
  // (5 s, 15 s, 30 s into it) once the 10 s hold is over.
  ASSERT_TRUE(wait_for([&] { return rig.host_route() == direct; }, 40s));
  ASSERT_TRUE(echoed_more(rig.echoed.load(), 20000)) << "no echo after the return";
  EXPECT_FALSE(rig.broken.load());
  // The lock is not held across run_on: the ticker takes it on the strand.
  std::shared_ptr<quic::Driver> host_conn;
  {
    std::lock_guard lock(rig.conn_m);
    host_conn = rig.host_conn;
  }
  ASSERT_TRUE(host_conn);
  const bool ended = kova_rt::testing::run_on(rig.strand, [](std::shared_ptr<quic::Driver> c) -> boost::asio::awaitable<bool> {
    co_return c->end().has_value();
  }(host_conn));
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace kova_net
