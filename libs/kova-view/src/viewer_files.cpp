/*
 * Moves files and blobs between a viewer and its host over one link. Requests and their answers
 * travel as framed messages on a two-way files stream, while file data and blobs travel on one-way
 * streams that begin with a framed header and go on as raw bytes. An acceptor task gives each
 * incoming one-way stream its own reader, and the readers queue whole streams by kind for the
 * download and blob code to take. A download first reads answers until Done, then collects runs
 * until the planned bytes are there; an upload waits for its plan to be accepted before it sends
 * any run. The public calls run such an exchange as a task under a time limit, and ordinary
 * failures come back as text in the result.
 */
#include "kova_view/viewer_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kova_rt/mpsc.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/control/control_frames.hpp"
#include "kova_session/files/transfer.hpp"
#include "kova_session/streams/stream_framing.hpp"
#include "kova_session/streams/stream_open.hpp"
#include "kova_wire/names.hpp"

namespace kova_view {

namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Largest files frame either way.
constexpr std::size_t kViewerFilesFrame = 4u << 20;
// The most body bytes one host stream may carry (a FILE_DATA run holds at
// most this much).
constexpr std::uint64_t kMaxHostStreamBody = 256u << 20;
// Room made ahead for a body: more grows with the bytes that came, so a
// header that announces much and sends little costs little.
constexpr std::uint64_t kBodyReserve = 1u << 20;

// A write may take only part of the span, so the rest is offered again until nothing is left. A
// count of zero is a failure, since the loop would otherwise spin without progress. An empty span
// succeeds without a write.
asio::awaitable<bool> send_bytes(kova_net::LinkSend& s, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await s.write(bytes);
    if (!n || *n == 0) co_return false;
    bytes = bytes.subspan(*n);
  }
  co_return true;
}

asio::awaitable<bool> send_message(kova_net::LinkSend& s, const kova_wire::Message& m) {
  // (No co_await inside a condition: g++ 12 gets those wrong.)
  auto frame = kova_session::encode_frame(m, kViewerFilesFrame);
  // A message that cannot be framed under the limit fails here, before a byte of it is on the
  // stream. The frame stays in this coroutine while send_bytes works on a view of it.
  if (!frame) co_return false;
  co_return co_await send_bytes(s, kova_session::frame_bytes(*frame));
}

// A files stream as the viewer holds it: requests out, responses in.
struct FilesStream {
  std::unique_ptr<kova_net::LinkSend> send;
  std::unique_ptr<kova_net::LinkRecv> recv;
  // Bytes read beyond one response wait here for the next call, so the same reader has to serve
  // the stream for its whole life.
  kova_session::StreamFrameReader reader{kViewerFilesFrame};

  // The header naming the stream's kind must be the first message on it; requests follow only once
  // this has succeeded. On failure both halves go away with the local object.
  static asio::awaitable<std::expected<FilesStream, std::string>> open(kova_net::Link& link) {
    auto bi = co_await link.open_bi(0);
    if (!bi) co_return std::unexpected(std::string("no files stream"));
    FilesStream s{std::move(bi->first), std::move(bi->second)};
    kova::v1::StreamOpen open;
    open.set_kind(kova::v1::StreamKind::STREAM_KIND_FILES);
    if (!co_await send_message(*s.send, open)) co_return std::unexpected(std::string("files header not sent"));
    co_return std::move(s);
  }

  // Frames already buffered are handed out before the link is read again, so two responses that
  // came in one read are returned by two calls. There is no time limit in here: a caller that
  // needs one wraps the call in within(). The end of the stream is an error, as a caller asks only
  // while it still expects an answer.
  asio::awaitable<std::expected<kova::v1::FilesResponse, std::string>> next() {
    Bytes buf(16'384);
    for (;;) {
      auto frame = reader.next_frame();
      if (!frame) co_return std::unexpected(std::string("bad frame on the files stream"));
      if (*frame) {
        auto r = kova::v1::FilesResponse::decode(kova_wire::as_chars(**frame), kova_wire::Profile::Strict);
        if (!r) co_return std::unexpected(std::string("undecodable files response"));
        co_return std::move(*r);
      }
      auto n = co_await recv->read(buf);
      if (!n || *n == 0) co_return std::unexpected(std::string("the files stream ended"));
      reader.append(std::span(buf).first(*n));
    }
  }
};

// Runs `body` within `limit`; a late one is stopped and reported as `late`.
template <class T>
asio::awaitable<T> within(kova_rt::Clock& clock, kova_rt::Duration limit, asio::awaitable<T> body, T late) {
  // The body gets a task of its own, so that the select below can give up on it while it is still
  // waiting on the link.
  auto task = kova_rt::spawn(co_await asio::this_coro::executor, std::move(body), "viewer-files");
  auto r = co_await kova_rt::select(task.on_join(), kova_rt::on_timeout(clock, limit));
  // Index 1 is the timeout. The stop is awaited before returning because the body may use objects
  // of the caller by reference, such as the receiver that run_download reads from.
  if (r.index() == 1) {
    (void)co_await task.shutdown();
    co_return late;
  }
  auto& got = std::get<0>(r);
  // A task that was joined without a value has nothing to return, so it is answered with `late` as
  // well.
  if (!got) co_return late;
  co_return std::move(*got);
}

// Reads a stream in two phases: framed until the header is whole, raw from then on until the
// stream ends. The body's length is limited but not compared with the length the header announces,
// so that comparison is left to the caller.
asio::awaitable<std::expected<HostStream, std::string>> read_host_stream(kova_net::LinkRecv& recv) {
  kova_session::StreamFrameReader reader(kova_session::kMaxStreamOpen);
  Bytes buf(65'536);
  HostStream out;
  // The frame reader tells how many bytes it still holds behind the header. Keeping a copy of all
  // that was read lets that tail be cut out: if 1000 bytes came and the header's frame took 60,
  // buffered() is 940 and the last 940 bytes of `raw` begin the body.
  Bytes raw;  // what came before the header was cut
  bool have_header = false;
  for (;;) {
    if (!have_header) {
      auto frame = reader.next_frame();
      if (!frame) co_return std::unexpected(std::string("bad stream header frame"));
      if (*frame) {
        auto open = kova::v1::StreamOpen::decode(kova_wire::as_chars(**frame), kova_wire::Profile::Strict);
        if (!open) co_return std::unexpected(std::string("undecodable stream header"));
        out.header = std::move(*open);
        have_header = true;
        const std::uint64_t announced = out.header.has_file_data() ? out.header.file_data().length()
                                        : out.header.has_blob()    ? out.header.blob().size()
                                                                   : 0;
        if (announced > kMaxHostStreamBody) co_return std::unexpected(std::string("a host stream above 256 MiB"));
        // The reservation is only a start: a header announcing 200 MiB reserves 1 MiB here, and
        // the vector grows as data comes in.
        out.bytes.reserve(static_cast<std::size_t>(std::min(announced, kBodyReserve)));
        // What came behind the header belongs to the body.
        out.bytes.assign(raw.end() - static_cast<std::ptrdiff_t>(reader.buffered()), raw.end());
        raw = {};
      }
    }
    // The announced length is only a claim, so the real size is checked too, ahead of each read.
    // The body can thus pass the limit by at most one buffer of 65,536 bytes before it is refused.
    if (out.bytes.size() > kMaxHostStreamBody) co_return std::unexpected(std::string("a host stream above 256 MiB"));
    auto n = co_await recv.read(buf);
    if (!n) co_return std::unexpected("stream failed: " + n.error().text());
    if (*n == 0) break;
    if (have_header) {
      out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    } else {
      reader.append(std::span(buf).first(*n));
      raw.insert(raw.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }
  if (!have_header) co_return std::unexpected(std::string("stream ended before its header"));
  co_return std::move(out);
}

using RunItem = HostStreams::Item;

// Reads one stream the host opened and hands it to the channel of its kind;
// a kind nobody asks for is read to its end and thrown away.
asio::awaitable<void> read_one_host_stream(std::unique_ptr<kova_net::LinkRecv> recv,
                                           kova_rt::mpsc::Sender<RunItem> file_data, kova_rt::mpsc::Sender<RunItem> blobs,
                                           std::shared_ptr<std::atomic<std::uint64_t>> drained) {
  // This reader serves streams whose kind is not known beforehand, so the header decides where the
  // body goes. A header that cannot be read stops the stream, and nothing is queued for it.
  kova_session::StreamFrameReader reader(kova_session::kMaxStreamOpen);
  Bytes buf(16'384);
  // The header first, byte by byte is not needed: what follows it is kept.
  std::optional<kova::v1::StreamOpen> header;
  Bytes raw;
  while (!header) {
    auto frame = reader.next_frame();
    if (!frame) {
      recv->stop(1);
      co_return;
    }
    if (*frame) {
      auto open = kova::v1::StreamOpen::decode(kova_wire::as_chars(**frame), kova_wire::Profile::Strict);
      if (!open) {
        recv->stop(1);
        co_return;
      }
      header = std::move(*open);
      break;
    }
    auto n = co_await recv->read(buf);
    // A stream that fails or ends before its header is dropped silently: without a header there is
    // no telling which queue should hear of it.
    if (!n || *n == 0) co_return;
    reader.append(std::span(buf).first(*n));
    raw.insert(raw.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  using Kind = kova::v1::StreamKind;
  // The kind and the part that is filled in must agree. A stream that says FILE_DATA but carries
  // no file_data part counts as neither, and is drained like the kinds nobody asks for.
  const bool file_run = header->kind() == Kind::STREAM_KIND_FILE_DATA && header->has_file_data();
  const bool blob = header->kind() == Kind::STREAM_KIND_BLOB && header->has_blob();
  if (!file_run && !blob) {
    // The cursor stream, screen updates: nothing of this viewer reads them.
    drained->fetch_add(1);
    // The stream was counted when its header was read, not at its end, so a long-lived one shows
    // in the count while it is still open. The loop then keeps taking its bytes and reuses the one
    // buffer.
    for (;;) {
      auto n = co_await recv->read(buf);
      if (!n || *n == 0) co_return;
    }
  }
  HostStream out;
  out.header = std::move(*header);
  const std::uint64_t announced = file_run ? out.header.file_data().length() : out.header.blob().size();
  std::string failure;
  // An announced length above the limit sets the failure at once, so the read loop below is not
  // entered and no body is gathered.
  if (announced > kMaxHostStreamBody) {
    failure = "a host stream above 256 MiB";
  } else {
    out.bytes.reserve(static_cast<std::size_t>(std::min(announced, kBodyReserve)));
    out.bytes.assign(raw.end() - static_cast<std::ptrdiff_t>(reader.buffered()), raw.end());
  }
  raw = {};
  while (failure.empty()) {
    // Checked before each read, so that surplus bytes which came together with the header are
    // caught too: with 100 announced and 120 already here, the stream fails without another read.
    // A body that ends short passes; run_download and fetch_format compare the lengths themselves.
    if (out.bytes.size() > announced) {
      failure = "a host stream longer than its header says";
      break;
    }
    auto n = co_await recv->read(buf);
    if (!n) {
      failure = "stream failed: " + n.error().text();
      break;
    }
    if (*n == 0) break;
    out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  const bool whole = failure.empty();
  if (!whole) recv->stop(1);
  RunItem item = whole ? RunItem(std::move(out)) : RunItem(std::unexpected(std::move(failure)));
  // A failed run is still queued, so that run_download ends with the reason instead of waiting for
  // bytes that will not come. A failed blob is not queued, and whoever waits for it runs into the
  // time limit. A send that fails is ignored, as then nobody is left to receive the item.
  if (whole && blob) {
    (void)blobs.try_send(std::move(item));
  } else if (file_run) {
    (void)file_data.try_send(std::move(item));
  }
}

// Accepts the host's streams and starts a reader for each; the readers end
// with the acceptor.
asio::awaitable<void> accept_host_streams(std::shared_ptr<kova_net::Link> link, kova_rt::mpsc::Sender<RunItem> file_data,
                                          kova_rt::mpsc::Sender<RunItem> blobs,
                                          std::shared_ptr<std::atomic<std::uint64_t>> drained) {
  std::vector<kova_rt::JoinHandle<void>> readers;
  // Runs when the coroutine returns as well as when its task is aborted and the frame destroyed.
  // It is declared after `readers`, so it is destroyed first and the handles are still there to
  // abort.
  struct AbortReaders {
    std::vector<kova_rt::JoinHandle<void>>& readers;
    ~AbortReaders() {
      for (auto& r : readers) r.abort();
    }
  } abort_readers{readers};
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto recv = co_await link->accept_uni();
    // Once the link gives no more streams, the return aborts the readers and lets go of the
    // senders. The queues then end, which is how run_download and blob() learn that nothing more
    // will come.
    if (!recv) co_return;
    // Finished readers are removed before each new one is added, so the list does not grow with
    // every stream of a long session. Readers run side by side, so streams may be queued in
    // another order than they were opened.
    std::erase_if(readers, [](const kova_rt::JoinHandle<void>& r) { return r.is_finished(); });
    readers.push_back(
        kova_rt::spawn(ex, read_one_host_stream(std::move(*recv), file_data, blobs, drained), "viewer-host-stream"));
  }
}

struct AbortOnExit {
  kova_rt::JoinHandle<void>& task;
  ~AbortOnExit() { task.abort(); }
};

// Proofs and the download request go out first, then the answers are read up to Done, and only
// then are the runs taken. Runs that arrive earlier wait in the queue. `runs_rx` is held by
// reference and must outlive this coroutine.
asio::awaitable<ViewerDownloadReport> run_download(std::shared_ptr<kova_net::Link> link,
                                                   kova_rt::mpsc::Receiver<RunItem>& runs_rx, ViewerDownload d) {
  ViewerDownloadReport report;
  // Returns the report with all that was gathered so far, so a failed download still shows its
  // responses and runs.
  auto fail = [&](std::string why) {
    report.failure = std::move(why);
    return report;
  };
  auto files = co_await FilesStream::open(*link);
  if (!files) co_return fail(files.error());
  std::uint64_t id = 1;
  // Each proof takes an id of its own and the download the next one: two proofs get 1 and 2, the
  // download 3. They share one stream, which keeps them in this order.
  for (const auto& proof : d.proofs) {
    kova::v1::FilesRequest r;
    r.set_id(id++);
    r.set_resume_check(proof);
    if (!co_await send_message(*files->send, r)) co_return fail("resume check not sent");
  }
  kova::v1::FilesRequest request;
  request.set_id(id);
  auto* download = request.mutable_download();
  download->set_transfer(d.transfer);
  download->set_paths(d.paths);
  download->set_chunk_size(d.chunk_size);
  if (!co_await send_message(*files->send, request)) co_return fail("download not sent");

  // The responses up to Done or an Error.
  std::optional<kova::v1::TransferPlan> plan;
  std::map<std::uint32_t, std::set<std::uint32_t>> held;
  for (;;) {
    auto r = co_await files->next();
    if (!r) co_return fail(r.error());
    report.responses.push_back(*r);
    if (r->has_plan()) plan = r->plan();
    if (r->has_resume()) {
      const auto& have = r->resume().have_chunks();
      // A later resume answer for the same file replaces the earlier one here, whereas the upload
      // merges them.
      held[r->resume().file()] = std::set<std::uint32_t>(have.begin(), have.end());
    }
    // An error ends the download whatever request it answers, a resume check included.
    if (r->has_error()) co_return fail("host error: " + r->error().detail());
    // Done closes the answers only. The runs come on streams of their own and may still be under
    // way, so they are counted against the plan below.
    if (r->has_done()) break;
  }
  if (!plan) co_return fail("Done without a plan");
  const std::uint64_t chunk = plan->chunk_size();
  // The chunk size divides and takes remainders below, so zero has to be refused first.
  if (chunk == 0) co_return fail("a plan without a chunk size");

  // What the runs must bring: every chunk of every file that was not held.
  std::uint64_t expected = 0;
  std::map<std::uint32_t, const kova::v1::PlannedFile*> by_index;
  namespace fs = std::filesystem;
  for (const auto& f : plan->files()) {
    const fs::path local = fs::path(d.into) / f.path();
    std::error_code ec;
    if (f.dir()) {
      fs::create_directories(local, ec);
      continue;
    }
    fs::create_directories(local.parent_path(), ec);
    // The file is opened without O_TRUNC, because held chunks are not sent again and must stay in
    // place. Creating it here also covers empty files, for which no run comes, and lets the later
    // open do without O_CREAT.
    const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) co_return fail("cannot create " + local.string());
    ::close(fd);
    // The pointers lead into `plan`, which must not change from here on. Directories are left out,
    // so a run that names one is refused.
    by_index[f.index()] = &f;
    // Rounded up so that a short last chunk counts. A file of 10 bytes with chunks of 4 gives (10
    // + 3) / 4 = 3 chunks of 4, 4 and 2 bytes; if chunk 1 is held, 6 bytes are expected.
    const std::uint64_t count = (f.size() + chunk - 1) / chunk;
    for (std::uint64_t c = 0; c < count; ++c) {
      if (held[f.index()].contains(static_cast<std::uint32_t>(c))) continue;
      expected += std::min(f.size(), (c + 1) * chunk) - c * chunk;
    }
  }
  // Counted in bytes, not in runs, since the host chooses how many chunks it puts into one run.
  // When everything was held, nothing is expected and the loop is skipped.
  while (report.data_bytes < expected) {
    auto item = co_await runs_rx.recv();
    if (!item) co_return fail("the link ended before every run came");
    if (!*item) co_return fail(item->error());
    const auto& h = (*item)->header.file_data();
    const Bytes& body = (*item)->bytes;
    report.runs.push_back(h);
    auto it = by_index.find(h.file());
    if (h.transfer() != d.transfer || it == by_index.end()) co_return fail("a run of no planned file");
    if (body.size() != h.length()) co_return fail("a run shorter or longer than its header says");
    // A run has to begin on a chunk boundary, because its hashes are checked chunk by chunk from
    // its first byte.
    if (h.offset() % chunk != 0 || h.offset() + h.length() > it->second->size()) co_return fail("a run out of place");
    std::size_t at = 0;
    for (const auto& hash : h.chunk_hashes()) {
      const std::size_t n = std::min<std::size_t>(chunk, body.size() - at);
      const auto mine = kova_session::transfer::chunk_hash(std::span(body).subspan(at, n));
      // The hash travels as a string, and char may be signed: without the cast a byte of 0x90
      // could compare as -112 against 144 and a good chunk would be refused.
      if (hash.size() != mine.size() || !std::equal(mine.begin(), mine.end(), hash.begin(), [](std::uint8_t a, char b) {
            return a == static_cast<std::uint8_t>(b);
          })) {
        co_return fail("a chunk does not match its hash");
      }
      at += n;
    }
    // The hashes must cover the whole body. Both checks come before the write, so no part of a run
    // that fails them reaches the file.
    if (at != body.size()) co_return fail("a run with too few hashes");
    const fs::path local = fs::path(d.into) / it->second->path();
    const int fd = ::open(local.c_str(), O_WRONLY | O_CLOEXEC);
    // Writing at the run's own offset makes the order in which runs arrive irrelevant. A write
    // that takes only part of the body counts as failed.
    const bool written =
        fd >= 0 && ::pwrite(fd, body.data(), body.size(), static_cast<off_t>(h.offset())) == static_cast<ssize_t>(body.size());
    if (fd >= 0) ::close(fd);
    if (!written) co_return fail("cannot write " + local.string());
    report.data_bytes += body.size();
  }
  if (report.data_bytes != expected) co_return fail("more file bytes than the plan holds");
  co_return report;
}

// Chunks sent on one FILE_DATA stream at most: the run is held in memory.
constexpr std::uint64_t kUploadRunBytes = 16u << 20;

std::string describe_file_error(const kova::v1::FileError& e) {
  std::string s(kova_wire::enum_name(e.code()));
  if (!e.detail().empty()) s += ": " + e.detail();
  return s;
}

// Works in stages: plan the local files, send the plan, wait for its acceptance, send the missing
// chunks in runs, then wait for the host to finish. A file's position in `u.files` is its index in
// the plan, in the resume answers and in the run headers, so the list must keep its order
// throughout.
asio::awaitable<ViewerUploadReport> run_upload(std::shared_ptr<kova_net::Link> link, kova_rt::Clock& clock,
                                               ViewerUpload u) {
  namespace fs = std::filesystem;
  ViewerUploadReport report;
  auto fail = [&](std::string why) {
    report.failure = std::move(why);
    return report;
  };
  // The host hashes with the chunk size it settles on; so does the viewer.
  const std::uint64_t chunk = kova_session::transfer::effective_chunk_size(u.chunk_size);
  kova::v1::TransferPlan plan;
  plan.set_transfer(u.transfer);
  plan.set_root(u.root);
  plan.set_chunk_size(static_cast<std::uint32_t>(chunk));
  for (std::uint32_t i = 0; i < u.files.size(); ++i) {
    std::error_code ec;
    const auto& local = u.files[i];
    if (!fs::is_regular_file(local, ec)) co_return fail("not a file: " + local.string());
    const auto size = fs::file_size(local, ec);
    const auto written = fs::last_write_time(local, ec);
    if (ec) co_return fail("cannot read " + local.string());
    // The epoch of the file clock is up to the library, so the time is converted to the system
    // clock before it is counted in milliseconds since 1970.
    const auto modified = std::chrono::file_clock::to_sys(written);
    kova::v1::PlannedFile f;
    f.set_index(i);
    f.set_path(local.filename().string());
    f.set_size(size);
    f.set_modified_ms(std::chrono::duration_cast<std::chrono::milliseconds>(modified.time_since_epoch()).count());
    // The list of manifest hashes may be shorter than the list of files; files beyond its end go
    // without one.
    if (i < u.manifest_hashes.size()) f.set_manifest_hash(u.manifest_hashes[i]);
    plan.add_files(std::move(f));
  }
  auto files = co_await FilesStream::open(*link);
  if (!files) co_return fail(files.error());
  kova::v1::FilesRequest request;
  request.set_id(1);
  *request.mutable_upload() = plan;
  if (!co_await send_message(*files->send, request)) co_return fail("upload plan not sent");
  if (u.cancel_behind_plan) {
    // On the plan's stream, so that it comes to the host behind the plan;
    // whatever the plan is answered with meanwhile is kept as it comes.
    kova::v1::FilesRequest cancel;
    cancel.set_id(2);
    cancel.set_cancel(u.transfer);
    const auto sent = clock.now();
    if (!co_await send_message(*files->send, cancel)) co_return fail("cancel not sent");
    for (;;) {
      auto r = co_await files->next();
      if (!r) co_return fail(r.error());
      report.responses.push_back(*r);
      // The plan has id 1 and the cancel id 2, so this skips what still answers the plan. An error
      // for the plan therefore does not end this loop, but it is kept in the report.
      if (r->id() != 2) continue;
      // CANCELLED arrives as an error and is the one answer that counts as success here. No file
      // data is sent on this path.
      if (!r->has_error() || r->error().code() != kova::v1::FileErrorCode::FILE_ERROR_CANCELLED) {
        co_return fail("the host answered the cancel otherwise");
      }
      report.cancel_answered_after = clock.now() - sent;
      (void)files->send->finish();
      co_return report;
    }
  }

  // The acceptance: what the host holds already, then Ok; a plan whose
  // files were all complete is done at once.
  std::map<std::uint32_t, std::set<std::uint32_t>> held;
  bool done = false;
  std::uint64_t done_bytes = 0;
  // Takes in one response for each of the waiting loops below and returns why to give up, or an
  // empty string to go on. An error ends the upload only if it answers the plan or names this
  // transfer. Progress replaces `done_bytes` instead of adding to it, as the value is a total.
  auto take = [&](const kova::v1::FilesResponse& r) -> std::string {
    report.responses.push_back(r);
    if (r.has_error() && (r.id() == 1 || r.error().transfer() == u.transfer)) {
      return "the host refused the upload: " + describe_file_error(r.error());
    }
    if (r.has_resume() && r.resume().transfer() == u.transfer) {
      const auto& have = r.resume().have_chunks();
      held[r.resume().file()].insert(have.begin(), have.end());
      report.resumed_chunks += have.size();
    }
    if (r.has_progress() && r.progress().transfer() == u.transfer) done_bytes = r.progress().done_bytes();
    if (r.has_done() && r.done().transfer() == u.transfer) {
      done = true;
      report.saved_paths.assign(r.done().saved_paths().begin(), r.done().saved_paths().end());
    }
    return {};
  };
  // No data goes out before the Ok, because the resume answers read on the way decide which chunks
  // are left out. An Ok that carries false is a refusal.
  for (bool accepted = false; !accepted;) {
    auto r = co_await files->next();
    if (!r) co_return fail(r.error());
    if (auto why = take(*r); !why.empty()) co_return fail(std::move(why));
    if (r->has_ok() && r->id() == 1) {
      if (!r->ok()) co_return fail("the host did not accept the upload plan");
      accepted = true;
    }
  }

  Bytes run;
  // Without a limit the largest value stands for endless. A limit of 0 sends no chunk at all.
  std::uint64_t chunks_left = u.stop_after_chunks.value_or(UINT64_MAX);
  // What the host's progress counts once the chunks sent are recorded.
  std::uint64_t expect_done = 0;
  for (std::uint32_t i = 0; i < u.files.size(); ++i) {
    const std::uint64_t size = plan.files()[i].size();
    const std::uint64_t count = (size + chunk - 1) / chunk;
    // Starts with the chunks the host already holds, as they count towards the progress that is
    // awaited after an early stop.
    std::uint64_t file_chunks = held[i].size();
    const int fd = ::open(u.files[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) co_return fail("cannot open " + u.files[i].string());
    // Closes the file on each way out of this pass, be it the end of the loop, a failure that
    // returns, or the time limit destroying the coroutine.
    struct CloseFd {
      int fd;
      ~CloseFd() { ::close(fd); }
    } close_fd{fd};
    for (std::uint64_t c = 0; c < count && chunks_left > 0;) {
      if (held[i].contains(static_cast<std::uint32_t>(c))) {
        ++c;
        continue;
      }
      // A run of chunks the host lacks, up to the run limit.
      const std::uint64_t first = c;
      // A held chunk, the 16 MiB limit, the chunks still allowed or the end of the file closes a
      // run. With chunks of 4 MiB, ten of them and chunk 5 held, the runs are 0 to 3, 4 alone, and
      // 6 to 9.
      while (c < count && !held[i].contains(static_cast<std::uint32_t>(c)) && (c - first + 1) * chunk <= kUploadRunBytes &&
             c - first < chunks_left) {
        ++c;
      }
      // A single chunk above the run limit lets the loop above take nothing. It is then sent
      // alone, as the outer loop would otherwise stay on it forever.
      if (c == first) ++c;
      chunks_left -= c - first;
      file_chunks += c - first;
      const std::uint64_t offset = first * chunk;
      // The last chunk may be short: for 10 bytes in chunks of 4, a run of chunks 1 and 2 has
      // offset 4 and length min(10, 12) - 4 = 6.
      const std::uint64_t length = std::min(size, c * chunk) - offset;
      run.resize(static_cast<std::size_t>(length));
      // A read may bring less than asked, so it goes on from where it stopped. Zero bytes means
      // the file has become shorter than the plan says, and the upload fails rather than send a
      // run with a gap.
      for (std::size_t got = 0; got < run.size();) {
        const ssize_t n = ::pread(fd, run.data() + got, run.size() - got, static_cast<off_t>(offset + got));
        if (n <= 0) co_return fail("cannot read " + u.files[i].string());
        got += static_cast<std::size_t>(n);
      }
      kova::v1::StreamOpen open;
      open.set_kind(kova::v1::StreamKind::STREAM_KIND_FILE_DATA);
      auto* header = open.mutable_file_data();
      header->set_transfer(u.transfer);
      header->set_file(i);
      header->set_offset(offset);
      header->set_length(length);
      // One hash for each chunk, cut as the plan cuts them: a run of 6 bytes with chunks of 4 gets
      // one hash over 4 bytes and one over 2.
      for (std::uint64_t at = 0; at < length; at += chunk) {
        const auto hash = kova_session::transfer::chunk_hash(
            std::span(run).subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(std::min(chunk, length - at))));
        header->add_chunk_hashes(std::string(hash.begin(), hash.end()));
      }
      auto stream = co_await link->open_uni(0);
      if (!stream) co_return fail("no stream for file data");
      // A stream the host stops (an unknown transfer or file) fails the writes.
      bool sent = co_await send_message(**stream, open);
      if (sent) sent = co_await send_bytes(**stream, run);
      if (sent) sent = (*stream)->finish().has_value();
      if (!sent) {
        // The host says why on the files stream, when it says anything.
        std::string why = fmt::format("the host did not take the data of {} at {}", plan.files()[i].path(), offset);
        using Answer = std::expected<kova::v1::FilesResponse, std::string>;
        auto next = files->next();
        Answer none = std::unexpected(std::string());
        // The host may have nothing to say, so the wait is short, and its `late` value is an empty
        // error that adds nothing to the text. Only the next response is looked at.
        auto waiting = within<Answer>(clock, std::chrono::seconds(2), std::move(next), std::move(none));
        auto answer = co_await std::move(waiting);
        if (answer && answer->has_error()) why += ": " + describe_file_error(answer->error());
        co_return fail(std::move(why));
      }
      report.data_bytes += length;
    }
    expect_done += std::min(size, file_chunks * chunk);
  }

  if (u.stop_after_chunks) {
    // Left unfinished once the host has recorded what was sent.
    while (done_bytes < expect_done && !done) {
      auto r = co_await files->next();
      if (!r) co_return fail(r.error());
      if (auto why = take(*r); !why.empty()) co_return fail(std::move(why));
    }
    // A Done that came during the wait means the host had everything, so the upload does not count
    // as stopped.
    report.stopped = !done;
    co_return report;
  }

  // Progress until the host has saved every file.
  while (!done) {
    auto r = co_await files->next();
    if (!r) co_return fail(r.error());
    if (auto why = take(*r); !why.empty()) co_return fail(std::move(why));
  }
  (void)files->send->finish();
  co_return report;
}

}  // namespace

asio::awaitable<std::expected<kova::v1::FilesResponse, std::string>> files_request(std::shared_ptr<kova_net::Link> link,
                                                                                  kova_rt::Clock& clock,
                                                                                  kova::v1::FilesRequest request,
                                                                                  kova_rt::Duration limit) {
  using Answer = std::expected<kova::v1::FilesResponse, std::string>;
  // The lambda captures nothing and takes the link and the request as parameters, so both live in
  // the coroutine's own frame while it runs. Each call opens a new files stream and returns the
  // first response on it, whatever that is.
  auto body = [](std::shared_ptr<kova_net::Link> link, kova::v1::FilesRequest request) -> asio::awaitable<Answer> {
    auto files = co_await FilesStream::open(*link);
    if (!files) co_return std::unexpected(files.error());
    if (!co_await send_message(*files->send, request)) co_return std::unexpected(std::string("request not sent"));
    co_return co_await files->next();
  };
  // (Named first: g++ 12 destroys temporaries passed to a coroutine inside
  // a co_await expression twice.)
  auto exchange = body(std::move(link), std::move(request));
  Answer late = std::unexpected(std::string("no answer in time"));
  co_return co_await within<Answer>(clock, limit, std::move(exchange), std::move(late));
}

asio::awaitable<ViewerDownloadReport> download_files(std::shared_ptr<kova_net::Link> link, kova_rt::Clock& clock,
                                                     ViewerDownload download) {
  // For a link without another acceptor: two of them would divide the host's streams, and each
  // could miss runs meant for it. It starts before the request is sent, and stays until the
  // download has ended.
  HostStreams streams(link, co_await asio::this_coro::executor);
  auto body = download_files(streams, std::move(link), clock, std::move(download));
  co_return co_await std::move(body);
}

asio::awaitable<ViewerDownloadReport> download_files(HostStreams& streams, std::shared_ptr<kova_net::Link> link,
                                                     kova_rt::Clock& clock, ViewerDownload download) {
  // Read before `download` is moved into the body. The limit covers the whole exchange, from
  // opening the stream to the last write. The report for a late download is a fresh one: it lacks
  // the responses and runs seen so far, though data already written stays on disk.
  const auto limit = download.limit;
  auto body = run_download(std::move(link), streams.file_data(), std::move(download));
  ViewerDownloadReport late;
  late.failure = "the download did not end in time";
  co_return co_await within<ViewerDownloadReport>(clock, limit, std::move(body), std::move(late));
}

asio::awaitable<ViewerUploadReport> upload_files(std::shared_ptr<kova_net::Link> link, kova_rt::Clock& clock,
                                                 ViewerUpload upload) {
  // As with the download, the limit is taken out before the move, and a late upload is reported
  // without its partial results.
  const auto limit = upload.limit;
  auto body = run_upload(std::move(link), clock, std::move(upload));
  ViewerUploadReport late;
  late.failure = "the upload did not end in time";
  co_return co_await within<ViewerUploadReport>(clock, limit, std::move(body), std::move(late));
}

HostStreams::HostStreams(std::shared_ptr<kova_net::Link> link, asio::any_io_executor strand)
    : HostStreams(std::move(link), std::move(strand), kova_rt::mpsc::unbounded_channel<Item>(),
                  kova_rt::mpsc::unbounded_channel<Item>()) {}

HostStreams::HostStreams(std::shared_ptr<kova_net::Link> link, asio::any_io_executor strand, Queue file_data,
                         Queue blobs)
    : file_data_rx_(std::move(file_data.second)),
      blobs_rx_(std::move(blobs.second)),
      drained_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  // The senders move into the acceptor and only the receivers stay here, so the queues can end
  // once the acceptor and its readers are gone. The task is started in the body because it needs
  // `drained_` to be set up.
  acceptor_ = kova_rt::spawn(
      strand, accept_host_streams(std::move(link), std::move(file_data.first), std::move(blobs.first), drained_),
      "viewer-host-streams");
}

// Aborting the acceptor is enough: its own cleanup aborts the readers.
HostStreams::~HostStreams() { acceptor_.abort(); }

asio::awaitable<std::expected<HostStream, std::string>> HostStreams::blob(std::uint64_t request_id, kova_rt::Clock& clock,
                                                                         kova_rt::Duration limit) {
  // Fixed once, so blobs that arrive for other requests do not lengthen the wait.
  const auto deadline = clock.now() + limit;
  for (;;) {
    // Blobs can arrive in another order than they are asked for. One with a different id is kept
    // for a later call, and the map is searched before waiting, so fetch_format can call again
    // every 200 ms without losing a blob that came in between.
    if (auto kept = kept_blobs_.find(request_id); kept != kept_blobs_.end()) {
      auto item = std::move(kept->second);
      kept_blobs_.erase(kept);
      co_return item;
    }
    auto r = co_await kova_rt::select(blobs_rx_.on_recv(), kova_rt::on_deadline(clock, deadline));
    if (r.index() == 1) co_return std::unexpected(std::string("no blob in time"));
    auto& got = std::get<0>(r);
    if (!got) co_return std::unexpected(std::string("the link ended before the blob came"));
    // Blobs carry the request they answer; a blob that failed on the way
    // cannot be matched and is dropped.
    if (*got) {
      const std::uint64_t id = (*got)->header.blob().request_id();
      // A second blob with the same request id replaces the one still kept.
      kept_blobs_.insert_or_assign(id, std::move(*got));
    }
  }
}

asio::awaitable<std::expected<ViewerBlob, std::string>> receive_blob(std::shared_ptr<kova_net::Link> link,
                                                                     kova_rt::Clock& clock, kova_rt::Duration limit) {
  using Answer = std::expected<ViewerBlob, std::string>;
  auto body = [](std::shared_ptr<kova_net::Link> link) -> asio::awaitable<Answer> {
    // Takes the first stream the host opens, whatever its kind, so the blob has to be the next one
    // to come. As it accepts from the link itself, it should not run beside a HostStreams on the
    // same link. The kind is checked only after the whole stream was read, and neither the request
    // id nor the size is compared.
    auto recv = co_await link->accept_uni();
    if (!recv) co_return std::unexpected(std::string("no stream from the host"));
    auto stream = co_await read_host_stream(**recv);
    if (!stream) co_return std::unexpected(stream.error());
    if (!stream->header.has_blob()) co_return std::unexpected(std::string("not a BLOB stream"));
    co_return ViewerBlob{stream->header.blob(), std::move(stream->bytes)};
  };
  auto receive = body(std::move(link));
  Answer late = std::unexpected(std::string("no blob in time"));
  co_return co_await within<Answer>(clock, limit, std::move(receive), std::move(late));
}

}  // namespace kova_view
