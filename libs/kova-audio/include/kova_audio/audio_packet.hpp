// Encoded audio frames as the audio sender hands them to the media flow.
// The datagram's fields and flag bits, and the parsed datagram the jitter
// buffer takes, are the datagram format's own (kova_flow).
//
// Payloads are shared, immutable buffers: a frame's bytes are produced once
// and then referenced by its own packet and by the redundant copies that later
// packets carry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kova_flow/datagram.hpp"

namespace kova_flow {
struct AudioRecord;
}

namespace kova_audio {

// Monotonic instant; the same type as the runtime's clock instant.
using Instant = std::chrono::steady_clock::time_point;

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// An earlier frame kept for redundancy.
struct RedBlock {
  std::uint32_t counter = 0;
  std::uint32_t sample_pos = 0;
  std::uint8_t duration_ms = 0;
  SharedBytes payload;
};

// One outgoing audio datagram's content.
struct AudioPacket : kova_flow::AudioFields {
  std::vector<RedBlock> red;  // 0 to 2, the previous frame first
  SharedBytes payload;        // empty (or null) in a silence packet
  std::uint8_t flags = 0;     // kova_flow::datagram_flags
};

inline std::size_t payload_size(const SharedBytes& b) { return b ? b->size() : 0; }

// The flow's record of `packet`; it views the packet's payloads, so the
// packet must outlive the record's use.
kova_flow::AudioRecord audio_record(const AudioPacket& packet);

}  // namespace kova_audio
