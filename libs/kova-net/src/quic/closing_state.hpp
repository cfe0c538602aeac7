// How a connection ends: why it ended, the close still to be written, and
// once written the close kept to answer the peer during the closing period.
// Plain values: the connection writes the close with the stack and hands the
// bytes in; this unit says what goes out next and until when.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "kova_net/quic/quic_connection.hpp"

namespace kova_net::quic::detail {

class ClosingState {
 public:
  ClosingState() { ngtcp2_connection_close_error_default(&error_); }

  // The connection ended for `e`; false when it had already ended (the first
  // reason stands).
  bool end(ConnectionEnd e);
  bool over() const { return ended_.has_value(); }
  const std::optional<ConnectionEnd>& ended() const { return ended_; }

  // --- the close ---
  // A CONNECTION_CLOSE is owed with the error the caller fills in; an
  // application reason is kept here, as the error points at it until the
  // close is written.
  ngtcp2_connection_close_error& owe_close();
  std::span<const std::uint8_t> keep_reason(std::span<const std::uint8_t> reason);
  bool close_owed() const { return close_owed_; }
  // Takes the owed close to write it (its error); none when none is owed.
  const ngtcp2_connection_close_error* take_owed();
  const ngtcp2_connection_close_error& error() const { return error_; }
  // The stack wrote the close as `datagram` at `t`: before the handshake is
  // confirmed it holds a packet at every level the peer may still read,
  // coalesced, and each level leaves in a datagram of its own (a client that
  // has dropped its Initial keys may discard a whole datagram whose first
  // packet it cannot open, and must still read the Handshake-level close).
  // The closing period lasts three probe timeouts (`pto`): until then a
  // packet of the peer's is answered with the close again, so a peer that
  // lost the first copy still learns why, rather than meeting stateless
  // resets and waiting out its idle timeout.
  void written(std::span<const std::uint8_t> datagram, std::uint64_t t, std::uint64_t pto);
  // A packet of the peer's came while closing.
  void peer_packet();
  // The next datagram of the close that fits in `room` bytes, taken; none
  // when all went (or it does not fit).
  std::optional<std::span<const std::uint8_t>> next(std::size_t room);

  // Something of the close is still to go.
  bool has_more() const { return close_owed_ || resend_ || next_ < datagrams_.size(); }
  // The end of the closing period; 0 when there is none.
  std::uint64_t closing_until() const { return closing_until_; }
  // Over, with nothing more to send and the closing period past.
  bool done(std::uint64_t t) const { return over() && !has_more() && t >= closing_until_; }

 private:
  std::optional<ConnectionEnd> ended_;
  ngtcp2_connection_close_error error_{};
  Bytes reason_;
  bool close_owed_ = false;
  std::vector<Bytes> datagrams_;  // one per packet level
  std::size_t next_ = 0;          // the next one to write (all written at the end)
  std::uint64_t closing_until_ = 0;
  bool resend_ = false;
};

}  // namespace kova_net::quic::detail
