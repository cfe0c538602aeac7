// What the connection keeps about the peer's paths beside the QUIC stack.
//
// AddressBudget: an address of the peer's that has not proved itself (by
// the handshake, or by answering a path check) receives at most three times
// the bytes that came from it, every datagram that goes there counted: the
// stack's own packets, and the copies and redirections the connection adds.
// A datagram from a third address, or a copy of the peer's from another
// peer, must not turn the host into an amplifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kova_net/socket_addr.hpp"

namespace kova_net::quic::detail {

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

}  // namespace kova_net::quic::detail
