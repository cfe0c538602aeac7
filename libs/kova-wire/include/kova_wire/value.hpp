// The value operations of generated messages that only their sources need:
// the hash state that messages feed, and the equality of two oneof values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kova_wire/storage.hpp"

namespace kova_wire {

// Equality of two values of one oneof (a std::variant whose alternative 0 is
// std::monostate): the same member set, with equal values. A message member
// held in an empty box reads as its type's default message, as its accessor
// does.
template <class T>
bool oneof_member_equal(const T& a, const T& b) {
  return a == b;
}
template <class T>
bool oneof_member_equal(const Box<T>& a, const Box<T>& b) {
  const T& x = a.has() ? *a : T::default_instance();
  const T& y = b.has() ? *b : T::default_instance();
  return x == y;
}
template <class Variant, std::size_t... I>
bool oneof_equal_at(const Variant& a, const Variant& b, std::index_sequence<I...>) {
  bool equal = false;
  (void)((a.index() == I ? (equal = oneof_member_equal(std::get<I>(a), std::get<I>(b)), true) : false) || ...);
  return equal;
}
template <class... Ts>
bool oneof_equal(const std::variant<Ts...>& a, const std::variant<Ts...>& b) {
  if (a.index() != b.index()) return false;
  return oneof_equal_at(a, b, std::index_sequence_for<Ts...>{});
}

// What an unset string member of a oneof reads as.
inline const std::string& empty_string() {
  static const std::string empty;
  return empty;
}

// A 64-bit hash state. Not for adversarial use: it serves sets and maps.
class Hasher {
 public:
  void add_u64(std::uint64_t v) {
    h_ ^= v + 0x9E3779B97F4A7C15ull + (h_ << 6) + (h_ >> 2);
    h_ *= 0xBF58476D1CE4E5B9ull;
    h_ ^= h_ >> 31;
  }
  void add_i64(std::int64_t v) { add_u64(static_cast<std::uint64_t>(v)); }
  void add_bool(bool v) { add_u64(v ? 1 : 0); }
  // -0.0 and +0.0 compare equal, so they hash alike.
  void add_double(double v) {
    if (v == 0.0) v = 0.0;
    std::uint64_t b;
    std::memcpy(&b, &v, 8);
    add_u64(b);
  }
  void add_float(float v) { add_double(static_cast<double>(v)); }
  void add_bytes(std::string_view s);

  std::uint64_t value() const {
    std::uint64_t z = h_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t h_ = 0x6A09E667F3BCC908ull;
};

}  // namespace kova_wire
