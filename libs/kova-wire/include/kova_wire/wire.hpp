// The binary wire primitives under every generated message: varints,
// fixed-width values, tags, the decoding state with its nesting limit, and the
// decode errors.
//
// Readers work on raw byte ranges and never read past the end they are given;
// every length is checked against the bytes that remain before anything is
// allocated for it. Writers assume the caller sized the output exactly (the
// generated code computes the encoded size first).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kova_wire/codec_types.hpp"

namespace kova_wire {

// The varint length prefix at the front of a stream's buffered bytes: its
// value and size; Incomplete while more bytes are needed, Malformed when
// `max_bytes` bytes pass without its end.
struct LengthPrefix {
  enum class Status { Ok, Incomplete, Malformed };
  Status status = Status::Incomplete;
  std::uint64_t length = 0;
  std::size_t bytes = 0;
};

inline LengthPrefix read_length_prefix(const std::uint8_t* data, std::size_t have, std::size_t max_bytes) {
  LengthPrefix out;
  for (std::size_t i = 0;; ++i) {
    if (i == max_bytes) {
      out.status = LengthPrefix::Status::Malformed;
      return out;
    }
    if (i == have) return out;
    const std::uint8_t b = data[i];
    out.length |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      out.status = LengthPrefix::Status::Ok;
      out.bytes = i + 1;
      return out;
    }
  }
}

enum WireType : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLen = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Objects nested deeper than this below the outermost message fail the decode.
inline constexpr int kMaxDepth = 100;

constexpr std::uint32_t make_tag(std::uint32_t number, WireType type) { return (number << 3) | type; }

constexpr std::uint32_t zigzag32(std::int32_t v) {
  return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}
constexpr std::uint64_t zigzag64(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
constexpr std::int32_t unzigzag32(std::uint32_t v) {
  return static_cast<std::int32_t>((v >> 1) ^ (~(v & 1) + 1));
}
constexpr std::int64_t unzigzag64(std::uint64_t v) {
  return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
}

// ---- writing -------------------------------------------------------------

constexpr std::size_t varint_size(std::uint64_t v) {
  // 1 + floor(bit_width(v) - 1) / 7, with 0 taking one byte.
  return v < (1ull << 7) ? 1 : static_cast<std::size_t>((64 - __builtin_clzll(v) + 6) / 7);
}
// An int32 or enumeration number: negative values take ten bytes.
constexpr std::size_t varint_size_i32(std::int32_t v) {
  return varint_size(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}
inline std::size_t len_size(std::size_t n) { return varint_size(n) + n; }

inline std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}
inline std::uint8_t* put_varint_i32(std::uint8_t* p, std::int32_t v) {
  return put_varint(p, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}
inline std::uint8_t* put_fixed32(std::uint8_t* p, std::uint32_t v) {
  std::memcpy(p, &v, 4);  // little-endian hosts only (static_assert in wire.cpp)
  return p + 4;
}
inline std::uint8_t* put_fixed64(std::uint8_t* p, std::uint64_t v) {
  std::memcpy(p, &v, 8);
  return p + 8;
}
inline std::uint8_t* put_float(std::uint8_t* p, float v) {
  std::memcpy(p, &v, 4);
  return p + 4;
}
inline std::uint8_t* put_double(std::uint8_t* p, double v) {
  std::memcpy(p, &v, 8);
  return p + 8;
}
inline std::uint8_t* put_bytes(std::uint8_t* p, std::string_view s) {
  p = put_varint(p, s.size());
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}
inline std::uint8_t* put_raw(std::uint8_t* p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

inline bool float_bits_nonzero(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  return b != 0;
}
inline bool double_bits_nonzero(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, 8);
  return b != 0;
}
// Whether a float or double field outside a oneof is written.
inline bool float_written(float v, Profile profile) {
  return profile == Profile::Strict ? v != 0.0f : float_bits_nonzero(v);
}
inline bool double_written(double v, Profile profile) {
  return profile == Profile::Strict ? v != 0.0 : double_bits_nonzero(v);
}

// Grows `s` to `n` bytes without clearing the new ones (the caller writes
// every one of them).
inline void grow_uninitialized(std::string& s, std::size_t n) {
#if defined(__cpp_lib_string_resize_and_overwrite)
  s.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
#else
  s.resize(n);
#endif
}

// The sizes of the nested messages of one encoding, so that each is computed
// once. The sizing pass takes a slot for a nested message before sizing that
// message's own children (pre-order); the writing pass reads the slots back in
// the same order while it writes the length prefixes. The table belongs to one
// encoding, never to a message, so messages shared between threads stay
// read-only. Without a table (a plain size query) nothing is recorded.
class NestedSizes {
 public:
  NestedSizes() = default;
  explicit NestedSizes(std::vector<std::size_t>& table) : table_(&table) {}

  // Size of the nested message `m` without its tag and length prefix.
  template <class M>
  std::size_t size_of(const M& m, Profile profile) {
    if (table_ == nullptr) return m.size_(*this, profile);
    const std::size_t slot = table_->size();
    table_->push_back(0);
    const std::size_t n = m.size_(*this, profile);
    (*table_)[slot] = n;
    return n;
  }

  // The next recorded size, in the order the sizing pass recorded them.
  std::size_t next() {
    assert(table_ != nullptr && next_ < table_->size());
    return (*table_)[next_++];
  }

  bool all_read() const { return table_ == nullptr || next_ == table_->size(); }

 private:
  std::vector<std::size_t>* table_ = nullptr;
  std::size_t next_ = 0;
};

// A size table for one encoding, borrowed from the calling thread so that
// encoding does not allocate once the thread has encoded a message of similar
// shape. A nested borrow on the same thread gets a fresh table.
class SizeScratch {
 public:
  SizeScratch();
  ~SizeScratch();
  SizeScratch(const SizeScratch&) = delete;
  SizeScratch& operator=(const SizeScratch&) = delete;
  std::vector<std::size_t>& table() { return table_; }

 private:
  std::vector<std::size_t> table_;
};

// Appends the encoding of `m` (a generated message with nested message fields)
// to `out`: sizes everything once, then writes.
template <class M>
void encode_nested_to(const M& m, std::string& out, Profile profile) {
  SizeScratch scratch;
  NestedSizes sizes(scratch.table());
  const std::size_t n = m.size_(sizes, profile);
  const std::size_t old = out.size();
  grow_uninitialized(out, old + n);
  std::uint8_t* const start = reinterpret_cast<std::uint8_t*>(out.data()) + old;
  [[maybe_unused]] const std::uint8_t* const end = m.write_(start, sizes, profile);
  assert(end == start + n && sizes.all_read());
}

// ---- reading -------------------------------------------------------------

// The state of one decode: the read position, the nesting depth and the first
// error. Readers take the end of the enclosing object and set `error.kind`
// when they fail; the generated code then names message and field.
struct Decoder {
  const std::uint8_t* p = nullptr;
  int depth = 0;
  Profile profile = Profile::Preserving;
  DecodeError error;

  Decoder(const std::uint8_t* begin, Profile prof) : p(begin), profile(prof) {}

  bool fail(DecodeErrorKind kind) {
    error.kind = kind;
    return false;
  }
  // Names the message and field of an error: the first call names the
  // innermost ones, each later call (from an enclosing message, on the way
  // out) adds the field that held it.
  bool fail_at(std::string_view message, std::string_view field, std::string_view oneof = {}) {
    if (error.message.empty()) {
      error.message = message;
      if (error.field.empty()) {
        error.field = field;
        error.oneof = oneof;
      }
    } else {
      error.enclosing.push_back({message, field, oneof});
    }
    return false;
  }

  bool varint_slow(const std::uint8_t* end, std::uint64_t& out);
  bool tag_slow(const std::uint8_t* end, std::uint32_t& out);

  bool varint(const std::uint8_t* end, std::uint64_t& out) {
    if (p < end && *p < 0x80) {
      out = *p++;
      return true;
    }
    return varint_slow(end, out);
  }
  // A tag: at most five bytes and 32 bits (field numbers up to 2^29 - 1).
  bool tag(const std::uint8_t* end, std::uint32_t& out) {
    if (p < end && *p < 0x80) {
      out = *p++;
      return true;
    }
    return tag_slow(end, out);
  }
  // A length prefix: at most five bytes, below 2^31, and within `end`.
  bool length(const std::uint8_t* end, std::size_t& out) {
    if (p < end && *p < 0x80) {
      out = *p++;
    } else if (!length_slow(end, out)) {
      return false;
    }
    if (out > static_cast<std::size_t>(end - p)) return fail(DecodeErrorKind::Truncated);
    return true;
  }
  bool length_slow(const std::uint8_t* end, std::size_t& out);

  bool fixed32(const std::uint8_t* end, std::uint32_t& out) {
    if (end - p < 4) return fail(DecodeErrorKind::Truncated);
    std::memcpy(&out, p, 4);
    p += 4;
    return true;
  }
  bool fixed64(const std::uint8_t* end, std::uint64_t& out) {
    if (end - p < 8) return fail(DecodeErrorKind::Truncated);
    std::memcpy(&out, p, 8);
    p += 8;
    return true;
  }
  bool float32(const std::uint8_t* end, float& out) {
    if (end - p < 4) return fail(DecodeErrorKind::Truncated);
    std::memcpy(&out, p, 4);
    p += 4;
    return true;
  }
  bool float64(const std::uint8_t* end, double& out) {
    if (end - p < 8) return fail(DecodeErrorKind::Truncated);
    std::memcpy(&out, p, 8);
    p += 8;
    return true;
  }
  bool bytes(const std::uint8_t* end, std::string& out) {
    std::size_t n;
    if (!length(end, n)) return false;
    out.assign(reinterpret_cast<const char*>(p), n);
    p += n;
    return true;
  }
  // A string field: bytes that must be valid UTF-8.
  bool string(const std::uint8_t* end, std::string& out);

  // Enters a length-delimited nested object: reads its length and gives its
  // end, one level deeper. `leave()` goes back up.
  bool enter(const std::uint8_t* end, const std::uint8_t*& sub_end) {
    std::size_t n;
    if (!length(end, n)) return false;
    if (++depth > kMaxDepth) return fail(DecodeErrorKind::TooDeep);
    sub_end = p + n;
    return true;
  }
  void leave() { --depth; }

  // The field whose tag (starting at `start`, already read) is not one the
  // message decodes as it stands. `known_field` is the proto name when the
  // number is a declared field (so the wire type was wrong), else null.
  // Preserving: the whole field is appended to `unknown`. Strict: an unknown
  // number is skipped, a known one fails the decode.
  bool unusual(const std::uint8_t* end, std::uint32_t tag, const std::uint8_t* start, const char* known_field,
               const char* known_oneof, std::string& unknown);

  // Skips the value of a field whose tag was just read (groups included,
  // counted against the nesting limit). Rejects field number 0, an end-group
  // tag and the wire types 6 and 7.
  bool skip(const std::uint8_t* end, std::uint32_t tag);
};

inline const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace kova_wire
