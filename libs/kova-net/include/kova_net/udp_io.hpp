// `UdpIo`: the one seam between the path layer and the kernel's UDP socket.
//
// The path socket sends and receives every datagram of the daemon's port
// through one `UdpIo`. Batches go down as one call so the Linux implementation
// can use recvmmsg/sendmmsg and UDP segmentation offload; the fake in
// tests/fakes records transmits and scripts arrivals and errors. Calls never
// block: a full send buffer or an empty receive queue is `WouldBlock`, and the
// caller waits with `wait_writable` / `wait_readable`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "kova_net/path_types.hpp"
#include "kova_net/socket_addr.hpp"
#include "kova_rt/expected.hpp"

namespace kova_net {

// The error kinds the path layer tells apart; everything else is `Other`.
enum class IoErrorKind : std::uint8_t {
  WouldBlock,
  BrokenPipe,
  NotConnected,
  ConnectionRefused,
  ConnectionReset,
  Interrupted,
  MessageTooLarge,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_code = 0;     // errno when the error came from the kernel, else 0
  std::string detail;  // a fixed text for errors that have no errno

  // The operating system's text for `os_code`, else `detail`, else the kind.
  std::string text() const;
};

// One outgoing datagram. `bytes` must stay valid for the duration of the call.
struct Transmit {
  SocketAddr dest;
  std::span<const std::uint8_t> bytes;
  Ecn ecn = Ecn::NotEct;
};

// One receive slot: `buf` is filled in place; the other fields are outputs.
struct RecvSlot {
  std::span<std::uint8_t> buf;
  std::size_t len = 0;
  SocketAddr src;
  std::optional<Ecn> ecn;  // none when the kernel gave no mark
};

class UdpIo {
 public:
  virtual ~UdpIo() = default;

  virtual SocketAddr local_addr() const = 0;

  // Sends datagrams from the front of `batch` in order; returns how many were
  // taken (at least 1) or the error of the first one that was not.
  [[nodiscard]] virtual std::expected<std::size_t, IoError> try_send(std::span<const Transmit> batch) = 0;

  // Fills slots from the front; returns how many (at least 1) or an error
  // (`WouldBlock` when nothing is queued). A datagram longer than its slot is
  // cut to the slot (the kernel's rule); callers size slots for the largest.
  [[nodiscard]] virtual std::expected<std::size_t, IoError> try_recv(std::span<RecvSlot> slots) = 0;

  // Calls `ready` once, on a runtime thread, when a send may succeed (or the
  // socket failed). At most one waiter of each kind; a new one replaces it.
  virtual void wait_writable(std::function<void()> ready) = 0;
  // Calls `ready` once when a receive may succeed (or the socket failed),
  // also at once when datagrams are already queued: a reader may stop after
  // a receive that returned fewer than it asked for.
  virtual void wait_readable(std::function<void()> ready) = 0;
};

}  // namespace kova_net
