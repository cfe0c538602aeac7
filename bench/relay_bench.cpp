// Host-to-viewer QUIC datagrams of the largest payload per second over
// loopback, on three routes: direct between the two endpoints' sockets
// (`Relay_Direct`), through the UDP relay leg (the host's path socket seals,
// the fake relay opens and forwards, `Relay_UdpLeg`), and through the
// WebSocket leg (0x01 messages over TLS to the fake relay, which forwards
// them, `Relay_WsLeg`). The viewer is one of our endpoints dialling the
// relay's far side, as in the relay tests. A leg's rounds take turns with
// rounds on a direct route of their own, and the leg reports its rate as a
// share of those (`vs_direct`): load elsewhere on the machine falls on both
// alike, as it would not on runs made one after the other. The fake relays
// run on a runtime of their own, as a relay runs on a machine of its own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "datagram_counter.hpp"
#include "fake_udp_relay.hpp"
#include "fake_ws_relay.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/path_table.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_net/quic/quic_config.hpp"
#include "kova_net/quic/quic_driver.hpp"
#include "kova_net/quic/quic_endpoint.hpp"
#include "kova_net/relay/relay_leg.hpp"
#include "kova_net/relay/relay_udp.hpp"
#include "kova_net/relay/relay_ws.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_net/tls/tls_client_config.hpp"
#include "kova_rt/broadcast.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_rt/timer.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_trust/credentials/secret_store.hpp"

namespace {

using namespace kova_net;
using Clock = std::chrono::steady_clock;
using Awaitable = boost::asio::awaitable<void>;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kDatagramsPerRound = 20'000;
// A round ends once the viewer has heard nothing for this long; the round's
// time runs from the first send to the last datagram received.
constexpr auto kQuiet = std::chrono::milliseconds(30);

enum class Route : std::uint8_t { Direct, UdpLeg, WsLeg };

std::shared_ptr<kova_trust::DeviceIdentity> fresh_identity() {
  kova_trust::MemorySecretStore store;
  return *kova_trust::load_identity_key(store);
}

std::shared_ptr<PathSocket> loopback_socket(kova_rt::Runtime& rt) {
  const SocketAddr lo = SocketAddr::v4(127, 0, 0, 1, 0);
  auto io = bind_socket(std::span(&lo, 1), &rt.executor().context());
  if (!io) return nullptr;
  return PathSocket::create(std::move(*io), &rt.clock());
}

// The relays forward from one thread, as a relay's forwarding loop does: a
// second worker only adds a wake-up between the two for each batch, and
// takes a core from the host and the viewer on this machine.
kova_rt::RuntimeConfig relay_runtime() {
  kova_rt::RuntimeConfig config;
  config.workers = 1;
  return config;
}

// Both endpoints, the relay of the route and the connection through it.
// Members go in reverse: the leg (its close), the relay, then the endpoints.
struct Rig {
  std::unique_ptr<kova_rt::Runtime> rt = *kova_rt::Runtime::create();
  // The relay stands for another machine: it runs on its own workers, so
  // its forwarding does not take the host's and the viewer's.
  std::unique_ptr<kova_rt::Runtime> relay_rt;
  std::shared_ptr<kova_trust::DeviceIdentity> host_id = fresh_identity();
  std::shared_ptr<kova_trust::DeviceIdentity> viewer_id = fresh_identity();
  std::shared_ptr<PathSocket> host_sock = loopback_socket(*rt);
  std::shared_ptr<PathSocket> viewer_sock = loopback_socket(*rt);
  std::shared_ptr<quic::Endpoint> host, viewer;
  std::shared_ptr<const quic::ServerConfig> server_config;
  std::unique_ptr<kova_test::FakeUdpRelay> udp_relay;
  std::unique_ptr<kova_test::FakeWsRelay> ws_relay;
  std::optional<kova_rt::broadcast::Receiver<LinkEvent>> events;
  std::shared_ptr<RelayLeg> leg;
  std::shared_ptr<quic::Driver> server, client;
  // Both connections and whatever uses them run here (a connection is used
  // on its strand only).
  kova_rt::Strand strand = rt->make_strand();
  std::string error;

  explicit Rig(Route route) : relay_rt(*kova_rt::Runtime::create(relay_runtime())) {
    const TransportConfig transport = build_quic_transport_config(1200, false);
    server_config = *quic::new_endpoint_config(tls::server_config(*host_id), transport);
    host = quic::Endpoint::start(rt->executor().context(), rt->clock(), host_sock, *quic::new_endpoint_settings(),
                                 server_config);
    viewer = quic::Endpoint::start(rt->executor().context(), rt->clock(), viewer_sock,
                                   *quic::new_endpoint_settings(), server_config);
    std::optional<SocketAddr> dial = host_sock->local();
    if (route != Route::Direct) dial = bind_leg(route);
    if (!dial) return;
    auto client_config = *quic::new_client_config(
        tls::client_config(*viewer_id, tls::PinnedIdentity::KovaId{"host", {host_id->key_digest()}}), transport);
    rt->block_on(strand, [&]() -> Awaitable {
      auto c = viewer->connect(client_config, *dial, {}, strand);
      if (!c) co_return;
      auto in = co_await host->accept();
      if (!in) co_return;
      auto s = in->accept(nullptr, strand);
      if (!s) co_return;
      if (!(co_await (*c)->established()) || !(co_await (*s)->established())) co_return;
      client = *c;
      server = *s;
    }());
    if (!server) error = "the viewer's connection did not come up";
  }

  // Binds the route's leg, hands it to the host's path table and returns the
  // address the viewer dials (the relay's far side).
  std::optional<SocketAddr> bind_leg(Route route) {
    RelayContext ctx;
    ctx.socket = host_sock;
    ctx.endpoint = host;
    ctx.executor = rt->executor();
    ctx.clock = &rt->clock();
    auto [tx, rx] = kova_rt::broadcast::channel<LinkEvent>(kLinkEventCapacity);
    events.emplace(std::move(rx));
    const auto reg = host_sock->table().register_conn(tx, true);
    if (route == Route::UdpLeg) {
      udp_relay = std::make_unique<kova_test::FakeUdpRelay>(*relay_rt, kova_test::FakeUdpRelayScript{});
      ctx.udp_tls = *tls::build_tls_config(
          *host_id, tls::TrustRoots{tls::TrustRoots::Pins{{udp_relay->identity().key_digest()}}}, "kova-relay/1");
      auto bound = rt->block_on(connect_udp_relay(udp_relay->addr().to_string(), "", Bytes{1, 2, 3}, ctx));
      if (!bound) {
        error = std::string(bound.error().text());
        return std::nullopt;
      }
      leg = *bound;
      host_sock->table().attach_relay_leg(reg.id, std::get<RelayLeg::Udp>(leg->transport).leg, leg->max_kbps);
      udp_relay->set_peer(viewer_sock->local());
      return udp_relay->peer_side_addr();
    }
    const kova_test::TestPki pki = kova_test::make_test_pki();
    ws_relay = std::make_unique<kova_test::FakeWsRelay>(*relay_rt, pki, kova_test::FakeWsRelayScript{});
    auto store = std::make_shared<const tls::RootStore>(tls::RootStore::from_pem(pki.ca_pem).value());
    ctx.ws_tls = *tls::build_tls_config(*host_id, tls::TrustRoots{tls::TrustRoots::Roots{store}}, "http/1.1");
    const std::string url = "wss://localhost:" + std::to_string(ws_relay->port()) + "/";
    auto bound = rt->block_on(connect_relay(url, Bytes{4, 5}, ctx, reg.id));
    if (!bound) {
      error = std::string(bound.error().text());
      return std::nullopt;
    }
    leg = *bound;
    host_sock->table().attach_relay_leg(
        reg.id, std::shared_ptr<WsLegHandle>(std::get<RelayLeg::WebSocket>(leg->transport).packets), leg->max_kbps);
    return ws_relay->peer_side_addr();
  }

  ~Rig() {
    rt->block_on(strand, [&]() -> Awaitable {
      if (server) {
        server->close(0, {});
        co_await server->stop_task();
      }
      if (client) co_await client->stop_task();
    }());
    server.reset();
    client.reset();
    // The leg's close goes out before its relay stops.
    leg.reset();
    rt->block_on([&]() -> Awaitable { co_await kova_rt::sleep_for(rt->clock(), kRelayCloseGrace * 2); }());
    udp_relay.reset();
    ws_relay.reset();
    const std::uint8_t none = 0;
    host->close(0, std::span(&none, 0));
    viewer->close(0, std::span(&none, 0));
    rt->block_on([&]() -> Awaitable {
      co_await kova_rt::sleep_for(rt->clock(), std::chrono::milliseconds(20));
      co_await host->shutdown();
      co_await viewer->shutdown();
    }());
  }
};

using kova_bench::count_datagrams;

// Ends the host's connection when the viewer has received nothing for
// `kStall` while datagrams were waiting to go: the sender's wait then ends
// and the run reports the stall instead of hanging.
constexpr auto kStall = std::chrono::seconds(3);
Awaitable watchdog(std::shared_ptr<quic::Driver> d, kova_rt::Clock& clock, std::atomic<std::int64_t>* last_ns,
                   std::atomic<bool>* sending, std::atomic<bool>* stalled) {
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kStall).count();
  for (;;) {
    co_await kova_rt::sleep_for(clock, std::chrono::milliseconds(100));
    if (sending->load() && Clock::now().time_since_epoch().count() - last_ns->load() > limit) {
      stalled->store(true);
      d->close(0, {});
      co_return;
    }
  }
}

// One route's rig, the viewer's counter and the sender's watchdog, and the
// totals of the rounds sent on it.
class RouteRun {
 public:
  explicit RouteRun(Route route) : rig_(route) {
    if (!rig_.server) return;
    size_ = rig_.rt->block_on(rig_.strand, [](quic::Driver& d) -> boost::asio::awaitable<std::size_t> {
      co_return d.max_datagram_size();
    }(*rig_.server));
    counter_ = kova_rt::spawn(rig_.strand, count_datagrams(rig_.client, &got_, &last_), "count");
    guard_ = kova_rt::spawn(rig_.strand, watchdog(rig_.server, rig_.rt->clock(), &last_, &sending_, &stalled_),
                            "watchdog");
  }
  ~RouteRun() {
    if (!rig_.server) return;
    rig_.rt->block_on([&]() -> Awaitable {
      (void)co_await guard_.shutdown();
      (void)co_await counter_.shutdown();
    }());
  }
  RouteRun(const RouteRun&) = delete;
  RouteRun& operator=(const RouteRun&) = delete;

  const Rig& rig() const { return rig_; }
  bool up() const { return rig_.server != nullptr; }
  const std::string& error() const { return rig_.error; }
  std::size_t size() const { return size_; }
  bool stalled() const { return stalled_.load(); }
  std::size_t received() const { return received_; }
  double rate() const { return seconds_ > 0 ? static_cast<double>(received_) / seconds_ : 0; }

  // Sends one round and waits until the viewer has heard nothing for
  // `kQuiet`; returns the round's time from the first send to the last
  // datagram received (the quiet time does not count).
  double round() {
    const std::size_t before = got_.load();
    const auto start = Clock::now();
    last_.store(start.time_since_epoch().count());
    sending_.store(true);
    rig_.rt->block_on(rig_.strand, [&]() -> Awaitable {
      for (std::size_t i = 0; i < kDatagramsPerRound && !stalled_.load(); ++i) {
        while (!stalled_.load()) {
          if (rig_.server->send_datagram(Bytes(size_, static_cast<std::uint8_t>(i)))) break;
          co_await rig_.server->datagram_room(size_);
        }
      }
      sending_.store(false);
      for (;;) {
        co_await kova_rt::sleep_for(rig_.rt->clock(), std::chrono::milliseconds(1));
        const auto since = Clock::now().time_since_epoch().count() - last_.load();
        if (since > std::chrono::duration_cast<std::chrono::nanoseconds>(kQuiet).count()) break;
      }
    }());
    const double time = std::chrono::duration<double>(Clock::time_point(Clock::duration(last_.load())) - start).count();
    seconds_ += time;
    received_ += got_.load() - before;
    return time;
  }

 private:
  Rig rig_;
  std::size_t size_ = 0;
  std::atomic<std::size_t> got_{0};
  std::atomic<std::int64_t> last_{0};
  std::atomic<bool> sending_{false}, stalled_{false};
  kova_rt::JoinHandle<void> counter_, guard_;
  std::size_t received_ = 0;
  double seconds_ = 0;
};

void report(benchmark::State& state, Route route, const RouteRun& run, const RouteRun* direct) {
  // What the host's path socket dropped on the way out, and (WebSocket leg)
  // how often the leg's full queue held the sender back.
  state.counters["leg_drops"] = static_cast<double>(run.rig().host_sock->routed_drops());
  if (route == Route::WsLeg) {
    state.counters["leg_full_waits"] =
        static_cast<double>(std::get<RelayLeg::WebSocket>(run.rig().leg->transport).packets->refused_full());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(run.received()));
  state.counters["datagram_bytes"] = static_cast<double>(run.size());
  state.counters["received_share"] =
      static_cast<double>(run.received()) / static_cast<double>(kDatagramsPerRound * state.iterations());
  if (direct != nullptr && direct->rate() > 0) {
    state.counters["direct_per_second"] = direct->rate();
    state.counters["vs_direct"] = run.rate() / direct->rate();
  }
}

void run_route(benchmark::State& state, Route route) {
  RouteRun run(route);
  if (!run.up()) {
    state.SkipWithError(run.error().c_str());
    return;
  }
  // A leg's direct rounds, on a rig of their own.
  std::unique_ptr<RouteRun> direct;
  if (route != Route::Direct) {
    direct = std::make_unique<RouteRun>(Route::Direct);
    if (!direct->up()) {
      state.SkipWithError(direct->error().c_str());
      return;
    }
  }
  bool direct_first = true;
  for (auto _ : state) {
    // The direct round goes before the leg's and after it in turn, so that
    // neither side always meets what the other left behind.
    if (direct && direct_first) (void)direct->round();
    const double time = run.round();
    if (direct && !direct_first) (void)direct->round();
    direct_first = !direct_first;
    state.SetIterationTime(time > 0 ? time : 1e-9);
    if (run.stalled() || (direct && direct->stalled())) {
      state.SkipWithError("the viewer stopped receiving: the host's datagrams stalled");
      return;
    }
  }
  report(state, route, run, direct.get());
}

void Relay_Direct(benchmark::State& state) { run_route(state, Route::Direct); }
void Relay_UdpLeg(benchmark::State& state) { run_route(state, Route::UdpLeg); }
void Relay_WsLeg(benchmark::State& state) { run_route(state, Route::WsLeg); }

// Rounds per route. A round's rate swings by a third from one to the next on
// a shared machine; five put a run's ratio anywhere in +-0.15, fifteen hold it
// to a few hundredths.
constexpr int kRounds = 15;

BENCHMARK(Relay_Direct)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);
BENCHMARK(Relay_UdpLeg)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);
BENCHMARK(Relay_WsLeg)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);

}  // namespace
