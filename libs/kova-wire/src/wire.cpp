/*
 * Holds the byte-at-a-time decoding paths, the skipping of fields no message wants, and the
 * per-thread size table lent out through SizeScratch. The readers work on the cursor p, move it
 * past what they have read, and stop through fail() with an error kind, which callers pass up by
 * returning false. unusual() takes the tags a message does not handle itself: it refuses a known
 * field of another wire type in the strict profile, else lets skip() find the field's end and, in
 * the preserving profile, copies its raw bytes.
 */
#include "kova_wire/wire.hpp"

#include <bit>
#include <climits>
#include <utility>

#include "kova_rt/utf8.hpp"

namespace kova_wire {

static_assert(std::endian::native == std::endian::little, "the fixed-width writers assume a little-endian host");

namespace {

// The calling thread's size table between encodings. A table that grew beyond
// this many entries is given back to the allocator instead.
thread_local std::vector<std::size_t> t_sizes;
constexpr std::size_t kKeptSizes = std::size_t{1} << 16;

}  // namespace

// The move leaves t_sizes empty, so a second SizeScratch on the same thread gets its own table
// instead of sharing one in use. clear() drops old entries but keeps the capacity.
SizeScratch::SizeScratch() : table_(std::move(t_sizes)) { table_.clear(); }

// Scratches nested on one thread end inner first. Comparing capacities lets the larger buffer
// survive, whichever scratch held it.
SizeScratch::~SizeScratch() {
  if (table_.capacity() <= kKeptSizes && table_.capacity() > t_sizes.capacity()) t_sizes = std::move(table_);
}

std::string_view error_text(DecodeErrorKind kind) noexcept {
  switch (kind) {
    case DecodeErrorKind::Truncated: return "field is truncated";
    case DecodeErrorKind::MalformedVarint: return "malformed varint";
    case DecodeErrorKind::FieldNumberZero: return "field number 0";
    case DecodeErrorKind::InvalidWireType: return "invalid wire type";
    case DecodeErrorKind::InvalidUtf8: return "string is not valid UTF-8";
    case DecodeErrorKind::TooDeep: return "messages nested too deeply";
    case DecodeErrorKind::WrongWireType: return "field has the wrong wire type";
    case DecodeErrorKind::UnexpectedEndGroup: return "unexpected end-group tag";
  }
  return "decode error";
}

std::string DecodeError::text() const {
  std::string out(error_text(kind));
  if (!message.empty()) {
    out += ": ";
    out += message;
    // A field is printed just after a message name, as in "kova.test.v1.AllKinds.i32".
    if (!field.empty()) {
      out += '.';
      out += field;
    }
  }
  return out;
}

// Seven bits a byte, lowest first: ac 02 gives 0x2c + (2 << 7) = 300. p and out change on success
// alone.
bool Decoder::varint_slow(const std::uint8_t* end, std::uint64_t& out) {
  std::uint64_t v = 0;
  const std::uint8_t* q = p;
  for (int i = 0; i < 10; ++i) {
    if (q == end) return fail(DecodeErrorKind::Truncated);
    const std::uint8_t b = *q++;
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);  // bits beyond 64 are dropped
    if (b < 0x80) {
      out = v;
      p = q;
      return true;
    }
  }
  return fail(DecodeErrorKind::MalformedVarint);
}

// Five bytes carry 35 bits, so a tag within the byte limit can still be too large: 98 80 80 80 10
// gives 0x100000018, whose low half would read as field 3.
bool Decoder::tag_slow(const std::uint8_t* end, std::uint32_t& out) {
  std::uint64_t v = 0;
  const std::uint8_t* q = p;
  for (int i = 0; i < 5; ++i) {
    if (q == end) return fail(DecodeErrorKind::Truncated);
    const std::uint8_t b = *q++;
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      // A tag beyond 32 bits names a field number above 2^29 - 1. Cutting it
      // to 32 bits would turn it into another (possibly known) field.
      if (v > 0xFFFF'FFFFu) return fail(DecodeErrorKind::MalformedVarint);
      out = static_cast<std::uint32_t>(v);
      p = q;
      return true;
    }
  }
  return fail(DecodeErrorKind::MalformedVarint);
}

// Bounds the value itself, not the bytes left before end.
bool Decoder::length_slow(const std::uint8_t* end, std::size_t& out) {
  std::uint64_t v = 0;
  const std::uint8_t* q = p;
  for (int i = 0; i < 5; ++i) {
    if (q == end) return fail(DecodeErrorKind::Truncated);
    const std::uint8_t b = *q++;
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      // Lengths of 2 GiB and more cannot be real; refuse them before any
      // pointer arithmetic.
      if (v > static_cast<std::uint64_t>(INT_MAX - 16)) return fail(DecodeErrorKind::Truncated);
      out = static_cast<std::size_t>(v);
      p = q;
      return true;
    }
  }
  return fail(DecodeErrorKind::MalformedVarint);
}

bool Decoder::string(const std::uint8_t* end, std::string& out) {
  std::size_t n;
  if (!length(end, n)) return false;
  const std::string_view s(reinterpret_cast<const char*>(p), n);
  // Checked before the assignment, so out keeps its old value when the bytes are refused.
  if (!kova_rt::valid_utf8(s)) return fail(DecodeErrorKind::InvalidUtf8);
  out.assign(s);
  p += n;
  return true;
}

bool Decoder::skip(const std::uint8_t* end, std::uint32_t tag) {
  const std::uint32_t number = tag >> 3;
  const std::uint32_t type = tag & 7;
  if (number == 0) return fail(DecodeErrorKind::FieldNumberZero);
  switch (type) {
    case kVarint: {
      std::uint64_t v;
      return varint(end, v);
    }
    case kFixed64:
      // Compares the bytes left rather than p + 8, which could point beyond the buffer.
      if (end - p < 8) return fail(DecodeErrorKind::Truncated);
      p += 8;
      return true;
    case kLen: {
      std::size_t n;
      if (!length(end, n)) return false;
      p += n;
      return true;
    }
    case kFixed32:
      if (end - p < 4) return fail(DecodeErrorKind::Truncated);
      p += 4;
      return true;
    case kStartGroup: {
      // Groups recurse through skip(), so depth bounds the stack use; the matching end tag lowers
      // it again.
      if (++depth > kMaxDepth) return fail(DecodeErrorKind::TooDeep);
      for (;;) {
        std::uint32_t inner;
        if (!this->tag(end, inner)) return false;
        // Handled before the recursive call, because skip() itself treats an end-group tag as an
        // error.
        if ((inner & 7) == kEndGroup) {
          if ((inner >> 3) == 0) return fail(DecodeErrorKind::FieldNumberZero);
          if ((inner >> 3) != number) return fail(DecodeErrorKind::UnexpectedEndGroup);
          --depth;
          return true;
        }
        if (!skip(end, inner)) return false;
      }
    }
    case kEndGroup:
      return fail(DecodeErrorKind::UnexpectedEndGroup);
    default:
      return fail(DecodeErrorKind::InvalidWireType);
  }
}

bool Decoder::unusual(const std::uint8_t* end, std::uint32_t tag, const std::uint8_t* start, const char* known_field,
                      const char* known_oneof, std::string& unknown) {
  // Field number 0, wire types 6 and 7 and end groups go on to skip(), which reports them under
  // their own kinds.
  if ((tag >> 3) != 0 && (tag & 7) < 6 && (tag & 7) != kEndGroup && known_field != nullptr &&
      profile == Profile::Strict) {
    error.field = known_field;
    if (known_oneof != nullptr) error.oneof = known_oneof;
    return fail(DecodeErrorKind::WrongWireType);
  }
  if (!skip(end, tag)) return false;
  // start is the first byte of the tag, so tag and payload are kept together, a whole group
  // included.
  if (profile == Profile::Preserving) unknown.append(reinterpret_cast<const char*>(start), p - start);
  return true;
}

}  // namespace kova_wire
