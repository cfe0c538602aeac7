// Receivers that the path socket offers STUN datagrams to, and the handle of
// a leg that carries a connection's packets over a WebSocket relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "kova_net/path_types.hpp"

namespace kova_net {

using Instant = std::chrono::steady_clock::time_point;

// An ICE agent handle or the endpoint's STUN client. The path table holds
// sinks weakly; the receive path calls `offer` with a strong reference taken
// under the table lock and used after it is released, so a sink may go away
// at any time without unregistering.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // True when the sink consumed the datagram. Called on the receive thread;
  // must not call back into the path socket's receive path.
  virtual bool offer(Instant now, const PathAddr& src, std::span<const std::uint8_t> bytes) = 0;
};

// The sending side of a WebSocket relay leg's outgoing packet queue.
class WsLegHandle {
 public:
  virtual ~WsLegHandle() = default;
  // Copies one datagram into the leg's queue without waiting; false when the
  // queue is full or closed.
  virtual bool try_push(std::span<const std::uint8_t> datagram) = 0;
  // The leg is gone: what it refuses is dropped rather than retried.
  virtual bool closed() const { return false; }
};

}  // namespace kova_net
