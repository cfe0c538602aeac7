// The outgoing side of one control-socket connection.
//
// Every frame for a client goes through one queue and one writer task. The
// session queues answers (not counted); the event forwarder moves the
// client's events from its subscription channel into the queue, counted
// against a small bound. When events back up beyond it, the writer sends one
// id-0 RESYNC_REQUIRED answer, "event queue overflow", and shuts down the
// sending direction: the client reads end of input and must start over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  std::atomic<bool> overflowed{false};
  kova_rt::Notify overflow_wakeup;

  // The direct path, used only on the writer's strand: while the writer waits
  // with nothing queued, a forwarder on the same strand writes an event
  // itself instead of waking the writer for it. What the socket did not take
  // of such a frame is the writer's to finish before anything else.
  std::atomic<std::shared_ptr<const boost::asio::any_io_executor>> writer_strand;  // while the writer runs
  Socket* socket = nullptr;
  bool writer_waiting = false;
  std::string unfinished;  // the rest of a frame written directly (counted as queued)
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

// Queues an answer untracked. An answer too large to encode, or one that
// finds the writer gone, vanishes.
void queue_answer(const LocalEventQueue& queue, kova::local::v1::LocalResponse response);

// Moves the client's events into the queue until the subscription ends, the
// bound is passed (the queue is then marked overflowed and the writer woken),
// or the writer is gone. On the writer's strand, an event that finds nothing
// queued and the writer waiting is written at once instead.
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
