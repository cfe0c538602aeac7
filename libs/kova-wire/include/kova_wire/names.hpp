// The names tables of messages and enumerations, and the helpers that give
// an enumeration's names. Generated as constants by protoc-gen-kova.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace kova_wire {

// ---- names tables ----------------------------------------------------------

struct FieldName {
  std::int32_t number;
  std::string_view name;       // proto name, lower snake case
  std::string_view json_name;  // lower camel case
  bool redacted;               // (kova.redact): never rendered
};

// An inclusive range of reserved field numbers.
struct ReservedRange {
  std::int32_t first;
  std::int32_t last;
};

// Field numbers and names of one message type. Generated as constants, so it
// exists before first use and never changes.
struct MessageNames {
  std::string_view full_name;
  std::span<const FieldName> fields;  // ascending by number
  std::span<const ReservedRange> reserved_numbers;
  std::span<const std::string_view> reserved_names;

  const FieldName* find(std::int32_t number) const;
  const FieldName* find(std::string_view name) const;
  bool is_reserved(std::int32_t number) const;
  bool is_reserved(std::string_view name) const;
};

struct EnumValueName {
  std::int32_t number;
  std::string_view name;
};

struct EnumNames {
  std::string_view full_name;
  std::span<const EnumValueName> values;     // every listed value, in declaration order
  std::span<const EnumValueName> by_number;  // the same values in number order

  // Empty when the number is not listed.
  std::string_view name_of(std::int32_t number) const;
  bool is_listed(std::int32_t number) const { return !name_of(number).empty(); }
  // The listed value of that name, or null.
  const EnumValueName* find(std::string_view name) const;
};

// Specialised by the generated code for every enumeration.
template <class E>
struct EnumTraits;

template <class E>
  requires std::is_enum_v<E>
constexpr std::int32_t enum_number(E e) {
  return static_cast<std::int32_t>(e);
}
template <class E>
  requires std::is_enum_v<E>
constexpr E enum_from_number(std::int32_t n) {
  return static_cast<E>(n);
}
template <class E>
const EnumNames& enum_names() {
  return EnumTraits<E>::names();
}
template <class E>
std::string_view enum_name(E e) {
  return EnumTraits<E>::names().name_of(enum_number(e));
}
// The listed value of that name; nothing for a name the enumeration lacks.
template <class E>
std::optional<E> enum_from_name(std::string_view name) {
  const EnumValueName* v = EnumTraits<E>::names().find(name);
  if (v == nullptr) return std::nullopt;
  return static_cast<E>(v->number);
}
template <class E>
bool enum_is_listed(E e) {
  return EnumTraits<E>::names().is_listed(enum_number(e));
}

}  // namespace kova_wire
