// The outgoing side of one control-socket connection.
//
// Frames for a client go through one queue and one writer task. The session
// queues answers, counted: past kAnswerQueueMaxFrames or kAnswerQueueMaxBytes
// waiting, it reads no further request of that client until the writer has
// drained them (a client that never reads is slowed, not served into
// memory without end). The event forwarder moves the client's events
// from its subscription channel into the queue, counted against a small
// bound. When events back up beyond it, the writer sends one id-0
// RESYNC_REQUIRED answer, "event queue overflow", and shuts down the sending
// direction: the client reads end of input and must start over.
//
// An event that finds the connection idle (the writer waiting, nothing
// queued) skips the queue: whoever holds it, the fan-out on the publishing
// thread or the forwarder, writes it at once without waiting for the socket,
// and leaves what the socket did not take to the writer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "kova/local/v1/local.kova.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/notify.hpp"

namespace kova_host_api::writer {

using Socket = boost::asio::local::stream_protocol::socket;

// Events already queued when another arrives: the 65th overflows.
inline constexpr std::uint64_t kEventQueueMaxFrames = 64;
// Queued event bytes, the arriving event included.
inline constexpr std::uint64_t kEventQueueMaxBytes = 262144;
// Answers waiting for the writer (their bytes, without length prefixes) at
// which the session stops reading requests; a few times what the app has
// waiting at most (16 requests in flight).
inline constexpr std::uint64_t kAnswerQueueMaxFrames = 256;
inline constexpr std::uint64_t kAnswerQueueMaxBytes = 1 << 20;
// How long the overflow notice may take to get out.
inline constexpr std::chrono::seconds kOverflowNoticeLimit{1};

// One encoded LocalFrame (without its length prefix); events are tracked.
struct QueuedFrame {
  std::string bytes;
  bool tracked = false;
};

// What the parties of one connection share besides the channel's ends.
struct QueueCounters {
  std::atomic<std::uint64_t> queued_events{0};
  std::atomic<std::uint64_t> queued_bytes{0};
  std::atomic<std::uint64_t> queued_answers{0};  // queued and not yet written
  std::atomic<std::uint64_t> queued_answer_bytes{0};
  kova_rt::Notify answer_written;  // the writer took one answer off the queue
  std::atomic<bool> overflowed{false};
  kova_rt::Notify overflow_wakeup;

  // Events the fan-out gave this connection's subscription that its
  // forwarder has not passed on yet. The fan-out may write an event itself
  // only while this is 0, so that it never overtakes an earlier one.
  std::atomic<std::int64_t> forwarder_backlog{0};

  // The direct path: while the writer waits with nothing queued, an event is
  // written by whoever has it (the forwarder, or the fan-out on its own
  // thread) instead of waking the writer for it. What the socket did not take
  // of such a frame is the writer's to finish before anything else.
  std::mutex direct_mutex;
  Socket* socket = nullptr;     // under direct_mutex; set while the writer runs
  bool writer_waiting = false;  // under direct_mutex
  // The rest of a frame written directly (counted as a queued event): set
  // under direct_mutex while the writer waits, then the writer's alone.
  std::string unfinished;
  std::uint64_t unfinished_payload = 0;
  kova_rt::Notify unfinished_wakeup;
};

// A sending share of a connection's queue. The session and the forwarder each
// hold one; the channel closes when both are gone, and the writer then ends
// after writing what is queued.
struct LocalEventQueue {
  kova_rt::mpsc::Sender<QueuedFrame> sender;
  std::shared_ptr<QueueCounters> counters;

  bool overflowed() const { return counters->overflowed.load(std::memory_order_acquire); }
  void mark_overflowed() const;
};

// A new queue and the receiving end its writer takes.
std::pair<LocalEventQueue, kova_rt::mpsc::Receiver<QueuedFrame>> make_local_event_queue();

// Queues an answer, counted apart from events. An answer too large to
// encode, or one that finds the writer gone, vanishes.
void queue_answer(const LocalEventQueue& queue, kova::local::v1::LocalResponse response);

// True while the answers waiting reach kAnswerQueueMaxFrames or
// kAnswerQueueMaxBytes: the session reads no request until it is false again.
bool answers_backed_up(const QueueCounters& counters);

// For the fan-out, on any thread, holding the subscription's place in the
// order (its forwarder_backlog is 0): writes `event` at once when the writer
// waits with nothing queued. True when the event is taken care of: written,
// begun and left to the writer, or dropped as too large for a frame (as the
// forwarder drops it). False, with `event` untouched, when it must go
// through the subscription instead.
bool write_event_directly(QueueCounters& counters, kova::local::v1::LocalEvent& event);

// Moves the client's events into the queue until the subscription ends, the
// bound is passed (the queue is then marked overflowed and the writer woken),
// or the writer is gone. An event that finds nothing queued and the writer
// waiting is written at once instead. Each event handled lowers the
// connection's forwarder_backlog.
boost::asio::awaitable<void> forward_local_events(kova_rt::mpsc::Receiver<kova::local::v1::LocalEvent> events,
                                                  LocalEventQueue queue);

// Writes queued frames one at a time until the queue is closed and drained, a
// write fails, or the queue overflows (then the notice, within
// kOverflowNoticeLimit). Always ends by shutting down the sending direction.
// `socket` is shared with the session's reading side and used on its strand.
boost::asio::awaitable<void> write_local_events(std::shared_ptr<Socket> socket,
                                                kova_rt::mpsc::Receiver<QueuedFrame> frames,
                                                std::shared_ptr<QueueCounters> counters, kova_rt::Clock& clock);

// Writes the 4-byte big-endian length and `payload` on the non-blocking
// `socket`. With a deadline, a frame of which no byte has left by then is
// given up (false); one already partly written is finished, so the stream
// keeps its frame boundaries. A socket error also gives false.
boost::asio::awaitable<bool> write_local_frame(Socket& socket, std::string_view payload, kova_rt::Clock& clock,
                                               std::optional<kova_rt::Instant> deadline = std::nullopt);

}  // namespace kova_host_api::writer
