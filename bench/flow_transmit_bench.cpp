// The transmit step draining one key frame through `poll_transmit`: cost per
// emitted datagram for a frame of 10 shards and one of 900 shards. The pacer
// and link allowance are opened wide so every call hands out a datagram; a
// per-datagram cost that grows with the frame means a walk over the queue.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "kova_flow/flow_sender.hpp"

namespace {

using namespace kova_flow;
using std::chrono::microseconds;
using std::chrono::seconds;

void Transmit(benchmark::State& state) {
  const auto shards = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kShard = 1160;
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(shards * kShard, std::uint8_t{0x5A});
  Instant now = Instant{} + seconds(1000);
  FlowSender flow(1200, now);
  flow.controller().rate = 1e11;
  flow.set_pacer_rate(1e12);
  std::uint64_t datagrams = 0;
  std::uint32_t number = 0;
  for (auto _ : state) {
    EncodedFrame f;
    f.stream = 1;
    f.epoch = 1;
    f.frame_number = ++number;
    f.payload = payload;
    f.flags.bits = FrameFlags::KEY;
    flow.send_video_frame(std::move(f), now + seconds(10));
    // Only the drain is timed; cutting and encoding the frame is not.
    const auto start = std::chrono::steady_clock::now();
    while (!flow.video().queue().shards.empty()) {
      now += microseconds(1);
      auto d = flow.poll_transmit(now, 0);
      benchmark::DoNotOptimize(d);
      ++datagrams;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["per_datagram_ns"] =
      benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["datagrams_per_s"] = benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
}
BENCHMARK(Transmit)->Arg(10)->Arg(900)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
