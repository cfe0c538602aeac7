// FILE_DATA streams of an upload: one task per stream, one chunk in memory
// at a time.
#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "kova/v1/enums.kova.hpp"
#include "kova_rt/task.hpp"
#include "kova_session/files/transfer.hpp"

namespace kova_session::streams {

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, ErrorKind>> read_exact(ControlRecv& stream,
                                                                                      std::uint64_t n) {
  // Grown as bytes arrive, so a stream that announces much and sends little
  // pins no more than it sent.
  std::vector<std::uint8_t> buffer;
  std::size_t filled = 0;
  while (filled < n) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - filled, 1 << 20));
    if (buffer.size() < filled + want) buffer.resize(filled + want);
    auto r = co_await stream.read(std::span<std::uint8_t>(buffer).subspan(filled, want));
    if (!r || *r == 0) co_return std::unexpected(ErrorKind::protocol("stream ended early"));
    filled += *r;
  }
  buffer.resize(filled);
  co_return buffer;
}

}  // namespace kova_session::streams

namespace kova_session::transfer {

namespace {

using kova::v1::FileErrorCode;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

boost::asio::awaitable<std::expected<void, FileIoError>> write_at(FileWorker& worker, std::string path,
                                                                  std::uint64_t offset,
                                                                  std::span<const std::uint8_t> bytes) {
  auto sink = co_await worker.open_write(std::move(path), offset);
  if (!sink) co_return std::unexpected(FileIoError::worker(sink.error()));
  while (!bytes.empty()) {
    auto n = co_await (*sink)->write(bytes);
    if (!n) co_return std::unexpected(FileIoError::worker(n.error()));
    if (*n == 0) co_return std::unexpected(FileIoError::write_zero());
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  auto done = co_await (*sink)->shutdown();
  if (!done) co_return std::unexpected(FileIoError::worker(done.error()));
  co_return std::expected<void, FileIoError>{};
}

boost::asio::awaitable<std::expected<void, FileIoError>> read_full(FileSource& source, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto n = co_await source.read(out.subspan(filled));
    if (!n) co_return std::unexpected(FileIoError::worker(n.error()));
    if (*n == 0) co_return std::unexpected(FileIoError::early_eof());
    filled += *n;
  }
  co_return std::expected<void, FileIoError>{};
}

namespace {

// Bytes that a resize leaves as they are: each chunk is filled from the
// stream or the file right after, and pages that a short stream never
// reaches are never touched (so never resident).
template <class T>
struct LeftUninitialised : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = LeftUninitialised<U>;
  };
  LeftUninitialised() = default;
  template <class U>
  LeftUninitialised(const LeftUninitialised<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
};
using ChunkBuffer = std::vector<std::uint8_t, LeftUninitialised<std::uint8_t>>;

// A chunk handed to a hash: the hashing task owns the bytes while it reads
// them and gives them back with their digest, so the buffer serves the next
// chunk and nothing is freed under the hash when the frame ends early.
struct HashedChunk {
  ChunkBuffer bytes;
  ChunkHash digest{};
};

// Starts `task` beside the caller: for a caller on a strand (a session's),
// on that strand's runtime but off the strand, so the strand serves the
// session's other work (the link, the video, the input) meanwhile.
template <class T>
kova_rt::JoinHandle<T> spawn_beside(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task,
                                    std::string name) {
  if (const auto* strand = ex.target<kova_rt::Strand>()) {
    return kova_rt::spawn(strand->get_inner_executor(), std::move(task), std::move(name));
  }
  return kova_rt::spawn(ex, std::move(task), std::move(name));
}

// Starts hashing `bytes` beside the calling task, which reads its next
// chunk meanwhile.
boost::asio::awaitable<kova_rt::JoinHandle<HashedChunk>> start_hash(ChunkBuffer bytes) {
  auto body = [](ChunkBuffer b) -> boost::asio::awaitable<HashedChunk> {
    const ChunkHash digest = chunk_hash(b);
    co_return HashedChunk{std::move(b), digest};
  }(std::move(bytes));
  co_return spawn_beside(co_await boost::asio::this_coro::executor, std::move(body), "upload-hash");
}

bool same_digest(const ChunkHash& got, const std::string& expected) {
  return std::equal(got.begin(), got.end(), expected.begin(), expected.end(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

// The hashed chunk, when its digest is `expected`; an aborted hash matches
// nothing.
boost::asio::awaitable<std::optional<HashedChunk>> hashed_as(kova_rt::JoinHandle<HashedChunk>& hashing,
                                                            const std::string& expected) {
  auto hashed = co_await hashing.join();
  if (!hashed || !same_digest(hashed->digest, expected)) co_return std::nullopt;
  co_return std::move(*hashed);
}

// The length of chunk `i` of a frame of `length` bytes.
std::size_t chunk_length(std::uint64_t length, std::uint64_t chunk, std::size_t i) {
  return static_cast<std::size_t>(std::min(chunk, length - i * chunk));
}

// Chunks [from, to) of a frame, read back from the partial file and hashed
// one after the other.
boost::asio::awaitable<std::expected<void, FileIoError>> check_chunks(std::shared_ptr<FileWorker> worker,
                                                                     std::string partial,
                                                                     kova::v1::FileDataHeader header,
                                                                     std::uint64_t chunk, std::size_t from,
                                                                     std::size_t to) {
  auto source = co_await worker->open_read(std::move(partial), header.offset() + from * chunk);
  if (!source) co_return std::unexpected(FileIoError::worker(source.error()));
  ChunkBuffer buffer;
  for (std::size_t i = from; i < to; ++i) {
    buffer.resize(chunk_length(header.length(), chunk, i));
    if (auto read = co_await read_full(**source, buffer); !read) {
      co_return std::unexpected(read.error().kind() == FileIoError::Kind::EarlyEof ? FileIoError::not_stored()
                                                                                   : read.error());
    }
    if (!same_digest(chunk_hash(buffer), header.chunk_hashes()[static_cast<int>(i)])) {
      co_return std::unexpected(FileIoError::not_stored());
    }
  }
  co_return std::expected<void, FileIoError>{};
}

// The worker's write link carries no answer: a worker whose write failed
// (a full disk) may close it as cleanly as one that wrote everything. So
// the frame's chunks are read back from the partial file and hashed again
// before any of them counts as received. Chunks [from, to), once the sink
// that wrote them is completed: off the session's strand, in two halves side
// by side, each with one chunk in memory.
boost::asio::awaitable<std::expected<void, FileIoError>> check_stored(std::shared_ptr<FileWorker> worker,
                                                                     const std::string& partial,
                                                                     const kova::v1::FileDataHeader& header,
                                                                     std::uint64_t chunk, std::size_t from,
                                                                     std::size_t to) {
  if (from >= to) co_return std::expected<void, FileIoError>{};
  const auto ex = co_await boost::asio::this_coro::executor;
  const std::size_t half = from + (to - from + 1) / 2;
  std::vector<kova_rt::JoinHandle<std::expected<void, FileIoError>>> parts;
  for (const auto& [a, b] : {std::pair{from, half}, std::pair{half, to}}) {
    if (a == b) continue;
    parts.push_back(spawn_beside(ex, check_chunks(worker, partial, header, chunk, a, b), "upload-check"));
  }
  std::expected<void, FileIoError> result;
  for (auto& part : parts) {
    auto checked = co_await part.join();
    if (!checked) {
      if (result) result = std::unexpected(FileIoError::not_stored());
    } else if (!*checked && result) {
      result = std::unexpected(checked->error());
    }
  }
  co_return result;
}

// Bytes a frame writes through one sink: each 8 MiB (at least one chunk)
// the sink is completed and a new one opened, so those chunks are read back
// while the next ones are written, not all of them after the last, and are
// recorded once they read back right: what a failure later in the frame
// (the worker gone, a full disk, the viewer gone) leaves is on record.
inline constexpr std::uint64_t kCheckedRun = 8u << 20;

// A frame among its upload's frames in flight, for as long as the frame or
// its writer lives. The last of them to go tells the audit of the upload's
// failure, with what its records keep then: nothing more can be recorded.
class FrameInFlight {
 public:
  // The caller counted the frame in, under the registry's mutex.
  FrameInFlight(const WorkContext& context, std::shared_ptr<UploadLedger> ledger)
      : registry_(context.registry), ledger_(std::move(ledger)), activity_(context.activity) {}
  FrameInFlight(const FrameInFlight&) = delete;
  FrameInFlight& operator=(const FrameInFlight&) = delete;
  ~FrameInFlight() {
    std::optional<activity::FileTransfer> told;
    {
      std::lock_guard lock(registry_->m);
      if (--ledger_->frames == 0 && ledger_->failure && !std::exchange(ledger_->told, true)) {
        told = activity::FileTransfer{true, 1, ledger_->kept_at(ledger_->failure->first), ledger_->failure->second};
      }
    }
    if (!told || !activity_) return;
    ActivitySender activity = *activity_;
    (void)activity.try_send(std::move(*told));
  }

 private:
  std::shared_ptr<TransferRegistry> registry_;
  std::shared_ptr<UploadLedger> ledger_;
  std::optional<ActivitySender> activity_;
};

// What a frame records with: owned by the frame's writer, which may outlive
// the frame (an aborted frame's writer ends its write and check on its
// own), so it holds the destinations' claim and its place among the frames
// in flight as long as it may still write.
struct FrameRecord {
  WorkContext context;
  std::uint64_t transfer = 0;
  std::uint32_t file = 0;
  std::size_t position = 0;
  std::uint32_t first = 0;  // the frame's first chunk index
  std::uint64_t epoch = 0;  // the file's record epoch as the frame began
  std::string destination;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  std::uint64_t chunk = kDefaultChunkSize;
  ContentFile content{};
  std::shared_ptr<UploadLedger> ledger;
  std::shared_ptr<const DestinationClaim> claim;
  std::shared_ptr<FrameInFlight> in_flight;
};

// An epoch no file has: a frame that began while its partial file was being
// removed records nothing.
inline constexpr std::uint64_t kNoEpoch = UINT64_MAX;

// The entry the frame was received for (not a later plan of its transfer),
// under the registry's mutex.
UploadEntry* registered(const FrameRecord& r) {
  auto it = r.context.registry->uploads.find(r.transfer);
  if (it == r.context.registry->uploads.end() || it->second.ledger != r.ledger) return nullptr;
  if (r.position >= it->second.records.size() || r.position >= it->second.chunk_sets.size()) return nullptr;
  return &it->second;
}

// Writes `bytes` at the start of `path` and reads them back: the worker's
// write link carries no answer, so only bytes read back are known stored.
boost::asio::awaitable<bool> write_checked(FileWorker& worker, const std::string& path,
                                           std::span<const std::uint8_t> bytes) {
  if (!co_await write_at(worker, path, 0, bytes)) co_return false;
  auto source = co_await worker.open_read(path, 0);
  if (!source) co_return false;
  std::vector<std::uint8_t> back(bytes.size());
  if (!co_await read_full(**source, back)) co_return false;
  co_return std::equal(back.begin(), back.end(), bytes.begin(), bytes.end());
}

// Until nothing is left to write: the record, whole, with the content file
// before its first write, so a record never names this upload beside the
// content file of another; what reads back is what the ledger keeps. A
// failed write only costs a resend after a resume. A complete file is not
// recorded any more: true when this frame is to give it its final name,
// which removes the record.
boost::asio::awaitable<bool> write_records(FrameRecord& r) {
  const std::string record = r.destination + std::string(kRecordSuffix);
  const std::string content = r.destination + std::string(kContentSuffix);
  for (;;) {
    std::vector<std::uint8_t> bytes;
    std::uint64_t snapshot = 0;
    bool tag = false;
    {
      std::lock_guard lock(r.context.registry->m);
      UploadEntry* e = registered(r);
      if (!e) co_return false;
      auto& state = e->records[r.position];
      if (e->complete.contains(r.file)) {
        // `writing` stays set: nothing follows. A file saved before (when
        // the plan was accepted) is not named again.
        if (state.finished || e->saved.contains(r.file)) co_return false;
        state.finished = true;
        co_return true;
      }
      if (!state.dirty) {
        state.writing = false;
        co_return false;
      }
      state.dirty = false;
      tag = !state.tagged;
      const auto head = encode_record_header(r.transfer, r.size, r.modified_ms, r.chunk, r.file);
      bytes.assign(head.begin(), head.end());
      for (std::uint32_t index : e->chunk_sets[r.position]) put_u32(bytes, index);
      snapshot = chunk_bytes(e->chunk_sets[r.position], r.size, r.chunk);
    }
    // (An `if`: g++ 12 mishandles a co_await inside a conditional expression.)
    bool tagged = true;
    if (tag) tagged = co_await write_checked(*r.context.worker, content, r.content);
    const bool recorded = co_await write_checked(*r.context.worker, record, bytes);
    std::lock_guard lock(r.context.registry->m);
    if (UploadEntry* e = registered(r); e && tagged) e->records[r.position].tagged = true;
    if (tagged && recorded) {
      if (r.ledger->kept.size() <= r.position) r.ledger->kept.resize(r.position + 1);
      r.ledger->kept[r.position] = snapshot;
    }
  }
}

// Chunks [from, to) of the frame read back right: they join the file's set
// and its record (written by the one frame at work on it), and the viewer
// hears the progress. Without the files permission they stay unrecorded.
// True when this frame is to give the file its final name.
boost::asio::awaitable<bool> record_confirmed(FrameRecord& r, std::size_t from, std::size_t to) {
  if (!r.context.files_allowed()) co_return false;
  {
    std::lock_guard lock(r.context.registry->m);
    UploadEntry* e = registered(r);
    if (!e) co_return false;
    auto& state = e->records[r.position];
    if (state.epoch != r.epoch || state.discarding) co_return false;
    auto& set = e->chunk_sets[r.position];
    for (std::size_t i = from; i < to; ++i) {
      if (set.insert(r.first + static_cast<std::uint32_t>(i)).second) state.dirty = true;
    }
    std::uint64_t done_bytes = 0;
    std::uint64_t total_bytes = 0;
    for (std::size_t q = 0; q < e->files.size(); ++q) {
      total_bytes += e->files[q].size();
      if (q < e->chunk_sets.size()) {
        done_bytes += std::min<std::uint64_t>(e->files[q].size(), e->chunk_size * e->chunk_sets[q].size());
      }
    }
    kova::v1::TransferProgress progress;
    progress.set_transfer(r.transfer);
    progress.set_done_bytes(done_bytes);
    progress.set_total_bytes(total_bytes);
    kova::v1::FilesResponse response;
    response.set_progress(std::move(progress));
    (void)e->responses.try_send(std::move(response));
    if (set.size() >= chunk_count(r.size, r.chunk)) e->complete.insert(r.file);
    if (state.writing) co_return false;  // the frame at work takes these chunks too
    state.writing = true;
  }
  co_return co_await write_records(r);
}

// A chunk for the writer: its hash under way, and its index in the frame.
struct WriteJob {
  kova_rt::JoinHandle<HashedChunk> hashing;
  std::size_t index = 0;
};
struct Written {
  std::size_t chunks = 0;  // the frame's first chunks, in order
  std::optional<TransferError> failure;
  bool finish = false;  // the file is complete: this frame gives it its final name
};

// Writes the frame's chunks through the sink in order, each once its hash
// matched, and gives each buffer back for the next chunk. Each run of
// kCheckedRun bytes is completed and read back beside the writes of the
// next (one such check at a time), and recorded as soon as it read back
// right; the last run is checked at the end. Stops at the first failure (its
// buffers go with it, so the frame's reader stops too); the runs checked
// before it stay recorded.
boost::asio::awaitable<Written> write_chunks(FrameRecord rec, std::string partial, std::unique_ptr<FileSink> sink,
                                             kova::v1::FileDataHeader header, kova_rt::mpsc::Receiver<WriteJob> jobs,
                                             kova_rt::mpsc::Sender<ChunkBuffer> spare) {
  Written out;
  const auto ex = co_await boost::asio::this_coro::executor;
  const std::shared_ptr<FileWorker> worker = rec.context.worker;
  const std::uint64_t chunk = rec.chunk;
  const std::size_t count = static_cast<std::size_t>(header.chunk_hashes_size());
  const std::size_t per_run = static_cast<std::size_t>(std::max<std::uint64_t>(1, kCheckedRun / chunk));
  std::size_t run_from = 0;
  std::optional<kova_rt::JoinHandle<std::expected<void, FileIoError>>> checking;
  std::pair<std::size_t, std::size_t> checked_run;  // the chunks `checking` reads back
  // The check under way: the chunks it read back right are recorded, its
  // failure is the frame's when the frame has none yet.
  auto settle_check = [&]() -> boost::asio::awaitable<void> {
    auto result = co_await checking->join();
    checking.reset();
    std::optional<TransferError> failed;
    if (!result) {
      failed = TransferError::io(FileIoError::not_stored());
    } else if (!*result) {
      failed = TransferError::io(result->error());
    } else if (co_await record_confirmed(rec, checked_run.first, checked_run.second)) {
      out.finish = true;
    }
    if (failed && !out.failure) out.failure = std::move(failed);
  };
  while (!out.failure) {
    auto job = co_await jobs.recv();
    if (!job) break;
    auto hashed = co_await hashed_as(job->hashing, header.chunk_hashes()[static_cast<int>(job->index)]);
    if (!hashed) {
      out.failure = TransferError{TransferError::Kind::HashMismatch, {}};
      break;
    }
    std::span<const std::uint8_t> rest(hashed->bytes);
    while (!rest.empty() && !out.failure) {
      auto w = co_await sink->write(rest);
      if (!w) {
        out.failure = TransferError::io(FileIoError::worker(w.error()));
      } else if (*w == 0) {
        out.failure = TransferError::io(FileIoError::write_zero());
      } else {
        rest = rest.subspan(std::min(*w, rest.size()));
      }
    }
    if (out.failure) break;
    ++out.chunks;
    (void)spare.try_send(std::move(hashed->bytes));
    // A check that has ended is settled at once: its run goes on record
    // while this run is still being written.
    if (checking && checking->is_finished()) {
      co_await settle_check();
      if (out.failure) break;
    }
    if (out.chunks - run_from < per_run || out.chunks == count) continue;
    // A run is complete: its check goes on beside the next run's writes.
    auto done = co_await sink->shutdown();
    sink.reset();
    if (!done) {
      out.failure = TransferError::io(FileIoError::worker(done.error()));
      break;
    }
    if (checking) {
      co_await settle_check();
      if (out.failure) break;
    }
    checked_run = {run_from, out.chunks};
    checking = spawn_beside(ex, check_chunks(worker, partial, header, chunk, run_from, out.chunks), "upload-check");
    run_from = out.chunks;
    auto next = co_await worker->open_write(partial, header.offset() + run_from * chunk);
    if (!next) {
      out.failure = TransferError::io(FileIoError::worker(next.error()));
      break;
    }
    sink = std::move(*next);
  }
  if (sink) {
    auto done = co_await sink->shutdown();
    if (!done && !out.failure) out.failure = TransferError::io(FileIoError::worker(done.error()));
  }
  if (checking) co_await settle_check();
  if (!out.failure && out.chunks == count) {
    auto result = co_await check_stored(worker, partial, header, chunk, run_from, count);
    if (!result) {
      out.failure = TransferError::io(result.error());
    } else if (co_await record_confirmed(rec, run_from, count)) {
      out.finish = true;
    }
  }
  co_return out;
}

// A frame failed on anything but a bad hash while its upload is registered:
// the upload's failure for the audit (the first one counts). A partial file
// of which nothing is on record can serve no resume: it goes now, with any
// record or content file a failed write left, and with it the room a full
// disk needs back. Not while a record write is under way (it may land);
// frames that wrote into it before record nothing of it.
boost::asio::awaitable<void> settle_failed_frame(FrameRecord& r, std::string why) {
  {
    std::lock_guard lock(r.context.registry->m);
    UploadEntry* e = registered(r);
    if (!e) co_return;
    if (!r.ledger->failure) r.ledger->failure.emplace(r.position, std::move(why));
    auto& state = e->records[r.position];
    if (r.ledger->kept_at(r.position) > 0 || state.writing || state.discarding || state.finished ||
        e->complete.contains(r.file)) {
      co_return;
    }
    state.discarding = true;
    ++state.epoch;
    state.dirty = false;
    state.tagged = false;
    e->chunk_sets[r.position].clear();
  }
  // The record first: no record may outlive the bytes it names.
  for (std::string_view suffix : {kRecordSuffix, kContentSuffix, kPartialSuffix}) {
    kova::v1::FileOp remove;
    remove.set_remove(r.destination + std::string(suffix));
    kova::v1::FilesRequest request;
    request.set_file_op(std::move(remove));
    (void)co_await r.context.worker->request(std::move(request));
  }
  std::lock_guard lock(r.context.registry->m);
  if (UploadEntry* e = registered(r)) {
    e->records[r.position].discarding = false;
    ++e->records[r.position].epoch;
  }
}

}  // namespace

void report_cut_uploads(const WorkContext& context) {
  std::vector<activity::FileTransfer> cut;
  {
    std::lock_guard lock(context.registry->m);
    for (const auto& [transfer, e] : context.registry->uploads) {
      // A failed upload was told by its last frame.
      if (e.ledger->failure) continue;
      activity::FileTransfer t{true, 0, 0, "cut short: the session ended"};
      for (std::size_t p = 0; p < e.files.size(); ++p) {
        if (e.files[p].dir() || e.saved.contains(e.files[p].index())) continue;
        ++t.files;
        t.bytes += e.ledger->kept_at(p);
      }
      if (t.files > 0) cut.push_back(std::move(t));
    }
    context.registry->uploads.clear();
  }
  if (!context.activity) return;
  ActivitySender activity = *context.activity;
  for (auto& t : cut) (void)activity.try_send(std::move(t));
}

bool file_data_header_ok(const kova::v1::FileDataHeader& h, std::uint64_t planned_size, std::uint64_t chunk) {
  if (h.zstd() || h.length() > kMaxFrameData || h.offset() % chunk != 0) return false;
  if (h.offset() > planned_size || h.length() > planned_size - h.offset()) return false;
  const std::uint64_t hashes = chunk_count(h.length(), chunk);
  if (h.chunk_hashes_size() != hashes) return false;
  // Chunk indices are 32-bit: a frame reaching past them cannot be recorded.
  if (h.offset() / chunk + hashes > std::uint64_t{UINT32_MAX} + 1) return false;
  return std::all_of(h.chunk_hashes().begin(), h.chunk_hashes().end(),
                     [](const std::string& hash) { return hash.size() == 32; });
}

boost::asio::awaitable<void> receive_file_data(kova::v1::FileDataHeader header, WorkContext context,
                                               std::unique_ptr<ControlRecv> stream) {
  // 1. The planned file this frame belongs to; the frame counts among its
  // upload's frames in flight from here.
  FrameRecord rec;
  std::optional<ResponseSender> responses;
  {
    std::lock_guard lock(context.registry->m);
    auto it = context.registry->uploads.find(header.transfer());
    if (it != context.registry->uploads.end()) {
      UploadEntry& e = it->second;
      for (std::size_t p = 0; p < e.files.size() && p < e.records.size(); ++p) {
        if (e.files[p].index() != header.file() || e.files[p].dir()) continue;
        rec.position = p;
        rec.epoch = e.records[p].discarding ? kNoEpoch : e.records[p].epoch;
        rec.destination = join_path(e.root, e.files[p].path());
        rec.size = e.files[p].size();
        rec.modified_ms = e.files[p].modified_ms();
        rec.content = content_file(e.files[p].manifest_hash(), context.viewer_key);
        rec.chunk = e.chunk_size;
        rec.ledger = e.ledger;
        // Held until the frame and its writer end: no other upload plans
        // this destination while they may still write into its partial file.
        rec.claim = e.claim;
        responses = e.responses;
        ++e.ledger->frames;
        break;
      }
    }
  }
  if (rec.ledger) rec.in_flight = std::make_shared<FrameInFlight>(context, rec.ledger);
  // 2. Nothing to receive into.
  if (!context.worker || !responses) {
    stream->stop(kStopRefused);
    co_return;
  }
  rec.context = context;
  rec.transfer = header.transfer();
  rec.file = header.file();
  const std::uint64_t transfer = rec.transfer;
  const std::uint32_t file = rec.file;
  const std::uint64_t chunk = rec.chunk;
  auto send = [&](kova::v1::FilesResponse r) { (void)responses->try_send(std::move(r)); };
  // 3. The header against the plan.
  if (!file_data_header_ok(header, rec.size, chunk)) {
    send(error_response(0, transfer, file, FileErrorCode::FILE_ERROR_IO,
                        TransferError{TransferError::Kind::BadHeader, {}}.display()));
    stream->stop(kStopBadHeader);
    co_return;
  }
  rec.first = static_cast<std::uint32_t>(header.offset() / chunk);
  // 4-7 and 9. The chunks into the partial file, each checked against its
  // hash before it is written, so that bad bytes never land over a chunk
  // another frame stored, and recorded run by run as they read back right.
  // Three stages side by side: this task reads chunks from the stream, each
  // is hashed by a task of its own, and a writer task writes them in order
  // as their hashes match, reads them back and records them; the strand only
  // reads the stream. Two chunk buffers go round, and a check holds one
  // more: three chunks in memory at most.
  const std::string partial = rec.destination + std::string(kPartialSuffix);
  std::optional<TransferError> failure;
  bool finish = false;
  {
    auto sink = co_await context.worker->open_write(partial, header.offset());
    if (!sink) {
      failure = TransferError::io(FileIoError::worker(sink.error()));
    } else {
      const std::size_t count = static_cast<std::size_t>(header.chunk_hashes_size());
      auto [jobs_tx, jobs_rx] = kova_rt::mpsc::unbounded_channel<WriteJob>();
      auto [spare_tx, spare_rx] = kova_rt::mpsc::unbounded_channel<ChunkBuffer>();
      const DestinationClaim* claim = rec.claim.get();
      const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
      auto writer = spawn_beside(ex, write_chunks(rec, partial, std::move(*sink), header, std::move(jobs_rx),
                                                  std::move(spare_tx)),
                                 "upload-write");
      // A stream that ends early fails the frame once the chunks before it
      // are dealt with, so a bad hash among them is still told as such.
      std::optional<TransferError> cut;
      {
        auto jobs = std::move(jobs_tx);  // closed at the end of this scope: the writer then finishes
        std::size_t buffers = 0;
        for (std::size_t i = 0; i < count; ++i) {
          ChunkBuffer buffer;
          if (buffers < 2) {
            ++buffers;
          } else if (auto back = co_await spare_rx.recv()) {
            buffer = std::move(*back);
          } else {
            break;  // the writer stopped
          }
          buffer.resize(chunk_length(header.length(), chunk, i));
          if (auto read = co_await read_claimed(*stream, buffer, claim); !read) {
            cut = TransferError::io(FileIoError::stream(read.error()));
            break;
          }
          // Its own statement: g++ 12 mishandles a co_await inside an
          // aggregate's braces (the temporary is destroyed twice).
          auto hashing = co_await start_hash(std::move(buffer));
          if (!jobs.try_send(WriteJob{std::move(hashing), i})) break;
        }
      }
      auto written = co_await writer.join();
      if (!written) {
        failure = TransferError::io(FileIoError::not_stored());
      } else {
        failure = std::move(written->failure);
        finish = written->finish;
        if (!failure) failure = std::move(cut);
        if (!failure && written->chunks != count) failure = TransferError::io(FileIoError::not_stored());
      }
    }
  }
  // 10. A failed frame records nothing more; what it recorded before stays.
  if (failure) {
    if (failure->kind == TransferError::Kind::HashMismatch) {
      send(error_response(0, transfer, file, FileErrorCode::FILE_ERROR_HASH_MISMATCH, {}));
    } else {
      // Settled before the viewer hears of it: once told, it finds the room
      // a full disk needs back and no partial file left of a failed upload.
      const std::string why = failure->display();
      co_await settle_failed_frame(rec, why);
      send(error_response(0, transfer, file, FileErrorCode::FILE_ERROR_IO, why));
    }
    stream->stop(kStopRefused);
  }
  // Chunks a failed frame recorded before may have completed the file all
  // the same.
  if (!finish) co_return;
  // 12. The complete file gets its final name.
  auto name = co_await choose_free_name(*context.worker, rec.destination);
  if (!name) {
    send(error_response(0, transfer, file, FileErrorCode::FILE_ERROR_IO, TransferError::io(name.error()).display()));
    // The whole file is stored, under its partial name. The upload can no
    // longer end: release it rather than hold the files stream open for it.
    std::lock_guard lock(context.registry->m);
    if (registered(rec)) {
      if (!rec.ledger->failure) rec.ledger->failure.emplace(rec.position, TransferError::io(name.error()).display());
      if (rec.ledger->kept.size() <= rec.position) rec.ledger->kept.resize(rec.position + 1);
      rec.ledger->kept[rec.position] = rec.size;
      context.registry->uploads.erase(transfer);
    }
    co_return;
  }
  {
    std::lock_guard lock(context.registry->m);
    if (UploadEntry* e = registered(rec); e && rec.position < e->final_paths.size()) {
      e->final_paths[rec.position] = *name;
      e->saved.insert(file);
    }
  }
  co_await finish_upload(context, transfer);
}

}  // namespace kova_session::transfer
