// `Link`: what a viewer session holds instead of the QUIC connection: its
// streams and datagrams, route and statistics, events, keying-material
// export, both public keys, and close. Shared by reference count. The link
// lives on its connection's strand (`strand()`), where the session over it
// runs too: every operation, the stream halves' included, is called there,
// but close, which may come from anywhere (the host ending a session).
//
// Operations whose result comes later are awaitables; dropping one before it
// completes abandons the wait and takes nothing from the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova_net/net_error.hpp"
#include "kova_net/path_types.hpp"
#include "kova_net/udp_io.hpp"
#include "kova_rt/broadcast.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/task.hpp"

namespace kova_net {

using LinkBytes = std::vector<std::uint8_t>;

struct LinkStats {
  // bits per second: the relay leg's cap while the route is that leg
  std::optional<std::uint64_t> rate_limit;
  std::chrono::nanoseconds rtt{0};
  std::uint64_t cwnd = 0;
  std::uint64_t link_sent = 0;
  std::uint64_t link_received = 0;
  std::uint64_t quic_lost = 0;
  // bytes waiting in the 16 KiB datagram send buffer
  std::uint64_t datagram_backlog = 0;
  // datagrams from the peer dropped because the receive queue was full
  std::uint64_t datagrams_dropped = 0;
  // the part of link_sent that carried yielding streams (LinkSend::set_yielding)
  std::uint64_t yielding_sent = 0;
  // bidirectional streams the peer lets this side hold open at once; 0 when
  // not known
  std::uint64_t peer_max_streams_bidi = 0;
};

// The sending half of a stream. Dropping it neither finished nor reset
// finishes the stream.
class LinkSend {
 public:
  virtual ~LinkSend() = default;
  // Bytes accepted (possibly fewer than offered); waits while the stream's
  // window is full.
  virtual boost::asio::awaitable<std::expected<std::size_t, IoError>> write(std::span<const std::uint8_t> data) = 0;
  // The link keeps no buffer of its own: always success.
  virtual std::expected<void, IoError> flush() = 0;
  // Ends the stream after the data; an error when already finished or reset.
  virtual std::expected<void, IoError> finish() = 0;
  // Waits until the peer has acknowledged every byte written so far, or until
  // nothing more can be (the stream or the link is over). Bound the wait: a
  // peer that stops acknowledging holds it until the link ends.
  virtual boost::asio::awaitable<void> acknowledged() { co_return; }
  // Writes the first non-empty slice only.
  virtual boost::asio::awaitable<std::expected<std::size_t, IoError>> write_vectored(
      std::span<const std::span<const std::uint8_t>> slices) = 0;
  virtual bool is_write_vectored() const = 0;
  virtual void set_priority(std::int32_t priority) = 0;
  // Makes the stream yield to the link's datagrams (a bulk transfer beside
  // media): the link counts its packets apart (LinkStats::yielding_sent),
  // and while `unsent_limit` of its bytes wait to be sent, write takes no
  // more and waits (none: the stream's send buffer alone bounds them).
  virtual void set_yielding(std::optional<std::size_t> unsent_limit) { (void)unsent_limit; }
  // Abandons unsent data and tells the peer `code`; ignored once finished.
  virtual void reset(std::uint32_t code) = 0;
  virtual std::uint64_t id() const = 0;
};

// The receiving half of a stream. Dropping it before the end of the stream
// was read stops the stream with code 0.
class LinkRecv {
 public:
  virtual ~LinkRecv() = default;
  // Bytes received into `out`; 0 at the end of the stream.
  virtual boost::asio::awaitable<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> out) = 0;
  // Asks the peer to stop sending; ignored once finished or stopped.
  virtual void stop(std::uint32_t code) = 0;
  virtual std::uint64_t id() const = 0;
};

using LinkHalves = std::pair<std::unique_ptr<LinkSend>, std::unique_ptr<LinkRecv>>;

class Link {
 public:
  virtual ~Link() = default;
  virtual boost::asio::awaitable<std::expected<LinkHalves, LinkError>> open_bi(std::int32_t priority) = 0;
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<LinkSend>, LinkError>> open_uni(
      std::int32_t priority) = 0;
  virtual boost::asio::awaitable<std::expected<LinkHalves, LinkError>> accept_bi() = 0;
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<LinkRecv>, LinkError>> accept_uni() = 0;
  // Never waits. The bytes are moved from only when the link takes them: a
  // refused datagram (Blocked above all) stays with the caller, who may send
  // it again without a copy.
  virtual std::expected<void, DatagramError> send_datagram(LinkBytes&& datagram) = 0;
  // Waits until the datagram send buffer has room for `bytes` (or the link
  // is over), for a sender that was answered Blocked: it waits once instead
  // of polling.
  virtual boost::asio::awaitable<void> datagram_room(std::size_t bytes) = 0;
  // Drops the datagrams waiting in the send buffer: a sender that has
  // handed its peer to another link must not be heard after its last word.
  virtual void drop_unsent_datagrams() {}
  virtual boost::asio::awaitable<std::expected<LinkBytes, LinkError>> read_datagram() = 0;
  // Where the peer's datagrams go from now on: `sink` is called on the
  // strand as each arrives, with the bytes lent for the call (it may send,
  // not close). An empty sink queues them for read_datagram again.
  virtual void set_datagram_sink(std::function<void(std::span<const std::uint8_t>)> sink) = 0;
  // The strand of the link's connection.
  virtual const kova_rt::Strand& strand() const = 0;
  // 0 when the peer takes no datagrams.
  virtual std::size_t max_datagram_size() = 0;
  virtual LinkStats stats() = 0;
  virtual RouteInfo route() = 0;
  // Events sent after this call; a receiver more than 32 behind is told how
  // many it lost.
  virtual kova_rt::broadcast::Receiver<LinkEvent> subscribe() = 0;
  // Fills all of `out`; `Unsupported` "keying material export" on failure.
  virtual std::expected<void, LinkError> export_keying_material(std::span<const std::uint8_t> label,
                                                                std::span<const std::uint8_t> context,
                                                                std::span<std::uint8_t> out) = 0;
  // DER SubjectPublicKeyInfo of the peer, none without a usable certificate.
  virtual std::optional<LinkBytes> peer_key() = 0;
  // The host's own key as stored in the link, none until stored.
  virtual std::optional<LinkBytes> local_key() = 0;
  // From any thread: off the strand the close goes there and happens soon.
  virtual void close(std::uint32_t code, std::span<const std::uint8_t> reason) = 0;
};

}  // namespace kova_net
