// The control writer and the two bounded waits at the end of a session.
//
// Every HostMessage of a session goes through one unbounded outbound queue to
// the writer, which frames each one (varint length, then the message) and
// writes and flushes it before taking the next, so frames leave in queue order
// and nothing is batched. When the last sender is gone the writer drains what
// is queued, finishes the stream and waits until the viewer has acknowledged
// it all, so a Goodbye queued before the end still reaches the viewer when
// the link is closed right after the writer ends.
//
// A writer that cannot go on (a message over the frame limit, a failed write)
// must not leave the session running without a voice: it logs the failure and
// reports it through `on_failure`, with which the session closes itself as an
// internal error.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/host_message.kova.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/task.hpp"
#include "kova_session/error_kind.hpp"
#include "kova_session/link/session_link.hpp"

namespace kova_session {

using OutboundSender = kova_rt::mpsc::Sender<kova::v1::HostMessage>;
using OutboundReceiver = kova_rt::mpsc::Receiver<kova::v1::HostMessage>;

inline std::pair<OutboundSender, OutboundReceiver> make_outbound_queue() {
  return kova_rt::mpsc::unbounded_channel<kova::v1::HostMessage>();
}

// Queues `message`; dropped without a word once the writer has ended.
void queue_host_message(OutboundSender& outbound, kova::v1::HostMessage message);

// Why the writer gave up. Its text goes to the log and into the session's
// internal close.
struct ControlWriteError {
  enum class Kind : std::uint8_t {
    FrameTooLarge,  // "host message of {} bytes exceeds the {}-byte frame limit"
    Write,          // "control stream write failed: {}" with the link's text
    NoBytesTaken,   // "control stream write failed: no bytes taken"
    Flush,          // "control stream flush failed: {}" with the link's text
  };
  Kind kind = Kind::Write;
  LinkFailure link = LinkFailure::Failed;  // Write, Flush
  std::size_t size = 0;                    // FrameTooLarge: the message's encoded size
  std::size_t limit = 0;                   // FrameTooLarge: the frame limit

  static ControlWriteError too_large(std::size_t size, std::size_t limit) {
    return {Kind::FrameTooLarge, LinkFailure::Failed, size, limit};
  }
  static ControlWriteError write(LinkFailure failure) { return {Kind::Write, failure}; }
  static ControlWriteError no_bytes_taken() { return {Kind::NoBytesTaken}; }
  static ControlWriteError flush(LinkFailure failure) { return {Kind::Flush, failure}; }

  std::string text() const;

  friend bool operator==(const ControlWriteError&, const ControlWriteError&) = default;
};

// Called once when the writer gives up; the session turns it into its close.
using WriterFailure = std::function<void(ErrorKind)>;

// Frames and writes every queued message until the queue is closed and empty
// (then finishes the stream and waits for its delivery) or until the first
// failure. `stream` must
// outlive the task.
boost::asio::awaitable<void> write_session_stream(ControlSend& stream, std::size_t frame_limit,
                                                  OutboundReceiver outbound, WriterFailure on_failure);

// The frame of one message: the varint of its length, then the message.
// nullopt when the message is longer than `frame_limit`.
std::optional<std::string> frame_host_message(const kova::v1::HostMessage& message, std::size_t frame_limit);

namespace startup {
// Waits at most `limit` (the handshake passes 1 s) for the writer to end.
// When the limit passes first the writer is left running, not cancelled:
// it goes on until it has written what is queued or fails.
boost::asio::awaitable<void> timeout_poll(kova_rt::JoinHandle<void> writer, kova_rt::Clock& clock,
                                          kova_rt::Duration limit = std::chrono::seconds(1));
}  // namespace startup

// Discards datagrams from the viewer until its receive fails (the viewer
// closed the link, or the link is gone) or `limit` has passed since the
// start. Neither end is an error.
boost::asio::awaitable<void> linger_until_closed(std::shared_ptr<SessionLink> link, kova_rt::Clock& clock,
                                                 kova_rt::Duration limit = std::chrono::seconds(2));

// Hands the viewer's candidates to the path-upgrade handle and waits for it;
// its outcome is of no further use to the session.
boost::asio::awaitable<void> run_path_upgrade(std::shared_ptr<PathUpgrade> handle,
                                              kova::v1::PathCandidates candidates);

}  // namespace kova_session
