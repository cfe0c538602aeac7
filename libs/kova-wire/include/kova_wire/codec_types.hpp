// The few codec types that every generated declaration names: the encoding
// profile and the decode error. Kept apart from the wire primitives so that a
// file holding a message does not parse the codec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kova_wire {

// How a message is decoded and encoded.
enum class Profile : std::uint8_t {
  // Unknown fields are kept and written back; a known field with another wire
  // type lands in the unknown bytes.
  Preserving,
  // Unknown fields are dropped; a known field with another wire type fails the
  // decode; -0.0 is not written, nor an empty map key or value.
  Strict,
};

enum class DecodeErrorKind : std::uint8_t {
  Truncated,
  MalformedVarint,
  FieldNumberZero,
  InvalidWireType,
  InvalidUtf8,
  TooDeep,
  WrongWireType,
  UnexpectedEndGroup,
};

std::string_view error_text(DecodeErrorKind kind) noexcept;

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::Truncated;
  std::string_view message;  // full name of the message being decoded
  std::string_view field;    // proto name of the field, or empty

  // "<fixed text>: <message>.<field>", or "<fixed text>: <message>".
  std::string text() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

}  // namespace kova_wire
