// The driver of one QUIC connection over a UdpIo, on the connection's strand.
//
// A connection lives on one strand, made when it is accepted or attempted;
// the link over it and the viewer's session run there too. Everything here
// is called on that strand (the entry points assert it), so the connection
// needs no lock and no task of its own. It moves in steps: the socket's
// readiness and the one re-armable timer each post a step, which takes
// what the socket has, handles the deadline, writes until the connection
// has nothing more to send and re-arms the timer. An operation that gives
// the connection something to send (a datagram, stream data, a close) has
// it written out at the end of the caller's turn, on the same strand, so
// that a burst leaves in batches; inside a step (a received datagram's sink
// calling back) the step's own write takes it.
//
// Received datagrams go to the datagram sink, called from the step as each
// is read out of its packet; without a sink they queue for read_datagram.
// Operations that wait (a stream, room, data, the handshake) wait for the
// change they need and never hold up the connection.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova_net/udp_io.hpp"
#include "kova_net/quic/quic_connection.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/notify.hpp"
#include "kova_rt/task.hpp"

namespace kova_net::quic {

// A `UdpIo` whose received datagrams the driver may read where they lie (a
// connection's inbox at a shared endpoint) instead of copying them out with
// try_recv. Each datagram is lent for the call only.
class InPlaceRecv {
 public:
  using Each = void (*)(void* context, std::span<const std::uint8_t> datagram, const SocketAddr& from, Ecn ecn);
  // Calls `each` for every datagram waiting now, in order of arrival, and
  // releases them; returns how many there were.
  virtual std::size_t recv_each(Each each, void* context) = 0;

 protected:
  ~InPlaceRecv() = default;
};

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  // Starts the connection on `strand`. The driver alone receives from and
  // sends through `io`, which must outlive it. The driver keeps itself
  // alive until the connection is over.
  static std::shared_ptr<Driver> start(const kova_rt::Strand& strand, kova_rt::Clock& clock, UdpIo& io,
                                       std::unique_ptr<Connection> conn);
  // The connection's strand: every operation below is called there.
  const kova_rt::Strand& strand() const { return strand_; }
  // Feeds a datagram that arrived elsewhere (a shared socket's first packet).
  void deliver(std::span<const std::uint8_t> datagram, const SocketAddr& from, Ecn ecn = Ecn::NotEct);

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
  // Connection::stream_yield.
  void yield_stream(StreamId id, std::optional<std::uint64_t> unsent_limit);
  void release(StreamId id);
  // Waits for data; 0 bytes with `fin` at the end of the stream.
  boost::asio::awaitable<std::expected<ReadResult, StreamError>> read(StreamId id, std::span<std::uint8_t> out);

  // Never waits; `datagram` is moved from only when it was queued.
  std::expected<void, DatagramError> send_datagram(Bytes&& datagram);
  // Waits until the datagram send buffer has `bytes` free (or the
  // connection is over), for a sender that paces itself on the buffer.
  // The buffer drains as packets go out, so a full socket holds it up too:
  // the wait ends once the socket took what kept the room. A write-out that
  // empties the buffer resumes its waiters inside itself, before it writes
  // on: what they queue then (only queued, never written by a write-out of
  // their own) leaves in the same batch of packets.
  boost::asio::awaitable<void> datagram_room(std::size_t bytes);
  // Drops the datagrams still queued to send; waiters for room resume.
  void drop_unsent_datagrams();
  // The oldest received datagram; the connection's end once none is left.
  // Only while no sink is set.
  boost::asio::awaitable<std::expected<Bytes, LinkError>> read_datagram();
  // Received datagrams go to `sink` from now on (those queued first); an
  // empty one queues them again. See Connection::set_datagram_sink.
  void set_datagram_sink(Connection::DatagramSink sink);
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
  // The connection is over or was dropped: nothing more happens on it.
  bool over() const { return over_; }
  // Drops the connection at once, without a close: nothing more is sent
  // or received and waiters see the end.
  boost::asio::awaitable<void> stop_task();

 private:
  Driver(const kova_rt::Strand& strand, kova_rt::Clock& clock, UdpIo& io, std::unique_ptr<Connection> conn);
  // Posts one step to the strand, from any thread (readiness, the timer).
  void post_step();
  // One turn: receive, deadline, write, wake, re-arm, and wait for more.
  void step();
  // An operation changed the connection: write what it has, tell waiters,
  // re-arm. Left to the step's end while a step runs.
  void after_change();
  // Writes what the connection has to send and hands it to the socket, in
  // batches, until nothing is left or the socket is full.
  void write_out();
  // Tells waiters what the connection's last operations changed.
  void publish_wakes();
  // The timer at the connection's next deadline; none while the socket is
  // full (its room comes first) or once the connection is over.
  void rearm();
  void arm_read();
  // The connection is over: wake everyone, let go of the driver.
  void finish();
  void check_done();
  // A producer waiting in datagram_room().
  class RoomWait;
  // Resumes the producers whose room is there (or whose wait is over with
  // the connection): with `now`, those on this strand run at once, inside
  // the call; otherwise after the caller's turn.
  void wake_room(bool now);
  void cancel_room(const RoomWait* wait);

  kova_rt::Strand strand_;
  kova_rt::Clock& clock_;
  UdpIo& io_;
  InPlaceRecv* in_place_;  // `io_` read in place, when it allows it
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<kova_rt::ClockTimer> timer_;
  std::optional<kova_rt::Instant> armed_;  // the deadline the timer is armed for
  struct OutPacket {
    SocketAddr dest;
    Bytes buf;
    std::size_t len = 0;
    Ecn ecn = Ecn::NotEct;
  };
  // Written, not yet taken by the socket: the first `out_n_`, at most a
  // batch, in order. Each entry keeps its buffer from batch to batch.
  std::vector<OutPacket> out_;
  std::size_t out_n_ = 0;
  bool blocked_ = false;          // the socket was full: waiting for room
  bool read_armed_ = false;       // a readiness wait is pending
  bool stepping_ = false;         // inside step(): operations leave the write to it
  bool writing_ = false;          // inside write_out(): operations only queue
  bool flush_posted_ = false;     // a write-out is posted for this turn's operations
  bool due_step_posted_ = false;  // a step is posted for a deadline already due
  bool over_ = false;             // the connection is over (or dropped)
  std::vector<std::unique_ptr<RoomWait>> room_waits_;  // in order of arrival
  // Waiters by what they wait for, one per kind of change the connection
  // reports: a task reading its stream is not woken by every datagram the
  // connection sends. The end wakes them all.
  kova_rt::Notify handshake_;  // established()
  kova_rt::Notify credit_;     // open_stream(): stream credit
  kova_rt::Notify incoming_;   // accept_stream()
  kova_rt::Notify readable_;   // read()
  kova_rt::Notify writable_;   // write(), settled()
  kova_rt::Notify datagrams_;  // read_datagram()
  kova_rt::Notify ended_;
  kova_rt::Notify route_;
  // Wakes every waiter: the connection is over or closing.
  void wake_all();
};

// Success when the peer takes datagrams. Otherwise closes the connection with
// code 9 "datagrams required" and fails with `Refused` "peer does not support
// datagrams".
std::expected<void, ConnectError> require_datagrams(Driver& conn);

}  // namespace kova_net::quic
