// What both fake relays forward with: a socket read in its readiness handler,
// and a batch sent whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "kova_net/udp_io.hpp"

namespace kova_test {

inline constexpr std::size_t kPumpBatch = 64;
inline constexpr std::size_t kPumpSlot = 2048;

// Reads a socket in its readiness handler and handles what it got there, as
// a relay's forwarding loop does, without waking a task per batch: all a
// wake-up finds is drained at once, then the wait is armed again. Callbacks
// hold the pump weakly, so a handler already on its way finds it gone.
class SocketPump : public std::enable_shared_from_this<SocketPump> {
 public:
  using Fn = std::function<void(std::span<kova_net::RecvSlot>)>;
  SocketPump(std::unique_ptr<kova_net::UdpIo> io, Fn fn) : io_(std::move(io)), fn_(std::move(fn)) {
    for (std::size_t i = 0; i < kPumpBatch; ++i) slots_[i].buf = storage_[i];
  }
  kova_net::UdpIo& io() { return *io_; }
  void start() { arm(); }

 private:
  void arm() {
    io_->wait_readable([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->drain();
    });
  }
  void drain() {
    using kova_net::IoErrorKind;
    for (;;) {
      for (auto& slot : slots_) slot.len = 0;
      auto n = io_->try_recv(slots_);
      if (!n) {
        if (n.error().kind == IoErrorKind::WouldBlock) break;
        if (n.error().kind == IoErrorKind::ConnectionRefused || n.error().kind == IoErrorKind::ConnectionReset ||
            n.error().kind == IoErrorKind::Interrupted)
          continue;
        return;  // the socket failed: the pump stops
      }
      fn_(std::span(slots_.data(), *n));
    }
    arm();
  }

  std::unique_ptr<kova_net::UdpIo> io_;
  Fn fn_;
  std::array<std::array<std::uint8_t, kPumpSlot>, kPumpBatch> storage_;
  std::array<kova_net::RecvSlot, kPumpBatch> slots_;
};

// Sends the whole batch in as few system calls as the kernel allows (a run
// of equal sizes to one address goes segmented); a full socket buffer is
// waited out briefly, and what another error refuses is lost, as a relay
// loses it.
inline void send_all(kova_net::UdpIo& io, std::span<const kova_net::Transmit> batch) {
  for (int full = 0; !batch.empty() && full < 1000;) {
    auto r = io.try_send(batch);
    if (r) {
      batch = batch.subspan(*r);
      continue;
    }
    if (r.error().kind != kova_net::IoErrorKind::WouldBlock) {
      batch = batch.subspan(1);
      continue;
    }
    ++full;
    std::this_thread::yield();
  }
}

}  // namespace kova_test
