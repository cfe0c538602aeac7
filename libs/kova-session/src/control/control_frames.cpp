/*
 * Turns the bytes of a control stream into checked viewer messages and words the errors met on the
 * way. StreamFrameReader gathers bytes as they arrive and gives out views of whole frames.
 * decode_control_frame takes one such payload, walks its top-level fields with check_envelope and
 * only then runs the strict decoder. The walk comes first because protobuf lets a later oneof
 * member replace an earlier one, so a decoded message would not show that two were sent.
 */
#include "kova_session/control/control_frames.hpp"

#include <limits>
#include <string>

#include "kova/v1/viewer_message.kova.hpp"
#include "kova_wire/wire.hpp"

namespace kova_session {

std::string_view framing_fault_text(FramingFault fault) {
  switch (fault) {
    case FramingFault::Varint: return "varint";
    case FramingFault::FieldNumber: return "field number";
    case FramingFault::FieldZero: return "field 0";
    case FramingFault::WireType: return "wire type";
    case FramingFault::TruncatedField: return "truncated field";
  }
  return "varint";
}

// Low seven bits go first, and the high bit marks that more follow: 300 becomes AC 02. Zero still
// writes one byte.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Reads at `pos` and gives the value with the position after it: AC 02 at 4 gives 300 and 6.
// Running out of bytes is a fault here, not a request for more. Padded forms such as 80 00 are
// accepted.
std::expected<Varint, FramingFault> read_varint(std::span<const std::uint8_t> bytes, std::size_t pos) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (pos + i >= bytes.size()) return std::unexpected(FramingFault::Varint);
    const std::uint8_t b = bytes[pos + i];
    // Nine bytes carry 63 bits, so the tenth may add only bit 63; more would overflow the value or
    // continue it.
    if (i == 9 && b > 1) return std::unexpected(FramingFault::Varint);
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return Varint{value, pos + i + 1};
  }
  return std::unexpected(FramingFault::Varint);
}

std::string EnvelopeError::message() const {
  if (framing) return "malformed protobuf framing: " + std::string(framing_fault_text(*framing));
  return "more than one payload arm in one envelope";
}

// Looks at top-level fields only; nested messages are skipped by their length. Fields from
// `lowest` to kMaxPayloadField count as payload arms, and the same arm sent twice is refused like
// two different ones. Empty input passes with `seen` false.
std::expected<EnvelopeScan, EnvelopeError> check_envelope(std::span<const std::uint8_t> bytes, std::uint32_t lowest) {
  const auto fail = [](FramingFault fault) { return std::unexpected(EnvelopeError{fault}); };
  const std::size_t n = bytes.size();
  std::size_t p = 0;
  EnvelopeScan scan;
  while (true) {
    if (p == n) return scan;
    // A skip may land past the end, and this catches it on the next round: in 3 bytes starting
    // with a one-byte key of wire type 1, p goes from 1 to 9.
    if (p > n) return fail(FramingFault::TruncatedField);
    auto key = read_varint(bytes, p);
    if (!key) return fail(key.error());
    // Below 2^35 the shifted number fits 32 bits, so the cast below cannot wrap a huge field
    // number into the payload range.
    if (key->value >= (std::uint64_t{1} << 35)) return fail(FramingFault::FieldNumber);
    if (key->value < 8) return fail(FramingFault::FieldZero);
    p = key->next;
    const auto field = static_cast<std::uint32_t>(key->value >> 3);
    if (field >= lowest && field <= kMaxPayloadField) {
      // An error without a framing fault is how EnvelopeError::message recognises a second arm.
      if (scan.seen) return std::unexpected(EnvelopeError{std::nullopt});
      scan = {true, field};
    }
    std::uint64_t skip = 0;
    // The low three bits are the wire type: key 0x0A is field 1, length-delimited.
    switch (key->value & 7) {
      case 0: {
        auto v = read_varint(bytes, p);
        if (!v) return fail(v.error());
        p = v->next;
        break;
      }
      case 1: skip = 8; break;
      case 2: {
        auto len = read_varint(bytes, p);
        if (!len) return fail(len.error());
        p = len->next;
        skip = len->value;
        break;
      }
      case 5: skip = 4; break;
      // Groups (3 and 4) are refused along with the undefined types 6 and 7.
      default: return fail(FramingFault::WireType);
    }
    // p never exceeds n here, so the sum only overflows for huge lengths.
    if (skip > std::numeric_limits<std::size_t>::max() - p) return fail(FramingFault::TruncatedField);
    p += static_cast<std::size_t>(skip);
  }
}

std::string StreamCodecError::message() const {
  switch (kind) {
    case Kind::FrameTooLarge:
      return "frame of " + std::to_string(length) + " bytes exceeds the " + std::to_string(limit) + "-byte limit";
    case Kind::MalformedVarint: return "malformed varint";
    case Kind::Decode: return "protobuf decode: " + decode;
    case Kind::EndedInsideFrame: return "stream ended inside a frame";
    case Kind::Failed: return "decoder failed earlier; the stream must be reset";
  }
  return "decoder failed earlier; the stream must be reset";
}

void StreamFrameReader::append(std::span<const std::uint8_t> bytes) {
  // Taken-out frames are only dropped here, so views handed out by
  // next_frame stay valid until the caller appends again.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Call until it gives nullopt, since one append may bring several frames. With 02 AA BB 01 CC
// buffered, the first call views AA BB and moves start_ to 3, the second views CC and moves it to
// 5.
std::expected<std::optional<std::span<const std::uint8_t>>, StreamCodecError> StreamFrameReader::next_frame() {
  if (failed_) return std::unexpected(StreamCodecError{StreamCodecError::Kind::Failed});
  const auto* data = reinterpret_cast<const std::uint8_t*>(buffer_.data()) + start_;
  const std::size_t have = buffer_.size() - start_;
  if (have == 0) return std::nullopt;

  const auto lp = kova_wire::read_length_prefix(data, have, kMaxPrefixBytes);
  if (lp.status == kova_wire::LengthPrefix::Status::Incomplete) return std::nullopt;
  if (lp.status == kova_wire::LengthPrefix::Status::Malformed) {
    // Without a readable length the next frame's start is unknown, so the failure is permanent.
    failed_ = true;
    return std::unexpected(StreamCodecError{StreamCodecError::Kind::MalformedVarint});
  }
  const std::uint64_t length = lp.length;
  const std::size_t prefix = lp.bytes;
  // Checked before the body is waited for, so an oversized frame is refused on its prefix alone
  // and never buffered up to its claimed length.
  if (length > max_frame_) {
    failed_ = true;
    return std::unexpected(StreamCodecError::too_large(length, max_frame_));
  }
  // start_ stays put, so the prefix is parsed again once more bytes are in.
  if (have - prefix < length) return std::nullopt;
  const std::span<const std::uint8_t> frame(data + prefix, static_cast<std::size_t>(length));
  start_ += prefix + static_cast<std::size_t>(length);
  return frame;
}

namespace {

// The descriptions viewers already know for the commonest decode failures.
std::string_view decode_description(kova_wire::DecodeErrorKind kind) {
  switch (kind) {
    case kova_wire::DecodeErrorKind::Truncated: return "buffer underflow";
    case kova_wire::DecodeErrorKind::MalformedVarint: return "invalid varint";
    case kova_wire::DecodeErrorKind::InvalidUtf8: return "invalid string value: data is not UTF-8 encoded";
    default: return kova_wire::error_text(kind);
  }
}

// "Message.field: " for one field of the path; a oneof member is named by
// its oneof, and a failure between fields names no field at all.
void append_entry(std::string& out, std::string_view message, std::string_view field, std::string_view oneof) {
  if (field.empty()) return;
  if (const auto dot = message.rfind('.'); dot != std::string_view::npos) message.remove_prefix(dot + 1);
  if (message.empty()) return;
  out.append(message).append(".").append(oneof.empty() ? field : oneof).append(": ");
}

}  // namespace

// Names the failing field first, then its enclosing fields in the order the error holds them, then
// the cause. Package names are dropped: field `b` of `x.v1.A` reads "A.b: ".
std::string protobuf_decode_text(const kova_wire::DecodeError& error) {
  std::string out = "failed to decode Protobuf message: ";
  append_entry(out, error.message, error.field, error.oneof);
  for (const auto& outer : error.enclosing) append_entry(out, outer.message, outer.field, outer.oneof);
  out.append(decode_description(error.kind));
  return out;
}

// `payload` is a frame without its length prefix. Every failure comes back as a Protocol error.
std::expected<kova::v1::ViewerMessage, ErrorKind> decode_control_frame(std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxControlFrame) return std::unexpected(ErrorKind::protocol("control frame too large"));
  if (auto scan = check_envelope(payload, 1); !scan) return std::unexpected(ErrorKind::protocol(scan.error().message()));
  auto message = kova::v1::ViewerMessage::decode(kova_wire::as_chars(payload), kova_wire::Profile::Strict);
  if (!message) return std::unexpected(ErrorKind::protocol(protobuf_decode_text(message.error())));
  // The tighter hello limit has to wait until decoding has shown which arm the frame carries.
  if (message->has_hello() && payload.size() > kMaxHelloFrame) {
    return std::unexpected(ErrorKind::protocol("ViewerHello exceeds 16 KiB"));
  }
  return std::move(*message);
}

}  // namespace kova_session
