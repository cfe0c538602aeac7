#include "kova_view/viewer_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "kova_rt/mpsc.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/control/control_frames.hpp"
#include "kova_session/files/transfer.hpp"
#include "kova_session/streams/stream_framing.hpp"
#include "kova_session/streams/stream_open.hpp"

namespace kova_view {

namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Largest files frame either way.
constexpr std::size_t kViewerFilesFrame = 4u << 20;
// The most body bytes reserved ahead for one host stream.
constexpr std::uint64_t kMaxHostStreamBody = 256u << 20;

asio::awaitable<bool> send_bytes(kova_net::LinkSend& s, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await s.write(bytes);
    if (!n || *n == 0) co_return false;
    bytes = bytes.subspan(*n);
  }
  co_return true;
}

asio::awaitable<bool> send_message(kova_net::LinkSend& s, const kova_wire::Message& m) {
  auto frame = kova_session::encode_frame(m, kViewerFilesFrame);
  co_return frame && co_await send_bytes(s, kova_session::frame_bytes(*frame));
}

// A files stream as the viewer holds it: requests out, responses in.
struct FilesStream {
  std::unique_ptr<kova_net::LinkSend> send;
  std::unique_ptr<kova_net::LinkRecv> recv;
  kova_session::StreamFrameReader reader{kViewerFilesFrame};

  static asio::awaitable<std::expected<FilesStream, std::string>> open(kova_net::Link& link) {
    auto bi = co_await link.open_bi(0);
    if (!bi) co_return std::unexpected(std::string("no files stream"));
    FilesStream s{std::move(bi->first), std::move(bi->second)};
    kova::v1::StreamOpen open;
    open.set_kind(kova::v1::StreamKind::STREAM_KIND_FILES);
    if (!co_await send_message(*s.send, open)) co_return std::unexpected(std::string("files header not sent"));
    co_return std::move(s);
  }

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
  auto task = kova_rt::spawn(co_await asio::this_coro::executor, std::move(body), "viewer-files");
  auto r = co_await kova_rt::select(task.on_join(), kova_rt::on_timeout(clock, limit));
  if (r.index() == 1) {
    (void)co_await task.shutdown();
    co_return late;
  }
  auto& got = std::get<0>(r);
  if (!got) co_return late;
  co_return std::move(*got);
}

// A host stream read whole: its header and the bytes behind it.
struct HostStream {
  kova::v1::StreamOpen header;
  Bytes body;
};

asio::awaitable<std::expected<HostStream, std::string>> read_host_stream(kova_net::LinkRecv& recv) {
  kova_session::StreamFrameReader reader(kova_session::kMaxStreamOpen);
  Bytes buf(65'536);
  HostStream out;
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
        // The body's size is known up front for file data and blobs: room
        // for it at once (within a run's 256 MiB) spares the copies of growth.
        const std::uint64_t announced = out.header.has_file_data() ? out.header.file_data().length()
                                        : out.header.has_blob()    ? out.header.blob().size()
                                                                   : 0;
        out.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(announced, kMaxHostStreamBody)));
        // What came behind the header belongs to the body.
        out.body.assign(raw.end() - static_cast<std::ptrdiff_t>(reader.buffered()), raw.end());
        raw = {};
      }
    }
    auto n = co_await recv.read(buf);
    if (!n) co_return std::unexpected("stream failed: " + n.error().text());
    if (*n == 0) break;
    if (have_header) {
      out.body.insert(out.body.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    } else {
      reader.append(std::span(buf).first(*n));
      raw.insert(raw.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }
  if (!have_header) co_return std::unexpected(std::string("stream ended before its header"));
  co_return std::move(out);
}

// Accepts the host's streams one after the other and hands each FILE_DATA
// stream over whole; a stream that fails is handed over as its failure.
using RunItem = std::expected<HostStream, std::string>;
asio::awaitable<void> accept_runs(std::shared_ptr<kova_net::Link> link, kova_rt::mpsc::Sender<RunItem> out) {
  for (;;) {
    auto recv = co_await link->accept_uni();
    if (!recv) co_return;
    auto stream = co_await read_host_stream(**recv);
    if (stream && stream->header.kind() != kova::v1::StreamKind::STREAM_KIND_FILE_DATA) continue;
    if (!out.try_send(std::move(stream))) co_return;
  }
}

struct AbortOnExit {
  kova_rt::JoinHandle<void>& task;
  ~AbortOnExit() { task.abort(); }
};

asio::awaitable<ViewerDownloadReport> run_download(std::shared_ptr<kova_net::Link> link, ViewerDownload d) {
  ViewerDownloadReport report;
  auto fail = [&](std::string why) {
    report.failure = std::move(why);
    return report;
  };
  auto [runs_tx, runs_rx] = kova_rt::mpsc::unbounded_channel<RunItem>();
  auto acceptor = kova_rt::spawn(co_await asio::this_coro::executor, accept_runs(link, std::move(runs_tx)),
                                 "viewer-runs");
  AbortOnExit stop_acceptor{acceptor};
  auto files = co_await FilesStream::open(*link);
  if (!files) co_return fail(files.error());
  std::uint64_t id = 1;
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
      held[r->resume().file()] = std::set<std::uint32_t>(have.begin(), have.end());
    }
    if (r->has_error()) co_return fail("host error: " + r->error().detail());
    if (r->has_done()) break;
  }
  if (!plan) co_return fail("Done without a plan");
  const std::uint64_t chunk = plan->chunk_size();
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
    const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) co_return fail("cannot create " + local.string());
    ::close(fd);
    by_index[f.index()] = &f;
    const std::uint64_t count = (f.size() + chunk - 1) / chunk;
    for (std::uint64_t c = 0; c < count; ++c) {
      if (held[f.index()].contains(static_cast<std::uint32_t>(c))) continue;
      expected += std::min(f.size(), (c + 1) * chunk) - c * chunk;
    }
  }
  while (report.data_bytes < expected) {
    auto item = co_await runs_rx.recv();
    if (!item) co_return fail("the link ended before every run came");
    if (!*item) co_return fail(item->error());
    const auto& h = (*item)->header.file_data();
    const Bytes& body = (*item)->body;
    report.runs.push_back(h);
    auto it = by_index.find(h.file());
    if (h.transfer() != d.transfer || it == by_index.end()) co_return fail("a run of no planned file");
    if (body.size() != h.length()) co_return fail("a run shorter or longer than its header says");
    if (h.offset() % chunk != 0 || h.offset() + h.length() > it->second->size()) co_return fail("a run out of place");
    std::size_t at = 0;
    for (const auto& hash : h.chunk_hashes()) {
      const std::size_t n = std::min<std::size_t>(chunk, body.size() - at);
      const auto mine = kova_session::transfer::chunk_hash(std::span(body).subspan(at, n));
      if (hash.size() != mine.size() || !std::equal(mine.begin(), mine.end(), hash.begin(), [](std::uint8_t a, char b) {
            return a == static_cast<std::uint8_t>(b);
          })) {
        co_return fail("a chunk does not match its hash");
      }
      at += n;
    }
    if (at != body.size()) co_return fail("a run with too few hashes");
    const fs::path local = fs::path(d.into) / it->second->path();
    const int fd = ::open(local.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written =
        fd >= 0 && ::pwrite(fd, body.data(), body.size(), static_cast<off_t>(h.offset())) == static_cast<ssize_t>(body.size());
    if (fd >= 0) ::close(fd);
    if (!written) co_return fail("cannot write " + local.string());
    report.data_bytes += body.size();
  }
  if (report.data_bytes != expected) co_return fail("more file bytes than the plan holds");
  co_return report;
}

}  // namespace

asio::awaitable<std::expected<kova::v1::FilesResponse, std::string>> files_request(std::shared_ptr<kova_net::Link> link,
                                                                                  kova_rt::Clock& clock,
                                                                                  kova::v1::FilesRequest request,
                                                                                  kova_rt::Duration limit) {
  using Answer = std::expected<kova::v1::FilesResponse, std::string>;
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
  const auto limit = download.limit;
  auto body = run_download(std::move(link), std::move(download));
  ViewerDownloadReport late;
  late.failure = "the download did not end in time";
  co_return co_await within<ViewerDownloadReport>(clock, limit, std::move(body), std::move(late));
}

asio::awaitable<std::expected<ViewerBlob, std::string>> receive_blob(std::shared_ptr<kova_net::Link> link,
                                                                     kova_rt::Clock& clock, kova_rt::Duration limit) {
  using Answer = std::expected<ViewerBlob, std::string>;
  auto body = [](std::shared_ptr<kova_net::Link> link) -> asio::awaitable<Answer> {
    auto recv = co_await link->accept_uni();
    if (!recv) co_return std::unexpected(std::string("no stream from the host"));
    auto stream = co_await read_host_stream(**recv);
    if (!stream) co_return std::unexpected(stream.error());
    if (!stream->header.has_blob()) co_return std::unexpected(std::string("not a BLOB stream"));
    co_return ViewerBlob{stream->header.blob(), std::move(stream->body)};
  };
  auto receive = body(std::move(link));
  Answer late = std::unexpected(std::string("no blob in time"));
  co_return co_await within<Answer>(clock, limit, std::move(receive), std::move(late));
}

}  // namespace kova_view
