// File requests and responses, listings, file operations, transfer plans,
// chunk proofs and file-data stream headers on the wire.
#include <gtest/gtest.h>

#include "kova/v1/files.kova.hpp"
#include "kova/v1/stream_open.kova.hpp"
#include "kova/v1/transfer.kova.hpp"
#include "wire_bytes.hpp"

namespace kova::v1 {
namespace {

using namespace kova_test;

// A member of a oneof is written even when its value is zero, because its presence says which
// operation or result is meant. Ordinary fields at zero are left out, as the two empty messages at
// the end show.
TEST(FilesWire, MembersAtZeroValue) {
  FilesRequest cancel;
  cancel.set_id(1);
  // cancel is field 5, a varint, so its key is 5 * 8 + 0 = 0x28 and the zero follows as a byte of
  // its own.
  cancel.set_cancel(0);
  expect_wire(cancel, "08 01 28 00");
  EXPECT_EQ(from_hex<FilesRequest>("08 01 28 00").op_case(), FilesRequest::OpCase::kCancel);

  FilesResponse ok;
  ok.set_id(7);
  ok.set_ok(false);
  expect_wire(ok, "08 07 40 00");
  const FilesResponse ok_back = from_hex<FilesResponse>("08 07 40 00");
  EXPECT_EQ(ok_back.result_case(), FilesResponse::ResultCase::kOk);
  EXPECT_FALSE(ok_back.ok());

  // Calling mutable_list() is enough to select the member; with nothing filled in it goes out as
  // key 12 and length 0.
  FilesRequest list;
  list.set_id(1);
  list.mutable_list();
  expect_wire(list, "08 01 12 00");

  FileOp mkdir;
  mkdir.set_mkdir("");
  expect_wire(mkdir, "0a 00");
  expect_wire(FileOp{}, "");
  expect_wire(Rename{}, "");
}

// The scope is field 1000: 1000 * 8 + 2 = 8002, which takes two varint bytes, c2 3e. An empty
// scope still counts as present and makes the message differ from a default one.
TEST(FilesWire, ScopePresence) {
  FilesRequest r;
  r.mutable_scope();
  expect_wire(r, "c2 3e 00");
  EXPECT_TRUE(from_hex<FilesRequest>("c2 3e 00").has_scope());
  EXPECT_FALSE(from_hex<FilesRequest>("").has_scope());
  EXPECT_FALSE(r == FilesRequest{});

  FilesResponse s;
  s.set_id(2);
  s.mutable_scope()->set_feature_id(9);
  s.mutable_scope()->set_critical(true);
  // The error is set after the scope but written before it, since output follows field numbers (6,
  // then 1000) and not the order of the calls.
  s.mutable_error()->set_code(FileErrorCode::FILE_ERROR_DENIED);
  expect_wire(s, "08 02 32 02 18 02 c2 3e 04 08 09 18 01");
}

TEST(FilesWire, LastMemberWinsAndSameMemberMerges) {
  // list, then file_op.
  const FilesRequest r = from_hex<FilesRequest>("12 03 0a 01 61 3a 02 0a 00");
  EXPECT_EQ(r.op_case(), FilesRequest::OpCase::kFileOp);
  // Reading a member that is not the current one gives its default, so the path "a" from the
  // replaced list is gone.
  EXPECT_TRUE(r.list() == ListDir{});

  // Two lists: path replaced by the second, show_hidden kept from the first.
  const FilesRequest merged = from_hex<FilesRequest>("12 05 0a 01 61 10 01 12 03 0a 01 62");
  ASSERT_EQ(merged.op_case(), FilesRequest::OpCase::kList);
  EXPECT_EQ(merged.list().path(), "b");
  EXPECT_TRUE(merged.list().show_hidden());
}

// A negative int64 is written as a plain varint of its 64-bit two's complement form. At seven bits
// a byte that takes ten bytes: nine ff and a final 01.
TEST(FilesWire, NegativeModificationTimes) {
  DirEntry e;
  e.set_modified_ms(-1);
  expect_wire(e, "20 ff ff ff ff ff ff ff ff ff 01");
  PlannedFile f;
  f.set_modified_ms(-1);
  expect_wire(f, "20 ff ff ff ff ff ff ff ff ff 01");
}

TEST(FilesWire, Listing) {
  FilesResponse r;
  r.set_id(3);
  DirListing* l = r.mutable_listing();
  l->set_path("/Users");
  DirEntry e;
  e.set_name("a");
  e.set_dir(true);
  // 2^40 needs six varint bytes: five 80 bytes cover the low 35 bits, and the last byte, 0x20, is
  // 2^5 above them.
  e.set_size(1ull << 40);
  e.set_modified_ms(1700000000000);
  e.set_link(true);
  // The mode is octal: 0755 is 493, written as ed 03 (109 + 3 * 128).
  e.set_mode(0755);
  l->add_entries(e);
  // A default entry still takes its place in the list, as 12 00.
  l->add_entries(DirEntry{});
  l->set_more(true);
  // The length is given because the first byte is NUL; built from the bare literal, the string
  // would end there and be empty.
  l->set_continuation(std::string("\x00\x01", 2));
  expect_wire(r,
              "08 03 12 2a 0a 06 2f 55 73 65 72 73"
              " 12 18 0a 01 61 10 01 18 80 80 80 80 80 20 20 80 d0 95 ff bc 31 28 01 30 ed 03"
              " 12 00 18 01 22 02 00 01");
}

TEST(FilesWire, FileOperations) {
  FileOp rename;
  rename.mutable_rename()->set_from("a");
  // The second mutable_rename() returns the payload already begun, so from is still "a" when to is
  // added.
  rename.mutable_rename()->set_to("b");
  expect_wire(rename, "1a 06 0a 01 61 12 01 62");
  FileOp remove;
  remove.set_remove("x");
  expect_wire(remove, "12 01 78");
  // mkdir "a" followed by remove "b": the later member stands, and mkdir() then reads as empty.
  const FileOp last = from_hex<FileOp>("0a 01 61 12 01 62");
  EXPECT_EQ(last.op_case(), FileOp::OpCase::kRemove);
  EXPECT_TRUE(last.mkdir().empty());
}

// An enum number without a name survives decoding and encoding: 0x2a comes back as 42 and is not
// turned into the unspecified code.
TEST(FilesWire, UnlistedErrorCodeIsKept) {
  const FileError e = from_hex<FileError>("18 2a");
  EXPECT_EQ(kova_wire::enum_number(e.code()), 42);
  expect_wire(e, "18 2a");
  FileError unspecified;
  // The unspecified code is zero and code is an ordinary field, so just the detail reaches the
  // wire.
  unspecified.set_code(FileErrorCode::FILE_ERROR_UNSPECIFIED);
  unspecified.set_detail("clipboard changed");
  expect_wire(unspecified, "22 11 63 6c 69 70 62 6f 61 72 64 20 63 68 61 6e 67 65 64");
}

TEST(FilesWire, UnknownFieldAfterScope) {
  // Field 9 is unknown to FilesRequest.
  expect_reencode<FilesRequest>("48 01 08 05 c2 3e 00", "08 05 c2 3e 00 48 01", "08 05 c2 3e 00");
  // Unknown fields take part in equality, so two requests with the same known fields can still
  // differ.
  EXPECT_FALSE(from_hex<FilesRequest>("08 05 48 01") == from_hex<FilesRequest>("08 05"));
}

// 2a is field 5 as length-delimited where cancel is a varint; c0 3e is field 1000 as a varint
// where the scope is a message.
TEST(FilesWire, StrictRefusesWrongWireType) {
  expect_wrong_wire_type<FilesRequest>("2a 00", "cancel");
  expect_wrong_wire_type<FilesResponse>("c0 3e 01", "scope");
}

// Numbers in a repeated field are written packed under one key: 300 is ac 02, which makes four
// payload bytes. The reader also takes one key per number, and both profiles write that form back
// packed.
TEST(TransferWire, ResumeAnswerChunks) {
  ResumeAnswer a;
  a.set_have_chunks({1, 2, 300});
  expect_wire(a, "1a 04 01 02 ac 02");
  expect_reencode<ResumeAnswer>("18 01 18 02 18 ac 02", "1a 04 01 02 ac 02", "1a 04 01 02 ac 02");
  expect_wire(ResumeAnswer{}, "");

  ResumeAnswer full = a;
  full.set_transfer(1);
  full.set_file(2);
  full.set_first_chunk(1);
  full.set_checked_chunks(3);
  expect_wire(full, "08 01 10 02 1a 04 01 02 ac 02 20 01 28 03");
}

// Byte strings cannot be packed, so each hash has its own key. An empty hash is written as 1a 00;
// if it were dropped, bb would move from index 2 to index 1.
TEST(TransferWire, ChunkProofKeepsEmptyElements) {
  ChunkProof p;
  p.set_transfer(1);
  p.set_file(2);
  p.set_chunk_hashes({"\xaa", "", "\xbb"});
  p.set_first_chunk(5);
  expect_wire(p, "08 01 10 02 1a 01 aa 1a 00 1a 01 bb 20 05");
  const ChunkProof back = from_hex<ChunkProof>("1a 01 aa 1a 00 1a 01 bb");
  ASSERT_EQ(back.chunk_hashes_size(), 3u);
  EXPECT_TRUE(back.chunk_hashes()[1].empty());
}

TEST(TransferWire, Plan) {
  TransferPlan p;
  p.set_transfer(9);
  p.set_root("/tmp/");
  PlannedFile f;
  f.set_index(1);
  f.set_path("d/x.txt");
  f.set_size(10);
  f.set_modified_ms(5);
  f.set_manifest_hash("\x01");
  p.add_files(f);
  // The directory sets neither index nor size, so its entry is five bytes: the path and the dir
  // flag.
  PlannedFile dir;
  dir.set_path("d");
  dir.set_dir(true);
  p.add_files(dir);
  p.set_chunk_size(4);
  // Page 0 and more = false are ordinary fields at their defaults and add no bytes; the paged plan
  // below shows both once they are set.
  p.set_page(0);
  p.set_more(false);
  expect_wire(p,
              "08 09 12 05 2f 74 6d 70 2f"
              " 1a 12 08 01 12 07 64 2f 78 2e 74 78 74 18 0a 20 05 32 01 01"
              " 1a 05 12 01 64 28 01 20 04");
  TransferPlan paged;
  paged.set_page(2);
  paged.set_more(true);
  expect_wire(paged, "28 02 30 01");
}

TEST(TransferWire, DownloadProgressDone) {
  DownloadRequest d;
  d.set_transfer(1);
  // The empty path keeps its position as 12 00, like any empty element of a repeated field.
  d.set_paths({"/a", ""});
  d.set_chunk_size(1 << 20);
  expect_wire(d, "08 01 12 02 2f 61 12 00 18 80 80 40");
  TransferProgress p;
  p.set_transfer(1);
  p.set_done_bytes(5);
  p.set_total_bytes(10);
  expect_wire(p, "08 01 10 05 18 0a");
  TransferDone done;
  done.set_transfer(1);
  done.set_saved_paths({"a (1)"});
  expect_wire(done, "08 01 12 05 61 20 28 31 29");
}

TEST(TransferWire, FileDataHeader) {
  FileDataHeader h;
  h.set_transfer(1);
  h.set_file(2);
  h.set_offset(4);
  h.set_length(6);
  // zstd = false leaves no trace here. The same header is reused below, so its second encoding
  // differs just by the flag and the hashes.
  h.set_zstd(false);
  expect_wire(h, "08 01 10 02 18 04 20 06");
  h.set_zstd(true);
  h.set_chunk_hashes({std::string(2, '\x01'), ""});
  expect_wire(h, "08 01 10 02 18 04 20 06 28 01 32 02 01 01 32 00");

  StreamOpen open;
  open.set_kind(StreamKind::STREAM_KIND_FILE_DATA);
  // Asking for the mutable header selects it as the detail, and a length of 0 adds nothing inside
  // it, so the detail is the empty 5a 00.
  open.mutable_file_data()->set_length(0);
  expect_wire(open, "08 04 5a 00");
  // The kind and the detail are separate fields: setting a kind does not select a detail, and a
  // stream may be opened with none.
  StreamOpen files;
  files.set_kind(StreamKind::STREAM_KIND_FILES);
  expect_wire(files, "08 03");
  EXPECT_EQ(from_hex<StreamOpen>("08 03").detail_case(), StreamOpen::DetailCase::kNotSet);
}

}  // namespace
}  // namespace kova::v1
