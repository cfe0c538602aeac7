// Input datagrams per second from a viewer over a real loopback QuicLink
// (64-byte datagrams, at most 64 on their way at once):
// into the session's InputPath through the session's data plane, the link's
// datagram sink (SessionDatagrams_Ours), beside the same datagrams read
// straight from the host's link by a bare loop (SessionDatagrams_Ref). Both
// connections, the session and the sender run on one strand, as a viewer's
// connection, link and session do. The sender waits for room in its window
// on the count itself, not on a timer, so that what is measured is the
// host side and not how late a short sleep comes back on a busy machine.
// Each side is timed over the steady part of its rounds where the host side
// takes the datagrams, and runs several times on fresh connections, its
// repetitions shuffled among the other side's: compare the medians.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <variant>

#include "datagram_counter.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_net/quic/quic_endpoint.hpp"
#include "kova_net/quic/quic_link.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_rt/notify.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/link/quic_viewer_link.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_trust/credentials/secret_store.hpp"

namespace {

using namespace kova_net;
using Clock = std::chrono::steady_clock;
using Awaitable = boost::asio::awaitable<void>;

constexpr std::size_t kDatagramsPerRound = 20'000;
// Datagrams at the start of each round that are not timed.
constexpr std::size_t kWarmup = 2'000;
constexpr int kRounds = 3;
constexpr int kRepetitions = 15;
constexpr std::size_t kInputDatagram = 64;
constexpr auto kQuiet = std::chrono::milliseconds(20);
constexpr std::size_t kWindow = 64;
// How often a sender waiting for room looks whether a datagram is lost.
constexpr auto kLossCheck = std::chrono::milliseconds(5);

// What the host side has taken: the count, the round's steady window, and
// a notification for the sender waiting for room. Used on the pair's strand.
struct Counted {
  std::size_t got = 0;
  kova_bench::SteadyWindow window{kWarmup};
  kova_rt::Notify taken;

  void add() {
    ++got;
    window.on_datagram();
    taken.notify_waiters();
  }
};

std::shared_ptr<kova_trust::DeviceIdentity> identity() {
  kova_trust::MemorySecretStore store;
  return *kova_trust::load_identity_key(store);
}

struct Pair {
  std::unique_ptr<kova_rt::Runtime> rt = *kova_rt::Runtime::create(kova_rt::RuntimeConfig{.workers = 1});
  std::shared_ptr<PathSocket> host_sock, viewer_sock;
  std::shared_ptr<quic::Endpoint> host, viewer;
  std::shared_ptr<QuicLink> host_link, viewer_link;
  kova_rt::Strand strand = rt->make_strand();

  Pair() {
    auto host_id = identity();
    auto viewer_id = identity();
    boost::asio::io_context& reactor = rt->executor().context();
    const SocketAddr any = SocketAddr::v4(127, 0, 0, 1, 0);
    host_sock = PathSocket::create(std::move(*bind_socket(std::span(&any, 1), &reactor)), &rt->clock());
    viewer_sock = PathSocket::create(std::move(*bind_socket(std::span(&any, 1), &reactor)), &rt->clock());
    const TransportConfig transport = build_quic_transport_config(1200, false);
    auto server_config = *quic::new_endpoint_config(tls::server_config(*host_id), transport);
    auto client_config = *quic::new_client_config(
        tls::client_config(*viewer_id, tls::PinnedIdentity::KovaId{"host", {host_id->key_digest()}}), transport);
    host = quic::Endpoint::start(reactor, rt->clock(), host_sock, *quic::new_endpoint_settings(), server_config);
    viewer = quic::Endpoint::start(reactor, rt->clock(), viewer_sock, *quic::new_endpoint_settings(), server_config);
    rt->block_on(strand, [&]() -> Awaitable {
      auto client = *viewer->connect(client_config, host_sock->local(), {}, strand);
      auto in = co_await host->accept();
      auto server = *in->accept(nullptr, strand);
      (void)co_await client->established();
      (void)co_await server->established();
      host_link = QuicLink::create(server, host_sock, std::nullopt, RouteKind::DirectLan);
      viewer_link = QuicLink::create(client, viewer_sock, std::nullopt, RouteKind::DirectLan);
    }());
  }

  ~Pair() {
    host->close(0, {});
    viewer->close(0, {});
    rt->block_on([&]() -> Awaitable {
      co_await kova_rt::sleep_for(rt->clock(), std::chrono::milliseconds(10));
      co_await host->shutdown();
      co_await viewer->shutdown();
    }());
  }

  // Sends one round from the viewer, keeping at most kWindow datagrams on
  // their way (so the host socket's buffer never overflows and what is
  // measured is how fast the host side takes them), then waits until the
  // host side has been quiet for a while. A datagram that does not arrive
  // within kQuiet is given up.
  void round(Counted& c) {
    c.window.start_round();
    rt->block_on(strand, [&]() -> Awaitable {
      const std::size_t base = c.got;
      std::size_t given_up = 0;
      bool sending = true;
      // Wakes a waiting sender now and then, to give up a lost datagram.
      auto watch = kova_rt::spawn(strand, [](Counted& c, kova_rt::Clock& clock, const bool& sending) -> Awaitable {
        while (sending) {
          co_await kova_rt::sleep_for(clock, kLossCheck);
          c.taken.notify_waiters();
        }
      }(c, rt->clock(), sending), "loss-check");
      for (std::size_t i = 0; i < kDatagramsPerRound; ++i) {
        const auto waiting_since = Clock::now();
        for (;;) {
          auto taken = c.taken.enable();
          if (i - (c.got - base) - given_up < kWindow) break;
          if (Clock::now() - waiting_since > kQuiet) {
            ++given_up;
            break;
          }
          co_await taken.wait();
        }
        for (;;) {
          LinkBytes d(kInputDatagram, static_cast<std::uint8_t>(i));
          d[0] = 1;  // INPUT
          auto r = viewer_link->send_datagram(std::move(d));
          if (r) break;
          co_await viewer_link->datagram_room(kInputDatagram);
        }
      }
      sending = false;
      (void)co_await watch.join();
      for (;;) {
        co_await kova_rt::sleep_for(rt->clock(), std::chrono::milliseconds(1));
        const auto since = Clock::now().time_since_epoch().count() - c.window.last_ns();
        if (since > std::chrono::duration_cast<std::chrono::nanoseconds>(kQuiet).count()) break;
      }
    }());
  }
};

// The session's input path, counting.
struct CountingInput final : kova_session::InputPath {
  Counted* counted = nullptr;
  void handle_input_batch(std::span<const std::uint8_t>, kova_session::InputAckState&, kova_rt::Instant) override {
    counted->add();
  }
  void set_allowed(bool) override {}
  std::optional<kova_rt::Instant> last_input() const override { return std::nullopt; }
  std::vector<kova_session::EncodedInputEvent> take_held_releases() override { return {}; }
  std::uint32_t lease() const override { return 0; }
};

// One untimed round (the connection finds its pace), then the timed ones.
void run_rounds(benchmark::State& state, Pair& p, Counted& counted) {
  p.round(counted);
  for (auto _ : state) {
    p.round(counted);
    if (!counted.window.finish_round(state)) break;
  }
  counted.window.report(state, kDatagramsPerRound);
}

void SessionDatagrams_Ours(benchmark::State& state) {
  Pair p;
  Counted counted;
  auto input = std::make_shared<CountingInput>();
  input->counted = &counted;
  auto [tx, rx] = kova_session::make_outbound_queue();
  auto session = std::make_unique<kova_session::Session>(std::move(tx), p.strand, p.rt->clock());
  session->ports.link = kova_session::viewer_link_over(p.host_link);
  session->ports.input = input;
  auto loop = kova_session::spawn_session_main_loop(*session);
  run_rounds(state, p, counted);
  p.rt->block_on(p.strand, [&]() -> Awaitable {
    loop.abort();
    (void)co_await loop.join();
    co_await session->feature_tasks.shutdown();
  }());
}

void SessionDatagrams_Ref(benchmark::State& state) {
  Pair p;
  Counted counted;
  // The bare reader: each datagram read off the host's link, counted.
  auto counter = kova_rt::spawn(p.strand, [](std::shared_ptr<QuicLink> link, Counted& c) -> Awaitable {
    for (;;) {
      auto r = co_await link->read_datagram();
      if (!r) co_return;
      c.add();
    }
  }(p.host_link, counted), "count");
  run_rounds(state, p, counted);
  counter.abort();
}

BENCHMARK(SessionDatagrams_Ours)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Repetitions(kRepetitions)
    ->DisplayAggregatesOnly(true);
BENCHMARK(SessionDatagrams_Ref)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Repetitions(kRepetitions)
    ->DisplayAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) { return kova_bench::run_interleaved(argc, argv); }
