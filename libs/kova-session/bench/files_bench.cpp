// Uploads and downloads against their limits: receive_file_data of 256 MiB
// in 1 MiB chunks through the fake worker into a temporary file, on a
// session's strand of a runtime with the daemon's two workers (the chunks
// hash off that strand), beside BLAKE3 plus pwrite of the same bytes in one
// loop; both report the process's CPU time per round (cpu_ms); run_download of a
// 256 MiB file into a null stream (each run read twice, hash pass and send
// pass), beside BLAKE3 plus pread in one loop.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "kova_rt/clock.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_session/files/download.hpp"
#include "kova_session/files/transfer.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_test/fake_file_worker.hpp"
#include "kova_trust/crypto/blake3.hpp"

namespace {

// A whole multiple of kChunk (256 chunks), so the loops below that step by kChunk take full chunks
// and need no case for a shorter tail.
constexpr std::size_t kTotal = 256u << 20;
constexpr std::size_t kChunk = 1u << 20;
namespace t = kova_session::transfer;

// Filled on the first call and kept until the program ends, so spans over it stay valid. The
// benchmarks call it before their timed loops, which keeps the fill out of the results.
const std::vector<std::uint8_t>& source() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kTotal);
    std::uint32_t x = 12345;
    for (auto& v : b) {
      // A linear congruential step that wraps modulo 2^32. The top byte is taken because the low
      // bits of such a generator repeat after short periods. The fixed start value gives the same
      // bytes on every run.
      x = x * 1664525u + 1013904223u;
      v = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
  }();
  return bytes;
}

std::string temp_dir() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array; the returned
  // pointer into it is copied into the string before the array goes away.
  char name[] = "/tmp/kova-files-bench-XXXXXX";
  return ::mkdtemp(name);
}

// The viewer's FILE_DATA stream, from memory.
class MemoryRecv final : public kova_session::ControlRecv {
 public:
  // Borrows the bytes without copying them, so they must outlive the stream.
  explicit MemoryRecv(std::span<const std::uint8_t> b) : bytes_(b) {}
  boost::asio::awaitable<std::expected<std::size_t, kova_session::LinkFailure>> read(std::span<std::uint8_t> into) override {
    // Hands out as much as fits: with 100 bytes left and room for 64, two reads give 64 and 36,
    // and later ones give 0. It completes without suspending, so the source adds no waiting to the
    // measurement.
    const std::size_t n = std::min(into.size(), bytes_.size() - at_);
    std::memcpy(into.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  void stop(std::uint32_t) override {}

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// CPU time of the whole process (every thread), in ms.
double process_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Seconds and microseconds to milliseconds: 2 s and 500000 us give 2000 + 500 = 2500.
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Adds the process's CPU time per round from `from` on as cpu_ms.
void count_cpu(benchmark::State& state, double from, double paused_ms) {
  // PauseTiming does not stop getrusage, so the CPU time spent in paused setup is summed by the
  // caller and taken off here. With 900 ms since `from`, 100 ms of it paused and 4 rounds, the
  // result is 200. Call it after the loop, when the round count is final.
  state.counters["cpu_ms"] = (process_cpu_ms() - from - paused_ms) / static_cast<double>(state.iterations());
}

// Drives the task to its end on the calling thread. The completion handler takes just an
// exception, which fits tasks that return void; rethrowing there carries a failure out of io.run()
// instead of losing it.
template <class T>
void run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

void UploadReceive_Ours(benchmark::State& state) {
  const auto& data = source();
  const std::string dir = temp_dir();
  auto worker = std::make_shared<kova_test::FakeFileWorker>(dir);
  kova::v1::FileDataHeader header;
  header.set_transfer(1);
  header.set_length(kTotal);
  // The expected hashes are made once, before the CPU reading below, so a round is charged for the
  // receiver's own hashing and not for this one.
  for (std::size_t at = 0; at < kTotal; at += kChunk) {
    const auto h = t::chunk_hash(std::span(data).subspan(at, kChunk));
    header.add_chunk_hashes(std::string(h.begin(), h.end()));
  }
  kova_rt::RuntimeConfig config;
  config.workers = 2;
  auto rt = kova_rt::Runtime::create(config);
  if (!rt) std::abort();
  // Read after the hashes and the runtime are made, so neither counts towards cpu_ms.
  const double cpu_from = process_cpu_ms();
  double paused_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double pause_from = process_cpu_ms();
    t::WorkContext ctx;
    kova_session::Permissions p;
    p.files = true;
    ctx.permissions = std::make_shared<kova_session::PermissionCell>(p);
    ctx.worker = worker;
    // Nobody drains rx during the round; the channel is unbounded, so responses queue up without
    // holding back the sender. rx stays in scope until the transfer has ended.
    auto [tx, rx] = kova_rt::mpsc::unbounded_channel<kova::v1::FilesResponse>();
    // The transfer number matches the header's and the registry key below, and chunk_size is the
    // size the header's hashes were made over.
    t::UploadEntry entry{.transfer = 1, .root = dir, .responses = tx, .chunk_size = kChunk};
    kova::v1::PlannedFile f;
    f.set_path("upload.bin");
    f.set_size(kTotal);
    entry.files.push_back(f);
    // One element in each of these for the one planned file; they are sized before the entry is
    // moved into the registry.
    entry.chunk_sets.resize(1);
    entry.records.resize(1);
    entry.final_paths.resize(1);
    ctx.registry->uploads.emplace(1, std::move(entry));
    // Clears the previous round's result while timing is paused; in the first round there is
    // nothing to remove, which is no error.
    std::filesystem::remove(dir + "/upload.bin");
    const auto strand = (*rt)->make_strand();
    // Taken before timing resumes, so that the interval covers just the setup.
    paused_ms += process_cpu_ms() - pause_from;
    state.ResumeTiming();
    (*rt)->block_on(strand, t::receive_file_data(header, ctx, std::make_unique<MemoryRecv>(data)));
  }
  count_cpu(state, cpu_from, paused_ms);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  std::filesystem::remove_all(dir);
}

void UploadReceive_Ref(benchmark::State& state) {
  const auto& data = source();
  const std::string dir = temp_dir();
  const double cpu_from = process_cpu_ms();
  double paused_ms = 0;
  for (auto _ : state) {
    // A fresh file each round, as the upload's partial file is.
    state.PauseTiming();
    const double pause_from = process_cpu_ms();
    std::filesystem::remove(dir + "/ref.bin");
    paused_ms += process_cpu_ms() - pause_from;
    state.ResumeTiming();
    const int fd = ::open((dir + "/ref.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::size_t at = 0; at < kTotal; at += kChunk) {
      // The hash is otherwise unused, and DoNotOptimize keeps the compiler from dropping the work.
      benchmark::DoNotOptimize(kova_trust::crypto::blake3_hash(std::span(data).subspan(at, kChunk)));
      // A short write ends the run, and so does a failed open, since pwrite on descriptor -1
      // returns -1.
      if (::pwrite(fd, data.data() + at, kChunk, static_cast<off_t>(at)) != static_cast<ssize_t>(kChunk)) std::abort();
    }
    ::close(fd);
  }
  count_cpu(state, cpu_from, paused_ms);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  std::filesystem::remove_all(dir);
}

class NullSend final : public kova_session::ControlSend {
 public:
  // Reports the full length at once, so the sender sees no short write and no back-pressure.
  boost::asio::awaitable<std::expected<std::size_t, kova_session::LinkFailure>> write(std::span<const std::uint8_t> b) override {
    co_return b.size();
  }
  boost::asio::awaitable<std::expected<void, kova_session::LinkFailure>> flush() override { co_return std::expected<void, kova_session::LinkFailure>{}; }
  boost::asio::awaitable<std::expected<void, kova_session::LinkFailure>> finish() override { co_return std::expected<void, kova_session::LinkFailure>{}; }
  void reset(std::uint32_t) override {}
};

// A link on which outgoing streams work and discard their data. Incoming datagrams and streams
// report Closed at once, so a reader ends instead of waiting for a peer that does not exist.
class NullLink final : public kova_session::SessionLink {
 public:
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, kova_session::LinkFailure>> recv_datagram() override {
    co_return std::unexpected(kova_session::LinkFailure::Closed);
  }
  void set_datagram_sink(DatagramSink) override {}
  kova_session::LinkStats stats() const override { return {}; }
  std::expected<void, kova_session::DatagramSendError> send_datagram(std::vector<std::uint8_t>&&) override { return {}; }
  boost::asio::awaitable<void> datagram_room(std::size_t) override { co_return; }
  std::size_t max_datagram_size() const override { return 1200; }
  kova_session::LinkRoute route() const override { return {}; }
  boost::asio::awaitable<std::expected<std::unique_ptr<kova_session::ControlRecv>, kova_session::LinkFailure>> accept_uni() override {
    co_return std::unexpected(kova_session::LinkFailure::Closed);
  }
  boost::asio::awaitable<std::expected<kova_session::LinkBiStream, kova_session::LinkFailure>> accept_bi() override {
    co_return std::unexpected(kova_session::LinkFailure::Closed);
  }
  boost::asio::awaitable<std::expected<std::unique_ptr<kova_session::ControlSend>, kova_session::LinkFailure>> open_uni(
      std::int32_t) override {
    co_return std::unique_ptr<kova_session::ControlSend>(std::make_unique<NullSend>());
  }
};

std::string download_source(const std::string& dir) {
  const std::string path = dir + "/download.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // One call can take the whole file, as 256 MiB is below Linux's limit of about 2 GiB per write.
  // The data usually stays in the page cache, so the reads that follow measure little of the disk.
  if (::write(fd, source().data(), kTotal) != static_cast<ssize_t>(kTotal)) std::abort();
  ::close(fd);
  return path;
}

void Download_Ours(benchmark::State& state) {
  const std::string dir = temp_dir();
  const std::string path = download_source(dir);
  auto worker = std::make_shared<kova_test::FakeFileWorker>(dir);
  // Declared outside the loop so that it outlives the pacers built on it.
  kova_rt::ManualClock clock;
  for (auto _ : state) {
    t::WorkContext ctx;
    kova_session::Permissions p;
    p.files = true;
    ctx.permissions = std::make_shared<kova_session::PermissionCell>(p);
    ctx.worker = worker;
    ctx.link = std::make_shared<NullLink>();
    ctx.pacer = std::make_shared<kova_session::TransferPacer>(clock);  // unlimited
    auto [tx, rx] = kova_rt::mpsc::unbounded_channel<kova::v1::FilesResponse>();
    kova::v1::DownloadRequest request;
    request.set_transfer(1);
    request.add_paths(path);
    request.set_chunk_size(kChunk);
    run(kova_session::download::run_download(ctx, request, {}, worker, tx, 1));
    // Drains the queued responses down to the newest, which must be the done message. A download
    // that failed early would otherwise pass for a very fast one.
    auto last = rx.try_recv();
    while (auto next = rx.try_recv()) last = std::move(next);
    if (!last || !last->has_done()) std::abort();
  }
  // Counts the file's size once per round, although both passes read it, so the rate is of bytes
  // delivered and not of bytes read.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  std::filesystem::remove_all(dir);
}

void Download_Ref(benchmark::State& state) {
  const std::string dir = temp_dir();
  const std::string path = download_source(dir);
  // Reused for every chunk; a full pread overwrites it completely, so no stale bytes reach the
  // hash.
  std::vector<std::uint8_t> buf(kChunk);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    for (std::size_t at = 0; at < kTotal; at += kChunk) {
      if (::pread(fd, buf.data(), kChunk, static_cast<off_t>(at)) != static_cast<ssize_t>(kChunk)) std::abort();
      benchmark::DoNotOptimize(kova_trust::crypto::blake3_hash(buf));
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  std::filesystem::remove_all(dir);
}

// Wall time, because the upload's work runs on the runtime's threads and the CPU time of the
// benchmark's own thread would miss it. All four use it, so their rates compare.
BENCHMARK(UploadReceive_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(UploadReceive_Ref)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Download_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Download_Ref)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
