/*
 * Checks a frame's raw bytes before decoding, so a frame with two bodies, or a body with two
 * members, is refused instead of being left for the decoder to resolve. The top level is walked
 * first and a callback walks inside the body, both through scan_level, which stops at the first
 * error. take_request runs this check, then decodes and accepts only a request.
 */
#include "kova_wire/local/frame_check.hpp"

#include <cstddef>

namespace kova_wire::local {
namespace {

// Protobuf field numbers have 29 bits, so the largest is 2^29 - 1.
constexpr std::uint64_t kMaxFieldNumber = 536'870'911;

// `pos` must not pass the end, or the unsigned subtraction in left() would wrap. Readers check
// what is left before each step forward.
struct Cursor {
  std::string_view bytes;
  std::size_t pos = 0;

  bool done() const { return pos >= bytes.size(); }
  std::size_t left() const { return bytes.size() - pos; }
};

// Takes seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. Running out of
// bytes is Truncated, while a tenth byte that still has its high bit set is Malformed.
std::expected<std::uint64_t, FrameDrop> read_varint(Cursor& c) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (c.done()) {
      return std::unexpected(FrameDrop::Truncated);
    }
    const auto b = static_cast<std::uint8_t>(c.bytes[c.pos++]);
    value |= std::uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80u) == 0) {
      return value;
    }
  }
  return std::unexpected(FrameDrop::Malformed);
}

struct Field {
  std::uint64_t number;
  std::uint32_t wire_type;
  std::string_view payload;  // length-delimited fields only
};

// Reads one field and steps over its value.
std::expected<Field, FrameDrop> read_field(Cursor& c) {
  auto key = read_varint(c);
  if (!key) {
    return std::unexpected(key.error());
  }
  // The low three bits are the wire type and the rest is the number: key 0x0A is field 1, type 2.
  const std::uint64_t number = *key >> 3;
  const auto wire_type = static_cast<std::uint32_t>(*key & 7u);
  if (number == 0) {
    return std::unexpected(FrameDrop::FieldZero);
  }
  if (number > kMaxFieldNumber) {
    return std::unexpected(FrameDrop::Malformed);
  }
  Field field{number, wire_type, {}};
  switch (wire_type) {
    case 0: {
      auto v = read_varint(c);
      if (!v) {
        return std::unexpected(v.error());
      }
      break;
    }
    case 1:
      if (c.left() < 8) {
        return std::unexpected(FrameDrop::Truncated);
      }
      c.pos += 8;
      break;
    case 2: {
      auto len = read_varint(c);
      if (!len) {
        return std::unexpected(len.error());
      }
      // The 64-bit length is compared before it is narrowed or added, so a huge value cannot wrap
      // `pos`.
      if (*len > c.left()) {
        return std::unexpected(FrameDrop::Truncated);
      }
      field.payload = c.bytes.substr(c.pos, static_cast<std::size_t>(*len));
      c.pos += static_cast<std::size_t>(*len);
      break;
    }
    case 5:
      if (c.left() < 4) {
        return std::unexpected(FrameDrop::Truncated);
      }
      c.pos += 4;
      break;
    default:
      return std::unexpected(FrameDrop::BadWireType);
  }
  return field;
}

// Walks one level of fields and counts those numbered lo..hi; more than one
// fails with `several`. `inner` is called for each counted field.
template <class Inner>
std::expected<void, FrameDrop> scan_level(std::string_view bytes, std::uint64_t lo,
                                          std::uint64_t hi, FrameDrop several, Inner&& inner) {
  Cursor c{bytes};
  int counted = 0;
  while (!c.done()) {
    auto field = read_field(c);
    if (!field) {
      return std::unexpected(field.error());
    }
    // Fields outside the range are skipped only after being read, so a broken one still fails the
    // frame.
    if (field->number < lo || field->number > hi) {
      continue;
    }
    // Counts occurrences, not distinct numbers: the same field sent twice fails too, although
    // protobuf decoders would normally merge it or keep the last.
    if (++counted > 1) {
      return std::unexpected(several);
    }
    auto ok = inner(*field);
    if (!ok) {
      return ok;
    }
  }
  return {};
}

}  // namespace

std::string_view to_string(FrameDrop drop) {
  switch (drop) {
    case FrameDrop::SeveralBodies:
      return "frame holds more than one body";
    case FrameDrop::SeveralMembers:
      return "body holds more than one member";
    case FrameDrop::FieldZero:
      return "field number 0";
    case FrameDrop::BadWireType:
      return "invalid wire type";
    case FrameDrop::Truncated:
      return "truncated field";
    case FrameDrop::Malformed:
      return "malformed field";
    case FrameDrop::Undecodable:
      return "frame does not decode";
    case FrameDrop::NotARequest:
      return "frame carries no request";
  }
  return "frame dropped";
}

std::expected<void, FrameDrop> check_frame(std::string_view frame) {
  return scan_level(frame, 1, 999, FrameDrop::SeveralBodies,
                    [](const Field& body) -> std::expected<void, FrameDrop> {
                      // Such a body has been counted but has no payload to walk, so judging it is
                      // left to the decoder.
                      if (body.wire_type != 2) {
                        return {};
                      }
                      // Fields numbered below 10 are not counted as members and may stand beside
                      // one.
                      return scan_level(body.payload, 10, 999, FrameDrop::SeveralMembers,
                                        [](const Field&) -> std::expected<void, FrameDrop> {
                                          return {};
                                        });
                    });
}

std::expected<kova::local::v1::LocalRequest, FrameDrop> take_request(
    std::string_view frame) {
  if (auto ok = check_frame(frame); !ok) {
    return std::unexpected(ok.error());
  }
  auto decoded = kova::local::v1::LocalFrame::decode(frame, kova_wire::Profile::Preserving);
  if (!decoded) {
    return std::unexpected(FrameDrop::Undecodable);
  }
  if (decoded->body_case() != kova::local::v1::LocalFrame::BodyCase::kRequest) {
    return std::unexpected(FrameDrop::NotARequest);
  }
  return decoded->request();
}

}  // namespace kova_wire::local
