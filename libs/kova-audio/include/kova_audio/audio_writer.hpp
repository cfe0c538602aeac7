// Serialisation of one encoded audio frame, with its redundant copies, into an
// AUDIO datagram that fits the link, and the send queue those datagrams wait in.
//
// Redundancy is the first thing given up for size: the older copy goes first,
// then the other; a primary frame that still does not fit is not sent at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "kova_audio/audio_packet.hpp"

namespace kova_audio {

// The datagram for `packet` (sequence left 0 for the send path to stamp), or
// nothing when it cannot fit `max_datagram` bytes even without RED blocks or a
// payload is longer than 65,535 bytes.
std::optional<std::vector<std::uint8_t>> write_audio_datagram(const AudioPacket& packet,
                                                              std::size_t max_datagram);

// Audio datagrams waiting for the transmit step, each with the instant given
// with its frame.
struct AudioSendQueue {
  std::deque<std::pair<std::vector<std::uint8_t>, Instant>> datagrams;
  // Instant of the last queued datagram that was not a silence datagram.
  std::optional<Instant> last_audio_time;
};

// Writes `packet` and queues the datagram when one results. The packet's
// payload buffers are released in every case.
void queue_audio_datagram(AudioSendQueue& queue, AudioPacket packet, Instant at,
                          std::size_t max_datagram);

}  // namespace kova_audio
