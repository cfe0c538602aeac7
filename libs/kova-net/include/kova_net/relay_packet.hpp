// The relay data packet and the UDP relay leg's keys, counter and replay guard.
//
// Between the path socket and a relay's UDP address every payload (one QUIC
// packet or STUN message of the connection) travels as
//   0x3F | channel u16 | counter u64 | payload | tag (16 bytes)
// big-endian, the tag being the first 16 bytes of HMAC-SHA256 over everything
// before it. Sealing and opening are allocation-free: the keyed HMAC states
// are prepared once per leg and copied per packet.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "kova_net/socket_addr.hpp"
#include "kova_rt/expected.hpp"

namespace kova_net {

inline constexpr std::uint8_t kRelayDataType = 0x3F;
inline constexpr std::size_t kRelayHeaderLen = 11;
inline constexpr std::size_t kRelayTagLen = 16;
inline constexpr std::size_t kRelayOverhead = kRelayHeaderLen + kRelayTagLen;  // 27

// Sliding window over the last 1,024 counters below the highest accepted one.
class ReplayWindow {
 public:
  // True (and remembered) for a counter not seen before and not too old.
  bool accept(std::uint64_t counter);

 private:
  bool initialised_ = false;
  std::uint64_t highest_ = 0;
  std::array<std::uint64_t, 16> map_{};  // bit i: counter highest_ - i seen
};

enum class OpenError : std::uint8_t {
  Malformed,     // shorter than 27 bytes or not type 0x3F
  Forged,        // tag mismatch
  WrongChannel,  // authentic, but for another channel
  Replayed,      // counter seen before or older than the window
};

// One UDP relay leg's data-plane state, shared by the path table and the leg.
class UdpRelayLeg {
 public:
  UdpRelayLeg(const std::array<std::uint8_t, 32>& send_key, const std::array<std::uint8_t, 32>& recv_key,
              const SocketAddr& relay_addr, std::uint16_t channel);
  ~UdpRelayLeg();
  UdpRelayLeg(const UdpRelayLeg&) = delete;
  UdpRelayLeg& operator=(const UdpRelayLeg&) = delete;

  const SocketAddr& relay_addr() const { return relay_addr_; }
  std::uint16_t channel() const { return channel_; }

  // Writes the sealed packet of `payload` into `out` (at least payload + 27
  // bytes) and returns its length. Each call takes a fresh counter.
  std::size_t seal(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);

  // The payload of an authentic, fresh packet of this leg's channel (a view
  // into `packet`).
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, OpenError> open(
      std::span<const std::uint8_t> packet);

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  SocketAddr relay_addr_;
  std::uint16_t channel_;
  std::atomic<std::uint64_t> send_counter_{0};
  std::mutex window_mutex_;
  ReplayWindow window_;
};

}  // namespace kova_net
