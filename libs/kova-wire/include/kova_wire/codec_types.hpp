// The few codec types that every generated declaration names: the encoding
// profile and the decode error. Kept apart from the wire primitives so that a
// file holding a message does not parse the codec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  // A field around the failing one: the message holding it, its proto name
  // and the oneof it belongs to (empty outside a oneof).
  struct Enclosing {
    std::string_view message;
    std::string_view field;
    std::string_view oneof;
    friend bool operator==(const Enclosing&, const Enclosing&) = default;
  };

  DecodeErrorKind kind = DecodeErrorKind::Truncated;
  std::string_view message;  // full name of the message being decoded
  std::string_view field;    // proto name of the field, or empty
  std::string_view oneof;    // the oneof holding `field`, or empty
  // The fields that hold the failing message, innermost first (at most the
  // nesting limit of them).
  std::vector<Enclosing> enclosing;

  // "<fixed text>: <message>.<field>", or "<fixed text>: <message>".
  std::string text() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

}  // namespace kova_wire
