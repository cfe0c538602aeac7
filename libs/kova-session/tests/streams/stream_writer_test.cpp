// The host's own streams: the header frame every one of them starts with,
// what the writer does when the link or the header is at fault, and the
// cursor stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/v1/common.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/control/control_frames.hpp"
#include "kova_session/streams/stream_writer.hpp"
#include "kova_test/fake_session_link.hpp"

namespace kova_session {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Result = std::expected<std::unique_ptr<ControlSend>, ErrorKind>;

// A StreamOpen whose encoding is exactly `size` bytes.
kova::v1::StreamOpen header_of_size(std::size_t size) {
  kova::v1::StreamOpen h;
  h.set_kind(kova::v1::StreamKind::STREAM_KIND_BLOB);
  // The first guess gives the mime all `size` bytes, which overshoots by the other field, the tags
  // and the lengths. Each round then moves the mime by the exact error: an encoding 6 bytes too
  // long shortens it by 6. `size` must be larger than that overhead, since the subtraction is
  // unsigned.
  std::size_t mime = size;
  for (;;) {
    h.mutable_blob()->set_mime(std::string(mime, 'm'));
    const std::size_t n = h.encoded_size(kova_wire::Profile::Preserving);
    if (n == size) return h;
    mime = n > size ? mime - (n - size) : mime + (size - n);
  }
}

// The frames written on a stream, in order.
std::vector<Bytes> written_frames(const Bytes& written, std::size_t limit = 2 << 20) {
  StreamFrameReader reader(limit);
  reader.append(written);
  std::vector<Bytes> out;
  for (;;) {
    auto f = reader.next_frame();
    // A read error and an incomplete last frame both end the loop, so a caller gets only whole
    // frames and has to check how many there are.
    if (!f || !*f) break;
    out.emplace_back((*f)->begin(), (*f)->end());
  }
  return out;
}

TEST(AvStreamWriter, HeaderFrameOnANewStream) {
  struct Row {
    std::size_t size;
    Bytes prefix;  // expected delimiter; empty: refused
  };
  // The delimiter is a varint, seven bits to a byte with the low bits first: 127 fits in one byte,
  // 128 becomes 0x80 0x01, and 65,536 is 4 << 14, hence two empty groups and a 4. The last row is
  // one byte past the limit.
  const std::vector<Row> rows = {
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {65'536, {0x80, 0x80, 0x04}},
      {65'537, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    kova_rt::TestRuntime rt;
    kova_test::FakeSessionLink link;
    // At 1,000 bytes a write, the largest accepted frame, 3 + 65,536 bytes, takes 66 writes.
    link.host_write_chunk = 1'000;  // short writes: the writer goes on
    const auto header = header_of_size(row.size);
    Result r = rt.block_on(run_av_stream_writer(link, header, kBlobStreamPriority));
    if (row.prefix.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "protocol: frame of 65537 bytes exceeds the 65536-byte limit");
      EXPECT_TRUE(link.host_streams.empty());  // nothing opened, nothing written
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(link.host_streams.size(), 1u);
    const auto& s = *link.host_streams[0];
    EXPECT_EQ(s.priority, -6);
    // This must hold before the comparison below, which reads prefix.size() bytes of `written`
    // without checking its length. The exact size also shows that nothing follows the header.
    ASSERT_EQ(s.written.size(), row.prefix.size() + row.size);
    EXPECT_TRUE(std::equal(row.prefix.begin(), row.prefix.end(), s.written.begin()));
    auto decoded = kova::v1::StreamOpen::decode(
        std::string_view(reinterpret_cast<const char*>(s.written.data()) + row.prefix.size(), row.size),
        kova_wire::Profile::Strict);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, header);
    EXPECT_FALSE(s.finished);  // the caller writes the content
    EXPECT_FALSE(s.dropped);
  }
}

TEST(AvStreamWriter, LinkFailuresCarryTheLinksText) {
  struct Row {
    const char* name;
    std::function<void(kova_test::FakeSessionLink&)> set;
    const char* text;
  };
  // One row fails the open, the other two the write. A write that takes zero bytes has to count as
  // a failure, because repeating it would never get the header out.
  const std::vector<Row> rows = {
      {"no more streams", [](auto& l) { l.open_error = LinkFailure::StreamLimit; }, "link: stream limit reached"},
      {"write stopped", [](auto& l) { l.write_error = LinkFailure::StreamStopped; }, "link: stream stopped by peer"},
      {"write takes nothing", [](auto& l) { l.host_write_chunk = 0; }, "link: write accepted no bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kova_rt::TestRuntime rt;
    kova_test::FakeSessionLink link;
    row.set(link);
    kova::v1::StreamOpen header;
    header.set_kind(kova::v1::StreamKind::STREAM_KIND_CURSOR);
    Result r = rt.block_on(run_av_stream_writer(link, header, kCursorStreamPriority));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.text);
    // A failed result carries no send half, so a stream that was opened must already have been
    // dropped by the writer. Where the link recorded no stream, the loop checks nothing.
    for (const auto& s : link.host_streams) EXPECT_TRUE(s->dropped);
  }
}

host_event::CursorShape shape(std::uint64_t id, std::size_t rgba_bytes = 16) {
  host_event::CursorShape c;
  c.shape.set_id(id);
  c.shape.set_rgba(std::string(rgba_bytes, '\x7f'));
  return c;
}

// A CursorShape whose encoding is exactly `size` bytes.
host_event::CursorShape shape_of_size(std::uint64_t id, std::size_t size) {
  std::size_t rgba = size;
  for (;;) {
    // The same search as in header_of_size, with the pixel bytes as the part that grows or
    // shrinks.
    auto c = shape(id, rgba);
    const std::size_t n = c.shape.encoded_size(kova_wire::Profile::Preserving);
    if (n == size) return c;
    rgba = n > size ? rgba - (n - size) : rgba + (size - n);
  }
}

std::vector<std::uint64_t> shape_ids(const Bytes& written) {
  std::vector<std::uint64_t> ids;
  auto frames = written_frames(written);
  for (std::size_t i = 1; i < frames.size(); ++i) {  // after the header
    auto s = kova::v1::CursorShape::decode(
        std::string_view(reinterpret_cast<const char*>(frames[i].data()), frames[i].size()),
        kova_wire::Profile::Strict);
    if (s) ids.push_back(s->id());
  }
  return ids;
}

TEST(CursorStream, OneFramePerShapeAndTheMegabyteLimit) {
  kova_rt::TestRuntime rt;
  auto link = std::make_shared<kova_test::FakeSessionLink>();
  auto [tx, rx] = kova_rt::mpsc::channel<host_event::CursorShape>(kCursorQueue);
  auto task = rt.spawn(run_cursor_stream(link, std::move(rx)));
  (void)tx.try_send(shape(1));
  (void)tx.try_send(shape_of_size(2, kMaxCursorShape));
  rt.run_until_idle();
  ASSERT_EQ(link->host_streams.size(), 1u);
  const auto& s = *link->host_streams[0];
  EXPECT_EQ(s.priority, -4);
  auto frames = written_frames(s.written);
  ASSERT_EQ(frames.size(), 3u);
  auto header = kova::v1::StreamOpen::decode(
      std::string_view(reinterpret_cast<const char*>(frames[0].data()), frames[0].size()), kova_wire::Profile::Strict);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->kind(), kova::v1::StreamKind::STREAM_KIND_CURSOR);
  EXPECT_EQ(header->detail_case(), kova::v1::StreamOpen::DetailCase::kNotSet);
  EXPECT_EQ(shape_ids(s.written), (std::vector<std::uint64_t>{1, 2}));
  // A shape of exactly kMaxCursorShape bytes still goes out; the limit counts the encoding without
  // its delimiter.
  EXPECT_EQ(frames[2].size(), kMaxCursorShape);
  // Three frames but two flushes: one goes with each shape, and the header gets none of its own.
  EXPECT_EQ(s.flushes, 2u);
  // One byte more ends the stream task; its queue closes.
  (void)tx.try_send(shape_of_size(3, kMaxCursorShape + 1));
  rt.run_until_idle();
  // `tx` is still alive, so a closed queue cannot have ended the task; the oversized shape did,
  // and the receiver went with it.
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(shape_ids(s.written), (std::vector<std::uint64_t>{1, 2}));
}

TEST(CursorStream, LinkThatRefusesStreamsEndsTheTaskAtOnce) {
  kova_rt::TestRuntime rt;
  auto link = std::make_shared<kova_test::FakeSessionLink>();
  link->open_error = LinkFailure::StreamLimit;
  auto [tx, rx] = kova_rt::mpsc::channel<host_event::CursorShape>(kCursorQueue);
  auto task = rt.spawn(run_cursor_stream(link, std::move(rx)));
  rt.run_until_idle();
  // No shape was sent and `tx` is still open, so only the refused stream can have ended the task.
  // The closed queue is how the sending side learns that no cursor stream will run.
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(tx.is_closed());
}

}  // namespace
}  // namespace kova_session
