// `PathSocket`: the one socket object behind the daemon's UDP port.
//
// Every datagram of the port passes it: the QUIC packets of every connection
// (direct or relayed), STUN requests and ICE checks, relay data packets and
// port-mapping datagrams. Sends to an alias address go through the path table
// to the connection's current route; receives are told apart by their first
// byte and handed to the QUIC endpoint under the connection's alias, to the
// packet sinks (STUN) or opened as relay data packets. It owns one `UdpIo`;
// shared by reference count between the endpoint, attempts and relay legs.
//
// Locks: the table mutex, the relayed-queue mutex, the capture and tap
// mutexes, the pending-copies mutex and the failure mutex are short, blocking
// and never held across a send, a receive or a sink call. Only the table
// mutex is ever held while another (pending copies) is taken.
#pragma once

#include <cerrno>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kova_net/path/packet_sink.hpp"
#include "kova_net/path/path_table.hpp"
#include "kova_net/path_types.hpp"
#include "kova_net/udp_io.hpp"

namespace kova_rt {
class Clock;
}

namespace kova_net {

inline constexpr std::size_t kRelayedQueueCapacity = 1024;

class PathSocket {
 public:
  // `clock` (monotonic now; may be null for the steady clock) must outlive
  // the socket.
  static std::shared_ptr<PathSocket> create(std::unique_ptr<UdpIo> io, const kova_rt::Clock* clock = nullptr);
  ~PathSocket();
  PathSocket(const PathSocket&) = delete;
  PathSocket& operator=(const PathSocket&) = delete;

  const SocketAddr& local() const;
  bool is_v6() const;
  PathTable& table();
  const PathTable& table() const;

  // --- send side -----------------------------------------------------------

  // One datagram of the QUIC endpoint. Only `WouldBlock` is reported: the
  // socket is full, or (code kRelayFull) the WebSocket relay leg of the
  // routed destination is; other errors drop the datagram.
  [[nodiscard]] std::expected<void, IoError> try_send(const Transmit& t);
  // The same rules for a batch, sent with as few system calls as the kernel
  // allows. Returns how many transmits from the front were handled (sent or
  // dropped), or `WouldBlock` when the first one could not go.
  [[nodiscard]] std::expected<std::size_t, IoError> try_send_batch(std::span<const Transmit> batch);
  // The code of a `WouldBlock` from a full WebSocket relay leg (ENOBUFS; the
  // socket never reports it as would-block).
  static constexpr int kRelayFull = ENOBUFS;
  // Counts the times a WebSocket relay leg took datagrams out of its queue;
  // read it before a send that may meet a full leg.
  std::uint64_t relay_room_epoch() const;
  // Calls `ready` once a WebSocket relay leg has taken datagrams out of its
  // queue since `epoch` was read (soon, never from within, when one has).
  void wait_relay_room(std::uint64_t epoch, std::function<void()> ready);
  // Called by a WebSocket relay leg when it took datagrams out of its queue.
  void relay_room();
  // Datagrams of registered connections dropped on the way out (an error
  // other than a full socket or leg, a leg that is gone).
  std::uint64_t routed_drops() const;
  // Sends at once to `dest`, bypassing the table (STUN requests, port
  // mapping). Errors are dropped.
  void send_to(const SocketAddr& dest, std::span<const std::uint8_t> bytes);
  void wait_writable(std::function<void()> ready);

  // Keeps the first fatal socket error (logging it once).
  void record_failure(const IoError& error);
  void record_failure(std::string text);
  std::optional<std::string> first_failure() const;

  // --- receive side --------------------------------------------------------

  // Fills slots from the front with datagrams for the endpoint: source is the
  // address the endpoint must see (an alias for routed connections). Returns
  // the count (0: nothing ready) or an error when nothing else was delivered.
  [[nodiscard]] std::expected<std::size_t, IoError> poll_recv(std::span<RecvSlot> slots);
  // Calls `ready` once when `poll_recv` may have something (a datagram on the
  // socket or a relayed packet queued).
  void wait_readable(std::function<void()> ready);

  // A WebSocket relay leg's received datagram for connection k; false when
  // the queue (1,024 datagrams) is full. Then `room`, when given, is called
  // once the endpoint has taken a quarter of the queue out (on the thread
  // that took them, never from within), and the leg pushes again: it holds
  // its reading back meanwhile, so what the relay sends is never dropped.
  bool push_relayed(ConnId k, std::span<const std::uint8_t> datagram, std::function<void()> room = {});
  // Datagrams in the relayed queue now.
  std::size_t relayed_backlog() const;

  // Delivers a relayed payload (at `offset` in `slot.buf`, `len` bytes) to
  // the endpoint or the connection's sink, the connection heard over its
  // relay at `heard`; true when `slot` now holds a datagram for the endpoint.
  bool deliver_relayed(ConnId k, RecvSlot& slot, std::size_t offset, std::size_t len, std::optional<Ecn> ecn,
                       Instant heard);
  // Offers a datagram to the connection's sink, then (unless it came over a
  // relay) to the global sinks in order, until one consumes it.
  void dispatch_to_sinks(const PathAddr& src, std::optional<ConnId> k, std::span<const std::uint8_t> bytes);

  // Datagrams from exactly `addr` go to `sink` instead of the demultiplexer
  // while set. `sink` returns false when its queue is closed.
  using DatagramFn = std::function<bool(std::span<const std::uint8_t>)>;
  void set_capture(const SocketAddr& addr, DatagramFn sink);
  void clear_capture();
  // Datagrams of no known kind go to `sink` while set.
  using TapFn = std::function<bool(const SocketAddr&, std::span<const std::uint8_t>)>;
  void set_tap(TapFn sink);
  void clear_tap();

  // Tells whether a QUIC short-header datagram carries a connection ID that
  // the endpoint issued to a live connection it knows by the peer's real
  // address. Such a datagram from an address the host never sent to (the
  // client's new address after a NAT rebinding) then reaches the endpoint,
  // whose connection validates the new path before it moves there; without
  // the check, or when it answers false, the datagram is dropped. Called
  // without the socket's locks held, on the receiving thread.
  using LiveCidFn = std::function<bool(std::span<const std::uint8_t> datagram)>;
  void set_live_cid_check(LiveCidFn check);
  void clear_live_cid_check();

 private:
  explicit PathSocket(std::unique_ptr<UdpIo> io, const kova_rt::Clock* clock);
  // Where the last short-header datagram of a read went, when it went to
  // one registered connection or came from an address the host sends to
  // straight: the rest of its burst from that source goes the same way.
  struct Routed;
  // The demultiplexer's step for one received datagram, read at `now`;
  // true when `slot` now holds a datagram for the endpoint.
  bool classify(RecvSlot& slot, Instant now, Routed& last);
  // The live-connection check on a short header from an unknown address.
  bool live_cid(std::span<const std::uint8_t> datagram);
  std::shared_ptr<PathState> s_;  // shared: readiness callbacks hold it weakly
  PathTable table_;
};

}  // namespace kova_net
