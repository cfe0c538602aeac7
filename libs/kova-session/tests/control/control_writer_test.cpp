/*
 * Runs the control stream writer against a fake send half and checks the bytes, flushes and
 * failure reports it leaves behind. Messages go into an outbound queue, write_session_stream turns
 * each into a length-prefixed frame, and frames_of cuts the written bytes apart again with the
 * reader used for incoming frames. The writer ends when the last sender is dropped and the queue
 * is drained, or at its first failure. The last tests cover two bounded waits around a session:
 * the poll that watches a running writer and the linger before closing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kova/v1/chat.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/control/control_frames.hpp"
#include "kova_session/control/control_writer.hpp"
#include "kova_test/fake_session_link.hpp"

namespace kova_session {
namespace {

using namespace std::chrono_literals;

// Gives a message that encodes to exactly `encoded` bytes. A first text of that length measures
// what the framing adds, and the second text is shorter by that amount. `encoded` must be larger
// than the overhead, or the unsigned subtraction wraps.
kova::v1::HostMessage chat_of_size(std::size_t encoded) {
  kova::v1::HostMessage m;
  kova::v1::ChatMessage chat;
  chat.set_text(std::string(encoded, 'x'));
  m.set_chat(chat);
  // The overhead is constant for lengths of the same varint width.
  const std::size_t overhead = m.encoded_size(kova_wire::Profile::Preserving) - encoded;
  chat.set_text(std::string(encoded - overhead, 'x'));
  m.set_chat(std::move(chat));
  return m;
}

kova::v1::HostMessage writer_goodbye() {
  kova::v1::HostMessage m;
  kova::v1::Goodbye g;
  g.set_reason(kova::v1::CloseReason::CLOSE_REASON_NORMAL);
  g.set_retry(true);
  m.set_goodbye(std::move(g));
  return m;
}

// Cuts the written bytes back into messages.
std::vector<std::string> frames_of(const std::vector<std::uint8_t>& bytes) {
  StreamFrameReader reader(kMaxControlFrame);
  reader.append(bytes);
  std::vector<std::string> out;
  // An error ends the loop through its condition, an empty optional through the break. Bytes of an
  // unfinished frame stay buffered, which the check below reports.
  while (auto f = reader.next_frame()) {
    if (!*f) break;
    out.emplace_back((*f)->begin(), (*f)->end());
  }
  EXPECT_EQ(reader.buffered(), 0u);
  return out;
}

// Set up `stream` before calling run. `failures` counts the reports, since `failure` alone keeps
// just the latest one. The callback captures this object, which is sound because run joins the
// writer before it returns.
struct WriterRun {
  kova_test::FakeControlSend stream;
  std::optional<ErrorKind> failure;
  int failures = 0;

  // Queues `messages`, drops the last sender, and runs the writer to its end.
  void run(std::vector<kova::v1::HostMessage> messages) {
    kova_rt::TestRuntime rt;
    auto [tx, rx] = make_outbound_queue();
    for (auto& m : messages) queue_host_message(tx, std::move(m));
    auto writer = rt.spawn(write_session_stream(stream, kMaxControlFrame, std::move(rx), [this](ErrorKind e) {
      ++failures;
      failure = std::move(e);
    }));
    { auto drop = std::move(tx); }
    // The sender has to be gone before this join: with the queue still open, a writer that has
    // sent everything waits for more and the join does not return.
    rt.block_on(writer.join()).value();
  }
};

TEST(ControlWriter, DrainsTheQueueBeforeFinishingTheStream) {
  WriterRun w;
  w.stream.max_chunk = 3;  // short writes must still deliver whole frames
  w.run({chat_of_size(10), writer_goodbye()});
  EXPECT_TRUE(w.stream.finished);
  EXPECT_FALSE(w.failure);
  const auto frames = frames_of(w.stream.written);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], writer_goodbye().encode(kova_wire::Profile::Preserving));
  // One flush per frame, each after its whole frame.
  ASSERT_EQ(w.stream.flushed_at.size(), 2u);
  EXPECT_EQ(w.stream.flushed_at[1], w.stream.written.size());
}

TEST(ControlWriter, FrameLimitIsInclusive) {
  WriterRun w;
  w.run({chat_of_size(65'536), writer_goodbye()});
  EXPECT_FALSE(w.failure);
  // Stops the test before the slice below, which would run past the end of a shorter buffer. The
  // expected prefix holds seven bits per byte, lowest first: 80 80 04 is 4*16,384 = 65,536.
  ASSERT_GE(w.stream.written.size(), 3u);
  // 65,536 takes a 3-byte prefix.
  EXPECT_EQ(std::vector<std::uint8_t>(w.stream.written.begin(), w.stream.written.begin() + 3),
            (std::vector<std::uint8_t>{0x80, 0x80, 0x04}));
  EXPECT_EQ(frames_of(w.stream.written).size(), 2u);
}

TEST(ControlWriter, FailuresEndTheSessionAsInternal) {
  struct Case {
    const char* name;
    std::optional<LinkFailure> write_error;
    std::size_t first_size;
    std::string text_start;
  };
  // The oversize row is a single byte above the limit and is refused before its prefix goes out,
  // so the viewer gets no part of it. The other row is small enough to send and fails on the link
  // instead.
  const Case cases[] = {
      {"oversize message", std::nullopt, 65'537, "host message of 65537 bytes exceeds the 65536-byte frame limit"},
      {"write fails", LinkFailure::StreamReset, 20, "control stream write failed: stream reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriterRun w;
    if (c.write_error) {
      w.stream.fail_with = c.write_error;
      w.stream.fail_after_bytes = 0;
    }
    w.run({chat_of_size(c.first_size), writer_goodbye()});
    EXPECT_EQ(w.failures, 1);
    ASSERT_TRUE(w.failure);
    EXPECT_EQ(w.failure->variant(), ErrorKind::Variant::Internal);
    EXPECT_EQ(w.failure->text(), c.text_start);
    EXPECT_EQ(close_code(*w.failure), 5u);
    // Nothing queued behind the failure reaches the viewer.
    EXPECT_TRUE(w.stream.written.empty());
    // The stream is finished after a failure too, so the viewer sees it end rather than stay open.
    EXPECT_TRUE(w.stream.finished);
  }
}

TEST(ControlWriter, ErrorTexts) {
  const std::pair<ControlWriteError, std::string> rows[] = {
      {ControlWriteError::too_large(70'000, 65'536), "host message of 70000 bytes exceeds the 65536-byte frame limit"},
      {ControlWriteError::write(LinkFailure::Closed), "control stream write failed: connection closed"},
      {ControlWriteError::no_bytes_taken(), "control stream write failed: no bytes taken"},
      {ControlWriteError::flush(LinkFailure::TimedOut), "control stream flush failed: connection timed out"},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(error.text(), text);
}

TEST(ControlWriter, TimeoutPollLeavesASlowWriterRunning) {
  kova_rt::TestRuntime rt;
  auto [tx, rx] = make_outbound_queue();
  kova_test::FakeControlSend stream;
  auto writer = rt.spawn(write_session_stream(stream, kMaxControlFrame, std::move(rx), {}));
  auto probe = std::make_shared<kova_rt::JoinHandle<void>>(std::move(writer));
  // The queue stays open (a sender lives), so the writer never ends by itself.
  const auto start = rt.clock().now();
  // The poll is given the only join handle and gives up after one second. Losing that handle must
  // not cancel the task, which the message queued next proves by still being written.
  rt.block_on(startup::timeout_poll(std::move(*probe), rt.clock()));
  EXPECT_EQ(rt.clock().now() - start, 1s);
  queue_host_message(tx, writer_goodbye());
  rt.run_until_idle();
  EXPECT_EQ(frames_of(stream.written).size(), 1u);  // still writing after the wait
  { auto drop = std::move(tx); }
  rt.run_until_idle();
  EXPECT_TRUE(stream.finished);
}

TEST(Linger, EndsWhenTheViewerClosesOrAtTheLimit) {
  {
    kova_rt::TestRuntime rt;
    auto link = std::make_shared<kova_test::FakeSessionLink>();
    // The datagram is queued ahead of the close, so the wait has to read past it to notice that
    // the viewer has gone, and must do so without any time passing.
    link->push_datagram({1, 2});
    link->close();
    const auto start = rt.clock().now();
    rt.block_on(linger_until_closed(link, rt.clock()));
    EXPECT_EQ(rt.clock().now(), start);
  }
  {
    kova_rt::TestRuntime rt;
    auto link = std::make_shared<kova_test::FakeSessionLink>();
    const auto start = rt.clock().now();
    // Twenty steps of 100 ms reach the 2 s limit. The bound of 25 leaves room for a late end to
    // show up as a wrong duration, and stops the loop if the arriving datagrams were to restart
    // the wait.
    auto task = rt.spawn(linger_until_closed(link, rt.clock()));
    // Datagrams keep arriving every 100 ms: the limit still ends the wait.
    for (int i = 0; i < 25 && !task.is_finished(); ++i) {
      link->push_datagram({7});
      rt.advance(100ms);
    }
    EXPECT_TRUE(task.is_finished());
    EXPECT_EQ(rt.clock().now() - start, 2s);
  }
}

}  // namespace
}  // namespace kova_session
