#include "kova_screen/codec.hpp"

#include <algorithm>
#include <cstring>

#include <lz4.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kova/v1/common.kova.hpp"
#include "kova/v1/enums.kova.hpp"

// The BLAKE3 library's own many-input kernels and single compression, as its
// one-call hasher uses them (run-time dispatch to the widest vector unit).
// The id hashes whole chunks in one kernel pass padded to the kernel's width,
// where the hasher splits a piece that is not a power of two chunks long into
// narrower passes and single chunks.
extern "C" {
void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                              std::uint64_t counter, std::uint8_t flags);
void blake3_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                      std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
std::size_t blake3_simd_degree(void);
}

namespace kova_screen::codec {

namespace {

constexpr std::string_view kIdDomain = "kova-bgra8-v1";
// The raw-byte scratch starts with what the id hashes before the bytes (the
// domain and the two sizes), so that one contiguous update hashes it all and
// whole chunks go through the hasher's widest kernel.
constexpr std::size_t kIdHead = 13 + 4;
// A payload must save at least this much over the raw bytes.
constexpr std::size_t kMinSaving = 32;
// Room past the palette's size given to an LZ4 block that only has to be
// compared with it: a block that fits in less room than that may be refused
// by the encoder's bound checks, which reserve a few bytes ahead.
constexpr std::size_t kLz4Slack = 64;

std::size_t varint_size(std::size_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

kova::v1::Rect to_proto(const geom::Rect& r) {
  kova::v1::Rect p;
  p.set_x(r.x);
  p.set_y(r.y);
  p.set_width(std::uint32_t(r.width));
  p.set_height(std::uint32_t(r.height));
  return p;
}

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One LZ4 block of `data` written at `at` of `buf`, which only ever grows (so
// no call pays for zeroing it); answers the end of the block.
std::size_t lz4_into(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& buf, std::size_t at) {
  const std::size_t need = at + lz4_capacity(data.size());
  if (buf.size() < need) buf.resize(need);
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(buf.data() + at),
                                     int(data.size()), int(buf.size() - at));
  return at + std::size_t(std::max(n, 0));
}

// One LZ4 block of `data` appended to `out`.
void append_lz4(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + lz4_capacity(data.size()));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(out.data() + at),
                                     int(data.size()), int(out.size() - at));
  out.resize(at + std::size_t(std::max(n, 0)));
}

bool all_opaque(std::span<const std::uint8_t> raw) {
  std::uint32_t all = 0xFFFFFFFFu;
  for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) all &= load32(raw.data() + i);
  return all >> 24 == 255;
}

void write_id_head(std::uint8_t* at, std::uint32_t width, std::uint32_t height) {
  std::memcpy(at, kIdDomain.data(), kIdDomain.size());
  at[13] = std::uint8_t(width >> 8);
  at[14] = std::uint8_t(width);
  at[15] = std::uint8_t(height >> 8);
  at[16] = std::uint8_t(height);
}

namespace b3 {

constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                  0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
constexpr std::uint8_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr std::size_t kBlock = 64, kChunk = 1024, kCv = 32;
constexpr std::size_t kMaxLanes = 16;

void store_cv(const std::uint32_t cv[8], std::uint8_t* out, std::size_t words) {
  for (std::size_t i = 0; i < words; ++i) {
    out[4 * i] = std::uint8_t(cv[i]);
    out[4 * i + 1] = std::uint8_t(cv[i] >> 8);
    out[4 * i + 2] = std::uint8_t(cv[i] >> 16);
    out[4 * i + 3] = std::uint8_t(cv[i] >> 24);
  }
}

// `n` inputs of `blocks` blocks each through the many-input kernel, whose
// passes are 4, 8 or 16 inputs wide: a last pass narrower than the widest is
// padded up to the next width with copies of an input (their results are
// dropped), which costs one pass instead of narrower passes and single
// inputs one after the other.
void hash_many(const std::uint8_t* const* inputs, std::size_t n, std::size_t blocks, std::uint64_t counter,
               bool increment, std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
               std::uint8_t* out) {
  static const std::size_t degree = std::min(blake3_simd_degree(), kMaxLanes);
  if (blocks == 1 && n <= 2) {
    // One or two parents: single compressions beat a padded kernel pass.
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t cv[8];
      std::copy_n(kIv, 8, cv);
      blake3_compress_in_place(cv, inputs[i], kBlock, counter + (increment ? i : 0),
                               std::uint8_t(flags | flags_start | flags_end));
      store_cv(cv, out + kCv * i, 8);
    }
    return;
  }
  for (std::size_t done = 0; done < n;) {
    const std::size_t left = n - done;
    const std::uint64_t at = counter + (increment ? done : 0);
    std::size_t lanes = std::min(left, degree);
    if (left < degree && degree >= 4) {
      lanes = 4;
      while (lanes < left) lanes *= 2;
    }
    if (lanes <= left) {
      blake3_hash_many(inputs + done, lanes, blocks, kIv, at, increment, flags, flags_start, flags_end, out + kCv * done);
      done += lanes;
      continue;
    }
    const std::uint8_t* padded[kMaxLanes];
    std::uint8_t cvs[kMaxLanes * kCv];
    for (std::size_t i = 0; i < lanes; ++i) padded[i] = inputs[done + std::min(i, left - 1)];
    blake3_hash_many(padded, lanes, blocks, kIv, at, increment, flags, flags_start, flags_end, cvs);
    std::memcpy(out + kCv * done, cvs, kCv * left);
    done = n;
  }
}

// The chaining value of the chunk of `len` bytes (1..1024) at `data`, number
// `counter`, block by block; `root` when it is the whole input.
void chunk_cv(const std::uint8_t* data, std::size_t len, std::uint64_t counter, bool root, std::uint32_t cv[8]) {
  std::copy_n(kIv, 8, cv);
  const std::size_t blocks = (len + kBlock - 1) / kBlock;
  for (std::size_t b = 0; b < blocks; ++b) {
    const bool last = b + 1 == blocks;
    const std::size_t n = last ? len - b * kBlock : kBlock;
    std::uint8_t padded[kBlock] = {};
    const std::uint8_t* block = data + b * kBlock;
    if (n < kBlock) {
      std::memcpy(padded, block, n);
      block = padded;
    }
    const std::uint8_t flags = std::uint8_t((b == 0 ? kChunkStart : 0) | (last ? kChunkEnd | (root ? kRoot : 0) : 0));
    blake3_compress_in_place(cv, block, std::uint8_t(n), counter, flags);
  }
}

// The first 16 bytes of the plain BLAKE3 hash of `data`, built as the tree
// the format defines: chunk chaining values, then parents level by level,
// pairing neighbours from the left and carrying an odd last one up, which is
// the format's left-filled tree.
TileId hash(const std::uint8_t* data, std::size_t size) {
  std::uint32_t cv[8];
  TileId id;
  const std::size_t chunks = size == 0 ? 1 : (size + kChunk - 1) / kChunk;
  if (chunks == 1) {
    if (size == 0) {
      std::uint8_t empty[kBlock] = {};
      std::copy_n(kIv, 8, cv);
      blake3_compress_in_place(cv, empty, 0, 0, kChunkStart | kChunkEnd | kRoot);
    } else {
      chunk_cv(data, size, 0, true, cv);
    }
    store_cv(cv, id.data(), 4);
    return id;
  }
  // Pieces of up to 64 × 64 pixels have at most 17 chunks: stack buffers.
  constexpr std::size_t kStackChunks = 32;
  std::uint8_t stack[2][kStackChunks * kCv];
  const std::uint8_t* stack_inputs[kStackChunks];
  std::vector<std::uint8_t> heap;
  std::vector<const std::uint8_t*> heap_inputs;
  std::uint8_t* level = stack[0];
  std::uint8_t* next = stack[1];
  const std::uint8_t** inputs = stack_inputs;
  if (chunks > kStackChunks) {
    heap.resize(2 * chunks * kCv);
    heap_inputs.resize(chunks);
    level = heap.data();
    next = heap.data() + chunks * kCv;
    inputs = heap_inputs.data();
  }
  const std::size_t whole = chunks - 1;
  for (std::size_t i = 0; i < whole; ++i) inputs[i] = data + i * kChunk;
  hash_many(inputs, whole, kChunk / kBlock, 0, true, 0, kChunkStart, kChunkEnd, level);
  chunk_cv(data + whole * kChunk, size - whole * kChunk, whole, false, cv);
  store_cv(cv, level + whole * kCv, 8);
  std::size_t m = chunks;
  while (m > 2) {
    const std::size_t pairs = m / 2;
    for (std::size_t i = 0; i < pairs; ++i) inputs[i] = level + i * 2 * kCv;
    hash_many(inputs, pairs, 1, 0, false, kParent, 0, 0, next);
    if (m % 2 != 0) std::memcpy(next + pairs * kCv, level + (m - 1) * kCv, kCv);
    m = pairs + m % 2;
    std::swap(level, next);
  }
  std::copy_n(kIv, 8, cv);
  blake3_compress_in_place(cv, level, kBlock, 0, kParent | kRoot);
  store_cv(cv, id.data(), 4);
  return id;
}

// The ids of `n` inputs at once, each as `hash` makes it: the chunks of
// the same number go through the kernel together (a chunk's counter is its
// number, so inputs of different lengths share a pass), then each level of
// parents of every input; single-chunk inputs are hashed alone.
void hash_batch(const std::uint8_t* const* data, const std::size_t* sizes, std::size_t n, TileId* ids) {
  std::size_t max_chunks = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t chunks = (sizes[i] + kChunk - 1) / kChunk;
    if (chunks <= 1) ids[i] = hash(data[i], sizes[i]);
    else max_chunks = std::max(max_chunks, chunks);
  }
  if (max_chunks == 0) return;
  // Each multi-chunk input's chaining values, in place level by level.
  const std::size_t stride = max_chunks * kCv;
  std::vector<std::uint8_t> cvs(n * stride), out(n * max_chunks * kCv);
  std::vector<const std::uint8_t*> inputs(n * max_chunks);
  std::vector<std::size_t> owner(n * max_chunks), count(n, 0);
  const auto whole_of = [&](std::size_t i) { return (sizes[i] + kChunk - 1) / kChunk - 1; };
  for (std::size_t c = 0; c + 1 < max_chunks; ++c) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (sizes[i] > kChunk && whole_of(i) > c) {
        inputs[k] = data[i] + c * kChunk;
        owner[k++] = i;
      }
    if (k == 0) break;
    hash_many(inputs.data(), k, kChunk / kBlock, c, false, 0, kChunkStart, kChunkEnd, out.data());
    for (std::size_t j = 0; j < k; ++j) std::memcpy(cvs.data() + owner[j] * stride + c * kCv, out.data() + j * kCv, kCv);
  }
  std::uint32_t cv[8];
  for (std::size_t i = 0; i < n; ++i) {
    if (sizes[i] <= kChunk) continue;
    const std::size_t whole = whole_of(i);
    chunk_cv(data[i] + whole * kChunk, sizes[i] - whole * kChunk, whole, false, cv);
    store_cv(cv, cvs.data() + i * stride + whole * kCv, 8);
    count[i] = whole + 1;
  }
  for (;;) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t p = 0; count[i] > 2 && p < count[i] / 2; ++p) {
        inputs[k] = cvs.data() + i * stride + 2 * p * kCv;
        owner[k++] = i;
      }
    if (k == 0) break;
    hash_many(inputs.data(), k, 1, 0, false, kParent, 0, 0, out.data());
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t i = owner[j];
      const std::size_t p = std::size_t(inputs[j] - (cvs.data() + i * stride)) / (2 * kCv);
      std::memcpy(cvs.data() + i * stride + p * kCv, out.data() + j * kCv, kCv);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (count[i] <= 2) continue;
      const std::size_t pairs = count[i] / 2;
      std::uint8_t* level = cvs.data() + i * stride;
      if (count[i] % 2 != 0) std::memmove(level + pairs * kCv, level + (count[i] - 1) * kCv, kCv);
      count[i] = pairs + count[i] % 2;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (sizes[i] <= kChunk) continue;
    std::copy_n(kIv, 8, cv);
    blake3_compress_in_place(cv, cvs.data() + i * stride, kBlock, 0, kParent | kRoot);
    store_cv(cv, ids[i].data(), 4);
  }
}

}  // namespace b3

TileId hash_id(const std::uint8_t* data, std::size_t size) { return b3::hash(data, size); }

// The median prediction of a plane value from its left, upper and
// upper-left neighbours.
inline std::uint8_t median_predict(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const std::uint8_t lo = std::min(a, b), hi = std::max(a, b);
  if (c >= hi) return lo;
  if (c <= lo) return hi;
  return std::uint8_t(a + b - c);
}

}  // namespace

TileId tile_id(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> raw) {
  std::vector<std::uint8_t> all(kIdHead + raw.size());
  write_id_head(all.data(), width, height);
  if (!raw.empty()) std::memcpy(all.data() + kIdHead, raw.data(), raw.size());
  return hash_id(all.data(), all.size());
}

void TileCache::reset(std::uint64_t cache_bytes) {
  cached.clear();
  in_transit.clear();
  seen.clear();
  budget = cache_bytes;
  in_use = 0;
}

void TileCache::withdraw(std::span<const TileId> ids) {
  for (const TileId& id : ids) {
    const auto it = in_transit.find(id);
    if (it == in_transit.end()) continue;
    in_use -= std::min(in_use, it->second);
    in_transit.erase(it);
  }
}

void UpdateBuilder::push_op(kova::v1::ScreenOp op) {
  const std::size_t n = op.encoded_size(kova_wire::Profile::Strict);
  header_estimate += 1 + varint_size(n) + n;
  ops.push_back(std::move(op));
}

void UpdateBuilder::clear() {
  ops.clear();
  payloads.clear();
  header_estimate = 0;
  offered.clear();
}

void pack_payload(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> data,
                  std::vector<std::uint8_t>& out) {
  out.assign(prefix.begin(), prefix.end());
  append_lz4(data, out);
}

namespace {

#if defined(__SSE2__)
// Indices of eight pixels at a time against the first `Slots` colours, from
// pixel `i` on; stops at the first group holding a colour not among them and
// answers where. Slots past `n` repeat colour 0 with index 0, so they change
// nothing. With many colours a group of one colour (flat rows) first tries
// the colour of the pixel before it.
template <std::uint32_t Slots>
std::size_t index_known(const std::uint8_t* raw, std::size_t i, std::size_t pixels, const std::uint32_t* colours,
                        std::uint32_t n, std::uint8_t* idx) {
  __m128i vc[Slots], vk[Slots];
  for (std::uint32_t k = 0; k < Slots; ++k) {
    vc[k] = _mm_set1_epi32(int(colours[k < n ? k : 0]));
    vk[k] = _mm_set1_epi32(int(k < n ? k : 0));
  }
  for (; i + 8 <= pixels; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + 4 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + 4 * i + 16));
    if constexpr (Slots >= 8) {
      if (i != 0) {
        const __m128i before = _mm_set1_epi32(int(load32(raw + 4 * i - 4)));
        if (_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi32(a, before), _mm_cmpeq_epi32(b, before))) == 0xFFFF) {
          std::memset(idx + i, idx[i - 1], 8);
          continue;
        }
      }
    }
    __m128i ha = _mm_cmpeq_epi32(a, vc[0]), hb = _mm_cmpeq_epi32(b, vc[0]);
    __m128i ia = _mm_setzero_si128(), ib = _mm_setzero_si128();
    for (std::uint32_t k = 1; k < Slots; ++k) {
      const __m128i ea = _mm_cmpeq_epi32(a, vc[k]), eb = _mm_cmpeq_epi32(b, vc[k]);
      ha = _mm_or_si128(ha, ea);
      hb = _mm_or_si128(hb, eb);
      ia = _mm_or_si128(ia, _mm_and_si128(ea, vk[k]));
      ib = _mm_or_si128(ib, _mm_and_si128(eb, vk[k]));
    }
    if (_mm_movemask_epi8(_mm_and_si128(ha, hb)) != 0xFFFF) return i;
    const __m128i words = _mm_packs_epi32(ia, ib);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(idx + i), _mm_packus_epi16(words, words));
  }
  return i;
}
#endif

// Each pixel's index into `colours` (filled in order of first appearance),
// one byte per pixel into `idx`; the number of colours, or 0 when there are
// more than 16.
std::uint32_t index_pixels(const std::uint8_t* raw, std::size_t pixels, std::uint32_t (&colours)[16],
                           std::uint8_t* idx) {
  std::uint32_t n = 0;
  const auto lookup = [&](std::uint32_t px) -> int {
    std::uint32_t k = 0;
    while (k < n && colours[k] != px) ++k;
    if (k == n) {
      if (n == 16) return -1;
      colours[n++] = px;
    }
    return int(k);
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  // Groups of known colours go the vector way; a group bringing a new colour
  // goes the scalar way and widens the set compared against.
  if (pixels != 0) colours[n++] = load32(raw);
  for (;;) {
    i = n <= 2   ? index_known<2>(raw, i, pixels, colours, n, idx)
        : n <= 4 ? index_known<4>(raw, i, pixels, colours, n, idx)
        : n <= 8 ? index_known<8>(raw, i, pixels, colours, n, idx)
                 : index_known<16>(raw, i, pixels, colours, n, idx);
    if (i + 8 > pixels) break;
    for (const std::size_t end = i + 8; i < end; ++i) {
      const int k = lookup(load32(raw + 4 * i));
      if (k < 0) return 0;
      idx[i] = std::uint8_t(k);
    }
  }
#endif
  for (; i < pixels; ++i) {
    const int k = lookup(load32(raw + 4 * i));
    if (k < 0) return 0;
    idx[i] = std::uint8_t(k);
  }
  return n;
}

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// One row of indices packed `Bits` to an index, the first pixel in the most
// significant bits, the row's last byte padded with zero bits. Whole bytes
// gather their indices with one multiplication (every partial product lands
// on its own bits, so nothing carries into the result byte).
template <std::uint32_t Bits>
void pack_row(const std::uint8_t* idx, std::uint32_t width, std::uint8_t* dst) {
  constexpr std::uint32_t per_byte = 8 / Bits;
  std::uint32_t x = 0;
  for (; x + per_byte <= width; x += per_byte) {
    if constexpr (Bits == 1) {
      *dst++ = std::uint8_t((load64(idx + x) * 0x8040201008040201ull) >> 56);
    } else if constexpr (Bits == 2) {
      *dst++ = std::uint8_t((load32(idx + x) * 0x40100401u) >> 24);
    } else {
      *dst++ = std::uint8_t(idx[x] << 4 | idx[x + 1]);
    }
  }
  if (x < width) {
    std::uint8_t b = 0;
    for (std::uint32_t k = 0; x + k < width; ++k) b = std::uint8_t(b | idx[x + k] << (8 - Bits * (k + 1)));
    *dst = b;
  }
}

// The PALETTE payload written at the front of `out` (which keeps its size);
// its length, or 0 when the piece does not qualify (more than 16 colours,
// fewer than 2, or any alpha below 255).
std::size_t palette_into(std::span<const std::uint8_t> raw, std::uint32_t width, std::uint32_t height,
                         std::vector<std::uint8_t>& scratch, std::vector<std::uint8_t>& out) {
  const std::size_t pixels = std::size_t(width) * height;
  // Indices first, then the packed rows (at most as many bytes).
  if (scratch.size() < 2 * pixels) scratch.resize(2 * pixels);
  std::uint32_t colours[16];
  // A row with more than 16 colours rules the piece out. The middle row is
  // where UI labels and photos show them, so it is looked at first; a piece
  // whose top rows are flat no longer walks them to find out.
  if (height > 2 && index_pixels(raw.data() + std::size_t(height / 2) * width * 4, width, colours, scratch.data()) == 0)
    return 0;
  const std::uint32_t n = index_pixels(raw.data(), pixels, colours, scratch.data());
  if (n < 2) return 0;
  // Every pixel is one of the colours: the piece is opaque when they all are.
  for (std::uint32_t k = 0; k < n; ++k)
    if (colours[k] >> 24 != 255) return 0;
  const std::uint32_t bits = n == 2 ? 1 : n <= 4 ? 2 : 4;
  const std::size_t row_bytes = (std::size_t(width) * bits + 7) / 8;
  std::uint8_t* packed = scratch.data() + pixels;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* idx = scratch.data() + std::size_t(y) * width;
    std::uint8_t* dst = packed + std::size_t(y) * row_bytes;
    if (bits == 1) pack_row<1>(idx, width, dst);
    else if (bits == 2) pack_row<2>(idx, width, dst);
    else pack_row<4>(idx, width, dst);
  }
  const std::size_t prefix_size = 1 + 3 * n;
  if (out.size() < prefix_size) out.resize(prefix_size);
  out[0] = std::uint8_t(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    out[1 + 3 * k] = std::uint8_t(colours[k]);
    out[2 + 3 * k] = std::uint8_t(colours[k] >> 8);
    out[3 + 3 * k] = std::uint8_t(colours[k] >> 16);
  }
  return lz4_into(std::span(packed, row_bytes * height), out, prefix_size);
}

std::size_t predicted_into(std::span<const std::uint8_t> raw, std::uint32_t width, std::uint32_t height,
                           std::vector<std::uint8_t>& plane_scratch, std::vector<std::uint8_t>& out) {
  const std::size_t pixels = std::size_t(width) * height;
  plane_scratch.resize(pixels * 6);
  // The colour-transformed planes first (second half), then their residuals.
  std::uint8_t* values = plane_scratch.data() + pixels * 3;
  std::uint8_t* residual = plane_scratch.data();
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t b = raw[4 * i], g = raw[4 * i + 1], r = raw[4 * i + 2];
    values[i] = g;
    values[pixels + i] = std::uint8_t(r - g);
    values[2 * pixels + i] = std::uint8_t(b - g);
  }
  for (int p = 0; p < 3; ++p) {
    const std::uint8_t* v = values + p * pixels;
    std::uint8_t* out_plane = residual + p * pixels;
    out_plane[0] = v[0];
    for (std::uint32_t x = 1; x < width; ++x) out_plane[x] = std::uint8_t(v[x] - v[x - 1]);
    for (std::uint32_t y = 1; y < height; ++y) {
      const std::uint8_t* row = v + std::size_t(y) * width;
      const std::uint8_t* up = row - width;
      std::uint8_t* o = out_plane + std::size_t(y) * width;
      o[0] = std::uint8_t(row[0] - up[0]);
      for (std::uint32_t x = 1; x < width; ++x) o[x] = std::uint8_t(row[x] - median_predict(row[x - 1], up[x], up[x - 1]));
    }
  }
  return lz4_into(std::span(residual, pixels * 3), out, 0);
}

}  // namespace

bool palette_payload(std::span<const std::uint8_t> raw, std::uint32_t width, std::uint32_t height,
                     std::vector<std::uint8_t>& index_scratch, std::vector<std::uint8_t>& out) {
  const std::size_t n = palette_into(raw, width, height, index_scratch, out);
  out.resize(n);
  return n != 0;
}

void predicted_payload(std::span<const std::uint8_t> raw, std::uint32_t width, std::uint32_t height,
                       std::vector<std::uint8_t>& plane_scratch, std::vector<std::uint8_t>& out) {
  out.resize(predicted_into(raw, width, height, plane_scratch, out));
}

namespace {

// Whether every pixel of `piece` equals its first (answered in `px0`).
bool is_fill(const geom::Image& frame, const geom::Rect& piece, std::uint32_t& px0) {
  const std::uint32_t w = std::uint32_t(piece.width), h = std::uint32_t(piece.height);
  px0 = load32(frame.row(piece.y) + std::size_t(piece.x) * 4);
  // Rows are compared with a row of that pixel, 64 pixels at a time.
  std::uint32_t pattern[geom::kTileSide];
  std::fill_n(pattern, geom::kTileSide, px0);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = frame.row(piece.y + std::int32_t(y)) + std::size_t(piece.x) * 4;
    for (std::uint32_t x = 0; x < w; x += geom::kTileSide)
      if (std::memcmp(row + std::size_t(x) * 4, pattern, std::size_t(std::min<std::uint32_t>(w - x, geom::kTileSide)) * 4) != 0)
        return false;
  }
  return true;
}

void push_fill(const geom::Rect& piece, std::uint32_t px0, UpdateBuilder& out) {
  kova::v1::ScreenOp op;
  op.set_dest(to_proto(piece));
  op.set_fill_bgra(px0);
  out.push_op(std::move(op));
}

// Copies the rows of `piece` behind the id's head at `head` (which needs
// room for it); answers the raw size.
std::size_t gather(const geom::Image& frame, const geom::Rect& piece, std::uint8_t* head) {
  const std::size_t row_bytes = std::size_t(piece.width) * 4;
  for (std::int32_t y = 0; y < piece.height; ++y)
    std::memcpy(head + kIdHead + std::size_t(y) * row_bytes, frame.row(piece.y + y) + std::size_t(piece.x) * 4, row_bytes);
  write_id_head(head, std::uint32_t(piece.width), std::uint32_t(piece.height));
  return row_bytes * std::size_t(piece.height);
}

// A piece that is not a fill, its raw bytes gathered behind the id's head at
// `head`; `known` is its id when already made.
void encode_gathered(CodecState& state, const geom::Rect& piece, std::uint8_t* head, const TileId* known,
                     bool many_tiles, std::uint32_t remaining, UpdateBuilder& out) {
  const std::uint32_t w = std::uint32_t(piece.width), h = std::uint32_t(piece.height);
  kova::v1::ScreenOp op;
  op.set_dest(to_proto(piece));
  const std::size_t raw_size = std::size_t(w) * 4 * h;
  const std::span<const std::uint8_t> raw(head + kIdHead, raw_size);

  const bool with_id = out.header_estimate + 46 + 28 * std::size_t(remaining) <= kHeaderIdLimit;
  TileId id{};
  if (with_id) {
    id = known != nullptr ? *known : hash_id(head, kIdHead + raw_size);
    if (state.cache.cached.contains(id)) {
      op.set_tile_ref(std::string(reinterpret_cast<const char*>(id.data()), id.size()));
      out.push_op(std::move(op));
      return;
    }
  }

  // Smallest payload first: LZ4, then the profile 2 encodings of opaque tiles.
  // A palette is built first: LZ4 only matters when it is no longer than the
  // palette, so its block is given that much room (and some slack) and
  // abandoned past it, which spares most of the work on text.
  const std::size_t palette_size = state.profile >= 2 ? palette_into(raw, w, h, state.plane, state.alt) : 0;
  std::size_t lz4_size = 0;
  bool lz4_longer_than_palette = false;
  if (palette_size != 0) {
    const std::size_t room = std::min(palette_size + kLz4Slack, lz4_capacity(raw_size));
    if (state.lz4.size() < room) state.lz4.resize(room);
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                       reinterpret_cast<char*>(state.lz4.data()), int(raw_size), int(room));
    lz4_size = std::size_t(std::max(n, 0));
    lz4_longer_than_palette = n <= 0;
  } else {
    lz4_size = lz4_into(raw, state.lz4, 0);
  }
  Compression best = Compression::Raw;
  std::size_t best_size = raw_size;
  if (lz4_longer_than_palette) {
    // LZ4 is longer than the palette, which then wins unless RAW does.
    if (palette_size < raw_size) {
      best = Compression::Palette;
      best_size = palette_size;
    }
  } else {
    const bool lz4_candidate = lz4_size + kMinSaving <= raw_size;
    if (lz4_candidate) {
      best = Compression::Lz4;
      best_size = lz4_size;
    }
    if (palette_size != 0) {
      if (palette_size < best_size) {
        best = Compression::Palette;
        best_size = palette_size;
      }
    } else if (state.profile >= 2 && (!lz4_candidate || lz4_size > raw_size / 2) && all_opaque(raw)) {
      // PALETTE refuses a piece with any alpha below 255 itself; PREDICTED is
      // tried only for an opaque piece of more than 16 colours.
      const std::size_t p = predicted_into(raw, w, h, state.plane, state.alt);
      if (p < best_size) {
        best = Compression::Predicted;
        best_size = p;
      }
    }
  }
  if (best_size + kMinSaving > raw_size) {
    best = Compression::Raw;
    best_size = raw_size;
  }

  bool offer = false;
  if (with_id) {
    const bool was_seen = !state.cache.seen.insert(id).second;
    if (state.cache.seen.size() > kSeenLimit) state.cache.seen.clear();
    offer = (was_seen || many_tiles) && !state.cache.in_transit.contains(id) &&
            state.cache.in_transit.size() + state.cache.cached.size() <= kCacheIdLimit &&
            state.cache.in_use + raw_size <= state.cache.budget;
    if (offer) {
      state.cache.in_transit.emplace(id, raw_size);
      state.cache.in_use += raw_size;
      out.offered.push_back(id);
    }
  }

  kova::v1::ScreenTile tile;
  if (with_id) tile.set_id(std::string(reinterpret_cast<const char*>(id.data()), id.size()));
  tile.set_compression(static_cast<kova::v1::TileCompression>(best));
  tile.set_payload_bytes(std::uint32_t(best_size));
  tile.set_decoded_bytes(std::uint32_t(raw_size));
  tile.set_cache(offer);
  op.set_tile(std::move(tile));
  out.push_op(std::move(op));
  const std::uint8_t* payload = best == Compression::Raw   ? raw.data()
                                : best == Compression::Lz4 ? state.lz4.data()
                                                           : state.alt.data();
  out.payloads.emplace_back(payload, payload + best_size);
}

}  // namespace

void encode_tile(CodecState& state, const geom::Image& frame, const geom::Rect& piece, bool many_tiles,
                 std::uint32_t remaining, UpdateBuilder& out) {
  std::uint32_t px0 = 0;
  if (is_fill(frame, piece, px0)) return push_fill(piece, px0, out);
  const std::size_t need = kIdHead + std::size_t(piece.width) * 4 * std::size_t(piece.height);
  if (state.raw.size() < need) state.raw.resize(need);
  gather(frame, piece, state.raw.data());
  encode_gathered(state, piece, state.raw.data(), nullptr, many_tiles, remaining, out);
}

void encode_tiles(CodecState& state, const geom::Image& frame, std::span<const PieceJob> jobs, bool many_tiles,
                  UpdateBuilder& out) {
  // Groups of pieces: their raw bytes side by side, then their ids in one
  // batch, so that the hash kernel runs full width across pieces.
  constexpr std::size_t kGroup = 16;
  constexpr std::size_t kSlot = kIdHead + geom::kTileSide * geom::kTileSide * 4;
  if (state.group.size() < kGroup * kSlot) state.group.resize(kGroup * kSlot);
  for (std::size_t at = 0; at < jobs.size(); at += kGroup) {
    const std::size_t n = std::min(kGroup, jobs.size() - at);
    std::uint32_t fills[kGroup];
    bool fill[kGroup];
    const std::uint8_t* heads[kGroup];
    std::size_t sizes[kGroup];
    std::size_t slot[kGroup];
    TileId ids[kGroup];
    std::size_t hashed = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const geom::Rect& piece = jobs[at + j].piece;
      fill[j] = is_fill(frame, piece, fills[j]);
      if (fill[j]) continue;
      std::uint8_t* head = state.group.data() + j * kSlot;
      heads[hashed] = head;
      sizes[hashed] = kIdHead + gather(frame, piece, head);
      slot[j] = hashed++;
    }
    b3::hash_batch(heads, sizes, hashed, ids);
    for (std::size_t j = 0; j < n; ++j) {
      const PieceJob& job = jobs[at + j];
      if (fill[j]) push_fill(job.piece, fills[j], out);
      else encode_gathered(state, job.piece, state.group.data() + j * kSlot, &ids[slot[j]], many_tiles, job.remaining, out);
    }
  }
}

}  // namespace kova_screen::codec
