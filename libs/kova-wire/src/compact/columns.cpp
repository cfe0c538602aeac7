/*
 * Writes and reads columns, runs of tags, bytes, lengths, integers or floats stored together. Byte
 * columns are the base: `write_bytes` scans the entries, picks a packing, writes a header and lets
 * `pack` emit the digits; length columns build on them, and the integer reader uses them for
 * one-byte entries. No column stores its entry count, so the reader must be given the writer's
 * count. Readers return false on short or malformed input and keep the pointers `take` gives them
 * instead of copying entries. The narrowing buffer and the current reference list are per thread.
 */
#include "kova_wire/compact/columns.hpp"

#include <algorithm>

namespace kova_wire::compact::column {

namespace {

struct MinMax {
  // The bounds start crossed, so the first byte scanned replaces both.
  std::uint8_t lo = 255;
  std::uint8_t hi = 0;
  // Once the largest entry and the spread both reach 16 the column is written
  // unpacked whatever the remaining entries are, so scanning can stop.
  bool settled() const { return hi >= 16 && hi - lo >= 16; }
};

// Min and max over all pieces in blocks small enough to stop early on payloads
// that will be copied unpacked; the block loop is a plain reduction that the
// compiler vectorises.
MinMax min_max(std::span<const Piece> pieces) {
  constexpr std::size_t kBlock = 256;
  MinMax m;
  for (const Piece& piece : pieces) {
    const std::uint8_t* p = piece.data();
    std::size_t left = piece.size();
    while (left != 0) {
      const std::size_t n = left < kBlock ? left : kBlock;
      std::uint8_t lo = m.lo;
      std::uint8_t hi = m.hi;
      for (std::size_t i = 0; i < n; ++i) {
        lo = p[i] < lo ? p[i] : lo;
        hi = p[i] > hi ? p[i] : hi;
      }
      m.lo = lo;
      m.hi = hi;
      if (m.settled()) return m;
      p += n;
      left -= n;
    }
  }
  return m;
}

// Rounds up without forming n + d - 1, which could wrap for a huge count read from the input. For
// example, 7 entries at 3 per byte give 2 + 1 = 3 bytes.
std::uint64_t ceil_div(std::uint64_t n, unsigned d) { return n / d + (n % d != 0 ? 1 : 0); }

}  // namespace

// Subtracts `min` from each entry and stores `per_byte` of them per byte as digits in base
// `states`, the first entry in the lowest digit. With 6 states, the entries 1, 2, 3 become 1 + 2*6
// + 3*36 = 121. `min` must not exceed any entry, and each difference must be below `states`, or
// digits would run into each other.
void pack(Out& out, std::span<const Piece> pieces, std::uint8_t min, Packing p) {
  if (p.per_byte == 1) {
    for (const Piece& piece : pieces) {
      if (min == 0) {
        out.insert(out.end(), piece.begin(), piece.end());
      } else {
        const std::size_t at = out.size();
        out.resize(at + piece.size());
        std::uint8_t* dst = out.data() + at;
        for (std::size_t i = 0; i < piece.size(); ++i) dst[i] = static_cast<std::uint8_t>(piece[i] - min);
      }
    }
    return;
  }
  // These live outside the piece loop because a byte may hold digits from two neighbouring pieces;
  // piece boundaries leave no trace in the output.
  unsigned acc = 0;
  unsigned weight = 1;
  unsigned digit = 0;
  for (const Piece& piece : pieces) {
    for (const std::uint8_t b : piece) {
      acc += static_cast<unsigned>(static_cast<std::uint8_t>(b - min)) * weight;
      weight *= p.states;
      if (++digit == p.per_byte) {
        out.push_back(static_cast<std::uint8_t>(acc));
        acc = 0;
        weight = 1;
        digit = 0;
      }
    }
  }
  // A partly filled last byte has zeros in its upper digits; the reader's entry count tells it to
  // ignore them.
  if (digit != 0) out.push_back(static_cast<std::uint8_t>(acc));
}

// Has no header: `read_tag_column` derives the same packing from `alternatives`, so both sides
// must pass the same number.
void write_tag_column(Out& out, std::span<const std::uint8_t> tags, unsigned alternatives) {
  const Piece one[1] = {tags};
  pack(out, std::span<const Piece>(one, 1), 0, tag_packing(alternatives));
}

namespace {

// The innermost living `ReferenceRuns` of this thread, or null when value bytes are to be copied.
thread_local ReferenceRuns* tl_reference_runs = nullptr;

// Byte column; verbatim pieces may be listed in `runs` instead of copied.
void write_bytes(Out& out, std::span<const Piece> pieces, const ReferenceRuns* runs) {
  std::size_t n = 0;
  for (const Piece& piece : pieces) n += piece.size();
  // One or two entries are written as they are, with no header. `read_byte_column` makes the same
  // test on its count, so the two limits must stay equal.
  if (n <= 2) {
    pack(out, pieces, 0, kClassPacking[0]);
    return;
  }
  const MinMax m = min_max(pieces);
  const unsigned cmax = byte_class(m.hi);
  const unsigned crange = byte_class(static_cast<unsigned>(m.hi - m.lo));
  // An odd header, 2 * class - 1, announces a minimum byte before the packed entries; an even one,
  // 2 * class, means no minimum. The reader gets the class back as (header + 1) / 2: both 5 and 6
  // give class 3, and only 5 is followed by a minimum.
  if (n >= 6 && crange > cmax) {
    out.push_back(static_cast<std::uint8_t>(2 * crange - 1));
    out.push_back(m.lo);
    pack(out, pieces, m.lo, kClassPacking[crange]);
    return;
  }
  out.push_back(static_cast<std::uint8_t>(2 * cmax));
  if (runs == nullptr || kClassPacking[cmax].per_byte != 1) {
    pack(out, pieces, 0, kClassPacking[cmax]);
    return;
  }
  for (const Piece& piece : pieces) {
    if (piece.size() >= runs->min_bytes()) {
      // The offset counts only bytes really present in `out`, so two listed pieces in a row get
      // the same offset and their order in `refs` is what keeps them apart.
      runs->refs().push_back(Reference{out.size(), piece});
    } else {
      out.insert(out.end(), piece.begin(), piece.end());
    }
  }
}

}  // namespace

// Makes this object the thread's current list and remembers the previous one, so scopes can nest.
// They must end in reverse order on the thread that opened them. A minimum of 0 becomes 1, which
// keeps empty pieces out of the list.
ReferenceRuns::ReferenceRuns(std::vector<Reference>& refs, std::size_t min_bytes)
    : outer_(tl_reference_runs), refs_(&refs), min_bytes_(min_bytes == 0 ? 1 : min_bytes) {
  tl_reference_runs = this;
}

ReferenceRuns::~ReferenceRuns() { tl_reference_runs = outer_; }

void write_value_byte_column(Out& out, std::span<const Piece> pieces) { write_bytes(out, pieces, tl_reference_runs); }

// Always copies, even while a `ReferenceRuns` is active. `write_length_column` relies on this,
// since its piece is the scratch buffer, which is soon overwritten.
void write_byte_column(Out& out, std::span<const Piece> pieces) { write_bytes(out, pieces, nullptr); }

// Stores each length as one byte, with 255 marking a length that follows in a second column of
// 64-bit entries. Lengths 3, 300, 255 give the bytes 3, 255, 255 and then the wide entries 300,
// 255. The length 255 itself must go wide, because its byte is the marker.
void write_length_column(Out& out, std::span<const std::uint64_t> lengths) {
  if (lengths.empty()) return;
  auto& scratch = narrow_scratch();
  scratch.resize(lengths.size());
  std::size_t wide = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const bool saturated = lengths[i] >= 255;
    scratch[i] = saturated ? 255 : static_cast<std::uint8_t>(lengths[i]);
    wide += saturated ? 1 : 0;
  }
  write_byte_column(out, Piece(scratch));
  if (wide == 0) return;
  // The scratch buffer is free again; the wide entries go into a vector of their own.
  std::vector<std::uint64_t> full;
  full.reserve(wide);
  for (const std::uint64_t len : lengths) {
    if (len >= 255) full.push_back(len);
  }
  write_int_column(out, std::span<const std::uint64_t>(full));
}

std::size_t length_column_bound(std::span<const std::uint64_t> lengths) {
  if (lengths.empty()) return 0;
  std::size_t wide = 0;
  for (const std::uint64_t len : lengths) wide += len >= 255 ? 1 : 0;
  return byte_column_bound(lengths.size()) + int_column_bound(wide, 8);
}

// Puts the low three bytes of every float first, then all the top bytes together. 1.0f has the
// bits 0x3F800000, so it adds 00 00 80 to the first part and 3F to the second.
void write_float_column(Out& out, std::span<const float> values) {
  const std::size_t n = values.size();
  const std::size_t at = out.size();
  out.resize(at + 4 * n);
  std::uint8_t* low = out.data() + at;
  std::uint8_t* high = low + 3 * n;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &values[i], sizeof bits);
    low[3 * i] = static_cast<std::uint8_t>(bits);
    low[3 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    low[3 * i + 2] = static_cast<std::uint8_t>(bits >> 16);
    high[i] = static_cast<std::uint8_t>(bits >> 24);
  }
}

// One buffer per thread, shared by all callers: its contents last only until the next user on that
// thread refills it.
std::vector<std::uint8_t>& narrow_scratch() {
  thread_local std::vector<std::uint8_t> scratch;
  return scratch;
}

bool read_tag_column(Input& in, std::uint64_t n, unsigned alternatives, Packed& out) {
  out = Packed{};
  out.count = n;
  out.packing = tag_packing(alternatives);
  if (n == 0) return true;
  out.data = in.take(ceil_div(n, out.packing.per_byte));
  if (out.data == nullptr) return false;
  // Digits of the bases 3 and 6 are taken modulo the base and so are always
  // below it; only the wider packings can name a tag that does not exist.
  if (out.packing.states > alternatives) {
    for (std::uint64_t i = 0; i < n; ++i) {
      if (out.at(i) >= alternatives) return false;
    }
  }
  return true;
}

bool read_byte_column(Input& in, std::uint64_t n, Packed& out) {
  out = Packed{};
  out.count = n;
  if (n == 0) return true;
  if (n <= 2) {
    out.data = in.take(n);
    return out.data != nullptr;
  }
  std::uint8_t header;
  if (!in.byte(header)) return false;
  const unsigned cls = (header + 1u) / 2u;
  if (cls > kMaxByteClass) return false;
  if ((header & 1u) != 0 && !in.byte(out.min)) return false;
  out.packing = kClassPacking[cls];
  out.data = in.take(ceil_div(n, out.packing.per_byte));
  return out.data != nullptr;
}

bool read_int_column(Input& in, std::uint64_t n, unsigned W, IntColumn& out) {
  out = IntColumn{};
  // `W` is the full entry width in bytes. Width 8 is handled apart because shifting a 64-bit value
  // by 64 is undefined.
  out.mask = W == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * W)) - 1;
  if (n == 0) return true;
  std::uint64_t full;  // the column's bytes at full width
  if (!checked_product(n, W, full)) return false;
  if (full <= 2) {  // a lone 16-bit entry has no header
    out.width = static_cast<std::uint8_t>(W);
    out.data = in.take(W);
    return out.data != nullptr;
  }
  std::uint8_t header;
  if (!in.byte(header)) return false;
  const unsigned k = (header + 1u) / 2u;
  // `k` counts how often the width was halved, and the limit stops it at one byte. With W = 8,
  // header 3 gives k = 2 and is odd: an 8-byte little-endian minimum follows, then 2-byte entries.
  const unsigned max_k = W == 8 ? 3 : W == 4 ? 2 : 1;
  if (k > max_k) return false;
  if ((header & 1u) != 0) {
    const std::uint8_t* m = in.take(W);
    if (m == nullptr) return false;
    for (unsigned b = 0; b < W; ++b) out.min |= static_cast<std::uint64_t>(m[b]) << (8 * b);
  }
  out.width = static_cast<std::uint8_t>(W >> k);
  // One-byte entries form a complete byte column, with a header and possibly a minimum of its own.
  if (out.width == 1) return read_byte_column(in, n, out.narrow);
  std::uint64_t bytes;
  if (!checked_product(n, out.width, bytes)) return false;
  out.data = in.take(bytes);
  return out.data != nullptr;
}

bool read_length_column(Input& in, std::uint64_t n, LengthColumn& out, std::uint64_t& total) {
  out = LengthColumn{};
  total = 0;
  if (!read_byte_column(in, n, out.bytes)) return false;
  std::uint64_t saturated = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint8_t b = out.bytes.at(i);
    if (b == 255) {
      ++saturated;
    } else {
      total += b;  // at most 254 per entry, and n is bounded by the input
    }
  }
  if (!read_int_column(in, saturated, 8, out.wide)) return false;
  // `next` advances the column it is called on, so the sum runs over a copy and `out.wide` stays
  // at its first entry for the caller.
  IntColumn wide = out.wide;
  for (std::uint64_t i = 0; i < saturated; ++i) {
    if (__builtin_add_overflow(total, wide.next(), &total)) return false;
  }
  return true;
}

bool read_float_column(Input& in, std::uint64_t n, FloatColumn& out) {
  out = FloatColumn{};
  out.count = n;
  if (n == 0) return true;
  std::uint64_t bytes;
  if (!checked_product(n, 4, bytes)) return false;
  out.data = in.take(bytes);
  return out.data != nullptr;
}

}  // namespace kova_wire::compact::column
