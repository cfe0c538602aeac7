// The connection's datagrams beside the QUIC stack: the queue of datagrams
// waiting to go out and of those received and not yet read, each bounded in
// bytes, and the pacing of the outgoing ones against the stack's probe timer.
// Plain values: the connection hands in the flight's figures and does what
// the queue decides.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "kova_net/quic/quic_connection.hpp"

namespace kova_net::quic::detail {

// ngtcp2 arms its probe timeout only while a packet with a retransmittable
// frame is unacknowledged; packets that carry nothing but datagrams (and
// PINGs) do not count. When such packets close the congestion window (or
// the window shrinks under them) and they are lost, no acknowledgement
// ever comes and nothing may be sent: the connection is stuck with bytes
// in flight. Each side therefore makes sure a retransmittable frame of its
// own (a probe frame, which the connection picks) travels at the points that
// matter:
// - whenever datagram-only packets are in flight without that timer;
// - as the last packet before the window closes, after which datagrams
//   wait for an acknowledgement, so the newest packet in flight is one the
//   timer covers;
// - after the last queued datagram when no more follow it in the next
//   packet, so a pause ends on such a packet too.
// The timer then fires if the flight goes unanswered, its probe draws an
// acknowledgement and the lost packets are declared.
class DatagramQueue {
 public:
  DatagramQueue(std::size_t send_buffer, std::size_t receive_buffer)
      : send_buffer_(send_buffer), receive_buffer_(receive_buffer) {}

  // --- outgoing ---
  // False when the datagram does not fit in the send buffer.
  bool push(Bytes&& datagram);
  std::size_t send_free() const { return out_bytes_ >= send_buffer_ ? 0 : send_buffer_ - out_bytes_; }
  bool empty() const { return out_.empty(); }
  Bytes& front() { return out_.front(); }
  // The ID the stack knows the front datagram by.
  std::uint64_t front_id() const { return next_id_; }
  // The front datagram went into a packet; its buffer goes back to the
  // sender's thread for the next one.
  void sent_front();
  // The front datagram can never go (larger than the path now takes).
  void drop_front();
  // The connection is over.
  void clear_out();
  // What waits is never to be sent (the connection goes on): the queue
  // pauses here, so the datagrams sent before are covered as at any pause.
  void drop_unsent();

  // --- incoming ---
  // Queues a received datagram; false when it is dropped, beyond the receive
  // buffer (datagrams are unreliable by nature, and the oldest are the ones
  // the reader expects).
  bool received(std::span<const std::uint8_t> datagram);
  std::optional<Bytes> take();
  std::uint64_t dropped() const { return dropped_; }

  // --- pacing against the probe timer ---
  // The flight as the stack counts it before a datagram packet.
  struct Flight {
    std::uint64_t in_flight = 0;
    std::uint64_t cwnd = 0;
    std::uint64_t packet = 0;  // the path's largest packet
    bool timer_armed = false;  // the stack's probe timer
  };
  struct Decision {
    bool go = false;     // the datagram packet may be written now
    bool probe = false;  // queue a probe frame (it rides with the next packet)
  };
  Decision before_datagram(const Flight& f);
  // Whether the connection holds datagrams back until the flight shrinks;
  // a check made without the flight's figures.
  bool holding() const { return hold_in_flight_ != 0; }
  // Stream data went out after the hold began: it is the newest packet in
  // flight and the probe timer covers it, so datagrams need not wait any
  // longer (with a stream filling every freed byte of the window, the flight
  // would never shrink to the mark and media would starve behind it).
  void release_hold() { hold_in_flight_ = 0; }
  // Before a packet: when the queue ran empty with the last packet and still
  // is, true when the datagrams before the pause are not covered by a probe
  // frame; the connection then queues one if anything is in flight.
  bool pause_uncovered() { return queue_ran_empty_ && pause_after_last(); }
  // The connection queued a probe frame (it rides with the next packet).
  void probe_queued();
  // A packet went out (or was dropped): true when the hold starts with it,
  // and the connection hands in the flight after it (hold_from).
  bool after_packet();
  void hold_from(std::uint64_t in_flight) { hold_in_flight_ = std::max<std::uint64_t>(in_flight, 1); }
  // A probe frame waits for the next packet.
  bool probe_pending() const { return probe_frame_queued_; }

 private:
  bool pause_after_last();

  std::size_t send_buffer_, receive_buffer_;
  std::deque<Bytes> out_;
  std::size_t out_bytes_ = 0;
  std::uint64_t next_id_ = 0;
  std::deque<Bytes> in_;
  std::size_t in_bytes_ = 0;
  std::uint64_t dropped_ = 0;

  bool probe_frame_queued_ = false;
  bool hold_after_probe_ = false;      // set the hold once the frame is out
  std::uint64_t hold_in_flight_ = 0;   // datagrams wait while in flight stays at this; 0: none
  // A datagram went in a packet after the last probe frame: the timer does
  // not cover it.
  bool datagram_after_probe_ = false;
  // The queue ran empty with the last packet: a pause, unless the producer
  // refills it before the next one, as a steady stream does whenever it has
  // drained the buffer. Only a pause is probed for, so the frame needs no
  // spacing of its own: a probe early in a burst must not keep the burst's
  // tail uncovered.
  bool queue_ran_empty_ = false;
};

// A window can still be left full by a shrinking window with nothing
// retransmittable in flight. A connection that stays so for the idle timeout
// can deliver nothing more and ends as dead, with a close the peer hears,
// instead of lingering on the peer's keep-alives.
class StuckWatch {
 public:
  explicit StuckWatch(std::uint64_t idle_timeout_ns) : idle_timeout_(idle_timeout_ns) {}

  // A look at the flight at `t` (`established`: the handshake is done).
  void look(const DatagramQueue::Flight& f, bool established, std::uint64_t t);
  // Received packets only ever shrink the flight, so the look after a run of
  // them is the same as one after each: it waits for the first look at the
  // deadline or the next write (`take_due`).
  void look_later(std::uint64_t t) { due_ = t; }
  std::optional<std::uint64_t> take_due() { return std::exchange(due_, std::nullopt); }
  bool stuck() const { return since_ != 0; }
  // When the connection ends as dead; UINT64_MAX when it is not stuck.
  std::uint64_t deadline() const { return since_ == 0 ? UINT64_MAX : since_ + idle_timeout_; }

 private:
  std::uint64_t idle_timeout_;
  std::uint64_t since_ = 0;  // 0: not stuck
  std::uint64_t last_in_flight_ = 0;
  std::optional<std::uint64_t> due_;
};

}  // namespace kova_net::quic::detail
