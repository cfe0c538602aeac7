// Clipboard formats, URI lists, digests, the clipboard read and writer, blob
// streams, screenshots and the join completion.
#include <gtest/gtest.h>

#include "files/files_fixture.hpp"
#include "kova/v1/chat.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova_session/files/clip.hpp"
#include "kova_session/loop/session_tasks.hpp"
#include "kova_session/streams/stream_writer.hpp"
#include "kova_test/b3sum.hpp"

namespace kova_session::files_test {
namespace {

using clip::ClipItem;

// The bytes sit behind a shared pointer to const, so copies of an item share one buffer that none
// of them can change.
ClipItem item(std::string mime, std::string data) {
  return ClipItem{std::move(mime), std::make_shared<const std::vector<std::uint8_t>>(data.begin(), data.end())};
}

TEST(ClipFormats, SupportedMime) {
  const FeatureMap both = {{kFeatureClipText, 1}, {7, 1}};
  // Version 0 counts as not having the feature: with {7, 0} the image types are refused just as if
  // the entry were absent.
  const FeatureMap text_only = {{kFeatureClipText, 1}, {7, 0}};
  struct Row {
    std::string mime;
    bool with_both, with_text_only;
  };
  // The match is on the prefix including its slash and is case-sensitive: "image/" passes with
  // nothing after it, while "image" and "Text/plain" do not. Any type outside the two prefixes,
  // such as a PDF, is refused even with both features.
  for (const Row& r : std::vector<Row>{{"text/", true, true},
                                       {"text", false, false},
                                       {"image", false, false},
                                       {"image/", true, false},
                                       {"image/png", true, false},
                                       {"Text/plain", false, false},
                                       {"text/uri-list", true, true},
                                       {"application/pdf", false, false}}) {
    EXPECT_EQ(clip::is_supported_mime(both, r.mime), r.with_both) << r.mime;
    EXPECT_EQ(clip::is_supported_mime(text_only, r.mime), r.with_text_only) << r.mime;
  }
}

TEST(ClipFormats, UriListLines) {
  struct Row {
    std::string text;
    std::vector<std::string> paths;
  };
  // Only file URIs with an empty host or localhost yield a path; comments, other hosts, other
  // schemes and bare paths are skipped without ending the walk. Escapes are decoded once, so %2F
  // becomes a real slash, and a cut escape such as "%2" stays as written. A lone e9 byte is not
  // valid UTF-8 and turns into the replacement character, ef bf bd. Spaces and the carriage return
  // around a line are dropped.
  const std::vector<Row> rows = {
      {"# comment\nfile:///Users/a/My%20File.txt\nfile://localhost/tmp/x\nfile://server/share/y\nftp://x/z\n/plain/path",
       {"/Users/a/My File.txt", "/tmp/x"}},
      {"file:///a%2", {"/a%2"}},
      {"file:///a%e9", {"/a\xef\xbf\xbd"}},
      {"  file:///crlf  \r\nfile:///last", {"/crlf", "/last"}},
      {"file:///end\n", {"/end"}},
      {"file:///a%2F%41", {"/a/A"}},
      {"", {}},
  };
  for (const Row& r : rows) {
    clip::UriListLines lines(r.text);
    std::vector<std::string> got;
    while (auto p = lines.next_file_path()) got.push_back(*p);
    EXPECT_EQ(got, r.paths) << r.text;
  }
}

TEST(ClipFormats, DigestVector) {
  // The hashed layout for an item is an 8-byte big-endian length and the type, then an 8-byte
  // length and the data: 10 for "text/plain", 2 for "hi". Both sides of a clipboard comparison
  // depend on these exact bytes.
  const Bytes input = {0, 0, 0, 0, 0, 0, 0, 10, 't', 'e', 'x', 't', '/', 'p', 'l', 'a', 'i', 'n',
                       0, 0, 0, 0, 0, 0, 0, 2,  0x68, 0x69};
  const std::vector<ClipItem> items = {item("text/plain", "hi")};
  const auto digest = clip::digest_formats(items);
  EXPECT_EQ(kova_test::b3sum(input), Bytes(digest.begin(), digest.end()));
  // An empty list hashes as zero bytes of input, so the layout has no item count or header in
  // front.
  EXPECT_EQ(kova_test::b3sum(Bytes{}), [] {
    const auto d = clip::digest_formats(std::span<const ClipItem>{});
    return std::optional<Bytes>(Bytes(d.begin(), d.end()));
  }());
  // Moving a byte from the type to the data changes the digest.
  const std::vector<ClipItem> moved = {item("text/plai", "nhi")};
  // Both lists join to the same text, "text/plainhi"; just the lengths differ, 10 and 2 against 9
  // and 3. Without the length prefixes the two would collide.
  EXPECT_NE(clip::digest_formats(moved), digest);
  // The session's own records digest the same way.
  const std::vector<ClipData> records = {{"text/plain", {0x68, 0x69}}};
  EXPECT_EQ(clipboard_digest(records), digest);
}

TEST(ClipRead, FormatsFilesAndTheCap) {
  FilesFixture f;
  auto host = std::make_shared<kova_test::FakeDesktop>();
  std::filesystem::create_directories(f.at("pics"));
  write_file(f.at("pics/a"), pattern(100, 1));
  write_file(f.at("doc"), pattern(5, 2));
  const std::string uri = "file://" + f.at("pics") + "\r\nfile://" + f.at("doc") + "\r\n";
  host->clipboard["text/uri-list"] = Bytes(uri.begin(), uri.end());
  // 40 << 20 is 40 MiB. One such item fits the cap, but the second would bring the total to 80 MiB
  // and is left out of the snapshot.
  host->clipboard["text/plain"] = Bytes(40 << 20, 'a');
  host->clipboard["image/png"] = Bytes(40 << 20, 'b');
  host->clipboard["text/html"] = {};
  // The order of this list matters: items come back in the order asked for, and the text is taken
  // before the image, so it is the image that the cap drops. A type the host lacks is skipped,
  // while an empty one is kept as an item with no data.
  auto snapshot = f.rt.block_on(clip::read_host_clipboard({"text/html", "text/plain", "text/missing", "image/png"},
                                                          *host, f.worker));
  ASSERT_EQ(snapshot.items.size(), 2u);
  EXPECT_EQ(snapshot.items[0].format, "text/html");
  EXPECT_TRUE(snapshot.items[0].data->empty());
  EXPECT_EQ(snapshot.items[1].format, "text/plain");
  ASSERT_TRUE(snapshot.files);
  EXPECT_EQ(snapshot.files->paths, (std::vector<std::string>{f.at("pics"), f.at("doc")}));
  EXPECT_EQ(snapshot.files->count, 2u);
  // The directory is walked for its contents: 100 bytes in pics/a plus 5 in doc.
  EXPECT_EQ(snapshot.files->total_bytes, 105u);
  EXPECT_EQ(snapshot.files->listing_ref.size(), 16u);
  EXPECT_EQ(snapshot.files->listing_ref.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Without a worker there is no file part.
  auto plain = f.rt.block_on(clip::read_host_clipboard({"text/html"}, *host, nullptr));
  // The host still offers its URI list here, so the missing file part comes from the null worker
  // and not from an empty clipboard.
  EXPECT_FALSE(plain.files);
  // Zero also gives 16 characters, so the reference has a fixed width however small the value is.
  EXPECT_EQ(clip::listing_ref_at(0).size(), 16u);
  EXPECT_NE(clip::listing_ref_at(1), clip::listing_ref_at(2));
}

TEST(ClipWriter, CollapsesPendingSetsAndRestarts) {
  kova_rt::TestRuntime rt;
  auto host = std::make_shared<kova_test::FakeDesktop>();
  host->hold_clipboard_write = true;
  const auto owner = kova_test::session_desktop(host);
  // Holds the session's sending end of the writer. Publishing into an empty slot starts a writer
  // task and fills the slot; later calls hand their set to that same writer.
  std::optional<clip::ClipboardWriteSender> slot;
  clip::publish_clipboard_write(slot, {item("text/plain", "1")}, owner->user(), rt.executor());
  rt.run_until_idle();
  ASSERT_EQ(host->clipboard_writes.size(), 1u);  // in progress
  for (const char* set : {"2", "3", "4"}) clip::publish_clipboard_write(slot, {item("text/plain", set)}, owner->user(), rt.executor());
  host->write_clipboard_error = HostError(HostError::Kind::TimedOut);  // a failure does not stop the writer
  // Ends the write of "1". The writer then takes the newest waiting set, "4", and blocks again
  // because the hold is still on, which is why a second release follows. Sets "2" and "3" were
  // replaced while waiting and never reach the host.
  host->release_clipboard_write();
  rt.run_until_idle();
  host->release_clipboard_write();
  rt.run_until_idle();
  ASSERT_EQ(host->clipboard_writes.size(), 2u);
  EXPECT_EQ(*host->clipboard_writes[1][0].data, Bytes{'4'});
  host->hold_clipboard_write = false;
  clip::publish_clipboard_write(slot, {item("text/plain", "5")}, owner->user(), rt.executor());
  rt.run_until_idle();
  ASSERT_EQ(host->clipboard_writes.size(), 3u);
  // The session lets go of its writer; the next hand-over starts a new one.
  slot.reset();
  rt.run_until_idle();
  // Dropping the sender is enough to end the writer; no task may outlive the slot. The next
  // publish therefore has to start from nothing.
  EXPECT_EQ(rt.live_tasks(), 0u);
  clip::publish_clipboard_write(slot, {item("text/plain", "6")}, owner->user(), rt.executor());
  rt.run_until_idle();
  ASSERT_EQ(host->clipboard_writes.size(), 4u);
  EXPECT_EQ(*host->clipboard_writes[3][0].data, Bytes{'6'});
}

struct BlobStream {
  kova::v1::BlobHeader header;
  Bytes body;
  std::int32_t priority = 0;
  bool finished = false;
};
// Takes a written stream apart. The first frame is the length-prefixed open message with the blob
// header, and the bytes after it are the raw body, with no framing of their own. The frame is
// dereferenced unchecked, so call this only on a stream whose open message was fully written.
BlobStream blob_of(const kova_test::FakeUniStream& s) {
  StreamFrameReader reader(kMaxStreamOpen);
  reader.append(s.written);
  auto frame = reader.next_frame();
  auto open = kova::v1::StreamOpen::decode(kova_wire::as_chars(**frame), kova_wire::Profile::Strict);
  EXPECT_EQ(open->kind(), kova::v1::StreamKind::STREAM_KIND_BLOB);
  BlobStream b{open->blob(), {}, s.priority, s.finished};
  // After one frame has been taken, buffered() counts the bytes behind it, so the body is exactly
  // that many bytes from the end.
  b.body.assign(s.written.end() - static_cast<std::ptrdiff_t>(reader.buffered()), s.written.end());
  return b;
}

// The viewer's bytes for a clipboard request: exactly the announced size
// reaches the session by request id, read in whatever pieces the stream
// gives; a stream that ends or fails early posts nothing.
TEST(ClipBlob, ViewerBlobPostedOnlyWhole) {
  kova_rt::TestRuntime rt;
  SessionTasksImpl tasks(SessionTasksImpl::Parts{});
  const Bytes png = pattern(20'000, 3);
  struct Case {
    const char* name;
    Bytes sent;
    std::optional<LinkFailure> failure;
    bool posted;
  };
  // The announced size stays 20,000 in each row and only what arrives changes. The short row ends
  // cleanly at 19,999 bytes, so a clean end is not taken as proof that the blob is whole.
  const Case cases[] = {
      {"whole", png, std::nullopt, true},
      {"one byte short", Bytes(png.begin(), png.end() - 1), std::nullopt, false},
      {"reset midway", Bytes(png.begin(), png.begin() + 5'000), LinkFailure::StreamReset, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recv = std::make_unique<kova_test::ScriptedRecv>(c.sent);
    recv->read_sizes = {1'000, 7};
    recv->error_at_end = c.failure;
    auto [tx, rx] = kova_rt::mpsc::unbounded_channel<InboxEvent>();
    // The queue is read after the receive has fully ended, so an empty queue means that nothing
    // was posted, not that it is still to come.
    rt.block_on(tasks.blob_receive(12, "image/png", png.size(), std::move(recv), tx));
    auto posted = rx.try_recv();
    ASSERT_EQ(posted.has_value(), c.posted);
    if (posted) {
      const auto& data = std::get<inbox::ViewerClipData>(*posted);
      EXPECT_EQ(data.request, 12u);
      EXPECT_EQ(data.bytes, png);
    }
  }
}

TEST(Screenshot, ResultThenBlob) {
  kova_rt::TestRuntime rt;
  auto host = std::make_shared<kova_test::FakeDesktop>();
  auto link = std::make_shared<kova_test::FakeSessionLink>();
  auto [out, queued] = kova_rt::mpsc::unbounded_channel<kova::v1::HostMessage>();
  kova::v1::ScreenshotRequest request;
  request.set_id(9);
  // Refused: ok false with the host error's text, and no stream.
  host->screenshot = std::unexpected(HostError(HostError::Kind::NoConsoleUser));
  rt.block_on(clip::reply_screenshot(request, *host, link, out));
  auto refused = queued.try_recv();
  ASSERT_TRUE(refused && refused->has_screenshot());
  EXPECT_FALSE(refused->screenshot().ok());
  // The host error's text travels in the error's code field.
  EXPECT_EQ(refused->screenshot().error().code(), "no console user session");
  EXPECT_TRUE(link->host_streams.empty());
  // 3 MB of PNG: one BLOB stream of exactly those bytes.
  const Bytes png = pattern(3'000'000, 9);
  host->screenshot = png;
  rt.block_on(clip::reply_screenshot(request, *host, link, out));
  auto ok = queued.try_recv();
  ASSERT_TRUE(ok && ok->screenshot().ok());
  EXPECT_FALSE(ok->screenshot().has_error());
  ASSERT_EQ(link->host_streams.size(), 1u);
  auto blob = blob_of(*link->host_streams[0]);
  // The blob repeats the id of the request, 9, which is how the viewer matches the stream to the
  // result message it got on the control queue.
  EXPECT_EQ(blob.header.request_id(), 9u);
  EXPECT_EQ(blob.header.mime(), "image/png");
  EXPECT_EQ(blob.header.size(), 3'000'000u);
  EXPECT_EQ(blob.body, png);
  EXPECT_EQ(blob.priority, kBlobStreamPriority);
  EXPECT_TRUE(blob.finished);
  // A zero-length blob: size 0 and a finished stream.
  rt.block_on(clip::run_blob_send(link, "text/plain", std::make_shared<const Bytes>(), 4));
  auto empty = blob_of(*link->host_streams[1]);
  EXPECT_EQ(empty.header.size(), 0u);
  EXPECT_TRUE(empty.body.empty());
  EXPECT_TRUE(empty.finished);
  // A viewer that has gone: the sender ends quietly.
  link->open_error = LinkFailure::Closed;
  // Opening fails this time, so the count stays at the two earlier streams. That block_on returns
  // at all shows the sender does not wait or retry.
  rt.block_on(clip::run_blob_send(link, "text/plain", std::make_shared<const Bytes>(Bytes{1}), 5));
  EXPECT_EQ(link->host_streams.size(), 2u);
}

TEST(JoinCompletion, HistoryOnceForAResumedChatViewer) {
  struct Row {
    const char* name;
    bool pending, resumed;
    FeatureMap features;
    bool history;
  };
  // History needs all three at once: a pending join, a resumed session and chat at a version above
  // 0. Each of the other rows takes away at least one of them.
  const std::vector<Row> rows = {
      {"fresh session", false, false, {{kFeatureChat, 1}}, false},
      {"resumed with chat", true, true, {{kFeatureChat, 1}}, true},
      {"resumed, chat at version 0", true, true, {{kFeatureChat, 0}}, false},
      {"resumed without chat", true, true, {}, false},
      {"joined, not resumed", true, false, {{kFeatureChat, 1}}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto [out, queued] = kova_rt::mpsc::unbounded_channel<kova::v1::HostMessage>();
    auto [atx, arx] = kova_rt::mpsc::unbounded_channel<SessionActivity>();
    std::optional<ActivitySender> activity(std::move(atx));
    std::optional<PendingJoin> pending;
    if (r.pending) {
      pending.emplace();
      kova::v1::ChatEntry e;
      e.set_text("hello");
      pending->history.push_back(e);
      pending->handle[0] = 7;
      pending->resumed = r.resumed;
    }
    // Runs for the fresh row as well, where `pending` is empty and neither a message nor an
    // activity may come out.
    flush_pending(pending, true, r.features, out, activity);
    if (pending) { EXPECT_TRUE(pending->history.empty()); }  // handed over at most once
    auto m = queued.try_recv();
    EXPECT_EQ(m.has_value(), r.history);
    if (m) { EXPECT_EQ(m->chat_history().entries().at(0).text(), "hello"); }
    // A second message would mean the history was sent twice or split.
    EXPECT_FALSE(queued.try_recv());
    auto joined = arx.try_recv();
    // The join is reported for each pending row, whether or not history went out, so the activity
    // must not depend on the chat feature.
    EXPECT_EQ(joined.has_value(), r.pending);
    if (joined) {
      const auto& j = std::get<activity::Joined>(*joined);
      EXPECT_EQ(j.handle[0], 7);
      EXPECT_EQ(j.resumed, r.resumed);
      EXPECT_TRUE(j.reattached);
    }
  }
}

}  // namespace
}  // namespace kova_session::files_test
