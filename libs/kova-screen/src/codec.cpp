#include "kova_screen/codec.hpp"

#include <algorithm>
#include <cstring>

#include <blake3.h>
#include <lz4.h>

#include "kova/v1/common.kova.hpp"
#include "kova/v1/enums.kova.hpp"

namespace kova_screen::codec {

namespace {

constexpr std::string_view kIdDomain = "kova-bgra8-v1";
// A payload must save at least this much over the raw bytes.
constexpr std::size_t kMinSaving = 32;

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
  for (std::size_t i = 3; i < raw.size(); i += 4)
    if (raw[i] != 255) return false;
  return true;
}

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
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, kIdDomain.data(), kIdDomain.size());
  const std::uint8_t dims[4] = {std::uint8_t(width >> 8), std::uint8_t(width), std::uint8_t(height >> 8),
                                std::uint8_t(height)};
  blake3_hasher_update(&h, dims, sizeof dims);
  blake3_hasher_update(&h, raw.data(), raw.size());
  TileId id;
  blake3_hasher_finalize(&h, id.data(), id.size());
  return id;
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

// The PALETTE payload written at the front of `out` (which keeps its size);
// its length, or 0 when the piece does not qualify.
std::size_t palette_into(std::span<const std::uint8_t> raw, std::uint32_t width, std::uint32_t height,
                         std::vector<std::uint8_t>& index_scratch, std::vector<std::uint8_t>& out) {
  // Colours in order of first appearance; a run of equal pixels reuses the
  // last lookup, which is most of a text tile.
  std::uint32_t colours[16];
  std::uint32_t n = 0;
  const std::size_t pixels = std::size_t(width) * height;
  index_scratch.resize(pixels);
  // Unlike the first pixel, so that the first lookup happens.
  std::uint32_t last = pixels == 0 ? 0 : ~load32(raw.data());
  std::uint8_t last_index = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint32_t px = load32(raw.data() + 4 * i);
    if (px >> 24 != 255) return 0;
    if (px != last) {
      std::uint32_t k = 0;
      while (k < n && colours[k] != px) ++k;
      if (k == n) {
        if (n == 16) return 0;
        colours[n++] = px;
      }
      last = px;
      last_index = std::uint8_t(k);
    }
    index_scratch[i] = last_index;
  }
  if (n < 2) return 0;
  const std::uint32_t bits = n == 2 ? 1 : n <= 4 ? 2 : 4;
  const std::size_t row_bytes = (std::size_t(width) * bits + 7) / 8;
  std::uint8_t prefix[1 + 16 * 3];
  prefix[0] = std::uint8_t(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    prefix[1 + 3 * k] = std::uint8_t(colours[k]);
    prefix[2 + 3 * k] = std::uint8_t(colours[k] >> 8);
    prefix[3 + 3 * k] = std::uint8_t(colours[k] >> 16);
  }
  // Pack the indices in place: row r's packed bytes never overtake the
  // unpacked indices still to be read (row_bytes ≤ width).
  std::uint8_t* packed = index_scratch.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* idx = index_scratch.data() + std::size_t(y) * width;
    std::uint8_t* dst = packed + std::size_t(y) * row_bytes;
    std::uint8_t acc = 0;
    std::uint32_t filled = 0;
    std::size_t o = 0;
    for (std::uint32_t x = 0; x < width; ++x) {
      acc = std::uint8_t(acc | idx[x] << (8 - bits - filled));
      filled += bits;
      if (filled == 8) {
        dst[o++] = acc;
        acc = 0;
        filled = 0;
      }
    }
    if (filled != 0) dst[o++] = acc;
  }
  const std::size_t prefix_size = 1 + 3 * n;
  if (out.size() < prefix_size) out.resize(prefix_size);
  std::memcpy(out.data(), prefix, prefix_size);
  return lz4_into(std::span(index_scratch.data(), row_bytes * height), out, prefix_size);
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

void encode_tile(CodecState& state, const geom::Image& frame, const geom::Rect& piece, bool many_tiles,
                 std::uint32_t remaining, UpdateBuilder& out) {
  const std::uint32_t w = std::uint32_t(piece.width), h = std::uint32_t(piece.height);
  const std::size_t row_bytes = std::size_t(w) * 4;
  kova::v1::ScreenOp op;
  op.set_dest(to_proto(piece));

  // Fill: every pixel equals the first.
  const std::uint8_t* first = frame.row(piece.y) + std::size_t(piece.x) * 4;
  const std::uint32_t px0 = load32(first);
  bool fill = true;
  for (std::uint32_t y = 0; y < h && fill; ++y) {
    const std::uint8_t* row = frame.row(piece.y + std::int32_t(y)) + std::size_t(piece.x) * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      if (load32(row + 4 * x) != px0) {
        fill = false;
        break;
      }
    }
  }
  if (fill) {
    op.set_fill_bgra(px0);
    out.push_op(std::move(op));
    return;
  }

  const std::size_t raw_size = row_bytes * h;
  if (state.raw.size() < raw_size) state.raw.resize(raw_size);
  for (std::uint32_t y = 0; y < h; ++y)
    std::memcpy(state.raw.data() + y * row_bytes, frame.row(piece.y + std::int32_t(y)) + std::size_t(piece.x) * 4,
                row_bytes);
  const std::span<const std::uint8_t> raw(state.raw.data(), raw_size);

  const bool with_id = out.header_estimate + 46 + 28 * std::size_t(remaining) <= kHeaderIdLimit;
  TileId id{};
  if (with_id) {
    id = tile_id(w, h, raw);
    if (state.cache.cached.contains(id)) {
      op.set_tile_ref(std::string(reinterpret_cast<const char*>(id.data()), id.size()));
      out.push_op(std::move(op));
      return;
    }
  }

  // Smallest payload first: LZ4, then the profile 2 encodings of opaque tiles.
  const std::size_t lz4_size = lz4_into(raw, state.lz4, 0);
  const bool lz4_candidate = lz4_size + kMinSaving <= raw_size;
  Compression best = lz4_candidate ? Compression::Lz4 : Compression::Raw;
  std::size_t best_size = lz4_candidate ? lz4_size : raw_size;
  if (state.profile >= 2 && all_opaque(raw)) {
    if (const std::size_t n = palette_into(raw, w, h, state.plane, state.alt); n != 0) {
      if (n < best_size) {
        best = Compression::Palette;
        best_size = n;
      }
    } else if (!lz4_candidate || lz4_size > raw_size / 2) {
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

}  // namespace kova_screen::codec
