// Downloads through the fake worker onto the fake link: plans, proofs, runs,
// progress and the ends of a download.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "files/files_fixture.hpp"
#include "kova_session/files/download.hpp"
#include "kova_session/streams/stream_writer.hpp"
#include "kova_test/b3sum.hpp"

namespace kova_session::files_test {
namespace {

// Runs the download task against a fake file worker over a temporary folder and a fake link, then
// checks what came out. Each download leaves three kinds of evidence: the responses on the
// fixture's queue, the streams the link kept, and the records on the activity channel. Tests write
// files first, run a download to its end or leave it running under the test clock, and decode the
// link's streams back into header and body. Hooks on the worker change files or permissions at the
// moment a file is opened, and the pacer's rate decides how far a running download gets.
struct SentStream {
  kova::v1::FileDataHeader header;
  Bytes body;
  std::int32_t priority = 0;
  bool finished = false;
  std::optional<std::uint32_t> reset;
};

// Reads the link's streams without consuming anything, so a test may call it again as a download
// goes on. A stream whose first frame is incomplete fails an expectation and is skipped, which
// shifts the indexes after it.
std::vector<SentStream> sent_streams(const kova_test::FakeSessionLink& link) {
  std::vector<SentStream> out;
  for (const auto& s : link.host_streams) {
    StreamFrameReader reader(kMaxStreamOpen);
    reader.append(s->written);
    auto frame = reader.next_frame();
    EXPECT_TRUE(frame && *frame);
    if (!frame || !*frame) continue;
    auto open = kova::v1::StreamOpen::decode(kova_wire::as_chars(**frame), kova_wire::Profile::Strict);
    EXPECT_TRUE(open && open->has_file_data());
    SentStream sent{open->file_data(), {}, s->priority, s->finished, s->reset_code};
    // The reader was given all the written bytes, so what it still buffers after one frame is the
    // body: 1,000 bytes written with 100 taken by the frame leave the last 900.
    sent.body.assign(s->written.end() - static_cast<std::ptrdiff_t>(reader.buffered()), s->written.end());
    out.push_back(std::move(sent));
  }
  return out;
}

struct DownloadFixture : FilesFixture {
  std::shared_ptr<kova_test::FakeSessionLink> link = std::make_shared<kova_test::FakeSessionLink>();
  std::optional<ActivityReceiver> activity;
  DownloadFixture() {
    ctx.link = link;
    // The pacer reads the test runtime's clock, so its waits end when a test advances that clock,
    // not with real time.
    ctx.pacer = std::make_shared<TransferPacer>(rt.clock());
    auto [t, r] = kova_rt::mpsc::unbounded_channel<SessionActivity>();
    ctx.activity = std::move(t);
    activity = std::move(r);
  }
  // Runs one download to its end and returns the responses queued since the last drain, so later
  // calls on one fixture see their own events alone. The default transfer number, 5, is the one
  // proof_of() puts in its proofs, and 11 is the id the responses are expected to carry.
  std::vector<FilesResponse> download(std::vector<std::string> paths, std::uint32_t chunk,
                                      std::vector<kova::v1::ChunkProof> proofs = {}, std::uint64_t transfer = 5) {
    kova::v1::DownloadRequest request;
    request.set_transfer(transfer);
    request.set_paths(std::move(paths));
    request.set_chunk_size(chunk);
    rt.block_on(download::run_download(ctx, std::move(request), std::move(proofs), worker, tx, 11));
    return responses();
  }
  // A download of `path` left running.
  auto start(const std::string& path) {
    kova::v1::DownloadRequest request;
    request.set_transfer(5);
    request.set_paths({path});
    auto task = rt.spawn(download::run_download(ctx, std::move(request), {}, worker, tx, 11));
    // Goes on until the task can do no more without the clock moving, for example when it waits on
    // the pacer. The returned task is still live and can be aborted.
    rt.run_until_idle();
    return task;
  }
};

TEST(Download, FoldersEmptyFilesAndAShortLastChunk) {
  DownloadFixture f;
  std::filesystem::create_directories(f.at("tree/sub"));
  // One byte more than 1,048,576, so the file takes two chunks and the second hash covers a single
  // byte.
  const Bytes big = pattern(1'048'577, 1);
  const Bytes small = pattern(3000, 2);
  write_file(f.at("tree/big"), big);
  write_file(f.at("tree/sub/small"), small);
  write_file(f.at("tree/sub/empty"), {});
  // The 100,000 asked for is not the size used: the plan answers with 1,048,576, and the hashes
  // below follow the plan.
  auto events = f.download({f.at("tree")}, 100'000);
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_EQ(e.id(), 11u);
  ASSERT_TRUE(events[0].has_plan());
  EXPECT_EQ(events[0].plan().chunk_size(), 1'048'576u);
  std::vector<std::string> planned;
  for (const auto& p : events[0].plan().files()) planned.push_back(p.path());
  auto streams = sent_streams(*f.link);
  ASSERT_EQ(streams.size(), 2u);  // the empty file and the folders get none
  EXPECT_EQ(streams[0].header.length(), 1'048'577u);
  ASSERT_EQ(streams[0].header.chunk_hashes_size(), 2u);
  EXPECT_EQ(streams[0].header.chunk_hashes()[1], hash_of(std::span(big).subspan(1'048'576)));
  EXPECT_EQ(streams[0].priority, kFileDataStreamPriority);
  EXPECT_TRUE(streams[0].finished);
  EXPECT_FALSE(streams[0].header.zstd());
  EXPECT_EQ(kova_test::b3sum(streams[0].body), kova_test::b3sum(big));
  EXPECT_EQ(streams[1].body, small);
  int progresses = 0;
  for (const auto& e : events) {
    if (!e.has_progress()) continue;
    ++progresses;
    // The total spans the whole transfer, 1,048,577 + 3,000 = 1,051,577 bytes, in the first file's
    // progress as well as the second's.
    EXPECT_EQ(e.progress().total_bytes(), big.size() + small.size());
  }
  EXPECT_EQ(progresses, 2);
  ASSERT_TRUE(events.back().has_done());
  // Compared as whole lists, so the saved paths must also keep the plan's order.
  EXPECT_EQ(events.back().done().saved_paths(), planned);
  auto record = f.activity->try_recv();
  ASSERT_TRUE(record);
  const auto& transfer = std::get<activity::FileTransfer>(*record);
  EXPECT_FALSE(transfer.upload);
  // The empty file counts although it had no stream; the two folders do not.
  EXPECT_EQ(transfer.files, 3u);
  EXPECT_EQ(transfer.bytes, big.size() + small.size());
}

// The send pass hands the stream pieces of 8 KiB unpaced and 16 KiB paced,
// whatever it reads from the worker at a time; the bytes stay whole.
TEST(Download, SendPassPieceSizes) {
  struct Row {
    const char* name;
    std::uint64_t rate;
    std::size_t piece;
  };
  const Row rows[] = {{"unpaced", TransferPacer::kUnlimited, 8'192},
                      {"paced", std::uint64_t{1} << 40, 16'384}};  // fast enough to never wait
  const Bytes data = pattern(1'048'577, 7);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DownloadFixture f;
    f.ctx.pacer->set_rate(row.rate);
    write_file(f.at("f.bin"), data);
    auto events = f.download({f.at("f.bin")}, 65'536);
    ASSERT_TRUE(events.back().has_done());
    // At 65,536 the file has 17 chunks, few enough for one run. Its 1,048,577 bytes make 129
    // pieces of 8,192 or 65 of 16,384, so with the header 130 or 66 writes are expected.
    ASSERT_EQ(f.link->host_streams.size(), 1u);
    // One write for the header, then one per piece.
    EXPECT_EQ(f.link->host_streams[0]->writes, 1 + (data.size() + row.piece - 1) / row.piece);
    EXPECT_EQ(sent_streams(*f.link)[0].body, data);
  }
}

// Builds the proof a receiver would send for chunks it already holds, hashing `count` chunks of
// `data` from `first` on. The data need not match the file on disk; the download decides that.
kova::v1::ChunkProof proof_of(const Bytes& data, std::uint32_t first, std::uint32_t count, std::uint64_t chunk,
                              std::uint32_t file = 0) {
  kova::v1::ChunkProof p;
  p.set_transfer(5);
  p.set_file(file);
  p.set_first_chunk(first);
  for (std::uint32_t c = first; c < first + count; ++c) {
    // Both start and length are clamped to the data. For 524,283 bytes in chunks of 65,536, chunk
    // 7 starts at 458,752 and has 65,531 bytes; a chunk past the end becomes an empty span instead
    // of reading beyond the buffer.
    const auto at = std::min<std::uint64_t>(c * chunk, data.size());
    p.add_chunk_hashes(hash_of(std::span(data).subspan(at, std::min<std::uint64_t>(chunk, data.size() - at))));
  }
  return p;
}

TEST(Download, ProofsDecideWhatIsSent) {
  constexpr std::uint64_t kChunk = 65'536;
  const Bytes data = pattern(8 * kChunk - 5, 3);
  // Takes the right hash of chunk 1 and cuts or pads it to a wrong length. Such a hash counts as
  // checked but must not count as a chunk held, so the whole file is sent.
  auto bad_size = [&](int size) {
    auto p = proof_of(data, 1, 1, kChunk);
    p.mutable_chunk_hashes()->at(0).resize(static_cast<std::size_t>(size), 'x');
    return p;
  };
  auto past_end = proof_of(data, 7, 1, kChunk);
  // The hash itself is a true one, of chunk 7, but the file ends with chunk 7, so index 9 names
  // nothing to compare it with.
  past_end.set_first_chunk(9);
  struct Row {
    const char* name;
    std::vector<kova::v1::ChunkProof> proofs;
    std::vector<std::uint32_t> have;  // of the last Resume
    std::uint32_t checked;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // first chunk, count
  };
  // The runs are the gaps between held chunks. With 4 to 6 held out of 8, chunks 0 to 3 go as one
  // stream at offset 0 and chunk 7 as another at 458,752. A second proof for the same file
  // replaces the first: after 4 to 6 and then 0, only chunk 0 is spared and 1 to 7 are sent.
  const std::vector<Row> rows = {
      {"four to six", {proof_of(data, 4, 3, kChunk)}, {4, 5, 6}, 3, {{0, 4}, {7, 1}}},
      {"31 bytes", {bad_size(31)}, {}, 1, {{0, 8}}},
      {"33 bytes", {bad_size(33)}, {}, 1, {{0, 8}}},
      {"past the end", {past_end}, {}, 1, {{0, 8}}},
      {"replaced by a second proof", {proof_of(data, 4, 3, kChunk), proof_of(data, 0, 1, kChunk)}, {0}, 1, {{1, 7}}},
      {"the short last chunk", {proof_of(data, 7, 1, kChunk), proof_of(data, 7, 1, kChunk)}, {7}, 1, {{0, 7}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DownloadFixture f;
    write_file(f.at("d"), data);
    auto events = f.download({f.at("d")}, kChunk, row.proofs);
    std::size_t plan_at = 0;
    while (plan_at < events.size() && !events[plan_at].has_plan()) ++plan_at;
    ASSERT_EQ(plan_at, row.proofs.size());  // each proof's Resume precedes the Plan
    // Each row has at least one proof, so there is an event before the Plan, and the last one
    // reflects the proof that counts.
    const auto& resume = events[plan_at - 1].resume();
    EXPECT_EQ(resume.have_chunks(), row.have);
    EXPECT_EQ(resume.checked_chunks(), row.checked);
    auto streams = sent_streams(*f.link);
    ASSERT_EQ(streams.size(), row.runs.size());
    for (std::size_t i = 0; i < streams.size(); ++i) {
      EXPECT_EQ(streams[i].header.offset(), row.runs[i].first * kChunk);
      EXPECT_EQ(streams[i].header.chunk_hashes_size(), row.runs[i].second);
      EXPECT_TRUE(std::equal(streams[i].body.begin(), streams[i].body.end(),
                             data.begin() + static_cast<std::ptrdiff_t>(streams[i].header.offset())));
    }
    for (const auto& e : events) {
      if (e.has_progress()) { EXPECT_LE(e.progress().done_bytes(), e.progress().total_bytes()); }
    }
    EXPECT_TRUE(events.back().has_done());
  }
}

TEST(Download, RefusalsAndEmptyPlans) {
  DownloadFixture f;
  auto refused = f.download({"/a/../b"}, 0);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(is_error(refused[0], FileErrorCode::FILE_ERROR_BAD_PATH, ""));
  auto missing = f.download({f.at("none")}, 0);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_TRUE(is_error(missing[0], FileErrorCode::FILE_ERROR_NOT_FOUND, "not found"));
  // Asking for no paths is not an error: it gives an empty Plan, then Done, and still leaves an
  // activity record with 0 files.
  auto empty = f.download({}, 0);
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_TRUE(empty[0].has_plan() && empty[0].plan().files().empty());
  EXPECT_TRUE(empty[1].has_done() && empty[1].done().saved_paths().empty());
  auto record = f.activity->try_recv();
  ASSERT_TRUE(record);
  EXPECT_EQ(std::get<activity::FileTransfer>(*record).files, 0u);
  EXPECT_TRUE(f.link->host_streams.empty());
}

TEST(Download, APlanNamingAPathOutsideItsRootSendsNothing) {
  DownloadFixture f;
  write_file(f.at("x"), pattern(10, 4));
  f.worker->fail_open_read = nullptr;
  // A worker whose plan names "../x".
  struct EvilWorker final : kova_session::FileWorker {
    std::shared_ptr<kova_test::FakeFileWorker> inner;
    boost::asio::awaitable<std::expected<FilesResponse, HostError>> request(kova::v1::FilesRequest r) override {
      auto answer = co_await inner->request(std::move(r));
      // Only the plan is altered; other answers and file access go to the fake worker unchanged.
      // The single error expected below shows that the plan was checked before it was passed on or
      // a stream opened.
      if (answer && answer->has_plan()) answer->mutable_plan()->mutable_files()->at(0).set_path("../x");
      co_return answer;
    }
    boost::asio::awaitable<std::expected<std::unique_ptr<FileSource>, HostError>> open_read(std::string p,
                                                                                          std::uint64_t o) override {
      return inner->open_read(std::move(p), o);
    }
    boost::asio::awaitable<std::expected<std::unique_ptr<FileSink>, HostError>> open_write(std::string p,
                                                                                         std::uint64_t o) override {
      return inner->open_write(std::move(p), o);
    }
  };
  auto evil = std::make_shared<EvilWorker>();
  evil->inner = f.worker;
  kova::v1::DownloadRequest request;
  request.set_transfer(5);
  request.add_paths(f.at("x"));
  f.rt.block_on(download::run_download(f.ctx, request, {}, evil, f.tx, 11));
  auto events = f.responses();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(is_error(events[0], FileErrorCode::FILE_ERROR_BAD_PATH, ""));
  EXPECT_TRUE(f.link->host_streams.empty());
}

TEST(Download, ClearedPermissionStopsBeforeTheNextFile) {
  DownloadFixture f;
  std::filesystem::create_directories(f.at("two"));
  write_file(f.at("two/a"), pattern(10, 5));
  write_file(f.at("two/b"), pattern(10, 6));
  // The hook runs as a file is opened, and returning nothing lets the open go ahead. The
  // permission is gone from the first open on, yet file a still gets its stream; b does not, and
  // the events end with a progress, without Done.
  f.worker->fail_open_read = [&](const std::string&) -> std::optional<HostError> {
    f.permissions->set(Permissions{});
    return std::nullopt;
  };
  auto events = f.download({f.at("two")}, 0);
  EXPECT_EQ(sent_streams(*f.link).size(), 1u);
  EXPECT_TRUE(events.back().has_progress());
}

// The header promises the 200,000 bytes seen by the hash pass, but only 150,000 are left to read.
// The stream cannot be completed, so it must be reset and not finished, and the error names file
// 0.
TEST(DownloadMends, AFileShortenedDuringTheSendResetsTheStream) {
  DownloadFixture f;
  write_file(f.at("s"), pattern(200'000, 7));
  int opens = 0;
  f.worker->fail_open_read = [&](const std::string& path) -> std::optional<HostError> {
    if (++opens == 2) ::truncate(path.c_str(), 150'000);  // between the hash pass and the send pass
    return std::nullopt;
  };
  auto events = f.download({f.at("s")}, 0);
  auto streams = sent_streams(*f.link);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_FALSE(streams[0].finished);
  EXPECT_TRUE(streams[0].reset);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(is_error(events.back(), FileErrorCode::FILE_ERROR_IO, "io: early eof"));
  EXPECT_EQ(events.back().error().file(), 0u);
}

// A download given up mid-run (its task aborted with the session's end)
// resets its stream rather than leaving it to be finished short, so its
// unsent bytes stop holding the link's send window.
TEST(DownloadMends, AnAbandonedRunResetsItsStream) {
  DownloadFixture f;
  write_file(f.at("slow"), pattern(200'000, 8));
  f.ctx.pacer->set_rate(1'000);  // the second piece waits 16 s
  auto task = f.start(f.at("slow"));
  // The first piece has gone out and the task now waits on the pacer, so the stream is open,
  // neither finished nor reset.
  ASSERT_EQ(sent_streams(*f.link).size(), 1u);
  EXPECT_FALSE(sent_streams(*f.link)[0].reset);
  task.abort();
  f.rt.run_until_idle();
  const auto streams = sent_streams(*f.link);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_FALSE(streams[0].finished);
  EXPECT_TRUE(streams[0].reset);
}

// The send pass looks at the pacer's rate at every piece: a rate the
// session's tick lifts while a run is under way lets the rest of the run go
// at once, and one it sets holds the rest back. The stream yields to the
// media from its header on, and what it may leave unsent in the link
// follows the rate: 25 ms of it, at least 16 KiB, no bound while unlimited.
TEST(DownloadMends, TheRateAtEachPieceCounts) {
  DownloadFixture f;
  const Bytes data = pattern(200'000, 9);
  write_file(f.at("f"), data);
  f.ctx.pacer->set_rate(1'000);  // the second piece waits 16 s
  auto task = f.start(f.at("f"));
  // One second is well short of the wait, so the run is still held when the stream is looked at.
  f.rt.advance(std::chrono::seconds(1));
  ASSERT_EQ(f.link->host_streams.size(), 1u);
  const auto& stream = *f.link->host_streams[0];
  EXPECT_FALSE(stream.finished);
  ASSERT_GE(stream.yielding.size(), 2u);
  EXPECT_EQ(stream.yielding[0], std::make_pair(std::size_t{0}, std::optional<std::size_t>{}));
  // 25 ms at 1,000 bytes a second would be 25 bytes, so the floor of 16,384 applies. The first
  // entry, made before any byte was written, has no limit yet.
  EXPECT_EQ(stream.yielding[1].second, std::optional<std::size_t>{16'384});
  f.ctx.pacer->set_rate(TransferPacer::kUnlimited);
  // Together with the first second this makes 17 s, past the roughly 16.4 s that 16,384 bytes take
  // at the old rate. The remaining pieces then need no further time.
  f.rt.advance(std::chrono::seconds(16));
  ASSERT_TRUE(stream.finished);
  EXPECT_EQ(stream.yielding.back().second, std::nullopt);
  EXPECT_EQ(sent_streams(*f.link)[0].body, data);
  // Body bytes alone are counted, and those sent while unlimited count too.
  EXPECT_EQ(f.ctx.pacer->admitted(), data.size());

  // At 64 KiB a second, 25 ms is 1,638 bytes and the floor wins; at 4,000,000 it is exactly
  // 100,000.
  for (auto [rate, limit] : std::vector<std::pair<std::uint64_t, std::optional<std::size_t>>>{
           {64 * 1024, 16'384}, {4'000'000, 100'000}, {TransferPacer::kUnlimited, std::nullopt}}) {
    f.ctx.pacer->set_rate(rate);
    EXPECT_EQ(f.ctx.pacer->unsent_limit(), limit) << rate;
  }
}

TEST(DownloadMends, RunHeadersFitTheStreamOpenLimit) {
  // Two bounds meet here. From 262,144 up, the limit times the chunk size is 256 MiB, as in 1,024
  // x 262,144 or 16 x 16,777,216; for smaller chunks the number of hashes in the header caps the
  // run at 1,925.
  for (auto [chunk, limit] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {65'536, 1'925}, {131'072, 1'925}, {262'144, 1'024}, {1'048'576, 256}, {16'777'216, 16}}) {
    EXPECT_EQ(download::run_limit(chunk), limit) << chunk;
  }
  // A file one chunk longer than a run at 64 KiB goes as two streams whose
  // headers open (a sparse file: only the headers matter here).
  DownloadFixture f;
  const std::string path = f.at("sparse");
  write_file(path, {});
  // Growing the empty file this way gives 126,222,336 bytes that read as zeros without being
  // written out.
  ASSERT_EQ(::truncate(path.c_str(), 1'926 * 65'536), 0);
  auto events = f.download({path}, 65'536);
  auto streams = sent_streams(*f.link);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].header.chunk_hashes_size(), 1'925u);
  // The second stream carries just the one chunk left over, starting at 126,156,800.
  EXPECT_EQ(streams[1].header.offset(), 1'925u * 65'536);
  EXPECT_TRUE(events.back().has_done());
}

}  // namespace
}  // namespace kova_session::files_test
