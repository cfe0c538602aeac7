// The agent's outgoing path: 64 KiB VideoFrames offered to the outgoing queue
// as the agent makes it, encoded and written (by the sender while the writer
// is idle, else by the writer task) to one end of a socket pair, against
// write(2) of the same encoded frames (length prefix included) on a socket
// pair. A reader thread drains the other end in both. Bytes per second are
// reported; the ratio Ours/Ref is the figure of interest.
//
//   --benchmark_filter=AgentWriter
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "kova_agent/entry.hpp"
#include "kova_agent/link.hpp"
#include "kova_agent/outgoing.hpp"
#include "kova_host/ipc/codec.hpp"
#include "kova_rt/runtime.hpp"

namespace {

namespace ipc = kova_wire::compact::ipc;
using kova_agent::AgentMessage;

constexpr std::size_t kFrameBytes = 64 * 1024;
constexpr int kFramesPerRun = 64;

// Both sides run in a process set up as the agent program sets up its own.
[[maybe_unused]] const bool kAgentProcess = (kova_agent::keep_frame_memory(), true);

kova_rt::Runtime& runtime() {
  static auto rt = [] {
    auto r = kova_rt::Runtime::create();
    if (!r) std::abort();
    return std::move(*r);
  }();
  return *rt;
}

AgentMessage frame(std::uint32_t n) {
  kova_wire::compact::Bytes data(kFrameBytes);
  std::uint32_t x = 2463534242u + n;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return ipc::VideoFrame{1, 1, n, 0, n ? std::optional<std::uint32_t>(n - 1) : std::nullopt, 1000u * n, 1,
                         std::move(data)};
}

// Reads `total` bytes from `fd`.
void drain(int fd, std::size_t total) {
  std::vector<std::uint8_t> buf(1 << 20);
  while (total > 0) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) std::abort();
    total -= static_cast<std::size_t>(n);
  }
}

std::vector<AgentMessage> frames() {
  std::vector<AgentMessage> v;
  for (int i = 0; i < kFramesPerRun; ++i) v.push_back(frame(static_cast<std::uint32_t>(i)));
  return v;
}

std::size_t wire_bytes(const std::vector<AgentMessage>& v) {
  std::size_t total = 0;
  for (const auto& m : v) total += 4 + ipc::encode_agent_message(m).size();
  return total;
}

void AgentWriter_Ours(benchmark::State& state) {
  auto& rt = runtime();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  kova_host::ipc::codec::Socket socket(rt.executor());
  socket.assign(boost::asio::local::stream_protocol(), fds[0]);
  socket.non_blocking(true);
  kova_agent::size_send_buffer(socket);  // as the agent sizes its link
  kova_host::ipc::codec::IpcFramed link(std::move(socket), kova_host::ipc::codec::kMaxFrameAfterAuth);
  auto [reader, writer] = std::move(link).split();
  auto [tx, rx, direct] = kova_agent::make_outgoing();
  auto task = rt.spawn(kova_agent::writer_task(std::move(writer), std::move(rx), std::move(direct)),
                       "bench-writer");
  const auto source = frames();
  const std::size_t total = wire_bytes(source);
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = source;
    state.ResumeTiming();
    std::thread reader_thread(drain, fds[1], total);
    for (auto& m : batch) kova_agent::send_blocking(tx, std::move(m));
    reader_thread.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  { auto drop = std::move(tx); }
  task.detach();
  ::close(fds[1]);
}

void AgentWriter_Ref(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::vector<std::vector<std::uint8_t>> wire;
  std::size_t total = 0;
  for (const auto& m : frames()) {
    auto payload = ipc::encode_agent_message(m);
    std::vector<std::uint8_t> f(4);
    for (int i = 0; i < 4; ++i) f[i] = static_cast<std::uint8_t>(payload.size() >> (8 * (3 - i)));
    f.insert(f.end(), payload.begin(), payload.end());
    total += f.size();
    wire.push_back(std::move(f));
  }
  for (auto _ : state) {
    std::thread reader_thread(drain, fds[1], total);
    for (const auto& f : wire) {
      std::size_t at = 0;
      while (at < f.size()) {
        const ssize_t n = ::write(fds[0], f.data() + at, f.size() - at);
        if (n <= 0) std::abort();
        at += static_cast<std::size_t>(n);
      }
    }
    reader_thread.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  ::close(fds[0]);
  ::close(fds[1]);
}

BENCHMARK(AgentWriter_Ours)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(AgentWriter_Ref)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
