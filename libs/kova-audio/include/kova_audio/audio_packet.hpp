// Encoded audio frames as the audio sender hands them to the datagram writer,
// and the received form the jitter buffer takes.
//
// Payloads are shared, immutable buffers: a frame's bytes are produced once
// and then referenced by its own packet and by the redundant copies that later
// packets carry.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kova_audio {

// Monotonic instant; the same type as the runtime's clock instant.
using Instant = std::chrono::steady_clock::time_point;

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Flags byte of an audio datagram.
inline constexpr std::uint8_t kAudioFlagSilence = 0x01;
inline constexpr std::uint8_t kAudioFlagVoice = 0x02;

// An earlier frame kept for redundancy.
struct RedBlock {
  std::uint32_t counter = 0;
  std::uint32_t sample_pos = 0;
  std::uint8_t duration_ms = 0;
  SharedBytes payload;
};

// One outgoing audio datagram's content.
struct AudioPacket {
  std::vector<RedBlock> red;  // 0 to 2, the previous frame first
  SharedBytes payload;        // empty (or null) in a silence packet
  std::uint32_t counter = 0;
  std::uint32_t sample_pos = 0;
  std::uint32_t epoch = 0;
  std::uint32_t capture_us = 0;
  std::uint8_t stream = 0;
  std::uint8_t flags = 0;
  std::uint8_t duration_ms = 0;
};

inline std::size_t payload_size(const SharedBytes& b) { return b ? b->size() : 0; }

// A redundant block of a received datagram; the payload views the datagram.
struct ReceivedRedBlock {
  std::uint32_t counter = 0;
  std::uint32_t sample_pos = 0;
  std::uint8_t duration_ms = 0;
  std::span<const std::uint8_t> payload;
};

// The fields of a received, already validated audio datagram.
struct ReceivedAudio {
  std::uint8_t flags = 0;
  std::uint8_t stream = 0;
  std::uint8_t duration_ms = 0;
  std::uint32_t counter = 0;
  std::uint32_t sample_pos = 0;
  std::uint32_t epoch = 0;
  std::uint32_t capture_us = 0;
  std::span<const std::uint8_t> payload;
  std::array<ReceivedRedBlock, 2> red{};
  std::size_t red_count = 0;
};

}  // namespace kova_audio
