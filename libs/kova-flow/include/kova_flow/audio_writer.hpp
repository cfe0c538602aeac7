// Serialisation of one encoded audio frame, with its redundant copies, into an
// AUDIO datagram that fits the link.
//
// Redundancy is the first thing given up for size: the older copy goes first,
// then the other; a primary frame that still does not fit is not sent at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kova_flow/media_flow.hpp"

namespace kova_flow {

// The datagram for `record` (sequence left 0 for the transmit step to stamp),
// or nothing when it cannot fit `max_datagram` bytes even without RED blocks
// or a payload is longer than 65,535 bytes. Blocks past the second are
// ignored.
std::optional<std::vector<std::uint8_t>> write_audio_datagram(const AudioRecord& record,
                                                              std::size_t max_datagram);

}  // namespace kova_flow
