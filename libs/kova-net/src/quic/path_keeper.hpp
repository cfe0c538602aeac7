// What the connection keeps about the peer's paths beside the QUIC stack:
// which addresses of the peer's have proved themselves and what the others
// may still receive, and the mends of the stack's path validation after the
// peer moved (a NAT rebinding, a client that migrates). Plain values in,
// decisions out: it never touches the stack. The connection asks it, before
// each read, which address the stack is to read a datagram as from, and
// tells it after the read where the stack's path went; every packet the
// connection writes goes through `sent`, and copies it owes go out by
// `write_copy`. Times are the stack's (nanoseconds); `pto` is the stack's
// probe timeout at the time of the call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kova_net/path_types.hpp"
#include "kova_net/socket_addr.hpp"

namespace kova_net::quic::detail {

// A time as the QUIC stack counts it, in nanoseconds.
using Tstamp = std::uint64_t;
// The smallest datagram that carries a full-size QUIC packet (the stack's
// packets never outgrow it without path-MTU discovery).
constexpr std::size_t kFullDatagram = 1200;

// An address of the peer's that has not proved itself (by the handshake, or
// by answering a path check) receives at most three times the bytes that
// came from it, every datagram that goes there counted: the stack's own
// packets, and the copies and redirections the connection adds. A datagram
// from a third address, or a copy of the peer's sent from another peer, must
// not turn the host into an amplifier.
class AddressBudget {
 public:
  // The factor RFC 9000 allows towards an address not yet validated.
  static constexpr std::uint64_t kFactor = 3;

  // `a` answered a check (or completed the handshake): no limit from now on.
  void proven(const SocketAddr& a);
  bool is_proven(const SocketAddr& a) const;
  // `n` bytes came from `from`.
  void received(const SocketAddr& from, std::size_t n);
  // Whether `n` more bytes may go to `to`; they are counted when they may.
  bool take(const SocketAddr& to, std::size_t n);

 private:
  struct Unproven {
    SocketAddr addr;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
  };
  // A handful of each, most recent last: a flood of addresses costs no
  // memory, and an address pushed out counts from nothing again.
  static constexpr std::size_t kKept = 8;
  std::vector<SocketAddr> proven_;
  std::vector<Unproven> unproven_;
  Unproven* find(const SocketAddr& a);
};

// ngtcp2 0.12.1 checks a peer's new address a second time with full-size
// probes when the first check had to go out short under the
// anti-amplification limit, and when both probes are lost it ends the
// connection (NO_VIABLE_PATH), though the address has answered. Such a check
// stays in the stack until a packet of the peer's comes from another
// address, and once failed it fails every write. So when the full-size check
// has not passed within a probe timeout (or has failed), the peer's next
// short datagram from the new address is read as from the address it left:
// the stack gives the check up and goes back there. For a while
// (`retake_at_`, twice as long after each check given up in a row) the
// peer's datagrams from the new address go on being read so, and then the
// next one is read as it came, so that the stack takes the new address up
// again with a fresh check. Each check costs the peer a full-size path
// response, which a peer on ngtcp2 0.12.1 sends only within its window and
// counts in flight without arming a probe timer: should one be lost while it
// fills a window that a loss has just shrunk to one packet, the peer can
// send nothing that asks for an acknowledgement ever again. So the checks
// are spaced out rather than repeated every probe timeout. The address
// answered the first check, so while the stack is back on the old address
// (`kept_back_`) the host sends to the new one: the old one is usually
// closed, and a peer that hears nothing may have nothing it is allowed to
// send, so a host left on the old address would wait for it forever. A
// datagram from the old address, or from a third one, ends that at once. A
// datagram of full size is read as it came, since it likely answers the
// check. Should the check fail before the next datagram, the host writes
// nothing until then; a peer silent for the idle timeout ends the connection
// as the stack would have. A path that loses every full-size datagram is not
// one QUIC can use: once checks have been given up for the patience window
// in a row, the next failure ends the connection.
//
// A peer answers each check of its new address with a path response in a
// full-size datagram, and a peer on ngtcp2 0.12.1 counts those in flight
// without arming a probe timer. Two of them fill a window shrunk by the loss
// around a move: if the one acknowledgement of them is lost, the peer may
// send nothing that asks for another, and the session starves. So for the
// patience window after a move, a full-size datagram of the peer's is
// acknowledged in a packet without media (`ack_alone`), and each short packet
// to a proven address goes a second time right after the first; the peer
// drops the copy by its packet number. That acknowledgement goes once more a
// probe timeout later, and again two after that: both copies of it may be
// lost, and the peer, its window full, may send nothing that would have the
// stack acknowledge again.
class PathKeeper {
 public:
  // `remote`: the handshake's address of the peer; `idle_timeout`: how long a
  // failed check waits for the peer before the connection ends.
  PathKeeper(const SocketAddr& remote, std::chrono::nanoseconds idle_timeout);

  // --- reading ---------------------------------------------------------------
  // How the stack is to read one datagram: as from `as`. The rest is for
  // after_read.
  struct Read {
    SocketAddr as;
    bool kept_back = false;
    std::optional<SocketAddr> left, moved;
  };
  // A datagram of `size` bytes came from `from`; `pto` is needed only once
  // the peer has moved.
  Read before_read(const SocketAddr& from, std::size_t size, Tstamp t, Tstamp pto);
  // The stack read it; its path's remote address was `before` and is now
  // `after`.
  void after_read(const Read& r, const SocketAddr& before, const SocketAddr& after, Tstamp t);
  // The stack validated the peer's address `r`; true when that is a change
  // of the peer's validated address.
  bool validated(const SocketAddr& r, Tstamp t);

  // --- writing ---------------------------------------------------------------
  // In the calls below, `path` is the remote address of the stack's path for
  // the packet.
  // Whether the peer has moved since the handshake.
  bool moved() const { return left_remote_.has_value(); }
  // Whether a copy may be owed at `t`: write_copy need not be asked otherwise.
  bool copy_due(Tstamp t) const { return repeat_.has_value() || (echo_.has_value() && t >= echo_at_); }
  // A copy owed now, written into `out` (its destination and ECN mark in
  // `to` and `ecn` when given); 0 when none.
  std::size_t write_copy(std::span<std::uint8_t> out, Tstamp t, Tstamp pto, SocketAddr* to, Ecn* ecn);
  // A failed check waits for the peer: nothing is written meanwhile.
  bool holding() const { return failed_check_since_ != 0; }
  // The stack's write failed for no viable path: true when that is a check
  // failed on an address that answered, to wait out rather than end the
  // connection.
  bool check_failed(Tstamp t);
  // Where a packet the stack wrote for `path` goes.
  SocketAddr destination(const SocketAddr& path) const;
  // Whether `n` bytes for `path` may go to its destination; counted when so.
  bool may_send(const SocketAddr& path, std::size_t n) { return budget_.take(destination(path), n); }
  // The stack wrote `packet` for `path`: false when its destination may not
  // receive it (the packet is then dropped, as if lost on the way). A short
  // packet after a move is owed a copy.
  bool sent(std::span<const std::uint8_t> packet, const SocketAddr& path, Ecn ecn, Tstamp t);
  // A full-size datagram of the peer's after a move is to be acknowledged in
  // a packet of its own, before any media.
  bool ack_alone() const { return ack_alone_; }
  void ack_alone_done() { ack_alone_ = false; }
  // `packet` was that acknowledgement: it goes again later.
  void acknowledged_alone(std::span<const std::uint8_t> packet, const SocketAddr& path, Ecn ecn, Tstamp t,
                          Tstamp pto);
  // A client's packet padded to full size past the handshake (a path
  // response): it goes twice. ngtcp2 0.12.1 sends a path response only within
  // the window and counts it in flight without arming a probe timer, so one
  // lost in a window that a loss has just shrunk to one packet would leave
  // the client unable to send anything that asks for an acknowledgement.
  void padded(std::span<const std::uint8_t> packet, const SocketAddr& path, Ecn ecn);

  // --- time and state ----------------------------------------------------------
  // The next time a copy is owed; UINT64_MAX for none.
  Tstamp copy_deadline() const { return echo_ ? echo_at_ : UINT64_MAX; }
  // While holding: when the peer's silence ends the connection.
  Tstamp failed_check_deadline() const;
  // The peer's address in use (the one the host sends to), given the remote
  // address of the stack's current path.
  SocketAddr remote(const SocketAddr& stack_remote) const { return kept_back_ ? *moved_to_ : stack_remote; }
  const SocketAddr& validated_remote() const { return validated_remote_; }

 private:
  struct Copy {
    std::vector<std::uint8_t> bytes;
    SocketAddr to;
    Ecn ecn = Ecn::NotEct;
  };

  bool patient(Tstamp t) const;
  bool hand_back(Tstamp t, Tstamp pto) const;
  Copy copy_of(std::span<const std::uint8_t> packet, const SocketAddr& path, Ecn ecn) const;
  std::size_t put(const Copy& c, std::span<std::uint8_t> out, SocketAddr* to, Ecn* ecn) const;

  std::chrono::nanoseconds idle_timeout_;
  SocketAddr validated_remote_;  // the handshake's, then each newly validated one
  AddressBudget budget_;

  // The peer's address the stack sent to before it last moved to another,
  // and the one it moved to.
  std::optional<SocketAddr> left_remote_;
  std::optional<SocketAddr> moved_to_;
  std::optional<bool> first_check_short_;  // of `moved_to_`; unknown until it went out
  Tstamp full_check_since_ = 0;     // 0: none running
  Tstamp giving_up_since_ = 0;      // the first of the checks given up in a row; 0: none
  unsigned given_up_ = 0;                  // checks given up in a row
  Tstamp failed_check_since_ = 0;   // 0: none
  bool kept_back_ = false;                 // the stack is on `left_remote_`, the peer at `moved_to_`
  Tstamp retake_at_ = 0;            // while kept back, when `moved_to_` is taken up again

  Tstamp repeat_until_ = 0;
  bool ack_alone_ = false;
  std::optional<Copy> repeat_;  // goes right after the packet
  std::optional<Copy> echo_;    // goes at `echo_at_`, `echoes_left_` more times
  Tstamp echo_at_ = 0;
  int echoes_left_ = 0;
};

}  // namespace kova_net::quic::detail
