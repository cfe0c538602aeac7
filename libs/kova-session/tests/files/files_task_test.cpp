// The files stream: the writer's framing, and the request task's answers,
// refusals and ends.
#include <gtest/gtest.h>

#include "files/files_fixture.hpp"
#include "kova_session/streams/stream_framing.hpp"

namespace kova_session::files_test {
namespace {

// The result is dereferenced unchecked, so a message must encode within the 1 << 22 (4,194,304)
// bytes allowed here.
Bytes frame_of(const kova_wire::Message& m) {
  auto f = encode_frame(m, 1 << 22);
  return Bytes(f->begin(), f->end());
}

// The responses written on a files stream.
std::vector<FilesResponse> read_responses(const Bytes& written) {
  // Takes the written bytes in one piece and decodes frame after frame. An incomplete frame at the
  // end is dropped without a failure, so a test notices it only through the number of responses it
  // expects.
  StreamFrameReader reader(1 << 22);
  reader.append(written);
  std::vector<FilesResponse> out;
  for (;;) {
    auto f = reader.next_frame();
    // Two different ends leave the loop here: the reader reports an error (f holds none), or it
    // has no further whole frame (f holds an empty optional).
    if (!f || !*f) break;
    out.push_back(*FilesResponse::decode(kova_wire::as_chars(**f), kova_wire::Profile::Strict));
  }
  return out;
}

// Queues five messages before the writer starts: a plain Ok, an empty one, one of 128 bytes, one
// over the limit and another Ok. The first three must come out and the last two must not.
TEST(ResponseWriter, FrameBytes) {
  kova_rt::TestRuntime rt;
  auto send = std::make_shared<kova_test::FakeControlSend>();
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<FilesResponse>();
  FilesResponse ok;
  ok.set_id(7);
  ok.set_ok(true);
  (void)tx.try_send(FilesResponse(ok));
  (void)tx.try_send(FilesResponse{});
  // 128 bytes of encoding: a two-byte length prefix.
  FilesResponse long_one;
  kova::v1::FileError e;
  // The 124 characters take a tag and a length byte, 126 in all; the error field around them adds
  // two more, which gives 128, the smallest size whose varint length needs two bytes.
  e.set_detail(std::string(124, 'd'));
  long_one.set_error(e);
  ASSERT_EQ(long_one.encoded_size(kova_wire::Profile::Preserving), 128u);
  (void)tx.try_send(FilesResponse(long_one));
  // One over the limit: not written, and the stream is finished.
  FilesResponse huge;
  kova::v1::DirListing listing;
  kova::v1::DirEntry entry;
  // The name alone is one byte longer than the limit of 1,048,576 handed to the writer, so the
  // encoded message is over it whatever the fields around it add.
  entry.set_name(std::string(1'048'577, 'n'));
  listing.add_entries(entry);
  huge.set_listing(listing);
  (void)tx.try_send(std::move(huge));
  (void)tx.try_send(FilesResponse(ok));
  // tx is still alive here, so the channel does not close by itself: block_on returns because the
  // writer gives up at the oversized message.
  rt.block_on(codec::run_response_writer(std::make_unique<SharedSend>(send), std::move(rx), 1'048'576));
  // 04 is the length of the first message, 08 07 its id and 40 01 its ok flag. 00 is the whole
  // frame of the empty message. 80 01 is the varint for 128, the start of the third frame.
  Bytes want = {0x04, 0x08, 0x07, 0x40, 0x01, 0x00, 0x80, 0x01};
  // Must stop the test on failure, as the next line reads eight bytes from the start of written.
  ASSERT_GE(send->written.size(), want.size());
  EXPECT_EQ(Bytes(send->written.begin(), send->written.begin() + 8), want);
  // 5 bytes for the Ok frame, 1 for the empty one, and 2 + 128 for the long one: 136. A byte of
  // the oversized message, or of the Ok queued behind it, would raise the sum.
  EXPECT_EQ(send->written.size(), 5 + 1 + 2 + 128u);
  // One flush for each frame written, so a response does not wait in a buffer for the next one.
  EXPECT_EQ(send->flushes, 3u);
  EXPECT_TRUE(send->finished);
}

// What a finished run leaves to check. The two stream ends are shared because the task takes
// ownership of the wrappers around them, and the tests look at them after it has ended.
struct TaskRun {
  std::shared_ptr<kova_test::ScriptedRecv> recv;
  std::shared_ptr<kova_test::FakeControlSend> send;
  std::vector<FilesResponse> responses;
};

// Plays one files stream from start to end: the requests are framed in order, and tail is appended
// as raw bytes without framing, so a test can add a frame that the encoder would not produce.
TaskRun run_task(FilesFixture& f, const std::vector<kova::v1::FilesRequest>& requests, Bytes tail = {}) {
  Bytes bytes;
  for (const auto& r : requests) {
    auto fr = frame_of(r);
    bytes.insert(bytes.end(), fr.begin(), fr.end());
  }
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  TaskRun run{std::make_shared<kova_test::ScriptedRecv>(std::move(bytes)),
              std::make_shared<kova_test::FakeControlSend>(), {}};
  run.recv->read_sizes = {7};
  f.rt.block_on(work::run_files_task(f.ctx, std::make_unique<SharedRecv>(run.recv),
                                     std::make_unique<SharedSend>(run.send)));
  // The task may return while work it started is still due to run; the written bytes are decoded
  // only after that has settled, or late answers would be missing.
  f.rt.run_until_idle();
  run.responses = read_responses(run.send->written);
  return run;
}

kova::v1::FilesRequest list_request(std::uint64_t id, std::string path) {
  kova::v1::FilesRequest r;
  r.set_id(id);
  kova::v1::ListDir l;
  l.set_path(std::move(path));
  r.set_list(l);
  return r;
}

// Seven requests give six answers. The one with id 1 carries no payload and gets none, so
// responses[i] belongs to the request at position i + 1 of the list.
TEST(FilesTask, AnswersAndRefusals) {
  FilesFixture f;
  write_file(f.at("x"), {1});
  kova::v1::FilesRequest empty;
  empty.set_id(1);
  kova::v1::FilesRequest rename;
  rename.set_id(4);
  kova::v1::Rename rn;
  rn.set_from(f.at("x"));
  // The source is a real file and a good path; the ".." in the target alone makes the rename a bad
  // path.
  rn.set_to(f.dir.path + "/../y");
  rename.mutable_file_op()->set_rename(rn);
  kova::v1::FilesRequest no_op;
  no_op.set_id(5);
  // Selects the file operation arm but sets no operation in it. Unlike the request without a
  // payload, this one is answered, as a bad path.
  no_op.mutable_file_op();
  kova::v1::FilesRequest cancel;
  cancel.set_id(6);
  cancel.set_cancel(42);
  auto run = run_task(f, {empty, list_request(2, f.dir.path), list_request(3, "/a/../b"), list_request(8, "/a\tb"),
                          rename, no_op, cancel});
  ASSERT_EQ(run.responses.size(), 6u);
  EXPECT_EQ(run.responses[0].id(), 2u);
  ASSERT_TRUE(run.responses[0].has_listing());
  EXPECT_EQ(run.responses[0].listing().entries().at(0).name(), "x");
  // These four are, in order, the path with "..", the path with a tab, the rename and the file
  // operation without an operation.
  EXPECT_TRUE(is_error(run.responses[1], FileErrorCode::FILE_ERROR_BAD_PATH, ""));
  EXPECT_TRUE(is_error(run.responses[2], FileErrorCode::FILE_ERROR_BAD_PATH, ""));
  EXPECT_TRUE(is_error(run.responses[3], FileErrorCode::FILE_ERROR_BAD_PATH, ""));
  EXPECT_TRUE(is_error(run.responses[4], FileErrorCode::FILE_ERROR_BAD_PATH, ""));
  EXPECT_TRUE(is_error(run.responses[5], FileErrorCode::FILE_ERROR_CANCELLED, ""));
  // No upload or download 42 was started, yet the cancel is answered, and the error names the
  // transfer it was for.
  EXPECT_EQ(run.responses[5].error().transfer(), 42u);
  EXPECT_EQ(f.worker->requests.size(), 1u);  // only the safe listing reached it
  EXPECT_TRUE(run.send->finished);
}

// The request without a payload is refused here too, though it gets no answer when files are
// permitted: the permission is looked at before the payload.
TEST(FilesTask, WithoutFilesPermissionEveryRequestIsDenied) {
  FilesFixture f;
  f.permissions->set(Permissions{});
  kova::v1::FilesRequest empty;
  empty.set_id(1);
  auto run = run_task(f, {empty, list_request(2, "/")});
  ASSERT_EQ(run.responses.size(), 2u);
  for (const auto& r : run.responses) EXPECT_TRUE(is_error(r, FileErrorCode::FILE_ERROR_DENIED, "permission"));
  EXPECT_TRUE(f.worker->requests.empty());
}

// Both cases put a good listing ahead of the bad frame. Its single answer shows that requests
// already read are still served, and that the send side is finished after them.
TEST(FilesTask, BadFramesEndTheTask) {
  // Two payload arms in one request: stopped with code 1.
  {
    FilesFixture f;
    const Bytes two_arms = {0x28, 0x01, 0x12, 0x00};  // cancel and list
    // The four payload bytes fit a one-byte length prefix, so the frame itself is sound and only
    // its content is wrong.
    Bytes tail = {static_cast<std::uint8_t>(two_arms.size())};
    tail.insert(tail.end(), two_arms.begin(), two_arms.end());
    auto run = run_task(f, {list_request(1, f.dir.path)}, tail);
    EXPECT_EQ(run.recv->stopped, 1u);
    EXPECT_EQ(run.responses.size(), 1u);
    EXPECT_TRUE(run.send->finished);
  }
  // A frame announcing 1,048,577 bytes: the task ends without a stop.
  {
    FilesFixture f;
    std::string prefix;
    // One byte over 1,048,576; as a varint it is 81 80 40.
    put_varint(prefix, 1'048'577);
    Bytes tail(prefix.begin(), prefix.end());
    // Only 100 of the announced bytes follow, so the frame can never be completed.
    tail.resize(tail.size() + 100, 0);
    auto run = run_task(f, {list_request(1, f.dir.path)}, tail);
    EXPECT_FALSE(run.recv->stopped);
    EXPECT_EQ(run.responses.size(), 1u);
    EXPECT_TRUE(run.send->finished);
  }
}

// One clipboard offer is set, and three requests name an offer by its id: a listing with the
// current id, a listing with an outdated one, and a download with an outdated one.
TEST(FilesTask, ClipboardListingAndDownloadResolution) {
  FilesFixture f;
  std::filesystem::create_directories(f.at("offer/Photos"));
  write_file(f.at("offer/Photos/a.jpg"), pattern(100, 1));
  write_file(f.at("offer/Photos/b.jpg"), pattern(50, 2));
  write_file(f.at("offer/note.txt"), pattern(7, 3));
  {
    // The block releases the mutex before run_task, so the task does not run while this thread
    // holds the lock on the offer.
    std::lock_guard lock(f.ctx.clip_offer->m);
    f.ctx.clip_offer->offer = transfer::ClipFileOffer{"00112233aabbccdd", {f.at("offer/Photos"), f.at("offer/note.txt")}};
  }
  kova::v1::FilesRequest listing;
  listing.set_id(1);
  // For a clipboard listing the path field carries the id of the offer, not a folder; the answer
  // repeats it as its path.
  listing.mutable_clip_listing()->set_path("00112233aabbccdd");
  kova::v1::FilesRequest stale = listing;
  stale.set_id(2);
  stale.mutable_clip_listing()->set_path("ffffffffffffffff");
  kova::v1::FilesRequest download;
  download.set_id(3);
  download.mutable_download()->set_transfer(77);
  // In a download the offer is named by the prefix "kova-clip:" and its id, and the id is compared
  // with the current offer before any file is looked for.
  download.mutable_download()->add_paths("kova-clip:ffffffffffffffff");
  auto run = run_task(f, {listing, stale, download});
  ASSERT_EQ(run.responses.size(), 3u);
  ASSERT_TRUE(run.responses[0].has_listing());
  const auto& entries = run.responses[0].listing().entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name(), "Photos");
  EXPECT_TRUE(entries[0].dir());
  // A folder's size is the sum of its files: 100 + 50.
  EXPECT_EQ(entries[0].size(), 150u);
  EXPECT_EQ(entries[1].name(), "note.txt");
  EXPECT_EQ(entries[1].size(), 7u);
  EXPECT_EQ(run.responses[0].listing().path(), "00112233aabbccdd");
  EXPECT_TRUE(is_error(run.responses[1], FileErrorCode::FILE_ERROR_NOT_FOUND, "clipboard changed"));
  EXPECT_TRUE(is_error(run.responses[2], FileErrorCode::FILE_ERROR_NOT_FOUND, "clipboard changed"));
  // The error carries the transfer as well as the request's id, so the refusal can be matched to
  // the download.
  EXPECT_EQ(run.responses[2].error().transfer(), 77u);
}

TEST(FilesTask, NoWorkerEndsAtOnce) {
  FilesFixture f;
  f.ctx.worker = nullptr;
  auto run = run_task(f, {list_request(1, "/")});
  EXPECT_TRUE(run.responses.empty());
  EXPECT_TRUE(run.send->finished);
  // Not a byte of the request was consumed: the task gave up before its first read.
  EXPECT_EQ(run.recv->pos, 0u);
}

// A plan that must wait for the same upload on another session to give way
// (a frame there still holds the destination) waits on its own: the stream
// answers the requests behind it meanwhile. A cancel of its transfer drops
// it, and it never registers; left to wait, it is refused once the patience
// is spent, after the answers behind it.
TEST(FilesTask, APlanWaitingForATakeoverLeavesTheStreamServed) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled while it waits" : "left to wait");
    FilesFixture f;
    // Waiting is measured on the runtime's test clock, so the patience passes without real time
    // going by.
    f.ctx.clock = &f.rt.clock();
    f.ctx.viewer_key = {1, 2, 3};  // in both sessions
    const auto plan = make_plan(9, f.dir.path, {{.index = 0, .path = "held.bin", .size = 3 * 65'536}});
    f.accept(plan);
    // Keeps a reference to the first upload's claim beyond the registry's own. While it lives the
    // destination stays held, even if the old upload is dropped, so the takeover cannot succeed.
    std::shared_ptr<const transfer::DestinationClaim> stuck;
    {
      std::lock_guard lock(f.ctx.registry->m);
      stuck = f.ctx.registry->uploads.at(9).claim;
    }
    f.new_session();
    kova::v1::FilesRequest upload;
    upload.set_id(1);
    *upload.mutable_upload() = plan;
    kova::v1::FilesRequest cancelling;
    cancelling.set_id(3);
    cancelling.set_cancel(9);
    std::vector<kova::v1::FilesRequest> requests = {upload, list_request(2, f.dir.path)};
    // The cancel has to come behind the upload it names, so that it meets a plan already waiting.
    if (cancel) requests.push_back(cancelling);
    const auto start = f.rt.clock().now();
    auto run = run_task(f, requests);
    ASSERT_GE(run.responses.size(), 2u);
    // The listing was sent second but is answered first, which shows that the waiting plan does
    // not block the stream.
    EXPECT_EQ(run.responses[0].id(), 2u);
    EXPECT_TRUE(run.responses[0].has_listing());
    if (cancel) {
      ASSERT_EQ(run.responses.size(), 2u);
      EXPECT_TRUE(is_error(run.responses[1], FileErrorCode::FILE_ERROR_CANCELLED, ""));
      // The cancel is answered while patience is left, so the plan was dropped and did not merely
      // run out of time.
      EXPECT_LT(f.rt.clock().now() - start, transfer::kTakeOverPatience);
    } else {
      ASSERT_EQ(run.responses.size(), 2u);
      EXPECT_EQ(run.responses[1].id(), 1u);
      EXPECT_TRUE(is_error(run.responses[1], FileErrorCode::FILE_ERROR_IO,
                           "in use by this viewer's upload 9, held until it ends or its connection closes"));
    }
    // Counted in the new session: the plan left no upload registered in either case.
    EXPECT_EQ(f.registered(), 0u);
  }
}

}  // namespace
}  // namespace kova_session::files_test
