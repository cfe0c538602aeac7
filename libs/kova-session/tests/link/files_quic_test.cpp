// The files service of a real session over QUIC on loopback, with the fake
// file worker on a temporary folder: an upload of folders, an empty file,
// 1,048,577 bytes and 40 MiB in 64 KiB chunks (the big file on two FILE_DATA
// streams at once); downloads of the same kinds with 50 MiB, a resumed
// download that brings only what the viewer lacks; the host clipboard's
// files listed and fetched through "kova-clip:"; a screenshot as a BLOB.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kova/v1/files.kova.hpp"
#include "kova_net/quic/quic_link.hpp"
#include "kova_session/control/control_frames.hpp"
#include "kova_session/files/transfer.hpp"
#include "kova_session/link/quic_viewer_link.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_session/loop/session_tasks.hpp"
#include "kova_session/streams/stream_framing.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/timer.hpp"
#include "kova_test/b3sum.hpp"
#include "kova_test/fake_file_worker.hpp"
#include "kova_test/fake_host.hpp"
#include "kova_view/viewer_files.hpp"
#include "quic_pair.hpp"

namespace kova_session {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Plans, hashes and offsets all use this size, so chunk n starts at n * 65,536. A file of
// 1,048,577 bytes is 16 full chunks and a 17th of one byte.
constexpr std::uint64_t kChunk = 65'536;

// Makes repeatable bytes from a linear congruential generator with unsigned wraparound: the same
// size and seed give the same data. The top eight bits are used because the low bits of such a
// generator repeat after short periods.
Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// A write may take only part of the bytes, so the rest is offered again until none is left. A
// write of zero bytes counts as a failure, otherwise the loop could spin forever. Empty input
// succeeds without touching the stream. The bytes must stay alive until the coroutine ends.
boost::asio::awaitable<bool> send_all(kova_net::LinkSend& s, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await s.write(bytes);
    if (!n || *n == 0) co_return false;
    bytes = bytes.subspan(*n);
  }
  co_return true;
}

// The encoded frame is a local of this coroutine, so its bytes outlive the awaited sends. The
// limit of 1 MiB matches the one upload() gives its frame reader, and a message that cannot be
// encoded returns false with nothing sent.
boost::asio::awaitable<bool> send_frame(kova_net::LinkSend& s, const kova_wire::Message& m) {
  auto frame = encode_frame(m, 1 << 20);
  co_return frame && co_await send_all(s, frame_bytes(*frame));
}

// One FILE_DATA stream with chunks [first, first + count) of `data`.
boost::asio::awaitable<bool> send_file_data(std::shared_ptr<kova_net::Link> link, std::uint32_t file, const Bytes& data,
                                            std::uint64_t first, std::uint64_t count) {
  // Both ends are cut to the size of the data. For 1,048,577 bytes with first 0 and count 17, the
  // end would be 1,114,112 and becomes 1,048,577. A first chunk past the end gives an empty range.
  const std::uint64_t begin = std::min<std::uint64_t>(first * kChunk, data.size());
  const std::uint64_t end = std::min<std::uint64_t>((first + count) * kChunk, data.size());
  kova::v1::StreamOpen open;
  open.set_kind(kova::v1::StreamKind::STREAM_KIND_FILE_DATA);
  auto* h = open.mutable_file_data();
  // Must equal the transfer number of the plan in upload(), since this stream names its transfer
  // and file only by number.
  h->set_transfer(9);
  h->set_file(file);
  h->set_offset(begin);
  h->set_length(end - begin);
  // One hash for each chunk of exactly the range sent, in order. The last chunk may be short: the
  // 17th of the odd file is hashed over a single byte. The hashes travel in the header, so the
  // receiver has them before the data.
  for (std::uint64_t at = begin; at < end; at += kChunk) {
    const auto hash = transfer::chunk_hash(std::span(data).subspan(at, std::min(kChunk, end - at)));
    h->add_chunk_hashes(std::string(hash.begin(), hash.end()));
  }
  auto stream = co_await link->open_uni(0);
  if (!stream) co_return false;
  // Only the header is framed. The file's bytes follow raw, and their number is the length the
  // header gave.
  if (!co_await send_frame(**stream, open)) co_return false;
  if (!co_await send_all(**stream, std::span(data).subspan(begin, end - begin))) co_return false;
  // True means the bytes were handed to the stream and its end was marked. Whether the host stored
  // them is told only by the answers on the files stream.
  co_return (*stream)->finish().has_value();
}

// The answers in the order they arrived. The failure text covers trouble on the test's side only:
// when the host answers with an error it stays empty, so a caller must also look at the last
// response.
struct UploadRun {
  std::vector<kova::v1::FilesResponse> responses;
  std::string failure;
};

// The two byte vectors are taken by reference and read across suspensions, so the caller must keep
// them alive until this returns. block_on in the test does that.
boost::asio::awaitable<UploadRun> upload(std::shared_ptr<kova_net::Link> link, std::string root, const Bytes& odd,
                                         const Bytes& big) {
  UploadRun out;
  // The pair holds the sending half first and the receiving half second.
  auto files = co_await link->open_bi(0);
  if (!files) co_return UploadRun{{}, "no files stream"};
  kova::v1::StreamOpen open;
  open.set_kind(kova::v1::StreamKind::STREAM_KIND_FILES);
  kova::v1::FilesRequest request;
  request.set_id(1);
  auto* plan = request.mutable_upload();
  plan->set_transfer(9);
  plan->set_root(std::move(root));
  plan->set_chunk_size(kChunk);
  // The index given here is what a FILE_DATA header later names as its file. Folders come before
  // what they contain.
  auto add = [&](std::uint32_t index, std::string path, std::uint64_t size, bool dir) {
    kova::v1::PlannedFile f;
    f.set_index(index);
    f.set_path(std::move(path));
    f.set_size(size);
    f.set_dir(dir);
    plan->add_files(std::move(f));
  };
  add(0, "folder", 0, true);
  add(1, "folder/inner", 0, true);
  // A file of size 0 is announced in the plan only; no data stream is opened for it.
  add(2, "folder/empty", 0, false);
  add(3, "folder/odd.bin", odd.size(), false);
  add(4, "big.bin", big.size(), false);
  if (!co_await send_frame(*files->first, open) || !co_await send_frame(*files->first, request)) {
    co_return UploadRun{{}, "request not sent"};
  }
  StreamFrameReader reader(1 << 20);
  std::vector<std::uint8_t> buf(16'384);
  // The data goes out at the first Ok only, however many more may come.
  bool data_sent = false;
  for (;;) {
    // There are three outcomes: an error, no complete frame yet, or a frame. Buffered frames are
    // used up before the next read, because one read can bring several frames or only part of one.
    auto frame = reader.next_frame();
    if (!frame) co_return UploadRun{out.responses, "bad frame"};
    if (*frame) {
      auto r = kova::v1::FilesResponse::decode(kova_wire::as_chars(**frame), kova_wire::Profile::Strict);
      if (!r) co_return UploadRun{out.responses, "undecodable response"};
      out.responses.push_back(*r);
      // Either answer ends the exchange. An error also returns here without a failure text, and
      // the test notices it because the last response is not Done.
      if (r->has_done() || r->has_error()) co_return out;
      if (r->has_ok() && !data_sent) {
        data_sent = true;
        // 40 MiB are 640 chunks, so each of the two streams carries 320 chunks, or 20 MiB. The
        // division drops a remainder, so this split covers the whole file only when its size is a
        // multiple of the chunk size.
        const std::uint64_t half = big.size() / kChunk / 2;
        auto ex = co_await boost::asio::this_coro::executor;
        // The two halves run as tasks of their own while this coroutine sends the odd file, so
        // three data streams are in flight together. The second half starts at offset 20 MiB and
        // does not wait for the first.
        auto a = kova_rt::spawn(ex, send_file_data(link, 4, big, 0, half), "data-a");
        auto b = kova_rt::spawn(ex, send_file_data(link, 4, big, half, big.size() / kChunk - half), "data-b");
        // Rounded up, so that the single byte after the 16th chunk counts as a chunk: (1,048,577 +
        // 65,535) / 65,536 = 17.
        const bool odd_sent = co_await send_file_data(link, 3, odd, 0, (odd.size() + kChunk - 1) / kChunk);
        // Both tasks are joined before any result is looked at. They read the big file by
        // reference, so an early return must not leave one running.
        auto ra = co_await a.join();
        auto rb = co_await b.join();
        // Each joined result has two layers: whether the task ended normally, and then whether its
        // send succeeded.
        if (!odd_sent || !ra || !*ra || !rb || !*rb) co_return UploadRun{out.responses, "file data not sent"};
      }
      continue;
    }
    auto n = co_await files->second->read(buf);
    if (!n || *n == 0) co_return UploadRun{out.responses, "files stream ended"};
    reader.append(std::span(buf).first(*n));
  }
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  Bytes out(static_cast<std::size_t>(std::filesystem::file_size(path, ec)));
  if (ec || !in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()))) return {};
  return out;
}

TEST(FilesOverQuic, UploadLandsWhole) {
  // mkdtemp replaces the X's in place and creates the folder, so the name has to be a writable
  // array.
  char name[] = "/tmp/kova-files-quic-XXXXXX";
  const std::string dir = ::mkdtemp(name);
  const Bytes odd = pattern(1'048'577, 1);
  const Bytes big = pattern(40u << 20, 2);
  test::QuicPair pair;
  auto ends = pair.connect(kova_net::RouteKind::DirectLan);
  ASSERT_TRUE(ends.host) << "no connection";
  auto [tx, rx] = make_outbound_queue();
  auto session = std::make_shared<Session>(std::move(tx), pair.strand, pair.rt->clock());
  session->ports.link = viewer_link_over(ends.host);
  // The files service needs both the permission and the negotiated feature. Both are set before
  // the parts below are filled from them.
  session->media.permissions.files = true;
  session->media.features[kFeatureFiles] = 1;
  SessionTasksImpl::Parts parts;
  parts.link = session->ports.link;
  parts.tunnel_connector = nullptr;
  parts.permissions = session->permission_cell();
  parts.features = session->media.features;
  parts.file_worker = std::make_shared<kova_test::FakeFileWorker>(dir);
  session->ports.tasks = std::make_shared<SessionTasksImpl>(std::move(parts));
  auto loop = spawn_session_main_loop(*session);

  // The upload's root is the same folder the fake worker was given.
  const UploadRun run = pair.rt->block_on(pair.strand, upload(ends.viewer, dir, odd, big));
  // The loop is ended before the feature tasks are shut down, and both are done before the test
  // looks at the folder.
  pair.rt->block_on(pair.strand, [](kova_rt::JoinHandle<void> loop, std::shared_ptr<Session> s) -> boost::asio::awaitable<void> {
    loop.abort();
    (void)co_await loop.join();
    co_await s->feature_tasks.shutdown();
  }(std::move(loop), session));

  ASSERT_TRUE(run.failure.empty()) << run.failure;
  ASSERT_TRUE(run.responses.back().has_done());
  // The paths come back absolute and in plan order, with the folders and the empty file among
  // them.
  EXPECT_EQ(run.responses.back().done().saved_paths(),
            (std::vector<std::string>{dir + "/folder", dir + "/folder/inner", dir + "/folder/empty",
                                      dir + "/folder/odd.bin", dir + "/big.bin"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/folder/inner"));
  EXPECT_EQ(std::filesystem::file_size(dir + "/folder/empty"), 0u);
  EXPECT_EQ(kova_test::b3sum(read_file(dir + "/folder/odd.bin")), kova_test::b3sum(odd));
  EXPECT_EQ(kova_test::b3sum(read_file(dir + "/big.bin")), kova_test::b3sum(big));
  pair.close(ends.host);
  std::filesystem::remove_all(dir);
}

// Creates missing parent folders and replaces an existing file. The stream is closed when the
// function returns, so the file is complete for whoever reads it next.
void write_bytes(const std::string& path, const Bytes& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A session over QUIC whose files go to the fake file worker, with the host
// clipboard and screenshots of fake host services. The test speaks for the
// viewer: streams over the link, control messages and host events straight
// into the loop, the loop's host messages from its outbound queue.
struct FilesSession {
  std::string dir;
  // Declared before the session, so it is destroyed after it: the session uses this pair's strand
  // and clock.
  test::QuicPair pair;
  test::QuicPair::Ends ends;
  std::shared_ptr<Session> session;
  std::shared_ptr<kova_test::FakeDesktop> host = std::make_shared<kova_test::FakeDesktop>();
  // These stay empty, and the session null, when the connection fails. Tests therefore check the
  // session before using anything else.
  std::optional<OutboundReceiver> outbound;
  std::optional<ControlQueueSender> control;
  std::optional<HostEventSender> events;
  kova_rt::JoinHandle<void> loop;

  FilesSession() {
    char name[] = "/tmp/kova-files-quic-XXXXXX";
    dir = ::mkdtemp(name);
    ends = pair.connect(kova_net::RouteKind::DirectLan);
    // Leaves a half-built object on purpose: the destructor tests the session and the link
    // separately and cleans up only what exists.
    if (!ends.host) return;
    auto [tx, rx] = make_outbound_queue();
    outbound = std::move(rx);
    session = std::make_shared<Session>(std::move(tx), pair.strand, pair.rt->clock());
    session->ports.link = viewer_link_over(ends.host);
    auto& m = session->media;
    m.desktop = kova_test::session_desktop(host);
    for (auto f : {kFeatureFiles, kFeatureClipFiles, kFeatureClipText, kFeatureScreenshot}) m.features[f] = 1;
    Permissions allowed = m.permissions;
    allowed.files = true;
    allowed.clipboard = true;
    allowed.view = true;
    session->set_permissions(allowed);
    // The control queue and the event channel are put into the session's sources before the loop
    // is spawned at the end; the test keeps the sending halves.
    auto [ctx, crx] = make_control_queue();
    control = std::move(ctx);
    session->sources.control = std::move(crx);
    auto [etx, erx] = kova_rt::broadcast::channel<HostEvent>(16);
    events = std::move(etx);
    session->sources.host_events = std::move(erx);
    SessionTasksImpl::Parts parts;
    parts.link = session->ports.link;
    parts.host = desktop_user(m);
    parts.outbound = m.outbound;
    parts.permissions = session->permission_cell();
    parts.features = m.features;
    parts.file_worker = std::make_shared<kova_test::FakeFileWorker>(dir);
    session->ports.tasks = std::make_shared<SessionTasksImpl>(std::move(parts));
    loop = spawn_session_main_loop(*session);
  }
  // The order matters: first the loop ends, then the feature tasks that may still use the link and
  // the folder, then the link closes, and only then is the folder removed.
  ~FilesSession() {
    if (session) {
      pair.rt->block_on(pair.strand, [](kova_rt::JoinHandle<void> loop, std::shared_ptr<Session> s) -> boost::asio::awaitable<void> {
        loop.abort();
        (void)co_await loop.join();
        co_await s->feature_tasks.shutdown();
      }(std::move(loop), session));
    }
    if (ends.host) {
      pair.close(ends.host);
    }
    std::filesystem::remove_all(dir);
  }

  std::string at(const std::string& rel) const { return dir + "/" + rel; }

  // Blocks the test thread until the viewer's whole download has ended, and returns its report
  // whether it succeeded or not.
  kova_view::ViewerDownloadReport download(kova_view::ViewerDownload d) {
    return pair.rt->block_on(pair.strand, kova_view::download_files(ends.viewer, pair.rt->clock(), std::move(d)));
  }

  // The next host message of `kind` the loop queued, skipping others.
  std::optional<kova::v1::HostMessage> next_message(kova::v1::HostMessage::MsgCase kind) {
    // Messages of other kinds are taken from the queue and dropped, so kinds must be asked for in
    // the order they are expected. Nothing comes back when the queue is closed or the deadline
    // passes.
    return pair.rt->block_on(pair.strand, [](OutboundReceiver& rx, kova_rt::Clock& clock,
                                kova::v1::HostMessage::MsgCase kind) -> boost::asio::awaitable<std::optional<kova::v1::HostMessage>> {
      // One deadline for the whole search: a steady run of other messages does not extend the 30
      // seconds.
      const auto deadline = clock.now() + std::chrono::seconds(30);
      for (;;) {
        auto r = co_await kova_rt::select(rx.on_recv(), kova_rt::on_deadline(clock, deadline));
        // Index 1 is the second operand of the select, the deadline; index 0 holds what the queue
        // gave.
        if (r.index() == 1) co_return std::nullopt;
        auto& m = std::get<0>(r);
        if (!m) co_return std::nullopt;
        if (m->msg_case() == kind) co_return std::move(*m);
      }
    }(*outbound, pair.rt->clock(), kind));
  }
};

// The b3sum program's hash of a file, in hex (empty when it did not run).
std::string b3sum_file(const std::string& path) {
  const std::string command = "b3sum --no-names '" + path + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, p) != nullptr;
  // The pipe is closed before the result is judged, so the child process is reaped on both paths.
  // A nonzero exit status discards even a line that was read.
  const int status = ::pclose(p);
  if (!read || status != 0) return {};
  std::string hex(line);
  return hex.substr(0, hex.find_first_of(" \n"));
}

TEST(FilesOverQuic, DownloadLandsWhole) {
  FilesSession f;
  ASSERT_TRUE(f.session) << "no connection";
  const Bytes odd = pattern(1'048'577, 3);
  const Bytes big = pattern(50u << 20, 4);
  // This folder stays empty, so no write_bytes call would create it.
  std::filesystem::create_directories(f.at("src/tree/inner"));
  write_bytes(f.at("src/tree/empty"), {});
  write_bytes(f.at("src/tree/odd.bin"), odd);
  write_bytes(f.at("src/big.bin"), big);
  // Each path lands under its last name: src/tree becomes dst/tree with its contents, and
  // src/big.bin becomes dst/big.bin.
  const auto report = f.download({.transfer = 4,
                                  .paths = {f.at("src/tree"), f.at("src/big.bin")},
                                  .chunk_size = kChunk,
                                  .into = f.at("dst")});
  ASSERT_EQ(report.failure, "");
  ASSERT_TRUE(report.responses.front().has_plan());
  EXPECT_EQ(report.responses.front().plan().chunk_size(), kChunk);
  // Unlike the upload's, these paths are relative to the target folder. They follow the order of
  // the request, and each folder comes before its contents.
  EXPECT_EQ(report.responses.back().done().saved_paths(),
            (std::vector<std::string>{"tree", "tree/empty", "tree/inner", "tree/odd.bin", "big.bin"}));
  EXPECT_EQ(report.runs.size(), 2u);  // the empty file and the folders get none
  // 1,048,577 + 52,428,800 = 53,477,377 bytes. An exact match shows that nothing was sent twice.
  EXPECT_EQ(report.data_bytes, odd.size() + big.size());
  EXPECT_TRUE(std::filesystem::is_directory(f.at("dst/tree/inner")));
  EXPECT_EQ(std::filesystem::file_size(f.at("dst/tree/empty")), 0u);
  for (const char* file : {"tree/odd.bin", "big.bin"}) {
    SCOPED_TRACE(file);
    const std::string want = b3sum_file(f.at("src/") + file);
    // b3sum_file gives an empty string when the program did not run, and two empty strings would
    // compare equal. The length of 64 hex digits rules that out.
    ASSERT_EQ(want.size(), 64u);
    EXPECT_EQ(b3sum_file(f.at("dst/") + file), want);
  }
}

TEST(FilesOverQuic, ResumedDownloadBringsOnlyTheRest) {
  FilesSession f;
  ASSERT_TRUE(f.session) << "no connection";
  constexpr std::uint32_t kChunks = 33;
  // 33 / 2 is 16, so the viewer already holds chunks 0 to 15, which are 1,048,576 bytes, and lacks
  // 17.
  constexpr std::uint32_t kHalf = kChunks / 2;
  // The 100 missing bytes make the last chunk short: 65,436 bytes instead of 65,536, for 2,162,588
  // in all.
  const Bytes data = pattern(kChunks * kChunk - 100, 5);
  write_bytes(f.at("src/file.bin"), data);
  // The viewer holds the first half from an earlier, interrupted download.
  write_bytes(f.at("dst/file.bin"), Bytes(data.begin(), data.begin() + kHalf * kChunk));
  kova::v1::ChunkProof proof;
  // The proof must carry the transfer number of the download below, and file 0 is the only path it
  // asks for.
  proof.set_transfer(6);
  proof.set_file(0);
  proof.set_first_chunk(0);
  // Each of the first 16 chunks is full, so no cut at the end of the data is needed here. The
  // hashes are of the source's data, which equals what was written to the target.
  for (std::uint32_t c = 0; c < kHalf; ++c) {
    const auto h = transfer::chunk_hash(std::span(data).subspan(c * kChunk, kChunk));
    proof.add_chunk_hashes(std::string(h.begin(), h.end()));
  }
  const auto report = f.download(
      {.transfer = 6, .paths = {f.at("src/file.bin")}, .chunk_size = kChunk, .proofs = {proof}, .into = f.at("dst")});
  ASSERT_EQ(report.failure, "");
  // With proofs in the request the first answer is a resume, where the download without them got a
  // plan.
  ASSERT_TRUE(report.responses.front().has_resume());
  EXPECT_EQ(report.responses.front().resume().have_chunks().size(), kHalf);
  ASSERT_EQ(report.runs.size(), 1u);
  // One run starts right behind the proven half, at 16 * 65,536 = 1,048,576, and brings the
  // remaining 1,114,012 bytes.
  EXPECT_EQ(report.runs[0].offset(), std::uint64_t{kHalf} * kChunk);
  EXPECT_EQ(report.data_bytes, data.size() - kHalf * kChunk);
  EXPECT_EQ(b3sum_file(f.at("dst/file.bin")), b3sum_file(f.at("src/file.bin")));
}

TEST(FilesOverQuic, ClipboardFilesAndAScreenshot) {
  FilesSession f;
  ASSERT_TRUE(f.session) << "no connection";
  const Bytes a = pattern(200'000, 6);
  const Bytes b = pattern(70'000, 7);
  write_bytes(f.at("src/folder/a.bin"), a);
  write_bytes(f.at("src/b.txt"), b);
  // The text/uri-list format has one URI to a line, each ended by CRLF. One names a folder and one
  // a file, so both kinds are covered.
  const std::string uris = "file://" + f.at("src/folder") + "\r\nfile://" + f.at("src/b.txt") + "\r\n";
  // The contents are in place before the event is sent, because the event carries only the names
  // of the types.
  f.host->clipboard["text/uri-list"] = Bytes(uris.begin(), uris.end());
  f.host->clipboard["text/plain"] = {'h', 'i'};
  (void)f.events->send(HostEvent(host_event::Clipboard{{"text/plain", "text/uri-list"}}));

  // The offer names the files by a listing reference.
  auto offer = f.next_message(kova::v1::HostMessage::MsgCase::kClipOffer);
  ASSERT_TRUE(offer);
  ASSERT_TRUE(offer->clip_offer().has_files());
  const auto& summary = offer->clip_offer().files();
  EXPECT_EQ(summary.count(), 2u);
  EXPECT_EQ(summary.total_bytes(), a.size() + b.size());
  ASSERT_FALSE(summary.listing_ref().empty());

  kova::v1::FilesRequest list;
  list.set_id(3);
  // The reference from the offer is the key to the listing; the viewer never uses the host's real
  // paths here.
  list.mutable_clip_listing()->set_path(summary.listing_ref());
  auto listing = f.pair.rt->block_on(f.pair.strand, kova_view::files_request(f.ends.viewer, f.pair.rt->clock(), list));
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_TRUE(listing->has_listing());
  std::vector<std::pair<std::string, std::uint64_t>> entries;
  for (const auto& e : listing->listing().entries()) entries.emplace_back(e.name(), e.size());
  // Only the top level is listed: the folder shows the 200,000 bytes of its contents as its size,
  // and a.bin has no entry of its own.
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::uint64_t>>{{"folder", a.size()}, {"b.txt", b.size()}}));

  // The same reference behind the clipboard prefix takes the place of a path, and one such path
  // brings both items, with the folder's structure kept.
  const auto report = f.download({.transfer = 8,
                                  .paths = {std::string(transfer::kClipRootPrefix) + summary.listing_ref()},
                                  .chunk_size = kChunk,
                                  .into = f.at("dst")});
  ASSERT_EQ(report.failure, "");
  EXPECT_EQ(b3sum_file(f.at("dst/folder/a.bin")), b3sum_file(f.at("src/folder/a.bin")));
  EXPECT_EQ(b3sum_file(f.at("dst/b.txt")), b3sum_file(f.at("src/b.txt")));

  // A screenshot: the result on the control stream, the PNG as a BLOB.
  const Bytes png = pattern(300'000, 8);
  f.host->screenshot = png;
  kova::v1::ViewerMessage shot;
  // The id ties the two answers together: it must come back in the header of the BLOB and in the
  // result message.
  shot.mutable_screenshot()->set_id(77);
  shot.mutable_screenshot()->set_display(1);
  ASSERT_TRUE(f.control->try_send(ControlItem(std::move(shot))));
  auto blob = f.pair.rt->block_on(f.pair.strand, kova_view::receive_blob(f.ends.viewer, f.pair.rt->clock()));
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(blob->header.request_id(), 77u);
  EXPECT_EQ(blob->header.mime(), "image/png");
  EXPECT_EQ(blob->header.size(), png.size());
  EXPECT_EQ(blob->bytes, png);
  // The BLOB and the result travel separately, so the result can wait in the outbound queue while
  // the BLOB is read.
  auto result = f.next_message(kova::v1::HostMessage::MsgCase::kScreenshot);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->screenshot().id(), 77u);
  EXPECT_TRUE(result->screenshot().ok());
}

}  // namespace
}  // namespace kova_session
