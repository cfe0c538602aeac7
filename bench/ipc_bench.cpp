// Child IPC: a VideoFrame's encode and decode beside a memcpy of its payload
// (the payload is copied once each way), and 1 MB frames through the frame
// codec on a socketpair beside a bare write/read loop of the same bytes.
//
//   Ipc_Ours{Encode,Decode}VideoFrame/N   vs Ipc_Ref{Encode,Decode}VideoFrame/N (memcpy)
//   Ipc_OursSocketpairFrames              vs Ipc_RefSocketpairFrames (write/read)
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kova_host/ipc/codec.hpp"

namespace {

namespace msg = kova_wire::compact::ipc;
namespace codec = kova_host::ipc::codec;

msg::AgentMessage video_frame(std::size_t size) {
  // Encoded video looks random: every byte value occurs, so the payload is stored as it is.
  codec::Bytes data(size);
  // A linear congruential generator with a fixed start, so equal sizes give equal payloads.
  // Arithmetic wraps modulo 2^32, where the low bits repeat after short periods (the lowest just
  // alternates), hence the top byte is taken.
  std::uint32_t x = 0x12345678;
  for (auto& b : data) {
    x = x * 1664525 + 1013904223;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return msg::VideoFrame{1, 2, 3, msg::kFrameKey, std::nullopt, 4, 5, std::move(data)};
}

void Ipc_OursEncodeVideoFrame(benchmark::State& state) {
  const auto m = video_frame(static_cast<std::size_t>(state.range(0)));
  // One output buffer serves all iterations, so storage it holds on to after one encode can be
  // reused by the next.
  codec::Bytes out;
  for (auto _ : state) {
    out.clear();
    msg::encode_agent_message_into(out, m);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Ipc_RefEncodeVideoFrame(benchmark::State& state) {
  const auto m = video_frame(static_cast<std::size_t>(state.range(0)));
  // A reference into `m`, not a copy, so `m` has to outlive the loop. The target buffer is sized
  // beforehand, which leaves nothing but the copy in the timing.
  const auto& data = std::get<msg::VideoFrame>(m).data;
  codec::Bytes out(data.size());
  for (auto _ : state) {
    std::memcpy(out.data(), data.data(), data.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Ipc_OursDecodeVideoFrame(benchmark::State& state) {
  const codec::Bytes bytes = msg::encode_agent_message(video_frame(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto m = msg::decode_agent_message(bytes);
    benchmark::DoNotOptimize(m->index());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Ipc_RefDecodeVideoFrame(benchmark::State& state) {
  const codec::Bytes bytes = msg::encode_agent_message(video_frame(static_cast<std::size_t>(state.range(0))));
  // The copy covers the whole encoded message, while the rate below counts only the payload size,
  // just as in the decode benchmark.
  codec::Bytes out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(Ipc_OursEncodeVideoFrame)->Arg(1 << 20)->Arg(8 << 20);
BENCHMARK(Ipc_RefEncodeVideoFrame)->Arg(1 << 20)->Arg(8 << 20);
BENCHMARK(Ipc_OursDecodeVideoFrame)->Arg(1 << 20)->Arg(8 << 20);
BENCHMARK(Ipc_RefDecodeVideoFrame)->Arg(1 << 20)->Arg(8 << 20);

constexpr std::size_t kFrame = 1 << 20;
// Starting and joining the writer thread falls inside the timed loop; a batch spreads that cost
// over 16 frames, 16,777,216 payload bytes per iteration.
constexpr int kBatch = 16;

// Owns both ends of a socketpair. An owner that takes over `a` must set it to -1 here, or it would
// be closed twice; `b` is closed unconditionally, so it may only be lent or duplicated.
struct Pair {
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    ::close(b);
  }
  int a = -1;
  int b = -1;
};

// Writes from one thread, reads and decodes on the other, kBatch frames per iteration.
void Ipc_OursSocketpairFrames(benchmark::State& state) {
  Pair pair;
  // Each side has its own context because each is run by its own thread.
  boost::asio::io_context reader_ctx;
  boost::asio::io_context writer_ctx;
  codec::Socket rs(reader_ctx);
  rs.assign(boost::asio::local::stream_protocol(), pair.a);
  pair.a = -1;
  codec::Socket ws(writer_ctx);
  // The socket closes its descriptor itself and so does Pair, so the writer gets a duplicate of
  // `b`, where the reader took over `a` outright.
  ws.assign(boost::asio::local::stream_protocol(), ::dup(pair.b));
  codec::IpcFramed reader(std::move(rs), codec::kMaxFrameAfterAuth);
  codec::IpcFramed writer(std::move(ws), codec::kMaxFrameAfterAuth);
  const auto frame = video_frame(kFrame);
  for (auto _ : state) {
    std::thread w([&] {
      auto done = boost::asio::co_spawn(writer_ctx, [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < kBatch; ++i) (void)co_await codec::write_agent_message(writer, frame);
      }, boost::asio::use_future);
      // run() leaves a context stopped once its work is done. Without restart() the next
      // iteration's run() would return at once and done.get() would wait forever. The coroutine is
      // spawned before run(), which would otherwise find no work and return.
      writer_ctx.restart();
      writer_ctx.run();
      done.get();
    });
    auto done = boost::asio::co_spawn(reader_ctx, [&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < kBatch; ++i) {
        auto m = co_await codec::read_agent_message(reader);
        if (!m) std::abort();
        benchmark::DoNotOptimize(m->index());
      }
    }, boost::asio::use_future);
    reader_ctx.restart();
    reader_ctx.run();
    done.get();
    // The writer has to be finished before the next iteration starts another thread on the same
    // context and stream.
    w.join();
  }
  state.SetBytesProcessed(state.iterations() * kBatch * kFrame);
}

void Ipc_RefSocketpairFrames(benchmark::State& state) {
  Pair pair;
  const auto frame = video_frame(kFrame);
  const auto& data = std::get<msg::VideoFrame>(frame).data;
  codec::Bytes in(kFrame);
  for (auto _ : state) {
    // Writing needs its own thread: a blocking write waits when the socket buffer is full, until
    // the loop below has read some of it.
    std::thread w([&] {
      for (int i = 0; i < kBatch; ++i) {
        std::size_t at = 0;
        while (at < data.size()) at += static_cast<std::size_t>(::write(pair.b, data.data() + at, data.size() - at));
      }
    });
    for (int i = 0; i < kBatch; ++i) {
      // A stream socket keeps no frame boundaries and may deliver fewer bytes than asked for, so
      // reading goes on until one frame's worth is in.
      std::size_t at = 0;
      while (at < in.size()) at += static_cast<std::size_t>(::read(pair.a, in.data() + at, in.size() - at));
      benchmark::DoNotOptimize(in.data());
    }
    w.join();
  }
  state.SetBytesProcessed(state.iterations() * kBatch * kFrame);
}

// Part of the work runs on the writer thread, which the main thread's CPU time leaves out, so the
// rates are based on wall time.
BENCHMARK(Ipc_OursSocketpairFrames)->UseRealTime();
BENCHMARK(Ipc_RefSocketpairFrames)->UseRealTime();

}  // namespace
