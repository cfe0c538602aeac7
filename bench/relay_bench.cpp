// Datagrams of 1,200 bytes per second through each relay leg's data path,
// beside the direct route's copy, in one run: the UDP leg seals, the relay
// opens and seals again toward the other side, and the peer opens; the
// WebSocket leg queues the packet, frames it as a 0x01 message and the
// relay side reads it back. Sockets are left out: the path socket bench
// measures them.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "kova_net/relay_leg.hpp"
#include "kova_net/relay_packet.hpp"
#include "kova_net/relay_ws.hpp"

namespace {

using namespace kova_net;
using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kSize = 1200;

void Relay_Direct(benchmark::State& state) {
  Bytes in(kSize, 0x42), out(kSize + kRelayOverhead);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), kSize);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Relay_Direct);

void Relay_UdpLeg(benchmark::State& state) {
  std::array<std::uint8_t, 32> a{}, b{};
  a.fill(1);
  b.fill(2);
  const SocketAddr relay = SocketAddr::v4(127, 0, 0, 1, 3478);
  UdpRelayLeg host(a, b, relay, 7), relay_in(b, a, relay, 7), relay_out(b, a, relay, 7), peer(a, b, relay, 7);
  Bytes payload(kSize, 0x42), wire(kSize + kRelayOverhead), back(kSize + kRelayOverhead);
  for (auto _ : state) {
    const std::size_t n = host.seal(payload, wire);
    auto opened = relay_in.open(std::span(wire.data(), n));
    if (!opened) state.SkipWithError("relay refused");
    const std::size_t m = relay_out.seal(*opened, back);
    auto got = peer.open(std::span(back.data(), m));
    if (!got) state.SkipWithError("peer refused");
    benchmark::DoNotOptimize(got->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Relay_UdpLeg);

void Relay_WsLeg(benchmark::State& state) {
  auto [tx, rx] = kova_rt::mpsc::channel<Bytes>(kWsLegQueueCapacity);
  WsPacketQueue queue(std::move(tx));
  Bytes payload(kSize, 0x42);
  for (auto _ : state) {
    if (!queue.try_push(payload)) state.SkipWithError("queue full");
    auto p = rx.try_recv();
    Bytes msg;
    msg.reserve(p->size() + 1);
    msg.push_back(kWsPacketType);
    msg.insert(msg.end(), p->begin(), p->end());
    auto m = read_ws_relay_message(true, msg);
    benchmark::DoNotOptimize(&m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Relay_WsLeg);

}  // namespace
