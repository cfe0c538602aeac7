// The task that runs one QUIC connection over a UdpIo on the runtime.
//
// One task per connection, on the connection's strand: it takes what the
// socket has, writes until the connection has nothing more to send, and keeps
// one re-armable timer at the connection's next deadline. Operations may be
// called from any task: each holds the connection's lock only for its step
// and waits outside it for the change it needs (room, data, a stream, stream
// credit), so nothing blocks the connection's own task.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova_net/path/udp_io.hpp"
#include "kova_net/quic/quic_connection.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/notify.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"

namespace kova_net::quic {

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  // Starts the connection's task on `strand`. The driver alone receives from
  // and sends through `io`, which must outlive it. The task keeps the driver
  // alive until the connection is over.
  static std::shared_ptr<Driver> start(const kova_rt::Strand& strand, kova_rt::Clock& clock, UdpIo& io,
                                       std::unique_ptr<Connection> conn);
  // Feeds a datagram that arrived elsewhere (a shared socket's first packet).
  void deliver(std::span<const std::uint8_t> datagram, const SocketAddr& from);

  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver();

  // Waits for the handshake; the connection's end when it failed.
  boost::asio::awaitable<std::expected<void, LinkError>> established();
  // Waits for stream credit, then opens a stream with `priority`.
  boost::asio::awaitable<std::expected<StreamId, LinkError>> open_stream(bool bidi, std::int32_t priority);
  boost::asio::awaitable<std::expected<StreamId, LinkError>> accept_stream(bool bidi);
  // Waits for room in the stream's send buffer; returns how much was taken
  // (at least one byte unless `data` is empty).
  boost::asio::awaitable<std::expected<std::size_t, StreamError>> write(StreamId id,
                                                                         std::span<const std::uint8_t> data);
  boost::asio::awaitable<std::expected<void, StreamError>> write_all(StreamId id, std::span<const std::uint8_t> data);
  std::expected<void, StreamError> finish(StreamId id);
  // Waits until the peer has acknowledged everything written to the stream,
  // or until nothing more can be (the stream or the connection is over).
  boost::asio::awaitable<void> settled(StreamId id);
  void reset(StreamId id, std::uint64_t code);
  void stop(StreamId id, std::uint64_t code);
  void set_priority(StreamId id, std::int32_t priority);
  void release(StreamId id);
  // Waits for data; 0 bytes with `fin` at the end of the stream.
  boost::asio::awaitable<std::expected<ReadResult, StreamError>> read(StreamId id, std::span<std::uint8_t> out);

  // Never waits; `datagram` is moved from only when it was queued.
  std::expected<void, DatagramError> send_datagram(Bytes&& datagram);
  // Waits until the datagram send buffer has `bytes` free (or the
  // connection is over), for a sender that paces itself on the buffer.
  boost::asio::awaitable<void> datagram_room(std::size_t bytes);
  // The oldest received datagram; the connection's end once none is left.
  boost::asio::awaitable<std::expected<Bytes, LinkError>> read_datagram();
  std::size_t max_datagram_size();

  Stats stats();
  bool export_keying_material(std::span<const std::uint8_t> label, std::span<const std::uint8_t> context,
                              std::span<std::uint8_t> out);
  std::optional<Bytes> peer_key();
  // DER of the peer's end-entity certificate.
  std::optional<Bytes> peer_certificate();
  std::optional<ConnectionEnd> end();
  SocketAddr remote();
  // The peer's address as last validated (see Connection::validated_remote).
  SocketAddr validated_remote();
  // Notified (notify_waiters) whenever the validated address changes.
  kova_rt::Notify& route_notify() { return route_; }

  void close(std::uint64_t code, std::span<const std::uint8_t> reason);
  // Waits until the connection is over.
  boost::asio::awaitable<ConnectionEnd> closed();
  // Notified (notify_waiters) once the connection is over; enable it before
  // checking end(), as with any Notify.
  kova_rt::Notify& end_notify() { return ended_; }
  // Ends the task at once (the connection is dropped without a close).
  boost::asio::awaitable<void> stop_task();

 private:
  Driver(kova_rt::Clock& clock, UdpIo& io, std::unique_ptr<Connection> conn);
  static boost::asio::awaitable<void> run(std::shared_ptr<Driver> self);
  // One turn under the lock: receive, deadline, write, wake, re-arm.
  void step_locked();
  // Writes what the connection has to send into the out queue.
  void flush_locked();
  // Hands the out queue to the socket outside the lock, in order: one caller
  // at a time holds the send turn and takes what others queue meanwhile.
  void send_out();
  // Tells waiters what the connection's last operations changed.
  void publish_wakes_locked();
  // Wakes the task for what an operation changed.
  void kick() { kick_.notify_one(); }

  kova_rt::Clock& clock_;
  UdpIo& io_;
  std::mutex m_;
  std::unique_ptr<Connection> conn_;
  std::vector<std::pair<SocketAddr, Bytes>> inbound_;  // delivered from elsewhere
  struct OutPacket {
    SocketAddr dest;
    Bytes buf;
    std::size_t len = 0;
  };
  std::deque<OutPacket> out_;       // written, not yet taken by the socket
  std::vector<Bytes> out_spare_;    // emptied packet buffers, reused
  bool sending_ = false;            // a caller holds the send turn
  bool blocked_ = false;            // the socket was full: waiting for room
  std::atomic<bool> read_armed_{false};
  kova_rt::Notify rx_;
  kova_rt::Notify kick_;
  kova_rt::Notify changed_;
  kova_rt::Notify ended_;
  kova_rt::Notify route_;
  kova_rt::Timer timer_;
  // The task's own: the deadline the timer is armed for (none once it
  // fired), and whether the last step left a due deadline for the next.
  std::optional<kova_rt::Instant> armed_;
  bool step_again_ = false;
  bool stepped_again_ = false;
  kova_rt::JoinHandle<void> task_;
};

// Success when the peer takes datagrams. Otherwise closes the connection with
// code 9 "datagrams required" and fails with `Refused` "peer does not support
// datagrams".
std::expected<void, ConnectError> require_datagrams(Driver& conn);

}  // namespace kova_net::quic
