/*
 * Converts signal envelopes to and from binary frames, each a varint length prefix followed by one
 * protobuf body. Decoding checks the prefix, then the top-level field structure, and only then
 * runs the strict protobuf decoder; a failure at any step gives the same FrameError. Encoding
 * serialises the body first, because the prefix needs its size.
 */
#include "kova_signal/messages.hpp"

#include "kova_wire/wire.hpp"

namespace kova_signal {
namespace {

// Reads a varint of at most 10 bytes; false on truncation or overlength.
bool read_varint(std::span<const std::uint8_t> in, std::size_t& pos, std::uint64_t& out) {
  out = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= in.size()) return false;
    const std::uint8_t b = in[pos++];
    // Each byte adds seven bits, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// The envelope pre-check: every top-level field well formed, and at most one
// field numbered 2 to 999 (the arms, defined or not). Groups are refused here,
// so a payload arm can never hide inside one.
bool precheck_envelope(std::span<const std::uint8_t> body) {
  std::size_t pos = 0;
  bool arm_seen = false;
  while (pos < body.size()) {
    std::uint64_t key = 0;
    if (!read_varint(body, pos, key)) return false;
    const std::uint64_t number = key >> 3;
    const unsigned wire = static_cast<unsigned>(key & 7);
    if (number == 0 || number >= (std::uint64_t{1} << 32)) return false;
    switch (wire) {
      case 0: {
        std::uint64_t v = 0;
        if (!read_varint(body, pos, v)) return false;
        break;
      }
      case 1:
        if (body.size() - pos < 8) return false;
        pos += 8;
        break;
      case 5:
        if (body.size() - pos < 4) return false;
        pos += 4;
        break;
      case 2: {
        std::uint64_t len = 0;
        if (!read_varint(body, pos, len)) return false;
        // Comparing with the bytes left, rather than adding len to pos, cannot wrap for a huge len
        // and keeps pos within the body, which the subtractions here rely on.
        if (len > body.size() - pos) return false;
        pos += static_cast<std::size_t>(len);
        break;
      }
      default:
        return false;
    }
    // Repeats of one arm count too: fields 1, 2, 1000 pass, but 2, 2 fails.
    if (number >= 2 && number <= 999) {
      if (arm_seen) return false;
      arm_seen = true;
    }
  }
  return true;
}

}  // namespace

std::expected<pb::SignalToClient, FrameError> decode_signal_to_client(std::span<const std::uint8_t> bytes) {
  // The prefix: at most 5 bytes, the fifth without a continuation bit.
  std::uint64_t length = 0;
  std::size_t pos = 0;
  for (;;) {
    if (pos >= bytes.size() || pos == 5) return std::unexpected(FrameError{});
    const std::uint8_t b = bytes[pos];
    length |= static_cast<std::uint64_t>(b & 0x7F) << (7 * pos);
    ++pos;
    if ((b & 0x80) == 0) break;
  }
  if (length > kMaxEnvelope) return std::unexpected(FrameError{});
  // The body must fill the rest of the input exactly, so trailing bytes are refused just like a
  // truncated body.
  if (bytes.size() - pos != length) return std::unexpected(FrameError{});
  const auto body = bytes.subspan(pos);
  if (!precheck_envelope(body)) return std::unexpected(FrameError{});
  auto decoded = pb::SignalToClient::decode(kova_wire::as_chars(body), kova_wire::Profile::Strict);
  if (!decoded) return std::unexpected(FrameError{});
  return std::move(*decoded);
}

// Counts the body alone, without the length prefix that encode_client_frame puts before it.
std::size_t signal_envelope_encoded_len(const pb::ClientToSignal& envelope) {
  return envelope.encoded_size(kova_wire::Profile::Strict);
}

std::vector<std::uint8_t> encode_client_frame(const pb::ClientToSignal& envelope) {
  std::string body;
  body.reserve(signal_envelope_encoded_len(envelope));
  envelope.encode_to(body, kova_wire::Profile::Strict);
  // Sized exactly for prefix and body: a 300-byte body has a 2-byte prefix, so 302 bytes.
  // put_varint returns the position where the body starts.
  std::vector<std::uint8_t> out(kova_wire::varint_size(body.size()) + body.size());
  std::uint8_t* p = kova_wire::put_varint(out.data(), body.size());
  std::copy(body.begin(), body.end(), p);
  return out;
}

std::string encode_register(const pb::Register& reg) { return reg.encode(kova_wire::Profile::Strict); }

}  // namespace kova_signal
