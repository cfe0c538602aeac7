// Uploads end to end on the fake worker's real files: plan acceptance, the
// FILE_DATA receiver, chunk records that carry an upload across sessions,
// and final names that never overwrite.
#include <gtest/gtest.h>

#include "files/files_fixture.hpp"
#include "kova_test/b3sum.hpp"

namespace kova_session::files_test {
namespace {

using WorkerAnswer = kova_test::FakeFileWorker::Answer;

constexpr std::uint64_t kChunk = 65'536;

std::vector<std::uint32_t> record_indices(const Bytes& record) {
  std::vector<std::uint32_t> out;
  for (std::size_t at = transfer::kRecordHeaderSize; at + 4 <= record.size(); at += 4) {
    out.push_back(static_cast<std::uint32_t>(record[at]) << 24 | static_cast<std::uint32_t>(record[at + 1]) << 16 |
                  static_cast<std::uint32_t>(record[at + 2]) << 8 | record[at + 3]);
  }
  return out;
}

TEST(Upload, SurvivesADroppedSessionAndLosesNothing) {
  FilesFixture f;
  const Bytes source = pattern(5 * kChunk - 1000, 1);
  const auto plan = make_plan(9, f.dir.path, {{.index = 4, .path = "data.bin", .size = source.size()}});
  f.accept(plan);
  ASSERT_EQ(f.responses().size(), 1u);  // Ok
  f.receive(make_frame(9, 4, source, 0, 1));
  f.receive(make_frame(9, 4, source, 1, 1));
  auto cut = f.receive(make_frame(9, 4, source, 2, 1), kChunk / 2);
  EXPECT_EQ(cut->stopped, transfer::kStopRefused);
  auto first = f.responses();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(first[1].has_progress() && first[1].progress().done_bytes() == 2 * kChunk);
  EXPECT_TRUE(is_error(first[2], FileErrorCode::FILE_ERROR_IO, "io: protocol: stream ended early"));

  // A new session resumes from the record: only chunks 0 and 1 are held.
  f.new_session();
  f.accept(plan);
  auto resumed = f.responses();
  ASSERT_EQ(resumed.size(), 2u);
  ASSERT_TRUE(resumed[0].has_resume());
  EXPECT_EQ(resumed[0].resume().have_chunks(), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(resumed[0].resume().checked_chunks(), 2u);
  EXPECT_TRUE(resumed[1].has_ok());
  for (std::uint64_t c = 2; c < 5; ++c) f.receive(make_frame(9, 4, source, c, 1));
  auto last = f.responses();
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(last[2].progress().done_bytes(), source.size());  // a short last chunk counts as its size
  ASSERT_TRUE(last[3].has_done());
  EXPECT_EQ(last[3].done().saved_paths(), std::vector<std::string>{f.at("data.bin")});
  const Bytes landed = read_file(f.at("data.bin"));
  EXPECT_EQ(kova_test::b3sum(landed), kova_test::b3sum(source));
  EXPECT_FALSE(exists(f.at("data.bin.kova-partial")));
  EXPECT_FALSE(exists(f.at("data.bin.kova-partial.chunks")));
  EXPECT_EQ(f.registered(), 0u);
}

// A file of the same name, size and time comes again: its earlier chunks are
// taken over only when the record belongs to the same content (the same
// manifest hash, or the same upload when there is none).
TEST(Upload, ResumesOnlyTheSameContent) {
  struct Row {
    const char* name;
    std::uint64_t first_transfer;
    std::string first_manifest;
    std::uint64_t second_transfer;
    std::string second_manifest;
    bool same_bytes;
    bool resumed;
    bool other_viewer = false;  // the second upload comes from another viewer key
  };
  const std::vector<Row> rows = {
      {"other content in a new upload", 9, "manifest A", 10, "manifest B", false, false},
      {"other content under the same transfer", 9, "manifest A", 9, "manifest B", false, false},
      {"no manifest, a new upload", 9, "", 10, "", false, false},
      {"no manifest, the same upload again", 9, "", 9, "", true, true},
      {"the same content in a new upload", 9, "manifest A", 10, "manifest A", true, true},
      {"a manifest, then a new upload without", 9, "manifest A", 10, "", true, false},
      {"the same upload, now with a manifest", 9, "", 9, "manifest A", true, false},
      // The record's transfer id is there for anyone to read in the folder.
      {"another viewer under the same transfer", 9, "", 9, "", false, false, true},
      {"another viewer with the same manifest", 9, "manifest A", 10, "manifest A", false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FilesFixture f;
    const Bytes first = pattern(3 * kChunk, 1);
    const Bytes second = row.same_bytes ? first : pattern(3 * kChunk, 2);
    f.accept(make_plan(row.first_transfer, f.dir.path,
                       {{.index = 0, .path = "same.bin", .size = first.size(), .manifest_hash = row.first_manifest}}));
    f.receive(make_frame(row.first_transfer, 0, first, 0, 1));
    f.responses();

    f.new_session();
    if (row.other_viewer) f.ctx.viewer_key = {9, 9};
    f.accept(make_plan(row.second_transfer, f.dir.path,
                       {{.index = 0, .path = "same.bin", .size = second.size(), .manifest_hash = row.second_manifest}}));
    auto answers = f.responses();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.front().has_resume(), row.resumed);
    if (row.resumed) {
      EXPECT_EQ(answers.front().resume().have_chunks(), std::vector<std::uint32_t>{0});
    } else {
      EXPECT_FALSE(exists(f.at("same.bin.kova-partial")));
      EXPECT_FALSE(exists(f.at("same.bin.kova-partial.content")));
    }
    // The viewer sends what the host does not hold.
    for (std::uint64_t c = row.resumed ? 1 : 0; c < 3; ++c) f.receive(make_frame(row.second_transfer, 0, second, c, 1));
    ASSERT_TRUE(f.responses().back().has_done());
    EXPECT_EQ(kova_test::b3sum(read_file(f.at("same.bin"))), kova_test::b3sum(second));
    EXPECT_FALSE(exists(f.at("same.bin.kova-partial.chunks")));
    EXPECT_FALSE(exists(f.at("same.bin.kova-partial.content")));
  }
}

TEST(Upload, ConcurrentFramesRecordEachIndexOnce) {
  FilesFixture f;
  const Bytes source = pattern(12 * kChunk, 2);
  const auto plan = make_plan(3, f.dir.path, {{.index = 0, .path = "big", .size = source.size()}});
  // An earlier attempt of this upload recorded chunks 9, 2 and 5.
  const auto head = transfer::encode_record_header(3, source.size(), 1'700'000'000'000, kChunk, 0);
  Bytes record(head.begin(), head.end());
  for (std::uint8_t i : {9, 2, 5}) record.insert(record.end(), {0, 0, 0, i});
  write_file(f.at("big.kova-partial.chunks"), record);
  f.write_content("big");
  f.accept(plan);
  ASSERT_TRUE(f.responses()[0].has_resume());

  auto a = f.start_receive(make_frame(3, 0, source, 0, 1), std::nullopt, 4096);
  auto b = f.start_receive(make_frame(3, 0, source, 1, 1), std::nullopt, 4096);
  f.rt.run_until_idle();
  // The same frame again adds nothing.
  f.receive(make_frame(3, 0, source, 1, 1));
  // Each write is the whole record: the header, the chunks held before,
  // and those that came since.
  const Bytes written = read_file(f.at("big.kova-partial.chunks"));
  ASSERT_EQ(written.size(), transfer::kRecordHeaderSize + 5 * 4);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), written.begin()));
  EXPECT_EQ(record_indices(written), (std::vector<std::uint32_t>{0, 1, 2, 5, 9}));
  for (const auto& [path, offset] : f.worker->opened_writes) {
    if (path == f.at("big.kova-partial.chunks")) EXPECT_EQ(offset, 0u);
  }
  auto events = f.responses();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].progress().done_bytes(), events[2].progress().done_bytes());
}

// Frames of one file arrive together and the last one completes the file
// while the others' record writes are still on their way to the worker:
// once the upload is done, only the saved file is left, and no record was
// ever written without its header.
TEST(Upload, AFinishedUploadLeavesOnlyTheFile) {
  FilesFixture f;
  f.worker->yield_on_open_write = true;
  const Bytes source = pattern(4 * kChunk, 4);
  f.accept(make_plan(6, f.dir.path, {{.index = 0, .path = "whole.bin", .size = source.size(), .manifest_hash = "m"}}));
  for (std::uint64_t c = 0; c < 4; ++c) f.start_receive(make_frame(6, 0, source, c, 1), std::nullopt, 8192);
  f.rt.run_until_idle();
  ASSERT_TRUE(f.responses().back().has_done());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(f.dir.path)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"whole.bin"});
  EXPECT_EQ(kova_test::b3sum(read_file(f.at("whole.bin"))), kova_test::b3sum(source));
  for (const auto& [path, offset] : f.worker->opened_writes) {
    if (path.ends_with(".chunks")) EXPECT_EQ(offset, 0u) << path;
  }
}

TEST(Upload, FinalNamesNeverOverwrite) {
  FilesFixture f;
  write_file(f.at("notes.txt"), {1, 2, 3});
  write_file(f.at("notes (2).txt"), {4, 5});
  const Bytes source = pattern(100, 3);
  f.accept(make_plan(5, f.dir.path, {{.index = 0, .path = "notes.txt", .size = source.size()}}));
  f.receive(make_frame(5, 0, source, 0, 1));
  auto events = f.responses();
  ASSERT_TRUE(events.back().has_done());
  EXPECT_EQ(events.back().done().saved_paths(), std::vector<std::string>{f.at("notes (3).txt")});
  EXPECT_EQ(read_file(f.at("notes.txt")), (Bytes{1, 2, 3}));
  EXPECT_EQ(read_file(f.at("notes (2).txt")), (Bytes{4, 5}));
  EXPECT_EQ(read_file(f.at("notes (3).txt")), source);
}

TEST(Upload, FreeNameCandidatesAndAnswers) {
  auto exists_code = [] {
    kova::v1::FilesResponse r;
    kova::v1::FileError e;
    e.set_code(FileErrorCode::FILE_ERROR_EXISTS);
    r.set_error(e);
    return WorkerAnswer(r);
  };
  struct Row {
    std::string destination;
    int taken;  // candidates refused before one is free
    WorkerAnswer refusal;
    std::expected<std::string, std::string> want;
  };
  kova::v1::FilesResponse denied;
  kova::v1::FileError d;
  d.set_code(FileErrorCode::FILE_ERROR_DENIED);
  d.set_detail("no");
  denied.set_error(d);
  const std::vector<Row> rows = {
      {"/u/report.pdf", 1, exists_code(), "/u/report (2).pdf"},
      {"/u/archive.tar.gz", 1, std::unexpected(HostError(HostError::Kind::Message, "File exists")), "/u/archive.tar (2).gz"},
      {"/u/.profile", 2, exists_code(), "/u/.profile (3)"},
      {"plain", 1, exists_code(), "plain (2)"},
      {"/u/full.txt", 99, exists_code(), std::unexpected(std::string("no free name"))},
      {"/u/x", 1, WorkerAnswer(denied),
       std::unexpected(std::string("rename: Some(Error(FileError { transfer: 0, file: 0, code: 2, detail: \"no\" }))"))},
      {"/u/y", 1, std::unexpected(HostError(HostError::Kind::PermissionDenied)), std::unexpected(std::string("permission denied"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.destination);
    FilesFixture f;
    int renames = 0;
    f.worker->script_op = [&](const kova::v1::FileOp& op) -> std::optional<WorkerAnswer> {
      if (op.has_remove()) return kova::v1::FilesResponse{};
      ++renames;
      if (renames <= row.taken) return row.refusal;
      kova::v1::FilesResponse ok;
      ok.set_ok(true);
      return WorkerAnswer(ok);
    };
    auto got = f.rt.block_on(transfer::choose_free_name(*f.worker, row.destination));
    std::expected<std::string, std::string> text = got ? std::expected<std::string, std::string>(*got)
                                                       : std::unexpected(got.error().text());
    EXPECT_EQ(text, row.want);
    EXPECT_EQ(renames, row.want ? row.taken + 1 : std::min(row.taken, 99));
  }
}

TEST(Upload, BadHeadersAreRefused) {
  FilesFixture f;
  const std::uint64_t size = 3 * kChunk + 10;
  f.accept(make_plan(7, f.dir.path, {{.index = 1, .path = "a", .size = size}, {.index = 2, .path = "d", .dir = true}}));
  f.responses();
  const Bytes source = pattern(size, 4);
  auto good = [&] { return make_frame(7, 1, source, 0, 2).header; };
  struct Row {
    const char* name;
    kova::v1::FileDataHeader header;
  };
  std::vector<Row> rows;
  rows.push_back({"zstd", good()});
  rows.back().header.set_zstd(true);
  rows.push_back({"over 256 MiB", good()});
  rows.back().header.set_length(268'435'457);
  rows.push_back({"unaligned offset", good()});
  rows.back().header.set_offset(100);
  rows.push_back({"past the size", make_frame(7, 1, source, 3, 1).header});
  rows.back().header.set_length(11);
  rows.push_back({"one hash too many", good()});
  rows.back().header.add_chunk_hashes(std::string(32, 'x'));
  rows.push_back({"one hash too few", good()});
  rows.back().header.mutable_chunk_hashes()->pop_back();
  rows.push_back({"31-byte hash", good()});
  rows.back().header.mutable_chunk_hashes()->back().pop_back();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = f.receive(Frame{row.header, {}});
    EXPECT_EQ(s->stopped, transfer::kStopBadHeader);
    auto events = f.responses();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(is_error(events[0], FileErrorCode::FILE_ERROR_IO, "bad FILE_DATA header"));
    EXPECT_EQ(events[0].error().file(), 1u);
  }
  EXPECT_FALSE(exists(f.at("a.kova-partial")));
  // Unknown transfer, and an index naming a folder: stopped, no event.
  for (auto [transfer, file] : std::vector<std::pair<std::uint64_t, std::uint32_t>>{{8, 1}, {7, 2}, {7, 9}}) {
    auto h = good();
    h.set_transfer(transfer);
    h.set_file(file);
    EXPECT_EQ(f.receive(Frame{h, {}})->stopped, transfer::kStopRefused);
  }
  EXPECT_TRUE(f.responses().empty());
  // The largest frame passes the checks.
  kova::v1::FileDataHeader largest;
  largest.set_length(268'435'456);
  for (int i = 0; i < 16; ++i) largest.add_chunk_hashes(std::string(32, 'h'));
  EXPECT_TRUE(transfer::file_data_header_ok(largest, 268'435'456, 16'777'216));
}

TEST(Upload, HashMismatchRecordsNothing) {
  FilesFixture f;
  const Bytes source = pattern(5 * kChunk, 5);
  f.accept(make_plan(2, f.dir.path, {{.index = 0, .path = "h", .size = source.size()}}));
  f.responses();
  auto frame = make_frame(2, 0, source, 0, 5);
  (*frame.header.mutable_chunk_hashes())[3][0] ^= 1;
  auto s = f.receive(frame);
  EXPECT_EQ(s->stopped, transfer::kStopRefused);
  auto events = f.responses();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(is_error(events[0], FileErrorCode::FILE_ERROR_HASH_MISMATCH, ""));
  const Bytes partial = read_file(f.at("h.kova-partial"));
  ASSERT_EQ(partial.size(), 3 * kChunk);
  EXPECT_TRUE(std::equal(partial.begin(), partial.end(), source.begin()));
  EXPECT_FALSE(exists(f.at("h.kova-partial.chunks")));
}

TEST(Upload, WithoutFilesPermissionDataStaysUnrecorded) {
  FilesFixture f;
  const Bytes source = pattern(kChunk, 6);
  f.accept(make_plan(2, f.dir.path, {{.index = 0, .path = "p", .size = source.size()}}));
  f.responses();
  f.permissions->set(Permissions{});
  auto s = f.receive(make_frame(2, 0, source, 0, 1));
  EXPECT_FALSE(s->stopped);
  EXPECT_TRUE(f.responses().empty());
  EXPECT_EQ(read_file(f.at("p.kova-partial")), source);
  EXPECT_FALSE(exists(f.at("p.kova-partial.chunks")));
  EXPECT_FALSE(exists(f.at("p")));
}

TEST(UploadPlan, RecordAcceptance) {
  const std::uint64_t size = 4 * kChunk;
  auto record = [&](std::uint64_t record_size, std::vector<std::uint8_t> indices) {
    const auto head = transfer::encode_record_header(1, record_size, 1'700'000'000'000, kChunk, 0);
    Bytes r(head.begin(), head.end());
    for (std::uint8_t i : indices) r.insert(r.end(), {0, 0, 0, i});
    return r;
  };
  enum class Writer { Same, Other, Earlier, None };  // what the content file beside the record names
  struct Row {
    const char* name;
    Bytes record;
    Writer writer;
    std::vector<std::uint32_t> resume;  // empty: no Resume answer
    bool final_at_once;
  };
  const std::vector<Row> rows = {
      {"two of four", record(size, {0, 2}), Writer::Same, {0, 2}, false},
      {"all four", record(size, {3, 1, 0, 2}), Writer::Same, {}, true},
      {"other size", record(size + 1, {0, 2}), Writer::Same, {}, false},
      {"written by another viewer's key", record(size, {0, 2}), Writer::Other, {}, false},
      {"the earlier 32-byte content file", record(size, {0, 2}), Writer::Earlier, {}, false},
      {"no content file", record(size, {0, 2}), Writer::None, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FilesFixture f;
    write_file(f.at("r.kova-partial"), pattern(size, 7));
    write_file(f.at("r.kova-partial.chunks"), row.record);
    if (row.writer == Writer::Same) f.write_content("r");
    if (row.writer == Writer::Other) f.write_content("r", {}, Bytes{9, 9});
    if (row.writer == Writer::Earlier) write_file(f.at("r.kova-partial.content"), Bytes(32, 0));
    f.accept(make_plan(1, f.dir.path, {{.index = 0, .path = "r", .size = size}}));
    auto events = f.responses();
    std::vector<std::uint32_t> resume;
    for (const auto& e : events) {
      if (e.has_resume()) {
        resume = e.resume().have_chunks();
        EXPECT_EQ(e.resume().first_chunk(), 0u);
        EXPECT_EQ(e.resume().checked_chunks(), resume.size());
      }
    }
    EXPECT_EQ(resume, row.resume);
    EXPECT_EQ(exists(f.at("r")), row.final_at_once);
    EXPECT_EQ(events.back().has_done(), row.final_at_once);
    if (!row.final_at_once && row.resume.empty()) {
      EXPECT_FALSE(exists(f.at("r.kova-partial")));
      EXPECT_FALSE(exists(f.at("r.kova-partial.chunks")));
      EXPECT_FALSE(exists(f.at("r.kova-partial.content")));
    }
  }
}

TEST(UploadPlan, FoldersAndEmptyFilesFinishAtOnce) {
  FilesFixture f;
  f.accept(make_plan(4, f.dir.path,
                     {{.index = 0, .path = "dir", .dir = true}, {.index = 1, .path = "dir/empty", .size = 0}}));
  auto events = f.responses();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].has_ok() && events[0].ok() && events[0].id() == 1);
  ASSERT_TRUE(events[1].has_done());
  EXPECT_EQ(events[1].done().saved_paths(), (std::vector<std::string>{f.at("dir"), f.at("dir/empty")}));
  EXPECT_TRUE(std::filesystem::is_directory(f.at("dir")));
  EXPECT_EQ(read_file(f.at("dir/empty")).size(), 0u);
  EXPECT_EQ(f.registered(), 0u);
}

TEST(UploadPlan, Refusals) {
  struct Row {
    const char* name;
    kova::v1::TransferPlan plan;
    FileErrorCode code;
    std::string detail;
  };
  FilesFixture f;
  auto paged = make_plan(1, f.dir.path, {{.index = 0, .path = "a", .size = 1}});
  paged.set_more(true);
  std::vector<Row> rows = {
      {"paged", paged, FileErrorCode::FILE_ERROR_BAD_PATH, "plan rejected"},
      {"unsafe path", make_plan(1, f.dir.path, {{.index = 0, .path = "../a", .size = 1}}),
       FileErrorCode::FILE_ERROR_BAD_PATH, "plan rejected"},
      {"unsafe root", make_plan(1, f.dir.path + "/../x", {{.index = 0, .path = "a", .size = 1}}),
       FileErrorCode::FILE_ERROR_BAD_PATH, "plan rejected"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    f.accept(row.plan);
    auto events = f.responses();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(is_error(events[0], row.code, row.detail));
    EXPECT_EQ(f.registered(), 0u);
  }
  // A clipboard upload needs the clipboard permission.
  Permissions files_only;
  files_only.files = true;
  f.permissions->set(files_only);
  f.accept(make_plan(1, "kova-clip:x", {{.index = 0, .path = "a", .size = 1}}));
  auto events = f.responses();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(is_error(events[0], FileErrorCode::FILE_ERROR_DENIED, "clipboard files"));
}

TEST(UploadPlan, ASecondPlanReplacesTheFirst) {
  FilesFixture f;
  f.accept(make_plan(6, f.dir.path, {{.index = 0, .path = "one", .size = 10}}));
  f.accept(make_plan(6, f.dir.path, {{.index = 0, .path = "two", .size = 10}}));
  std::lock_guard lock(f.ctx.registry->m);
  ASSERT_EQ(f.ctx.registry->uploads.size(), 1u);
  EXPECT_EQ(f.ctx.registry->uploads.at(6).files[0].path(), "two");
}

// Two viewers upload the same name at once. The partial file is named by the
// destination, so the second plan is refused before it touches anything, the
// first lands whole, and once it is done the name can be planned again.
TEST(UploadPlan, ADestinationAnotherUploadIsWritingIsRefused) {
  FilesFixture f;
  const Bytes a = pattern(3 * kChunk, 20);
  const Bytes b = pattern(3 * kChunk, 21);
  auto plan_of = [&](std::uint64_t transfer, const Bytes& bytes) {
    return make_plan(transfer, f.dir.path, {{.index = 0, .path = "same.bin", .size = bytes.size()}});
  };
  f.accept(plan_of(3, a));
  f.receive(make_frame(3, 0, a, 0, 1));
  f.responses();
  transfer::WorkContext first = f.ctx;
  auto first_rx = std::move(f.rx);

  f.new_session();
  f.ctx.viewer_key = {9};
  f.accept(plan_of(4, b));
  auto refused = f.responses();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(is_error(refused[0], FileErrorCode::FILE_ERROR_IO,
                       "in use by another viewer's upload, held until it ends or its connection closes"));
  EXPECT_EQ(f.registered(), 0u);
  EXPECT_EQ(read_file(f.at("same.bin.kova-partial")), Bytes(a.begin(), a.begin() + kChunk));
  EXPECT_EQ(record_indices(read_file(f.at("same.bin.kova-partial.chunks"))), std::vector<std::uint32_t>{0});

  std::swap(f.ctx, first);
  for (std::uint64_t c = 1; c < 3; ++c) f.receive(make_frame(3, 0, a, c, 1));
  std::swap(f.ctx, first);
  first = {};
  std::optional<FilesResponse> last;
  while (auto r = first_rx.try_recv()) last = std::move(*r);
  ASSERT_TRUE(last && last->has_done());
  EXPECT_EQ(read_file(f.at("same.bin")), a);

  f.accept(plan_of(4, b));
  ASSERT_TRUE(f.responses().back().has_ok());
  for (std::uint64_t c = 0; c < 3; ++c) f.receive(make_frame(4, 0, b, c, 1));
  auto done = f.responses();
  ASSERT_TRUE(done.back().has_done());
  EXPECT_EQ(done.back().done().saved_paths(), std::vector<std::string>{f.at("same (2).bin")});
  EXPECT_EQ(read_file(f.at("same (2).bin")), b);
  EXPECT_EQ(read_file(f.at("same.bin")), a);
}

// A viewer crashed in the middle of a frame and comes back on a new session
// while the old one still waits for its link to time out. Its plan of the
// same transfer takes the old hold over: the old frame stops reading and
// records nothing more, the new plan resumes from the record, and the file
// lands whole. Another transfer of the same viewer, and another viewer, are
// refused with the holder named; an old upload that never lets go (a frame
// stuck with its claim) is given up on after the patience.
TEST(UploadPlan, TheSameUploadComingBackTakesTheOldSessionsHoldOver) {
  FilesFixture f;
  const Bytes source = pattern(4 * kChunk, 22);
  const Bytes key = {1, 2, 3};
  f.ctx.viewer_key = key;
  f.ctx.clock = &f.rt.clock();
  const auto plan = [&](std::uint64_t transfer) {
    return make_plan(transfer, f.dir.path, {{.index = 0, .path = "crash.bin", .size = source.size()}});
  };
  f.accept(plan(7));
  f.receive(make_frame(7, 0, source, 0, 1));
  auto silent = f.start_receive(make_frame(7, 0, source, 1, 3), kChunk + kChunk / 2);
  silent->silent_at_end = true;
  f.responses();
  transfer::WorkContext old = f.ctx;
  auto old_rx = std::move(f.rx);

  struct Refused {
    const char* name;
    Bytes key;
    std::uint64_t transfer;
    std::string detail;
  };
  const std::string held = ", held until it ends or its connection closes";
  const std::vector<Refused> refusals = {
      {"another viewer", {9}, 7, "in use by another viewer's upload" + held},
      {"another transfer of the viewer", key, 8, "in use by this viewer's upload 7" + held},
  };
  for (const Refused& r : refusals) {
    SCOPED_TRACE(r.name);
    f.new_session();
    f.ctx.viewer_key = r.key;
    f.accept(plan(r.transfer));
    auto answers = f.responses();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(is_error(answers[0], FileErrorCode::FILE_ERROR_IO, r.detail));
  }
  EXPECT_FALSE(silent->stopped);

  f.new_session();
  f.ctx.viewer_key = key;
  f.accept(plan(7));
  auto resumed = f.responses();
  ASSERT_EQ(resumed.size(), 2u);
  ASSERT_TRUE(resumed[0].has_resume());
  // Chunk 1 reached the partial file, but its frame never ended: it is sent again.
  EXPECT_EQ(resumed[0].resume().have_chunks(), std::vector<std::uint32_t>{0});
  EXPECT_TRUE(resumed[1].has_ok());
  EXPECT_EQ(silent->stopped, transfer::kStopRefused);
  {
    std::lock_guard lock(old.registry->m);
    EXPECT_TRUE(old.registry->uploads.empty());
  }
  std::optional<FilesResponse> told;
  while (auto r = old_rx.try_recv()) told = std::move(*r);
  ASSERT_TRUE(told);
  EXPECT_TRUE(is_error(*told, FileErrorCode::FILE_ERROR_IO, "io: protocol: taken over by another connection"));
  for (std::uint64_t c = 1; c < 4; ++c) f.receive(make_frame(7, 0, source, c, 1));
  ASSERT_TRUE(f.responses().back().has_done());
  EXPECT_EQ(read_file(f.at("crash.bin")), source);
  EXPECT_FALSE(exists(f.at("crash.bin.kova-partial")));
  EXPECT_FALSE(exists(f.at("crash.bin.kova-partial.chunks")));

  // An old upload whose frame holds on to its claim.
  f.accept(plan(9));
  std::shared_ptr<const transfer::DestinationClaim> stuck;
  {
    std::lock_guard lock(f.ctx.registry->m);
    stuck = f.ctx.registry->uploads.at(9).claim;
  }
  f.new_session();
  f.ctx.viewer_key = key;
  auto waiting = f.rt.spawn(work::accept_upload_plan(plan(9), f.ctx, f.worker, f.tx, 1));
  f.rt.advance(transfer::kTakeOverPatience - std::chrono::milliseconds(1));
  EXPECT_FALSE(waiting.is_finished());
  f.rt.advance(std::chrono::milliseconds(1));
  auto answers = f.responses();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(is_error(answers[0], FileErrorCode::FILE_ERROR_IO, "in use by this viewer's upload 9" + held));
}

TEST(UploadPlan, ClipboardUploadsGoToTheCache) {
  FilesFixture f;
  auto desktop = std::make_shared<kova_test::FakeDesktop>();
  const auto owner = kova_test::session_desktop(desktop);
  f.ctx.host = owner->user();
  const std::string cache = f.dir.path + std::string(work::kClipCacheFolder);
  std::filesystem::create_directories(cache + "/0000000000000001");
  std::filesystem::create_directories(cache + "/stale");
  // Transfer 1 is still receiving on another files stream: its folder stays.
  f.accept(make_plan(1, "kova-clip:a", {{.index = 0, .path = "pending", .size = 10}}));
  f.responses();
  f.accept(make_plan(255, "kova-clip:b", {{.index = 0, .path = "Photos", .dir = true}}));
  auto events = f.responses();
  ASSERT_TRUE(events.back().has_done());
  EXPECT_EQ(events.back().done().saved_paths(), std::vector<std::string>{cache + "/00000000000000ff/Photos"});
  EXPECT_TRUE(exists(cache + "/0000000000000001"));
  EXPECT_FALSE(exists(cache + "/stale"));
  auto* host = desktop.get();
  ASSERT_FALSE(host->clipboard_writes.empty());
  const auto& item = host->clipboard_writes.back().at(0);
  EXPECT_EQ(item.format, "text/uri-list");
  EXPECT_EQ(std::string(item.data->begin(), item.data->end()), "file://" + cache + "/00000000000000ff/Photos");
}

TEST(UploadMends, AStaleRecordThatCannotBeRemovedStopsTheUpload) {
  FilesFixture f;
  write_file(f.at("s.kova-partial.chunks"), Bytes(50, 0));  // no magic: does not count
  f.worker->script_op = [](const kova::v1::FileOp& op) -> std::optional<kova_test::FakeFileWorker::Answer> {
    if (op.has_remove() && op.remove().ends_with(".chunks")) {
      return WorkerAnswer(std::unexpected(HostError(HostError::Kind::PermissionDenied)));
    }
    return std::nullopt;
  };
  f.accept(make_plan(3, f.dir.path, {{.index = 5, .path = "s", .size = 10}}));
  auto events = f.responses();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(is_error(events[0], FileErrorCode::FILE_ERROR_IO, "io: permission denied"));
  EXPECT_EQ(events[0].error().file(), 5u);
  EXPECT_EQ(f.registered(), 0u);
}

TEST(UploadMends, AFailedRenameReleasesTheUpload) {
  FilesFixture f;
  f.worker->script_op = [](const kova::v1::FileOp& op) -> std::optional<kova_test::FakeFileWorker::Answer> {
    if (op.has_rename()) return WorkerAnswer(std::unexpected(HostError(HostError::Kind::Message, "disk on fire")));
    return std::nullopt;
  };
  const Bytes source = pattern(10, 8);
  f.accept(make_plan(3, f.dir.path, {{.index = 0, .path = "n", .size = 10}}));
  f.responses();
  f.receive(make_frame(3, 0, source, 0, 1));
  auto events = f.responses();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(is_error(events[1], FileErrorCode::FILE_ERROR_IO, "io: disk on fire"));
  EXPECT_EQ(f.registered(), 0u);
}

TEST(UploadMends, AFailedShutdownRecordsNothing) {
  FilesFixture f;
  f.worker->fail_shutdown = [](const std::string& path) -> std::optional<std::string> {
    if (path.ends_with(".kova-partial")) return "No space left on device";
    return std::nullopt;
  };
  const Bytes source = pattern(10, 9);
  f.accept(make_plan(3, f.dir.path, {{.index = 0, .path = "q", .size = 10}}));
  f.responses();
  auto s = f.receive(make_frame(3, 0, source, 0, 1));
  EXPECT_EQ(s->stopped, transfer::kStopRefused);
  auto events = f.responses();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(is_error(events[0], FileErrorCode::FILE_ERROR_IO, "io: No space left on device"));
  EXPECT_FALSE(exists(f.at("q.kova-partial.chunks")));
}

// A worker whose disk filled up answers the writes as if they were stored.
// The frame fails with the I/O error, nothing gets the final name, and the
// audit hears of the failure instead of a received file. The frame is
// written and read back in runs of 8 MiB: the runs that read back right
// before the disk filled stay recorded, and the audit names their bytes.
TEST(UploadMends, BytesTheWorkerNeverStoredAreNotSaved) {
  struct Case {
    std::uint64_t stored;  // bytes of the file the disk takes
    std::uint64_t size;
    std::uint64_t kept;  // bytes the record keeps
  };
  for (const Case c : {Case{0, 10, 0}, Case{5, 10, 0}, Case{(1 << 20) + 7, 3 << 20, 0},
                       Case{(1 << 20) + 7, 20 << 20, 0}, Case{(9 << 20) + 7, 20 << 20, 8 << 20},
                       Case{(17 << 20) + 7, 20 << 20, 16 << 20}}) {
    SCOPED_TRACE(c.stored);
    FilesFixture f;
    auto [activity_tx, activity_rx] = kova_rt::mpsc::unbounded_channel<SessionActivity>();
    f.ctx.activity = activity_tx;
    f.worker->stores_up_to = c.stored;
    const Bytes source = pattern(c.size, 10);
    f.accept(make_plan(3, f.dir.path, {{.index = 0, .path = "full", .size = c.size}}));
    f.responses();
    auto s = f.receive(make_frame(3, 0, source, 0, 1 << 20));
    EXPECT_EQ(s->stopped, transfer::kStopRefused);
    auto events = f.responses();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(is_error(events.back(), FileErrorCode::FILE_ERROR_IO, "io: bytes not stored"));
    if (c.kept > 0) EXPECT_EQ(events.end()[-2].progress().done_bytes(), c.kept);
    EXPECT_FALSE(exists(f.at("full")));
    EXPECT_EQ(exists(f.at("full.kova-partial.chunks")), c.kept > 0);
    if (c.kept > 0) EXPECT_EQ(record_indices(read_file(f.at("full.kova-partial.chunks"))).size(), c.kept / kChunk);
    EXPECT_EQ(f.registered(), 1u);
    auto reported = activity_rx.try_recv();
    ASSERT_TRUE(reported);
    const auto* failed = std::get_if<activity::FileTransfer>(&*reported);
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->upload);
    EXPECT_EQ(failed->bytes, c.kept);
    EXPECT_EQ(failed->failure, "io: bytes not stored");
  }
}

// A frame longer than one run of 8 MiB is written and read back run by run
// and lands whole.
TEST(Upload, AFrameOfSeveralCheckedRunsLandsWhole) {
  FilesFixture f;
  const Bytes source = pattern((40 << 20) + 1000, 15);
  f.accept(make_plan(3, f.dir.path, {{.index = 0, .path = "long.bin", .size = source.size()}}));
  f.responses();
  f.receive(make_frame(3, 0, source, 0, 1 << 20));
  auto events = f.responses();
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().has_done());
  EXPECT_EQ(kova_test::b3sum(read_file(f.at("long.bin"))), kova_test::b3sum(source));
}

// After a full disk, a partial file that no record names is removed (its
// bytes could serve no resume, and the disk needs the room); one with
// recorded chunks stays with its record, for a resume once there is room.
TEST(UploadMends, AFullDiskRemovesOnlyAnUnrecordedPartialFile) {
  struct Case {
    const char* name;
    bool earlier_frame;  // chunk 0 came whole before the disk filled
    bool kept;
  };
  for (const Case c : {Case{"nothing recorded", false, false}, Case{"chunk 0 recorded", true, true}}) {
    SCOPED_TRACE(c.name);
    FilesFixture f;
    const Bytes source = pattern(3 * kChunk, 11);
    f.accept(make_plan(3, f.dir.path, {{.index = 0, .path = "big", .size = source.size()}}));
    if (c.earlier_frame) f.receive(make_frame(3, 0, source, 0, 1));
    f.responses();
    f.worker->stores_up_to = kChunk + 7;
    auto s = f.receive(make_frame(3, 0, source, c.earlier_frame ? 1 : 0, 3));
    EXPECT_EQ(s->stopped, transfer::kStopRefused);
    EXPECT_TRUE(is_error(f.responses().back(), FileErrorCode::FILE_ERROR_IO, "io: bytes not stored"));
    EXPECT_EQ(exists(f.at("big.kova-partial")), c.kept);
    EXPECT_EQ(exists(f.at("big.kova-partial.chunks")), c.kept);
    if (c.kept) {
      EXPECT_EQ(record_indices(read_file(f.at("big.kova-partial.chunks"))), std::vector<std::uint32_t>{0});
    }
  }
}

// A session that ends (a daemon restart, a viewer gone) with an upload in
// flight tells the audit of it and how it ended, as of a failed one; an
// upload whose failure was told already, or that finished, is not told again.
TEST(UploadMends, AnUploadCutByTheSessionsEndIsReported) {
  FilesFixture f;
  auto [activity_tx, activity_rx] = kova_rt::mpsc::unbounded_channel<SessionActivity>();
  f.ctx.activity = activity_tx;
  const Bytes source = pattern(2 * kChunk, 12);
  f.accept(make_plan(3, f.dir.path, {{.index = 0, .path = "cut", .size = source.size()}, {.index = 1, .path = "d", .dir = true}}));
  f.accept(make_plan(4, f.dir.path, {{.index = 0, .path = "failed", .size = source.size()}}));
  f.accept(make_plan(5, f.dir.path, {{.index = 0, .path = "done", .size = 10}}));
  f.receive(make_frame(3, 0, source, 0, 1));
  f.receive(make_frame(4, 0, source, 0, 2), kChunk / 2);
  f.receive(make_frame(5, 0, pattern(10, 1), 0, 1));
  f.responses();
  std::vector<activity::FileTransfer> told;
  while (auto a = activity_rx.try_recv()) told.push_back(std::get<activity::FileTransfer>(*a));
  ASSERT_EQ(told.size(), 2u);  // the failed frame, the finished upload
  transfer::report_cut_uploads(f.ctx);
  EXPECT_EQ(f.registered(), 0u);
  auto cut = activity_rx.try_recv();
  ASSERT_TRUE(cut);
  const auto& t = std::get<activity::FileTransfer>(*cut);
  EXPECT_TRUE(t.upload);
  EXPECT_EQ(t.files, 1u);
  EXPECT_EQ(t.bytes, kChunk);  // what its record keeps for a resume
  EXPECT_EQ(t.failure, "cut short: the session ended");
  EXPECT_FALSE(activity_rx.try_recv());
}

// Frames in flight fail together on a full disk: the audit hears of the
// failed upload once, with the bytes that stay stored for its resume.
TEST(UploadMends, AFailedUploadIsToldOnceWithTheBytesItKeeps) {
  struct Case {
    const char* name;
    bool earlier_frame;  // chunk 0 was recorded before the disk filled
    std::uint64_t kept;
  };
  for (const Case c : {Case{"nothing recorded", false, 0}, Case{"chunk 0 recorded", true, kChunk}}) {
    SCOPED_TRACE(c.name);
    FilesFixture f;
    auto [activity_tx, activity_rx] = kova_rt::mpsc::unbounded_channel<SessionActivity>();
    f.ctx.activity = activity_tx;
    f.worker->yield_on_open_write = true;
    const Bytes source = pattern(5 * kChunk, 13);
    f.accept(make_plan(3, f.dir.path, {{.index = 0, .path = "big", .size = source.size()}}));
    if (c.earlier_frame) f.receive(make_frame(3, 0, source, 0, 1));
    f.responses();
    f.worker->stores_up_to = kChunk;
    for (std::uint64_t chunk = 1; chunk < 5; ++chunk) f.start_receive(make_frame(3, 0, source, chunk, 1), std::nullopt, 8192);
    auto events = f.responses();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const FilesResponse& r) { return r.has_error(); }), 4);
    std::vector<activity::FileTransfer> told;
    while (auto a = activity_rx.try_recv()) told.push_back(std::get<activity::FileTransfer>(*a));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].files, 1u);
    EXPECT_EQ(told[0].bytes, c.kept);
    EXPECT_EQ(told[0].failure, "io: bytes not stored");
  }
}

// The chunk's hash runs off the session's strand: a task of that strand
// that became ready as the chunk's last byte arrived runs before the chunk
// is written, so the strand was free for the session's other work while the
// chunk hashed.
TEST(Upload, TheSessionStrandServesOtherWorkWhileAChunkHashes) {
  FilesFixture f;
  const Bytes source = pattern(kChunk, 14);
  f.accept(make_plan(3, f.dir.path, {{.index = 0, .path = "h.bin", .size = source.size()}}));
  f.responses();
  const kova_rt::Strand strand = f.rt.make_strand();
  std::optional<std::uintmax_t> written_when_probed;
  const std::string partial = f.at("h.bin.kova-partial");
  // The viewer's stream: the probe is queued on the strand with the last byte.
  class ProbingRecv final : public ControlRecv {
   public:
    ProbingRecv(Bytes b, std::function<void()> on_end) : bytes_(std::move(b)), on_end_(std::move(on_end)) {}
    boost::asio::awaitable<std::expected<std::size_t, LinkFailure>> read(std::span<std::uint8_t> into) override {
      const std::size_t n = std::min(into.size(), bytes_.size() - at_);
      std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, into.begin());
      at_ += n;
      if (at_ == bytes_.size() && on_end_) std::exchange(on_end_, {})();
      co_return n;
    }
    void stop(std::uint32_t) override {}

   private:
    Bytes bytes_;
    std::size_t at_ = 0;
    std::function<void()> on_end_;
  };
  const Frame frame = make_frame(3, 0, source, 0, 1);
  auto probe = [&] {
    boost::asio::post(strand, [&] {
      std::error_code ec;
      const auto size = std::filesystem::file_size(partial, ec);
      written_when_probed = ec ? 0 : size;
    });
  };
  kova_rt::spawn(strand, transfer::receive_file_data(frame.header, f.ctx, std::make_unique<ProbingRecv>(frame.body, probe)))
      .detach();
  auto events = f.responses();
  ASSERT_TRUE(written_when_probed);
  EXPECT_EQ(*written_when_probed, 0u);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().has_done());
  EXPECT_EQ(read_file(f.at("h.bin")), source);
}

// A chunk whose record never reached the disk (the worker went while the
// record was written) keeps nothing for a resume: the audit hears of the
// failed upload with no bytes kept, the partial file goes, and the next plan
// starts over.
TEST(UploadMends, AChunkWhoseRecordNeverReachedTheDiskIsNotCountedKept) {
  FilesFixture f;
  auto [activity_tx, activity_rx] = kova_rt::mpsc::unbounded_channel<SessionActivity>();
  f.ctx.activity = activity_tx;
  f.worker->fail_open_write = [](const std::string& path) -> std::optional<HostError> {
    if (path.ends_with(".chunks")) return HostError(HostError::Kind::Message, "peer closed");
    return std::nullopt;
  };
  const Bytes source = pattern(3 * kChunk, 17);
  const auto plan = make_plan(3, f.dir.path, {{.index = 0, .path = "lost.bin", .size = source.size()}});
  f.accept(plan);
  f.receive(make_frame(3, 0, source, 0, 1));  // read back right, its record not written
  f.receive(make_frame(3, 0, source, 1, 2), kChunk / 2);
  EXPECT_TRUE(is_error(f.responses().back(), FileErrorCode::FILE_ERROR_IO, "io: protocol: stream ended early"));
  auto told = activity_rx.try_recv();
  ASSERT_TRUE(told);
  const auto& failed = std::get<activity::FileTransfer>(*told);
  EXPECT_EQ(failed.bytes, 0u);
  EXPECT_EQ(failed.failure, "io: protocol: stream ended early");
  EXPECT_FALSE(exists(f.at("lost.bin.kova-partial")));
  EXPECT_FALSE(exists(f.at("lost.bin.kova-partial.chunks")));

  f.worker->fail_open_write = {};
  f.new_session();
  f.accept(plan);
  auto answers = f.responses();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].has_ok());  // no ResumeAnswer
}

// The viewer's stream as the QUIC link reads it: a read that waits lends its
// buffer, bytes that arrive meanwhile are received into it directly, and the
// read touches its own state once it resumes.
class LendingRecv final : public ControlRecv {
 public:
  // What outlives the stream, as the connection does.
  struct Wire {
    std::span<std::uint8_t> lent;
    std::size_t arrived = 0;
    kova_rt::Notify ready;
    void deliver(std::span<const std::uint8_t> bytes) {
      arrived = std::min(bytes.size(), lent.size());
      std::copy_n(bytes.begin(), arrived, lent.begin());
      ready.notify_waiters();
    }
  };
  explicit LendingRecv(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  boost::asio::awaitable<std::expected<std::size_t, LinkFailure>> read(std::span<std::uint8_t> into) override {
    auto ready = wire_->ready.enable();
    wire_->lent = into;
    struct Reclaim {
      Wire& wire;
      ~Reclaim() { wire.lent = {}; }
    } reclaim{*wire_};
    co_await ready.wait();
    ++reads_;
    co_return wire_->arrived;
  }
  void stop(std::uint32_t) override {}

 private:
  std::shared_ptr<Wire> wire_;
  std::size_t reads_ = 0;
};

// The session ends while a frame waits in the middle of a chunk, and bytes of
// that chunk arrive as it does: the frame's read has ended before the stream
// and the buffer it reads into go (under the address sanitizer, a read left
// behind writes into the freed buffer or stream), and nothing is recorded.
TEST(Upload, ASessionEndedInTheMiddleOfAChunkLeavesNoReadBehind) {
  FilesFixture f;
  const Bytes source = pattern(2 * kChunk, 16);
  f.accept(make_plan(3, f.dir.path, {{.index = 0, .path = "mid.bin", .size = source.size()}}));
  f.responses();
  const kova_rt::Strand strand = f.rt.make_strand();
  auto wire = std::make_shared<LendingRecv::Wire>();
  const Frame frame = make_frame(3, 0, source, 0, 2);
  auto receiving =
      kova_rt::spawn(strand, transfer::receive_file_data(frame.header, f.ctx, std::make_unique<LendingRecv>(wire)));
  f.rt.run_until_idle();
  ASSERT_EQ(wire->lent.size(), kChunk);  // the first chunk's read waits with the frame's buffer
  receiving.abort();
  boost::asio::post(strand, [&] { wire->deliver(std::span(frame.body).first(1000)); });
  f.rt.run_until_idle();
  EXPECT_TRUE(receiving.is_finished());
  EXPECT_TRUE(wire->lent.empty());
  std::lock_guard lock(f.ctx.registry->m);
  EXPECT_TRUE(f.ctx.registry->uploads.at(3).chunk_sets[0].empty());
  EXPECT_EQ(f.ctx.registry->uploads.at(3).ledger->frames, 0u);
}

}  // namespace
}  // namespace kova_session::files_test
