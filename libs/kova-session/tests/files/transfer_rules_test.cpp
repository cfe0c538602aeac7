// The chunk and path rules and the chunk record format that uploads,
// downloads and resumes in later sessions all depend on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova_session/error_kind.hpp"
#include "kova_session/files/transfer.hpp"
#include "kova_session/host/desktop_records.hpp"

namespace kova_session::transfer {
namespace {

// Exactly one slash ends up between the two parts. Trailing slashes of the root are not doubled,
// an empty root adds none, and a root made only of slashes still gives an absolute path.
TEST(TransferRules, JoinPath) {
  struct Row {
    std::string root, rel, want;
  };
  for (const Row& r : std::vector<Row>{{"/Users/a/", "x/y", "/Users/a/x/y"},
                                       {"", "x", "x"},
                                       {"//", "x", "/x"},
                                       {"/Users/a", "b.txt", "/Users/a/b.txt"}}) {
    EXPECT_EQ(join_path(r.root, r.rel), r.want) << r.root << " + " << r.rel;
  }
}

// A path is refused when a whole component is ".." or when it holds a control character. Dots
// inside a longer name do no harm: "x..y", "..." and "..b" pass. The empty path passes as well.
TEST(TransferRules, RequestPaths) {
  struct Row {
    std::string path;
    bool safe;
  };
  for (const Row& r : std::vector<Row>{{"", true},
                                       {"/etc", true},
                                       {"/a/../b", false},
                                       {"..", false},
                                       {"a/..", false},
                                       {"/a/b\tc", false},
                                       {"/a/\x7f", false},
                                       {"/a/\xc2\x85", false},  // U+0085, a C1 control
                                       {"/a/\xc3\xa9", true},   // é
                                       {"/a/x..y/...", true},
                                       {"/a/..b", true}}) {
    EXPECT_EQ(is_safe_request_path(r.path), r.safe) << r.path;
  }
}

// Stricter than the request paths, because these names are joined below a root: empty, absolute
// and "." or ".." components are refused, as are backslashes and colons. Device names are matched
// without regard to case, in any component and up to the first dot, so "nul.tar.gz" is refused,
// while "console" and ".con" only resemble one.
TEST(TransferRules, RelativePaths) {
  struct Row {
    std::string path;
    bool safe;
  };
  for (const Row& r : std::vector<Row>{{"a/b.txt", true},   {"", false},         {"/a", false},
                                       {"a//b", false},     {"a/", false},       {"./a", false},
                                       {"a/../b", false},   {"a\\b", false},     {"c:x", false},
                                       {"prn", false},      {"LPT3.log", false}, {"CON.txt", false},
                                       {"nul.tar.gz", false}, {"a/Com1", false}, {"com5", true},
                                       {"lpt4", true},      {"console", true},   {"con_", true},
                                       {".con", true},      {"a\x01", false},    {"r\xc3\xa9sum\xc3\xa9", true}}) {
    EXPECT_EQ(is_safe_relative_path(r.path), r.safe) << r.path;
  }
}

// A planned size counts only if it is a power of two from 65,536 to 16,777,216. Anything else
// falls back to 1,048,576 and is not rounded: 100,000 becomes 1,048,576, not 131,072.
TEST(TransferRules, ChunkSizesAndCounts) {
  struct Row {
    std::uint32_t planned;
    std::uint64_t effective;
  };
  for (const Row& r : std::vector<Row>{{65'536, 65'536},
                                       {16'777'216, 16'777'216},
                                       {131'072, 131'072},
                                       {0, 1'048'576},
                                       {65'535, 1'048'576},
                                       {65'537, 1'048'576},
                                       {100'000, 1'048'576},
                                       {32'768, 1'048'576},
                                       {33'554'432, 1'048'576}}) {
    EXPECT_EQ(effective_chunk_size(r.planned), r.effective) << r.planned;
  }
  // The count rounds up, so one byte past a full chunk makes a second chunk, and an empty file has
  // none.
  EXPECT_EQ(chunk_count(0, 1'048'576), 0u);
  EXPECT_EQ(chunk_count(1'048'576, 1'048'576), 1u);
  EXPECT_EQ(chunk_count(1'048'577, 1'048'576), 2u);
}

TEST(TransferRules, ErrorTexts) {
  // The extra parentheses are needed: without them the macro would split its arguments at the
  // comma inside the braces.
  EXPECT_EQ((TransferError{TransferError::Kind::BadHeader, {}}).display(), "bad FILE_DATA header");
  EXPECT_EQ((TransferError{TransferError::Kind::HashMismatch, {}}).display(), "chunk hash mismatch");
  // What follows "io: " reaches the viewer: each kind's text is fixed, and
  // the worker's and the link's own texts pass unchanged.
  const std::vector<std::pair<FileIoError, std::string>> io = {
      {FileIoError::no_free_name(), "io: no free name"},
      {FileIoError::early_eof(), "io: early eof"},
      {FileIoError::write_zero(), "io: write zero"},
      {FileIoError::rename("Some(Ok)"), "io: rename: Some(Ok)"},
      {FileIoError::link(LinkFailure::WriteZero), "io: write accepted no bytes"},
      {FileIoError::link(LinkFailure::StreamReset), "io: stream reset by peer"},
      {FileIoError::worker(HostError(HostError::Kind::Message, "Broken pipe")), "io: Broken pipe"},
      {FileIoError::worker(HostError(HostError::Kind::PermissionDenied)), "io: permission denied"},
      {FileIoError::stream(ErrorKind::link("closed")), "io: link: closed"},
  };
  for (const auto& [error, text] : io) EXPECT_EQ(TransferError::io(error).display(), text);
}

// Builds a record for transfer 77. The defaults are the values the acceptance test parses with, so
// a row that changes one of them tests that field alone.
std::vector<std::uint8_t> record_with(std::vector<std::uint32_t> indices, std::uint64_t size = 4 * 65'536,
                                      std::int64_t modified = 1234, std::uint64_t chunk = 65'536) {
  // The header goes first; the chunk indices follow it without a count, so their number comes from
  // the record's length.
  const auto head = encode_record_header(77, size, modified, chunk, 3);
  std::vector<std::uint8_t> out(head.begin(), head.end());
  for (std::uint32_t i : indices) {
    // Each index is written as four bytes, highest first: 9 becomes 00 00 00 09. The shift must be
    // signed, since the loop ends when it falls from 0 to -8.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(i >> s));
  }
  return out;
}

// Pins the bytes on disk, because a record written in one session is read in a later one. The
// numbers are big-endian, and 8 bytes of magic, four fields of 8 and one of 4 make 44.
TEST(ChunkRecord, HeaderLayout) {
  // Each value is chosen to show its place and byte order; the time of -1 must come out as eight
  // 0xff bytes, so it is stored signed.
  const auto head = encode_record_header(0x0102030405060708, 9, -1, 65'536, 0xaabbccdd);
  const std::vector<std::uint8_t> want = {'K',  'O',  'V',  'A',  'P',  'R',  'T',  '1',  1,    2,    3,
                                          4,    5,    6,    7,    8,    0,    0,    0,    0,    0,    0,
                                          0,    9,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0,
                                          0,    0,    0,    0,    1,    0,    0,    0xaa, 0xbb, 0xcc, 0xdd};
  EXPECT_EQ(std::vector<std::uint8_t>(head.begin(), head.end()), want);
  // Four chunks would need only 44 + 4 × 4 = 60 bytes; the limit of 120 leaves room for repeated
  // entries.
  EXPECT_EQ(longest_chunk_record(4), 120u);
  // For a huge count the limit stays at the maximum. If the sum wrapped round, it would become a
  // small number and refuse good records.
  EXPECT_EQ(longest_chunk_record(UINT64_MAX / 4), UINT64_MAX);
}

// Parses each record against one expected file: its size, time and chunk size. A header that
// disagrees rejects the record as a whole, whereas a bad index is just left out: with four chunks,
// 9 is dropped and 1 and 3 stay.
TEST(ChunkRecord, Acceptance) {
  const std::uint64_t size = 4 * 65'536;  // four chunks: at most 88 + 32 bytes
  auto tail_bytes = record_with({0, 2});
  tail_bytes.push_back(0);  // a trailing partial group is ignored
  auto other_magic = record_with({1});
  // Changes only the last character of the magic, so a record marked with another digit there is
  // not read as this format.
  other_magic[7] = '2';
  struct Row {
    const char* name;
    std::vector<std::uint8_t> record;
    // No value means the record is rejected; an empty set means it is accepted but holds no
    // chunks. The two must not be confused.
    std::optional<std::set<std::uint32_t>> want;
  };
  // The length is checked on both sides. Nineteen entries make 44 + 19 × 4 = 120 bytes, exactly
  // the limit, and twenty make 124. 43 bytes are one short of a header.
  const std::vector<Row> rows = {
      {"plain", record_with({2, 0}), std::set<std::uint32_t>{0, 2}},
      {"header only", record_with({}), std::set<std::uint32_t>{}},
      {"duplicates and out of range", record_with({1, 1, 9, 3}), std::set<std::uint32_t>{1, 3}},
      {"trailing bytes", tail_bytes, std::set<std::uint32_t>{0, 2}},
      {"at the length limit", record_with(std::vector<std::uint32_t>(19, 3)), std::set<std::uint32_t>{3}},  // 120 bytes
      {"too long", record_with(std::vector<std::uint32_t>(20, 1)), std::nullopt},
      {"too short", std::vector<std::uint8_t>(43, 0), std::nullopt},
      {"other magic", other_magic, std::nullopt},
      {"size", record_with({1}, size + 1), std::nullopt},
      {"modified", record_with({1}, size, 1235), std::nullopt},
      {"chunk size", record_with({1}, size, 1234, 131'072), std::nullopt},
  };
  for (const Row& r : rows) {
    auto parsed = parse_chunk_record(r.record, size, 1234, 65'536);
    EXPECT_EQ(parsed.has_value(), r.want.has_value()) << r.name;
    // Both sides are tested before they are dereferenced, so a row that fails the check above does
    // not read an empty optional.
    if (parsed && r.want) {
      EXPECT_EQ(parsed->chunks, *r.want) << r.name;
      // The parser is not told which transfer to expect; it hands back the one in the header, and
      // same_content decides later whether it matters.
      EXPECT_EQ(parsed->transfer, 77u) << r.name;
    }
  }
}

// A record's chunks are taken over only from a record the same viewer key
// wrote, and only where the bytes are known to be the same: the manifest
// hash the content file names, else the same transfer.
TEST(ChunkRecord, SameContent) {
  // The record of transfer 77; the rows vary only what it is compared with.
  const ChunkRecord record{77, {0}};
  const std::vector<std::uint8_t> key = {1, 2, 3};
  const std::vector<std::uint8_t> other = {9};
  using Content = std::optional<std::vector<std::uint8_t>>;
  // Produces the bytes of a content file for a manifest hash and the viewer key that wrote it.
  const auto file_of = [](std::string_view manifest, std::span<const std::uint8_t> writer) {
    const ContentFile c = content_file(manifest, writer);
    return Content(std::vector<std::uint8_t>(c.begin(), c.end()));
  };
  const ContentTag tag = content_tag("m1");
  // Holds the manifest's tag only and says nothing of the writer, so it cannot prove that the same
  // viewer wrote the record.
  const Content earlier(std::vector<std::uint8_t>(tag.begin(), tag.end()));  // the content file's earlier form
  Content cut_short = file_of("", key);
  // 48 bytes are more than the 32 of the earlier form and less than the present one, so the length
  // fits neither.
  cut_short->resize(48);
  struct Row {
    const char* name;
    std::uint64_t transfer;
    std::string manifest;
    std::vector<std::uint8_t> viewer;
    Content content;
    bool same;
  };
  // The viewer key must match in every accepted row. Given a manifest hash, it alone decides: 78
  // with "m1" is accepted and 77 with "m2" is refused. Without one on either side, the transfer
  // decides. An unknown viewer is refused even its own record, since an empty key cannot tell one
  // such viewer from another.
  const std::vector<Row> rows = {
      {"same transfer, no manifest", 77, "", key, file_of("", key), true},
      {"another transfer, no manifest", 78, "", key, file_of("", key), false},
      {"another transfer, same manifest", 78, "m1", key, file_of("m1", key), true},
      {"same transfer, other manifest", 77, "m2", key, file_of("m1", key), false},
      {"manifest, record written without one", 77, "m1", key, file_of("", key), false},
      {"no content file beside the record", 77, "", key, std::nullopt, false},
      {"another viewer's record, same transfer", 77, "", other, file_of("", key), false},
      {"another viewer's record, same manifest", 78, "m1", other, file_of("m1", key), false},
      {"an unknown viewer, its own record", 77, "", {}, file_of("", {}), false},
      {"the earlier content file", 78, "m1", key, earlier, false},
      {"content file cut short", 77, "", key, cut_short, false},
  };
  for (const Row& r : rows) {
    // The first argument is what the disk holds; the next three describe the upload that now asks
    // for it.
    EXPECT_EQ(same_content(record, r.transfer, r.manifest, r.viewer, r.content), r.same) << r.name;
  }
  EXPECT_EQ(content_tag(""), ContentTag{});
  EXPECT_NE(content_tag("m1"), ContentTag{});
  EXPECT_EQ(writer_tag({}), ContentTag{});
  // Different keys must give different tags, or the rows with another viewer's record could not be
  // refused.
  EXPECT_NE(writer_tag(key), writer_tag(other));
}

}  // namespace
}  // namespace kova_session::transfer
