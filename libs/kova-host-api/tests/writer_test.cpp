// The event queue and its writer on a real socket pair: the bounds of the
// forwarder, the overflow notice and end of input, and answers that are
// never counted.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/post.hpp>

#include "kova_host_api/writer.hpp"
#include "kova_test/rt.hpp"
#include "local_client.hpp"

namespace {

using namespace local_test;
namespace writer = kova_host_api::writer;
using kova::local::v1::LocalErrorCode;
using namespace std::chrono_literals;

LocalEvent event_of(std::uint64_t sequence, std::size_t payload) {
  LocalEvent e;
  e.set_sequence(sequence);
  e.set_daemon_boot_id(std::string(payload, 'e'));
  return e;
}

class EventWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server = std::make_shared<writer::Socket>(rt->executor());
    server->assign(boost::asio::local::stream_protocol(), fds[0]);
    client = fds[1];
    auto [q, rx] = writer::make_local_event_queue();
    queue.emplace(std::move(q));
    frames.emplace(std::move(rx));
    counters = queue->counters;
  }
  void TearDown() override {
    writer_task = {};
    queue.reset();
    frames.reset();
    server.reset();
    rt.reset();
    ::close(client);
  }

  // The forwarder alone (nothing written yet) over `events`, to its end.
  void forward(const std::vector<LocalEvent>& events) {
    auto [tx, rx] = kova_rt::mpsc::channel<LocalEvent>(events.size() + 1);
    for (const auto& e : events) ASSERT_TRUE(tx.try_send(LocalEvent(e)));
    { auto gone = std::move(tx); }
    kova_rt::testing::run(*rt, writer::forward_local_events(std::move(rx), *queue));
  }

  void start_writer() {
    writer_task = kova_rt::spawn(rt->executor(),
                                 writer::write_local_events(server, std::move(*frames), counters, clock), "writer");
  }

  kova_rt::ManualClock clock;
  std::unique_ptr<kova_rt::Runtime> rt = kova_rt::testing::make_runtime(2);
  std::shared_ptr<writer::Socket> server;
  int client = -1;
  std::optional<writer::LocalEventQueue> queue;
  std::optional<kova_rt::mpsc::Receiver<writer::QueuedFrame>> frames;
  std::shared_ptr<writer::QueueCounters> counters;
  kova_rt::JoinHandle<void> writer_task;
};

TEST_F(EventWriter, BoundsOnEventsAndBytes) {
  const struct {
    const char* name;
    std::size_t count;
    std::size_t payload;
    bool overflow;
  } table[] = {
      {"64 unread events", 64, 100, false},
      {"a 65th", 65, 100, true},
      {"four of 60,000 bytes", 4, 60000, false},
      {"five of 60,000 bytes", 5, 60000, true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    TearDown();
    rt = kova_rt::testing::make_runtime(2);
    SetUp();
    std::vector<LocalEvent> events;
    for (std::size_t i = 0; i < row.count; ++i) events.push_back(event_of(i + 1, row.payload));
    forward(events);
    EXPECT_EQ(queue->overflowed(), row.overflow);
    // The event that overflows is never queued.
    EXPECT_EQ(frames->size(), row.overflow ? row.count - 1 : row.count);

    start_writer();
    queue.reset();  // the session's share: the writer ends once it drained the rest
    if (row.overflow) {
      auto notice = read_response(client);
      ASSERT_TRUE(notice);
      EXPECT_EQ(notice->id(), 0u);
      EXPECT_EQ(notice->error().code(), LocalErrorCode::LOCAL_ERROR_RESYNC_REQUIRED);
      EXPECT_EQ(fallback(*notice), "event queue overflow");
    } else {
      for (std::size_t i = 0; i < row.count; ++i) {
        auto frame = read_frame(client);
        ASSERT_TRUE(frame && frame->has_event());
        EXPECT_EQ(frame->event().sequence(), i + 1);
      }
    }
    EXPECT_TRUE(at_end(client));
  }
}

TEST_F(EventWriter, EventTooLargeForAFrameIsSkippedUncounted) {
  forward({event_of(1, 70000), event_of(2, 10)});
  EXPECT_FALSE(queue->overflowed());
  EXPECT_EQ(counters->queued_events.load(), 1u);
  start_writer();
  auto frame = read_frame(client);
  ASSERT_TRUE(frame && frame->has_event());
  EXPECT_EQ(frame->event().sequence(), 2u);
}

TEST_F(EventWriter, SlowReaderThatKeepsUpNeverOverflows) {
  auto [tx, rx] = kova_rt::mpsc::channel<LocalEvent>(16);
  auto forwarder = kova_rt::spawn(rt->executor(), writer::forward_local_events(std::move(rx), *queue), "forwarder");
  start_writer();
  // 300 events of 2,000 bytes: far more than either bound in total.
  for (std::uint64_t i = 1; i <= 300; ++i) {
    ASSERT_TRUE(tx.blocking_send(event_of(i, 2000)));
    auto frame = read_frame(client);
    ASSERT_TRUE(frame && frame->has_event()) << i;
    EXPECT_EQ(frame->event().sequence(), i);
  }
  EXPECT_FALSE(queue->overflowed());
  { auto gone = std::move(tx); }  // the fan-out drops the subscriber
  queue.reset();
  EXPECT_TRUE(at_end(client));
}

// The forwarder on the writer's strand writes events itself while the writer
// waits; frames stay whole and in order when the socket takes only part of
// one (each event here is larger than the socket's buffer), and an answer
// queued first still goes first.
TEST_F(EventWriter, EventsWrittenOnTheWritersStrandKeepFramesWholeAndInOrder) {
  const int small = 4096;
  ASSERT_EQ(::setsockopt(server->native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  writer::queue_answer(*queue, kova_host_api::frame::error_response(7, LocalErrorCode::LOCAL_ERROR_BUSY, "first"));
  const auto strand = rt->make_strand();
  writer_task = kova_rt::spawn(strand, writer::write_local_events(server, std::move(*frames), counters, clock), "writer");
  auto [tx, rx] = kova_rt::mpsc::channel<LocalEvent>(64);
  auto forwarder = kova_rt::spawn(strand, writer::forward_local_events(std::move(rx), *queue), "forwarder");
  const auto size_of = [](std::uint64_t i) { return std::size_t{20000} + 97 * i; };
  ASSERT_TRUE(tx.blocking_send(event_of(1, size_of(1))));
  auto answer = read_response(client);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id(), 7u);
  for (std::uint64_t i = 1; i <= 20; ++i) {
    if (i > 1) { ASSERT_TRUE(tx.blocking_send(event_of(i, size_of(i)))); }
    auto frame = read_frame(client);
    ASSERT_TRUE(frame && frame->has_event()) << i;
    EXPECT_EQ(frame->event().sequence(), i);
    EXPECT_EQ(frame->event().daemon_boot_id().size(), size_of(i));
  }
  // A burst behind a cut frame goes through the queue, in order.
  for (std::uint64_t i = 21; i <= 40; ++i) ASSERT_TRUE(tx.blocking_send(event_of(i, 3000)));
  for (std::uint64_t i = 21; i <= 40; ++i) {
    auto frame = read_frame(client);
    ASSERT_TRUE(frame && frame->has_event()) << i;
    EXPECT_EQ(frame->event().sequence(), i);
  }
  EXPECT_FALSE(queue->overflowed());
  { auto gone = std::move(tx); }
  queue.reset();
  EXPECT_TRUE(at_end(client));
  EXPECT_EQ(counters->queued_events.load(), 0u);
  EXPECT_EQ(counters->queued_bytes.load(), 0u);
}

// The fan-out's direct path, called from the test's own thread: an event is
// written at once only while the writer waits with nothing queued; one the
// full socket cannot take is left whole to the writer, counted, and keeps
// later events off the direct path until it is out.
TEST_F(EventWriter, AnIdleConnectionTakesAnEventFromAnyThread) {
  auto first = event_of(1, 10);
  EXPECT_FALSE(writer::write_event_directly(*counters, first)) << "no writer yet";
  EXPECT_EQ(first.sequence(), 1u) << "a refused event is left as it was";

  start_writer();
  // True once the writer, between its own writes, waits and takes `event`.
  const auto offer_when_idle = [&](LocalEvent& event) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!writer::write_event_directly(*counters, event)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  };
  ASSERT_TRUE(offer_when_idle(first));
  pollfd readable{client, POLLIN, 0};
  EXPECT_EQ(::poll(&readable, 1, 0), 1) << "written before the call returned";
  auto frame = read_frame(client);
  ASSERT_TRUE(frame && frame->has_event());
  EXPECT_EQ(frame->event().sequence(), 1u);

  {
    // An answer queued while the writer has not yet woken for it goes first.
    std::atomic<int> held{0};
    std::atomic<bool> release{false};
    for (std::size_t i = 0; i < rt->workers(); ++i) {
      boost::asio::post(rt->executor(), [&] {
        held.fetch_add(1);
        while (!release.load()) std::this_thread::yield();
        held.fetch_sub(1);
      });
    }
    while (held.load() < static_cast<int>(rt->workers())) std::this_thread::yield();
    writer::queue_answer(*queue, kova_host_api::frame::error_response(5, LocalErrorCode::LOCAL_ERROR_BUSY, "first"));
    auto after = event_of(2, 10);
    EXPECT_FALSE(writer::write_event_directly(*counters, after));
    release.store(true);
    while (held.load() > 0) std::this_thread::yield();
    auto answer = read_response(client);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id(), 5u);
  }

  auto too_large = event_of(2, 70000);
  EXPECT_TRUE(offer_when_idle(too_large));  // dropped, as the forwarder drops it
  EXPECT_EQ(counters->queued_events.load(), 0u);

  // Fill the socket to the last byte.
  std::size_t filled = 0;
  const std::string block(4096, 'f');
  for (std::size_t size : {block.size(), std::size_t{1}}) {
    for (;;) {
      const ssize_t n = ::send(server->native_handle(), block.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
  }
  auto blocked = event_of(3, 100);
  EXPECT_TRUE(offer_when_idle(blocked));
  auto behind = event_of(4, 100);
  EXPECT_FALSE(writer::write_event_directly(*counters, behind));
  EXPECT_EQ(counters->queued_events.load(), 1u);

  std::string drained(filled, '\0');
  ASSERT_TRUE(read_exact(client, drained.data(), filled, 20s));
  frame = read_frame(client);
  ASSERT_TRUE(frame && frame->has_event());
  EXPECT_EQ(frame->event().sequence(), 3u);
  queue.reset();
  EXPECT_TRUE(at_end(client));
  EXPECT_EQ(counters->queued_events.load(), 0u);
  EXPECT_EQ(counters->queued_bytes.load(), 0u);
}

TEST_F(EventWriter, AnswersAreNeverCounted) {
  for (std::uint64_t id = 1; id <= 200; ++id) {
    LocalResponse r = kova_host_api::frame::error_response(id, LocalErrorCode::LOCAL_ERROR_BUSY, std::string(2000, 'a'));
    writer::queue_answer(*queue, std::move(r));
  }
  EXPECT_EQ(counters->queued_events.load(), 0u);
  EXPECT_EQ(counters->queued_bytes.load(), 0u);
  start_writer();
  queue.reset();
  for (std::uint64_t id = 1; id <= 200; ++id) {
    auto r = read_response(client);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id(), id);
  }
  EXPECT_TRUE(at_end(client));
}

TEST_F(EventWriter, NoticeThatCannotLeaveWithinASecondIsGivenUp) {
  // The client reads nothing and the socket is full to the last byte.
  std::size_t filled = 0;
  const std::string block(4096, 'f');
  for (;;) {
    const ssize_t n = ::send(server->native_handle(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  for (;;) {  // down to single bytes, so not even a length prefix fits
    const ssize_t n = ::send(server->native_handle(), block.data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    filled += 1;
  }
  queue->mark_overflowed();
  start_writer();
  ASSERT_TRUE(clock.wait_for_pending(1));
  clock.advance(999ms);
  EXPECT_FALSE(writer_task.is_finished());
  clock.advance(1ms);
  EXPECT_TRUE(kova_rt::testing::run(*rt, writer_task.join()).has_value());
  // What was in the socket, then the end; no notice.
  std::string drained(filled, '\0');
  ASSERT_TRUE(read_exact(client, drained.data(), filled, 20s));
  EXPECT_TRUE(at_end(client));
}

TEST_F(EventWriter, AnswerToAGoneWriterVanishes) {
  ::shutdown(client, SHUT_RD);
  ::close(client);
  client = ::dup(0);  // keep TearDown's close harmless
  start_writer();
  writer::queue_answer(*queue, kova_host_api::frame::error_response(1, LocalErrorCode::LOCAL_ERROR_BUSY, "x"));
  EXPECT_TRUE(kova_rt::testing::run(*rt, writer_task.join()).has_value());  // the write failed: the writer ended
  writer::queue_answer(*queue, kova_host_api::frame::error_response(2, LocalErrorCode::LOCAL_ERROR_BUSY, "x"));
}

}  // namespace
