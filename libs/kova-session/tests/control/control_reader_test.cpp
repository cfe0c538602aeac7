/*
 * Drives run_control_reader over a scripted receive half and checks the items it queues. A test
 * loads byte chunks, and for a failed read an end error, into ScriptedRecv; read_all then runs the
 * reader to its end on a fresh runtime and collects the queue until it reports closed. The sender
 * is moved into the reader, so the collecting loop can end once the reader is done with it. Good
 * frames come out in stream order, and an error is the last item.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "kova_session/control/control_frames.hpp"
#include "kova_session/control/control_reader.hpp"
#include "kova_test/rt.hpp"

namespace kova_session {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A receive half that hands out scripted chunks, then a clean end or an error.
class ScriptedRecv final : public ControlRecv {
 public:
  std::deque<Bytes> chunks;
  std::optional<LinkFailure> error_at_end;
  std::size_t reads = 0;

  // Serves at most one chunk per call, so the script decides where reads are split; a chunk larger
  // than the buffer keeps its unread rest at the front. An exhausted script gives the set error,
  // or 0 bytes for a clean end. An empty chunk would also return 0 and look like that end.
  boost::asio::awaitable<std::expected<std::size_t, LinkFailure>> read(std::span<std::uint8_t> into) override {
    ++reads;
    if (chunks.empty()) {
      if (error_at_end) co_return std::unexpected(*error_at_end);
      co_return std::size_t{0};
    }
    Bytes& front = chunks.front();
    const std::size_t n = std::min(front.size(), into.size());
    std::copy_n(front.begin(), n, into.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) chunks.pop_front();
    co_return n;
  }
  void stop(std::uint32_t) override {}
};

// Runs the reader to its end, then drains the queue.
std::vector<ControlItem> read_all(ScriptedRecv& recv) {
  auto rt = kova_rt::testing::make_runtime(1);
  return kova_rt::testing::run(*rt, [&]() -> boost::asio::awaitable<std::vector<ControlItem>> {
    auto [tx, rx] = make_control_queue();
    std::vector<ControlItem> items;
    auto reader = run_control_reader(recv, decode_control_frame, std::move(tx));
    // The queue holds everything these scripts produce, so the reader can
    // finish before the queue is drained.
    co_await std::move(reader);
    while (true) {
      auto item = co_await rx.recv();
      if (!item) break;
      items.push_back(std::move(*item));
    }
    co_return items;
  }());
}

TEST(ControlReader, CleanEndClosesWithoutError) {
  ScriptedRecv recv;
  // An empty frame and a cancel, split across reads.
  recv.chunks = {{0x00, 0x04}, {0x12, 0x02}, {0x38, 0x01}};
  auto items = read_all(recv);
  ASSERT_EQ(items.size(), 2u);
  ASSERT_TRUE(items[0]);
  EXPECT_EQ(items[0]->msg_case(), kova::v1::ViewerMessage::MsgCase::kNotSet);
  ASSERT_TRUE(items[1]);
  EXPECT_TRUE(items[1]->auth().cancel());
}

TEST(ControlReader, EndsAfterTheFirstError) {
  struct Case {
    const char* name;
    std::deque<Bytes> chunks;
    std::optional<LinkFailure> read_error;
    ErrorKind expected;
  };
  // 81 80 04 is the varint 1 + 0*128 + 4*16,384 = 65,537, one byte over the limit, refused with no
  // body present. In the envelope row, 04 cuts out a frame with two arms and the last 00 is a
  // valid empty frame, so a single item shows that nothing is read past the error.
  const Case cases[] = {
      {"ends inside a frame", {{0x05, 0x01}}, std::nullopt, ErrorKind::protocol("stream ended inside a frame")},
      {"prefix too long", {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}}, std::nullopt, ErrorKind::protocol("malformed varint")},
      {"over the limit", {{0x81, 0x80, 0x04}}, std::nullopt,
       ErrorKind::protocol("frame of 65537 bytes exceeds the 65536-byte limit")},
      {"bad envelope, then a good one", {{0x04, 0x0a, 0x00, 0x12, 0x00, 0x00}}, std::nullopt,
       ErrorKind::protocol("more than one payload arm in one envelope")},
      {"read fails", {}, LinkFailure::StreamReset, ErrorKind::link("stream reset by peer")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRecv recv;
    recv.chunks = c.chunks;
    recv.error_at_end = c.read_error;
    auto items = read_all(recv);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0]);
    EXPECT_EQ(items[0].error(), c.expected);
  }
}

}  // namespace
}  // namespace kova_session
