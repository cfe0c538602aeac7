/*
 * Serialises an audio packet, plus up to two redundant blocks, into one big-endian datagram and
 * queues it with its send instant. The size limit is met by giving up redundant blocks first; a
 * primary payload that does not fit by itself produces no datagram.
 */
#include "kova_audio/audio_writer.hpp"

#include <algorithm>

namespace kova_audio {
namespace {

// Must equal the bytes written before the primary payload: eight single-byte and 16-bit header
// bytes, then four 32-bit fields, 8 + 16 = 24.
constexpr std::size_t kHeaderBytes = 24;
constexpr std::size_t kRedHeadBytes = 11;
constexpr std::uint8_t kKindAudio = 3;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_bytes(std::vector<std::uint8_t>& out, const SharedBytes& b) {
  if (b) out.insert(out.end(), b->begin(), b->end());
}

}  // namespace

std::optional<std::vector<std::uint8_t>> write_audio_datagram(const AudioPacket& packet,
                                                              std::size_t max_datagram) {
  std::size_t kept = std::min<std::size_t>(packet.red.size(), 2);
  // With a 100-byte payload and two 80-byte blocks the sizes are 306, 215 and 124 bytes for two,
  // one and no blocks, so a limit of 250 keeps one.
  auto size_with = [&](std::size_t blocks) {
    std::size_t size = kHeaderBytes + payload_size(packet.payload);
    for (std::size_t i = 0; i < blocks; ++i) size += kRedHeadBytes + payload_size(packet.red[i].payload);
    return size;
  };
  // Dropping from the back keeps the previous frame, which repairs the most
  // common single loss.
  while (size_with(kept) > max_datagram) {
    if (kept == 0) return std::nullopt;
    --kept;
  }
  // Lengths travel in 16 bits, and the casts below would silently cut a larger value.
  if (payload_size(packet.payload) > 0xFFFF) return std::nullopt;
  for (std::size_t i = 0; i < kept; ++i) {
    if (payload_size(packet.red[i].payload) > 0xFFFF) return std::nullopt;
  }

  std::vector<std::uint8_t> out;
  out.reserve(size_with(kept));
  out.push_back(kKindAudio);
  out.push_back(packet.flags);
  put16(out, 0);
  out.push_back(packet.stream);
  out.push_back(packet.duration_ms);
  put16(out, static_cast<std::uint16_t>(payload_size(packet.payload)));
  put32(out, packet.counter);
  put32(out, packet.sample_pos);
  put32(out, packet.epoch);
  put32(out, packet.capture_us);
  put_bytes(out, packet.payload);
  for (std::size_t i = 0; i < kept; ++i) {
    const RedBlock& block = packet.red[i];
    put32(out, block.counter);
    put32(out, block.sample_pos);
    out.push_back(block.duration_ms);
    put16(out, static_cast<std::uint16_t>(payload_size(block.payload)));
    put_bytes(out, block.payload);
  }
  return out;
}

void queue_audio_datagram(AudioSendQueue& queue, AudioPacket packet, Instant at,
                          std::size_t max_datagram) {
  auto datagram = write_audio_datagram(packet, max_datagram);
  // Read now, because the next line empties the packet and releases its hold on the payloads.
  const bool silence = (packet.flags & kAudioFlagSilence) != 0;
  packet = AudioPacket{};
  if (!datagram) return;
  queue.datagrams.emplace_back(std::move(*datagram), at);
  // Silence is queued too but leaves last_audio_time alone.
  if (!silence) queue.last_audio_time = at;
}

}  // namespace kova_audio
