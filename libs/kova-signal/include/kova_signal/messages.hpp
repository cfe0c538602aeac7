// Signalling frames: one varint length and one kova.signal.v1 envelope per
// binary WebSocket message, at most 65,536 bytes of envelope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kova/signal/v1/client.kova.hpp"
#include "kova/signal/v1/server.kova.hpp"
#include "kova_rt/expected.hpp"

namespace kova_signal {

namespace pb = kova::signal::v1;

inline constexpr std::size_t kMaxEnvelope = 65536;

// A received message that is not one whole, valid frame. Carries no detail:
// nothing of the failed frame is kept.
struct FrameError {
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// Decodes one received binary WebSocket message.
[[nodiscard]] std::expected<pb::SignalToClient, FrameError> decode_signal_to_client(std::span<const std::uint8_t> bytes);

// The encoded size of the envelope's body (without the length prefix).
std::size_t signal_envelope_encoded_len(const pb::ClientToSignal& envelope);

// The frame of `envelope`: its length as a varint, then its bytes. Fields are
// written in ascending order and defaults are left out, so equal envelopes
// give equal bytes.
std::vector<std::uint8_t> encode_client_frame(const pb::ClientToSignal& envelope);

// A `Register` encoded on its own (no envelope, no prefix): the bytes the
// registration hashes and, inside its envelope, sends.
std::string encode_register(const pb::Register& reg);

}  // namespace kova_signal
