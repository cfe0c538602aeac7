// Column primitives of the compact binary encoding.
//
// The compact encoding writes every leaf position of a type as a column of its
// own: tag and bit columns, byte columns, integer columns, length columns, raw
// text and floats. This header holds the writers that turn a finished column
// into bytes and the readers that validate a column and then hand its entries
// out one by one. Readers never unpack into memory: a column is checked against
// the bytes that remain, kept as a view into the input, and decoded entry by
// entry when the value is built, so a claimed entry count can never make the
// decoder reserve more than the input holds. Schema-level code is in codec.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kova_wire::compact::column {

using Out = std::vector<std::uint8_t>;
using Piece = std::span<const std::uint8_t>;

// How entries of a given number of states share one byte: 2, 3, 4, 6, 16 or 256
// states, 8, 5, 4, 3, 2 or 1 entries per byte, first entry least significant.
struct Packing {
  std::uint16_t states;
  std::uint8_t per_byte;
};

// Byte column classes 0 (unpacked) to 5 (two states).
inline constexpr std::array<Packing, 6> kClassPacking{{{256, 1}, {16, 2}, {6, 3}, {4, 4}, {3, 5}, {2, 8}}};
inline constexpr unsigned kMaxByteClass = 5;

// The smallest packing class that holds every value up to `m`.
constexpr unsigned byte_class(unsigned m) {
  if (m <= 1) return 5;
  if (m == 2) return 4;
  if (m == 3) return 3;
  if (m <= 5) return 2;
  if (m <= 15) return 1;
  return 0;
}

// Packing of a tag column of `alternatives` (2 to 256) alternatives.
constexpr Packing tag_packing(unsigned alternatives) {
  if (alternatives <= 2) return {2, 8};
  if (alternatives == 3) return {3, 5};
  if (alternatives == 4) return {4, 4};
  if (alternatives <= 6) return {6, 3};
  if (alternatives <= 16) return {16, 2};
  return {256, 1};
}

// ---------------------------------------------------------------------------
// Writers. None of them fails.

// Appends `entries` (each below the packing's states) packed `p.per_byte` per
// byte, after subtracting `min` from each; the last byte's unused digits are 0.
void pack(Out& out, std::span<const Piece> pieces, std::uint8_t min, Packing p);

// Tag column of entries below `alternatives`: packed, no header.
void write_tag_column(Out& out, std::span<const std::uint8_t> tags, unsigned alternatives);

// Byte column over the concatenation of `pieces`: raw up to two entries,
// otherwise a class header, optionally the offset byte, and packed entries.
void write_byte_column(Out& out, std::span<const Piece> pieces);
inline void write_byte_column(Out& out, Piece bytes) {
  const Piece one[1] = {bytes};
  write_byte_column(out, std::span<const Piece>(one, 1));
}

// A run of a value's own bytes left out of the output: it belongs at `at`.
struct Reference {
  std::size_t at;
  Piece bytes;
};

// While one is alive, byte strings of the value being encoded on this thread
// that are at least `min_bytes` long and would be copied verbatim are listed
// in `refs` (in output order) instead of copied, so the caller can hand them
// to the kernel in place. The output is then not a whole encoding on its own.
class ReferenceRuns {
 public:
  ReferenceRuns(std::vector<Reference>& refs, std::size_t min_bytes);
  ~ReferenceRuns();
  ReferenceRuns(const ReferenceRuns&) = delete;
  ReferenceRuns& operator=(const ReferenceRuns&) = delete;

  std::vector<Reference>& refs() const { return *refs_; }
  std::size_t min_bytes() const { return min_bytes_; }

 private:
  ReferenceRuns* outer_;
  std::vector<Reference>* refs_;
  std::size_t min_bytes_;
};

// write_byte_column for the byte strings of a value (pieces that live as long
// as the value), which an active ReferenceRuns may leave out.
void write_value_byte_column(Out& out, std::span<const Piece> pieces);

// Length column: a byte column of min(length, 255), then a 64-bit column of the
// full lengths of the entries that saturated.
void write_length_column(Out& out, std::span<const std::uint64_t> lengths);

// Floats: the low three bytes of every bit pattern, then every high byte.
void write_float_column(Out& out, std::span<const float> values);

// Upper bound of the bytes the writers above produce, to reserve once.
constexpr std::size_t byte_column_bound(std::size_t n) { return n + 2; }
std::size_t length_column_bound(std::span<const std::uint64_t> lengths);

// Scratch buffer for narrowing wide integers to one byte, one per thread.
std::vector<std::uint8_t>& narrow_scratch();

namespace detail {

template <class U>
void put_le(Out& out, U v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Halvings from the full width W (bytes) down to the smallest width holding `u`.
template <class U>
constexpr unsigned halvings(U u) {
  constexpr unsigned W = sizeof(U);
  unsigned k = 0;
  unsigned width = W;
  while (width > 1) {
    const unsigned half = width / 2;
    if (half < sizeof(std::uint64_t) && (static_cast<std::uint64_t>(u) >> (8 * half)) != 0) break;
    width = half;
    ++k;
  }
  return k;
}

}  // namespace detail

// Integer column of 16, 32 or 64 bits, signed or unsigned (two's complement).
template <class T>
void write_int_column(Out& out, std::span<const T> values) {
  static_assert(std::is_integral_v<T> && sizeof(T) >= 2 && sizeof(T) <= 8);
  using U = std::make_unsigned_t<T>;
  constexpr unsigned W = sizeof(T);
  const std::size_t n = values.size();
  if (n == 0) return;
  if (n * W <= 2) {  // a lone 16-bit entry: no header
    detail::put_le(out, static_cast<U>(values[0]), W);
    return;
  }
  T lo = values[0];
  T hi = values[0];
  for (const T v : values) {
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  const U range = static_cast<U>(static_cast<U>(hi) - static_cast<U>(lo));
  unsigned kmax = detail::halvings(static_cast<U>(hi));
  if constexpr (std::is_signed_v<T>) {
    if (lo < 0) kmax = 0;
  }
  const unsigned krange = detail::halvings(range);
  const bool offset = n >= 6 && krange > kmax;
  const unsigned k = offset ? krange : kmax;
  const U base = offset ? static_cast<U>(lo) : U{0};
  out.push_back(static_cast<std::uint8_t>(offset ? 2 * k - 1 : 2 * k));
  if (offset) detail::put_le(out, base, W);
  const unsigned width = W >> k;
  if (width == 1) {
    auto& scratch = narrow_scratch();
    scratch.resize(n);
    for (std::size_t i = 0; i < n; ++i) scratch[i] = static_cast<std::uint8_t>(static_cast<U>(values[i]) - base);
    write_byte_column(out, Piece(scratch));
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + n * width);
  std::uint8_t* dst = out.data() + at;
  for (std::size_t i = 0; i < n; ++i) {
    const U v = static_cast<U>(static_cast<U>(values[i]) - base);
    for (unsigned b = 0; b < width; ++b) *dst++ = static_cast<std::uint8_t>(v >> (8 * b));
  }
}

constexpr std::size_t int_column_bound(std::size_t n, std::size_t width) {
  return n == 0 ? 0 : 1 + width + n * width + 2;
}

// ---------------------------------------------------------------------------
// Readers. Each returns false when the column is malformed or runs past the
// end of the input; nothing is allocated.

// `n * width` in `out`; false when the product does not fit. Entry counts come
// from the input, so every count-times-width product goes through this.
constexpr bool checked_product(std::uint64_t n, std::uint64_t width, std::uint64_t& out) {
  return !__builtin_mul_overflow(n, width, &out);
}

class Input {
 public:
  explicit Input(std::span<const std::uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  // Input whose storage `owner` keeps alive: values may then refer to it
  // instead of copying it (see Codec<kova_rt::SharedSlice>).
  Input(std::span<const std::uint8_t> bytes, const std::shared_ptr<const void>& owner) : Input(bytes) {
    if (owner) owner_ = &owner;
  }

  // The owner of the input's storage, or nullptr when the input must be copied.
  const std::shared_ptr<const void>* owner() const { return owner_; }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  bool empty() const { return p_ == end_; }

  // The next `n` bytes, or nullptr (and nothing consumed) when fewer remain.
  const std::uint8_t* take(std::uint64_t n) {
    if (n > remaining()) return nullptr;
    const std::uint8_t* at = p_;
    p_ += n;
    return at;
  }

  bool byte(std::uint8_t& b) {
    if (p_ == end_) return false;
    b = *p_++;
    return true;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const std::shared_ptr<const void>* owner_ = nullptr;
};

// Packed entries (a tag column, or a byte column after its header), read in order.
struct Packed {
  const std::uint8_t* data = nullptr;
  std::uint64_t count = 0;
  std::uint64_t pos = 0;
  Packing packing{256, 1};
  std::uint8_t min = 0;

  std::uint8_t at(std::uint64_t i) const {
    if (packing.per_byte == 1) return static_cast<std::uint8_t>(data[i] + min);
    const unsigned digit = static_cast<unsigned>(i % packing.per_byte);
    unsigned weight = 1;
    for (unsigned d = 0; d < digit; ++d) weight *= packing.states;
    const unsigned byte = data[i / packing.per_byte];
    return static_cast<std::uint8_t>((byte / weight) % packing.states + min);
  }
  std::uint8_t next() { return at(pos++); }

  // Copies the next `n` entries to `dst`.
  void copy(std::uint8_t* dst, std::size_t n) {
    if (packing.per_byte == 1 && min == 0) {
      if (n != 0) std::memcpy(dst, data + pos, n);
      pos += n;
      return;
    }
    for (std::size_t i = 0; i < n; ++i) dst[i] = next();
  }
  // The next `n` entries in place when they are stored unpacked, else nullptr.
  const std::uint8_t* raw_run() const { return packing.per_byte == 1 && min == 0 ? data + pos : nullptr; }
};

bool read_tag_column(Input& in, std::uint64_t n, unsigned alternatives, Packed& out);
bool read_byte_column(Input& in, std::uint64_t n, Packed& out);

// An integer column of width W (2, 4 or 8 bytes), entries as unsigned patterns.
struct IntColumn {
  Packed narrow;  // entries stored in one byte
  const std::uint8_t* data = nullptr;
  std::uint64_t pos = 0;
  std::uint64_t min = 0;
  std::uint64_t mask = 0;
  std::uint8_t width = 0;

  std::uint64_t next() {
    std::uint64_t v;
    if (width == 1) {
      v = narrow.next();
    } else {
      v = 0;
      const std::uint8_t* p = data + pos * width;
      for (unsigned b = 0; b < width; ++b) v |= static_cast<std::uint64_t>(p[b]) << (8 * b);
      ++pos;
    }
    return (v + min) & mask;
  }
};

bool read_int_column(Input& in, std::uint64_t n, unsigned W, IntColumn& out);

// A length column; `total` receives the sum of all lengths.
struct LengthColumn {
  Packed bytes;
  IntColumn wide;

  std::uint64_t next() {
    const std::uint8_t b = bytes.next();
    return b == 255 ? wide.next() : b;
  }
};

bool read_length_column(Input& in, std::uint64_t n, LengthColumn& out, std::uint64_t& total);

struct FloatColumn {
  const std::uint8_t* data = nullptr;
  std::uint64_t count = 0;
  std::uint64_t pos = 0;

  float next() {
    const std::uint8_t* low = data + 3 * pos;
    const std::uint32_t bits = static_cast<std::uint32_t>(low[0]) | static_cast<std::uint32_t>(low[1]) << 8 |
                               static_cast<std::uint32_t>(low[2]) << 16 |
                               static_cast<std::uint32_t>(data[3 * count + pos]) << 24;
    ++pos;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
};

bool read_float_column(Input& in, std::uint64_t n, FloatColumn& out);

}  // namespace kova_wire::compact::column
