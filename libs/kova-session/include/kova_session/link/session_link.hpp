// What a session needs of its viewer link: the send half of the control
// stream, datagram receive (to linger until the viewer closes), the link's
// statistics, the streams either side opens, and the path-upgrade handle of
// the connection attempt.
//
// The daemon adapts its QUIC link to these; tests use the in-memory fakes of
// kova-test-session-fakes. Nothing here names the transport.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/session.kova.fwd.hpp"
#include "kova_rt/clock.hpp"
#include "kova_net/route_kind.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/task.hpp"
#include "kova_session/link/link_failure.hpp"

namespace kova_session {

// The receiving half of the control stream, or of any stream the viewer
// opened.
class ControlRecv {
 public:
  virtual ~ControlRecv() = default;
  // Reads at least one byte into `into`; 0 means a clean end of stream.
  virtual boost::asio::awaitable<std::expected<std::size_t, LinkFailure>> read(std::span<std::uint8_t> into) = 0;
  // Tells the sender that nothing more will be read (application error
  // `code`); ignored once the stream has ended or was stopped.
  virtual void stop(std::uint32_t code) = 0;
};

// The host's direction of the control stream. Owned by the control writer.
class ControlSend {
 public:
  virtual ~ControlSend() = default;
  // Writes a prefix of `bytes`; returns how many were taken (0 counts as a
  // failure for the writer).
  virtual boost::asio::awaitable<std::expected<std::size_t, LinkFailure>> write(std::span<const std::uint8_t> bytes) = 0;
  virtual boost::asio::awaitable<std::expected<void, LinkFailure>> flush() = 0;
  // Ends the host's direction cleanly (no more bytes follow).
  virtual boost::asio::awaitable<std::expected<void, LinkFailure>> finish() = 0;
  // Waits until the viewer has received everything written so far, or until
  // it never will (the stream or the link is gone); at once for a stream
  // that cannot tell. Callers bound the wait.
  virtual boost::asio::awaitable<void> delivered() { co_return; }
  // Abandons the host's direction: unsent bytes are dropped and the viewer
  // sees application error `code`. Ignored once finished or reset.
  virtual void reset(std::uint32_t code) = 0;
  // The stream yields to the session's media (a download): the link counts
  // its bytes apart (`LinkStats::yielding_sent`) and, while `unsent_limit`
  // of them wait to leave, takes no more (none: the stream's send buffer
  // alone bounds them). A link that cannot tell ignores it.
  virtual void set_yielding(std::optional<std::size_t> unsent_limit) { (void)unsent_limit; }
};

// The link's figures as the flow trace and the end report read them.
struct LinkStats {
  std::optional<std::uint64_t> rate_limit_bps;
  std::uint64_t cwnd = 0;
  kova_rt::Duration rtt{};
  std::uint64_t queue = 0;
  std::uint64_t sent_bytes = 0;  // every byte the link has sent
  std::uint64_t yielding_sent = 0;  // the part of them that carried yielding streams
  std::uint64_t lost = 0;
  // Datagrams the link's own queues dropped, either way: received beyond
  // its receive queue, or refused on the way out.
  std::uint64_t dropped = 0;
};

// Why a datagram was not sent. Busy is the only one worth a retry.
enum class DatagramSendError : std::uint8_t {
  Busy,      // the link's send buffer is full for now
  TooLarge,  // over the link's current maximum
  Closed,    // the link is gone
};

// How the viewer's connection arrived and the path it takes now.
using RouteKind = kova_net::RouteKind;

// The path the link currently takes; the index changes with every switch.
struct LinkRoute {
  std::uint32_t index = 0;
  RouteKind kind = RouteKind::DirectInternet;
};

// A stream the viewer opened towards the host in both directions.
struct LinkBiStream {
  std::unique_ptr<ControlSend> send;
  std::unique_ptr<ControlRecv> recv;
};

// The session's view of its link to the viewer. Shared by the session, its
// tasks and the table of live sessions. A link that lives on a strand of its
// own (`strand()`) is used there only, and the session runs on it.
class SessionLink {
 public:
  virtual ~SessionLink() = default;
  // The strand the link lives on, where the session over it runs; none: the
  // session makes one of its own.
  virtual std::optional<kova_rt::Strand> strand() const { return std::nullopt; }
  // The next datagram from the viewer; an error once the link is closed or
  // gone. Only while no datagram sink is set.
  virtual boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, LinkFailure>> recv_datagram() = 0;
  // Where the viewer's datagrams go from now on: `sink` is called with each
  // as it arrives, the bytes lent for the call; it may send, not close. An
  // empty sink queues them for recv_datagram again.
  using DatagramSink = std::function<void(std::span<const std::uint8_t>)>;
  virtual void set_datagram_sink(DatagramSink sink) = 0;
  virtual LinkStats stats() const = 0;
  // Never waits: a full send buffer answers Busy. `datagram` is moved from
  // only when the link takes it; a refused one stays with the caller.
  virtual std::expected<void, DatagramSendError> send_datagram(std::vector<std::uint8_t>&& datagram) = 0;
  // Returns once the link can take a datagram of `bytes` (or is gone): what
  // a sender answered Busy waits on instead of trying again and again.
  virtual boost::asio::awaitable<void> datagram_room(std::size_t bytes) = 0;
  // Drops the datagrams the link holds unsent: a session whose viewer went
  // on over another link must not be heard on this one after its Goodbye.
  virtual void drop_unsent_datagrams() {}
  virtual std::size_t max_datagram_size() const = 0;
  virtual LinkRoute route() const = 0;
  // Streams the viewer opens; an error once the link is closed or gone.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<ControlRecv>, LinkFailure>> accept_uni() = 0;
  virtual boost::asio::awaitable<std::expected<LinkBiStream, LinkFailure>> accept_bi() = 0;
  // Opens a stream towards the viewer with send priority `priority` (higher
  // goes first among the session's streams) and gives its send half.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<ControlSend>, LinkFailure>> open_uni(
      std::int32_t priority) = 0;
};

// The connection attempt's path-upgrade handle: takes the viewer's further
// path candidates and gives the host's. A session has one only while a path
// upgrade is possible for its connection.
class PathUpgrade {
 public:
  virtual ~PathUpgrade() = default;
  virtual boost::asio::awaitable<void> candidates(kova::v1::PathCandidates candidates) = 0;
  // The host's side of a new ICE generation (credentials and its current
  // local candidates); none once the attempt is gone.
  virtual boost::asio::awaitable<std::optional<kova::v1::PathCandidates>> local_candidates() = 0;
};

}  // namespace kova_session
