// The writer of a tiles stream: resets to the viewer, one stream per update
// with its header and payloads, pacing, the go-ahead and the stream's end.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "kova/v1/stream_open.kova.hpp"
#include "kova/v1/common.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/control/control_frames.hpp"
#include "kova_session/media/screen_update_writer.hpp"
#include "kova_test/fake_session_link.hpp"

namespace kova_session {
namespace {

using namespace std::chrono_literals;

// Builds an update with one op per payload, where tiles holds the payload sizes in bytes. Payload
// i is filled with number * 16 + i, so a byte tells which update and tile it came from; the value
// wraps at 256.
TileTransaction tile_update(std::uint64_t number, std::vector<std::size_t> tiles) {
  TileTransaction t;
  t.header.set_update(number);
  t.header.set_display(3);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(tiles[i], static_cast<std::uint8_t>(number * 16 + i));
    t.tiles.push_back(std::move(bytes));
    t.header.mutable_ops()->emplace_back();
  }
  return t;
}

// Runs one writer against a fake link and keeps everything it sends or posts. The runtime is the
// first member and so is destroyed last, which matters because the writer holds a pointer to its
// clock.
struct WriterFixture {
  kova_rt::TestRuntime rt;
  std::shared_ptr<kova_test::FakeSessionLink> link = std::make_shared<kova_test::FakeSessionLink>();
  std::shared_ptr<std::atomic<std::uint64_t>> counted = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<kova_rt::mpsc::Sender<TileTransaction>> updates;
  std::optional<OutboundReceiver> outbound;
  // What the writer posted.
  std::vector<std::tuple<std::uint32_t, std::uint8_t, std::optional<HostError>>> ended;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> go_aheads;
  std::optional<kova_rt::oneshot::Sender<bool>> reply;  // kept: the writer waits
  bool answer_at_once = false;
  kova_rt::JoinHandle<void> task;

  // The writer goes before what it posts into.
  ~WriterFixture() {
    task.abort();
    rt.run_until_idle();
  }

  void start(bool go_ahead) {
    auto [tx, rx] = kova_rt::mpsc::channel<TileTransaction>(kTileQueue);
    // The fixture holds the sender, so resetting updates closes the queue and tells the writer
    // that the stream is over.
    updates.emplace(std::move(tx));
    auto [otx, orx] = make_outbound_queue();
    outbound.emplace(std::move(orx));
    ScreenUpdateWriterInputs in(std::move(rx), std::move(otx));
    in.posts.stream_ended = [this](std::uint32_t d, std::uint8_t s, std::optional<HostError> e) {
      ended.emplace_back(d, s, std::move(e));
      return true;
    };
    in.posts.go_ahead = [this](std::uint32_t d, std::uint8_t s, kova_rt::oneshot::Sender<bool> r) {
      go_aheads.emplace_back(d, s);
      if (answer_at_once) {
        (void)r.send(true);
      } else {
        reply.emplace(std::move(r));
      }
      return true;
    };
    in.link = link;
    in.sent_bytes = counted;
    in.clock = &rt.clock();
    in.pixels = 1920 * 1080;
    in.display = 3;
    in.stream = 9;
    in.go_ahead = go_ahead;
    task = rt.spawn(screen_update_writer(std::move(in)));
    // The writer now waits for its first update, and callbacks have their targets in place.
    rt.run_until_idle();
  }
  // Returns once the writer can do no more: the update has been handled, or the writer is waiting
  // for the go-ahead.
  void push(TileTransaction t) {
    ASSERT_TRUE(updates->try_send(std::move(t)));
    rt.run_until_idle();
  }
};

// The header frame and the payload bytes of one update's stream.
struct Written {
  kova::v1::StreamOpen header;
  std::size_t header_bytes = 0;  // the StreamOpen's encoding
  std::vector<std::uint8_t> payload;
};
// Separates a stream's bytes into the framed header and the raw payload after it. If no complete
// frame can be read, the result stays empty, with header_bytes at 0.
Written split(const kova_test::FakeUniStream& s) {
  StreamFrameReader reader(65'536);
  reader.append(s.written);
  auto f = reader.next_frame();
  Written w;
  if (!f || !*f) return w;
  w.header_bytes = (*f)->size();
  w.header = *kova::v1::StreamOpen::decode(
      std::string_view(reinterpret_cast<const char*>((*f)->data()), (*f)->size()), kova_wire::Profile::Strict);
  // The reader still buffers what follows the frame, so the total less that and the header's
  // encoding leaves the length prefix. With 50 bytes written, 30 buffered and a header of 18, the
  // prefix is 2 and the payload starts at byte 20.
  const std::size_t prefix = s.written.size() - reader.buffered() - w.header_bytes;
  w.payload.assign(s.written.begin() + static_cast<std::ptrdiff_t>(prefix + w.header_bytes), s.written.end());
  return w;
}

TEST(ScreenUpdateWriter, UnlimitedUpdatesGoWholeOnAStreamEach) {
  WriterFixture f;
  f.start(false);
  f.push(tile_update(1, {100, 40'000}));
  f.push(tile_update(2, {7}));
  ASSERT_EQ(f.link->host_streams.size(), 2u);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& s = *f.link->host_streams[i];
    EXPECT_EQ(s.priority, -5);
    EXPECT_TRUE(s.finished);
    const Written w = split(s);
    EXPECT_EQ(w.header.kind(), kova::v1::StreamKind::STREAM_KIND_SCREEN_UPDATE);
    EXPECT_EQ(w.header.screen_update().update(), i + 1);
    // The frame's length prefix is left out, as the shared byte counter is expected to cover only
    // the header's encoding and the payloads.
    total += w.header_bytes + w.payload.size();
  }
  // Each payload in one write: the header, then 100 and 40,000 bytes.
  EXPECT_EQ(f.link->host_streams[0]->writes, 3u);
  EXPECT_EQ(split(*f.link->host_streams[0]).payload.size(), 40'100u);
  // Byte 100 is the first of the second tile in update 1, filled with 1 * 16 + 1 = 17.
  EXPECT_EQ(split(*f.link->host_streams[0]).payload[100], 17);
  EXPECT_EQ(f.counted->load(), total);
  // Dropping the sender ends the stream: the writer posts the end once, with its display and
  // stream numbers, and its task finishes.
  f.updates.reset();
  f.rt.run_until_idle();
  ASSERT_EQ(f.ended.size(), 1u);
  EXPECT_EQ(std::get<0>(f.ended[0]), 3u);
  EXPECT_EQ(std::get<1>(f.ended[0]), 9u);
  EXPECT_TRUE(f.task.is_finished());
}

TEST(ScreenUpdateWriter, ResetWithoutUpdateGoesToTheViewerAlone) {
  WriterFixture f;
  f.start(true);
  // Carries a reset but no update number or tiles, so there is nothing to open a stream for; the
  // reset travels as a message on the outbound queue.
  TileTransaction t;
  kova::v1::ScreenReset reset;
  reset.set_stream(9);
  reset.mutable_size()->set_width(3'840);
  reset.mutable_size()->set_height(2'160);
  t.reset = reset;
  f.push(std::move(t));
  auto m = f.outbound->try_recv();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->msg_case(), kova::v1::HostMessage::MsgCase::kScreenReset);
  EXPECT_EQ(m->screen_reset(), reset);
  EXPECT_TRUE(f.link->host_streams.empty());
  EXPECT_TRUE(f.go_aheads.empty());  // asked only before a real update
}

TEST(ScreenUpdateWriter, GoAheadHoldsTheFirstUpdateOnly) {
  // A dropped reply must release the writer just as an answer does, otherwise the stream would
  // hang when the other side goes away.
  for (bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "reply dropped" : "answered");
    WriterFixture f;
    f.start(true);
    f.push(tile_update(1, {10}));
    ASSERT_EQ(f.go_aheads.size(), 1u);
    EXPECT_EQ(f.go_aheads[0], std::make_pair(3u, std::uint8_t{9}));
    // While the question is open, not even a stream may be opened for the held update.
    EXPECT_TRUE(f.link->host_streams.empty());
    if (dropped) {
      f.reply.reset();
    } else {
      (void)f.reply->send(true);
    }
    f.rt.run_until_idle();
    f.push(tile_update(2, {10}));
    // Two streams and still one question: the held update went out after the reply, and the second
    // was sent without asking again.
    EXPECT_EQ(f.link->host_streams.size(), 2u);
    EXPECT_EQ(f.go_aheads.size(), 1u);
  }
}

TEST(ScreenUpdateWriter, FailedUpdateIsDroppedAndTheNextGoesOut) {
  WriterFixture f;
  // Makes opening a stream fail, so the first update has nowhere to go and no bytes are counted.
  f.link->open_error = LinkFailure::StreamLimit;
  f.start(false);
  f.push(tile_update(1, {10}));
  EXPECT_EQ(f.counted->load(), 0u);
  f.link->open_error.reset();
  f.push(tile_update(2, {10}));
  // A single stream carrying update 2 shows that the failure neither ended the writer nor made it
  // retry update 1.
  ASSERT_EQ(f.link->host_streams.size(), 1u);
  EXPECT_EQ(split(*f.link->host_streams[0]).header.screen_update().update(), 2u);
}

}  // namespace
}  // namespace kova_session
