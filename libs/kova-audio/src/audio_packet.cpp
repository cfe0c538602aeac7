/*
 * Builds the flow's record of a packet without copying payload bytes; redundant blocks keep their
 * order.
 */
#include "kova_audio/audio_packet.hpp"

#include <span>

#include "kova_flow/media_flow.hpp"

namespace kova_audio {

kova_flow::AudioRecord audio_record(const AudioPacket& packet) {
  auto view = [](const SharedBytes& b) {
    return b ? std::span<const std::uint8_t>(*b) : std::span<const std::uint8_t>();
  };
  kova_flow::AudioRecord record;
  record.flags = packet.flags;
  // Copies just the AudioFields base of the packet; flags and payload views are set separately.
  record.fields = packet;
  record.payload = view(packet.payload);
  for (const RedBlock& b : packet.red) record.red.push_back({b.counter, b.sample_pos, b.duration_ms, view(b.payload)});
  return record;
}

}  // namespace kova_audio
