// Downloads of the viewer: plan, proofs, then each file's missing runs, each
// read twice from the worker (hash pass, send pass) rather than buffered:
// memory stays at one chunk.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "kova/v1/enums.kova.hpp"
#include "kova_session/files/download.hpp"
#include "kova_session/streams/stream_framing.hpp"
#include "kova_session/streams/stream_writer.hpp"
#include "kova_session/streams/transfer_pacer.hpp"
#include "kova_trust/crypto/blake3.hpp"

namespace kova_session::download {

namespace {

using kova::v1::FileErrorCode;
using transfer::error_response;
using transfer::read_full;

// The most hashes a run header holds: 34 bytes each (tag, length, hash)
// within the 64 KiB StreamOpen, 64 bytes left for the rest of the header.
constexpr std::uint64_t kMaxRunHashes = (65'536 - 64) / 34;
// Pieces of the send pass: paced, and unpaced.
constexpr std::size_t kPacedPiece = 16'384;
constexpr std::size_t kUnpacedPiece = 8'192;
// The code a FILE_DATA stream is reset with when its source ends early.
constexpr std::uint32_t kShortSourceReset = 7;

struct Run {
  std::uint32_t index = 0;  // the planned file's index
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t chunk = 0;
};

// Writes `bytes` in pieces, each through `pacer` when there is one: of the
// paced size while it limits, else of the unpaced size, as the rate stands
// at each piece (the session's tick moves it while a run is sent), with the
// stream's unsent limit following that rate. Straight calls of the stream's
// write: a write that completes at once costs no suspension, and no piece
// is copied.
boost::asio::awaitable<std::expected<void, FileIoError>> write_pieces(ControlSend& stream,
                                                                      std::span<const std::uint8_t> bytes,
                                                                      TransferPacer* pacer) {
  // The limit the stream was last given: the transport hears only a change.
  std::optional<std::optional<std::size_t>> given;
  while (!bytes.empty()) {
    const bool limited = pacer && pacer->rate() != TransferPacer::kUnlimited;
    auto next = bytes.first(std::min(limited ? kPacedPiece : kUnpacedPiece, bytes.size()));
    bytes = bytes.subspan(next.size());
    if (pacer) {
      co_await transfer_pacer_wait(*pacer, next.size());
      if (const auto limit = pacer->unsent_limit(); given != limit) {
        stream.set_yielding(limit);
        given = limit;
      }
    }
    while (!next.empty()) {
      auto n = co_await stream.write(next);
      if (!n) co_return std::unexpected(FileIoError::link(n.error()));
      if (*n == 0) co_return std::unexpected(FileIoError::link(LinkFailure::WriteZero));
      next = next.subspan(std::min(*n, next.size()));
    }
  }
  co_return std::expected<void, FileIoError>{};
}

// One run: hashes, the stream with its header, then the bytes. `chunk` is
// the download's one chunk buffer: both passes read a whole chunk into it at
// a time, so the send pass costs the worker one read per chunk rather than
// one per piece, while the stream still gets pieces of the paced or unpaced
// size. The failure's text goes after "io: ".
boost::asio::awaitable<std::expected<void, FileIoError>> send_run(const transfer::WorkContext& context,
                                                                  FileWorker& worker, const std::string& path,
                                                                  std::uint64_t transfer, const Run& run,
                                                                  std::vector<std::uint8_t>& chunk) {
  kova::v1::FileDataHeader header;
  header.set_transfer(transfer);
  header.set_file(run.index);
  header.set_offset(run.offset);
  header.set_length(run.length);
  chunk.resize(static_cast<std::size_t>(std::min(run.chunk, run.length)));
  {
    auto source = co_await worker.open_read(path, run.offset);
    if (!source) co_return std::unexpected(FileIoError::worker(source.error()));
    for (std::uint64_t left = run.length; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min(run.chunk, left));
      auto read = co_await read_full(**source, std::span(chunk).first(n));
      if (!read) co_return std::unexpected(read.error());
      const auto hash = transfer::chunk_hash(std::span(chunk).first(n));
      header.add_chunk_hashes(std::string(hash.begin(), hash.end()));
      left -= n;
    }
  }
  if (!context.link) co_return std::unexpected(FileIoError::stream(ErrorKind::link("closed")));
  kova::v1::StreamOpen open;
  open.set_kind(kova::v1::StreamKind::STREAM_KIND_FILE_DATA);
  open.set_file_data(std::move(header));
  auto stream = co_await run_av_stream_writer(*context.link, open, kFileDataStreamPriority, true);
  if (!stream) co_return std::unexpected(FileIoError::stream(stream.error()));
  // A run given up (its task aborted with the session) is reset, never
  // finished short: its unsent bytes no longer hold the link's send window,
  // so the session's goodbye goes out behind it.
  struct ResetUnlessFinished {
    ControlSend& stream;
    bool finished = false;
    ~ResetUnlessFinished() {
      if (!finished) stream.reset(kShortSourceReset);
    }
  } abandon{**stream};
  auto source = co_await worker.open_read(path, run.offset);
  if (!source) {
    (*stream)->reset(kShortSourceReset);
    co_return std::unexpected(FileIoError::worker(source.error()));
  }
  TransferPacer* pacer = context.pacer.get();
  for (std::uint64_t left = run.length; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min(run.chunk, left));
    auto read = co_await read_full(**source, std::span(chunk).first(n));
    if (!read) {
      // Never finish a stream short: the viewer would take the missing
      // bytes for a hash mismatch, or worse, for the end of the file.
      (*stream)->reset(kShortSourceReset);
      co_return std::unexpected(read.error());
    }
    const auto bytes = std::span<const std::uint8_t>(chunk).first(n);
    auto written = co_await write_pieces(**stream, bytes, pacer);
    if (!written) co_return std::unexpected(written.error());
    left -= n;
  }
  abandon.finished = true;
  auto finished = co_await (*stream)->finish();
  if (!finished) co_return std::unexpected(FileIoError::link(finished.error()));
  co_return std::expected<void, FileIoError>{};
}

}  // namespace

std::uint64_t run_limit(std::uint64_t chunk) {
  return std::min(std::max<std::uint64_t>(1, transfer::kMaxFrameData / chunk), kMaxRunHashes);
}

boost::asio::awaitable<void> run_download(transfer::WorkContext context, kova::v1::DownloadRequest request,
                                          std::vector<kova::v1::ChunkProof> proofs,
                                          std::shared_ptr<FileWorker> worker, transfer::ResponseSender responses,
                                          std::uint64_t id) {
  const std::uint64_t transfer = request.transfer();
  auto answer = [&](kova::v1::FilesResponse r) {
    r.set_id(id);
    (void)responses.try_send(std::move(r));
  };
  // Request check.
  for (const auto& path : request.paths()) {
    if (!transfer::is_safe_request_path(path)) {
      answer(error_response(id, transfer, 0, FileErrorCode::FILE_ERROR_BAD_PATH, {}));
      co_return;
    }
  }
  // Planning.
  kova::v1::FilesRequest work;
  work.set_id(id);
  work.set_download(request);
  auto planned = co_await worker->request(std::move(work));
  if (!planned) {
    answer(error_response(id, transfer, 0, FileErrorCode::FILE_ERROR_NOT_FOUND, planned.error().display()));
    co_return;
  }
  if (!planned->has_plan()) {
    answer(std::move(*planned));
    co_return;
  }
  kova::v1::TransferPlan plan = std::move(*planned->mutable_plan());
  for (const auto& f : plan.files()) {
    if (!transfer::is_safe_relative_path(f.path())) {
      // A plan that would name a file outside its root sends nothing.
      answer(error_response(id, transfer, 0, FileErrorCode::FILE_ERROR_BAD_PATH, {}));
      co_return;
    }
  }
  const std::uint64_t chunk = transfer::effective_chunk_size(plan.chunk_size());
  std::uint64_t total_bytes = 0;
  for (const auto& f : plan.files()) total_bytes += f.size();
  auto find_file = [&](std::uint32_t index) -> const kova::v1::PlannedFile* {
    for (const auto& f : plan.files()) {
      if (f.index() == index && !f.dir()) return &f;
    }
    return nullptr;
  };

  // Resume proofs: each chunk re-read and re-hashed with a source of its own.
  std::unordered_map<std::uint32_t, std::set<std::uint32_t>> have;
  std::vector<std::uint8_t> buffer;
  for (const auto& proof : proofs) {
    const auto* f = find_file(proof.file());
    if (!f) continue;
    const std::string path = transfer::join_path(plan.root(), f->path());
    std::set<std::uint32_t> accepted;
    for (std::size_t i = 0; i < proof.chunk_hashes().size(); ++i) {
      const auto& claimed = proof.chunk_hashes()[i];
      const std::uint32_t n = proof.first_chunk() + static_cast<std::uint32_t>(i);
      const std::uint64_t start = std::uint64_t{n} * chunk;
      if (claimed.size() != 32 || start > f->size()) continue;
      auto source = co_await worker->open_read(path, start);
      if (!source) continue;
      buffer.resize(static_cast<std::size_t>(std::min(chunk, f->size() - start)));
      auto read = co_await read_full(**source, buffer);
      if (!read) continue;
      const auto hash = transfer::chunk_hash(buffer);
      if (std::equal(hash.begin(), hash.end(), claimed.begin(),
                     [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
        accepted.insert(n);
      }
    }
    kova::v1::ResumeAnswer resume;
    resume.set_transfer(transfer);
    resume.set_file(f->index());
    resume.set_have_chunks(std::vector<std::uint32_t>(accepted.begin(), accepted.end()));
    resume.set_first_chunk(proof.first_chunk());
    resume.set_checked_chunks(static_cast<std::uint32_t>(proof.chunk_hashes().size()));
    kova::v1::FilesResponse r;
    r.set_resume(std::move(resume));
    answer(std::move(r));
    have[f->index()] = std::move(accepted);
  }
  buffer = {};

  // Announcement, with the chunk size in force.
  {
    kova::v1::TransferPlan announced = plan;
    announced.set_chunk_size(static_cast<std::uint32_t>(chunk));
    kova::v1::FilesResponse r;
    r.set_plan(std::move(announced));
    answer(std::move(r));
  }

  // The files, one after the other, run by run.
  const std::uint64_t limit = run_limit(chunk);
  std::uint64_t done_bytes = 0;
  std::vector<std::uint8_t> chunk_buffer;
  for (const auto& f : plan.files()) {
    if (f.dir() || f.size() == 0) continue;
    if (!context.files_allowed()) co_return;
    const std::string path = transfer::join_path(plan.root(), f.path());
    const auto it = have.find(f.index());
    static const std::set<std::uint32_t> kNone;
    const std::set<std::uint32_t>& held = it == have.end() ? kNone : it->second;
    done_bytes += held.size() * chunk;
    const std::uint64_t count = transfer::chunk_count(f.size(), chunk);
    std::uint64_t sent = 0;
    for (std::uint64_t c = 0; c < count;) {
      if (held.contains(static_cast<std::uint32_t>(c))) {
        ++c;
        continue;
      }
      std::uint64_t last = c;
      while (last + 1 < count && !held.contains(static_cast<std::uint32_t>(last + 1)) && last + 1 - c < limit) ++last;
      Run run{f.index(), c * chunk, std::min(f.size(), (last + 1) * chunk) - c * chunk, chunk};
      auto result = co_await send_run(context, *worker, path, transfer, run, chunk_buffer);
      if (!result) {
        answer(error_response(id, transfer, f.index(), FileErrorCode::FILE_ERROR_IO, transfer::TransferError::io(result.error()).display()));
        co_return;
      }
      sent += run.length;
      c = last + 1;
    }
    done_bytes += sent;
    kova::v1::TransferProgress progress;
    progress.set_transfer(transfer);
    progress.set_done_bytes(std::min(done_bytes, total_bytes));
    progress.set_total_bytes(total_bytes);
    kova::v1::FilesResponse r;
    r.set_progress(std::move(progress));
    answer(std::move(r));
  }

  // Completion.
  if (context.activity) {
    std::uint32_t files = 0;
    for (const auto& f : plan.files()) files += f.dir() ? 0 : 1;
    ActivitySender activity = *context.activity;
    (void)activity.try_send(activity::FileTransfer{false, files, total_bytes, {}});
  }
  kova::v1::TransferDone done;
  done.set_transfer(transfer);
  for (const auto& f : plan.files()) done.add_saved_paths(f.path());
  kova::v1::FilesResponse r;
  r.set_done(std::move(done));
  answer(std::move(r));
}

}  // namespace kova_session::download
