// The screen tile codec: one piece of the latest frame (at most 64×64
// pixels) becomes one operation of an update: a fill, a reference to a tile
// the viewer holds, or a tile with a RAW, LZ4, PALETTE or PREDICTED payload
// and its 16-byte content id. It also keeps the bookkeeping of the viewer's
// tile cache: which tiles it holds, which are offered and not yet admitted,
// and which ids were met before.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kova/v1/screen.kova.hpp"
#include "kova_screen/geom.hpp"

namespace kova_screen::codec {

using TileId = std::array<std::uint8_t, 16>;

struct TileIdHash {
  std::size_t operator()(const TileId& id) const {
    std::size_t h;
    std::memcpy(&h, id.data(), sizeof h);
    return h;
  }
};

// Payload encodings, as `TileCompression` numbers them.
enum class Compression : std::uint8_t { Raw = 0, Lz4 = 1, Palette = 3, Predicted = 4 };

// A tile with an id is computed only while the header stays below this.
inline constexpr std::size_t kHeaderIdLimit = 65'280;
inline constexpr std::size_t kSeenLimit = 8'192;
inline constexpr std::size_t kCacheIdLimit = 2'047;

// The content id: BLAKE3 of "kova-bgra8-v1", width and height (u16 big
// endian) and the raw bytes, cut to 16 bytes.
TileId tile_id(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> raw);

// What the viewer's tile cache holds, as far as this side knows.
struct TileCache {
  std::unordered_set<TileId, TileIdHash> cached;
  std::unordered_map<TileId, std::uint64_t, TileIdHash> in_transit;  // id → decoded bytes
  std::unordered_set<TileId, TileIdHash> seen;
  std::uint64_t budget = 0;
  std::uint64_t in_use = 0;

  // Forgets everything; the budget becomes `cache_bytes`.
  void reset(std::uint64_t cache_bytes);
  // Takes offered ids back out of transit (their bytes leave the use count).
  void withdraw(std::span<const TileId> ids);
};

// The content of one update while it is built.
struct UpdateBuilder {
  std::vector<kova::v1::ScreenOp> ops;
  std::vector<std::vector<std::uint8_t>> payloads;  // in the order of the tile operations
  std::size_t header_estimate = 0;  // encoded size of the operations as header fields
  std::vector<TileId> offered;

  // Appends an operation and adds its encoded size (with tag and length) to
  // the estimate.
  void push_op(kova::v1::ScreenOp op);
  void clear();
};

// The path's codec state: profile, cache bookkeeping and the scratch
// buffers every tile reuses.
struct CodecState {
  std::uint32_t profile = 1;
  TileCache cache;
  std::vector<std::uint8_t> raw = std::vector<std::uint8_t>(17 + 16 * 1024);  // the id's head, then the raw bytes
  std::vector<std::uint8_t> lz4;
  std::vector<std::uint8_t> alt;    // the PALETTE or PREDICTED payload
  std::vector<std::uint8_t> plane;  // index rows or planes before compression
  std::vector<std::uint8_t> group;  // `encode_tiles`: a group of pieces, each behind its id's head
};

// Encodes `piece` of `frame` and appends its operation (and payload) to
// `out`. `many_tiles` lets a first-seen tile be offered for caching;
// `remaining` is the number of tiles of the update still to come after it.
void encode_tile(CodecState& state, const geom::Image& frame, const geom::Rect& piece, bool many_tiles,
                 std::uint32_t remaining, UpdateBuilder& out);

// One piece of an update and the number of tiles still to come after its tile.
struct PieceJob {
  geom::Rect piece;
  std::uint32_t remaining = 0;
};

// `encode_tile` for each job in order (pieces of at most 64 × 64 pixels),
// with the same operations and payloads; the ids of a few pieces are made
// together.
void encode_tiles(CodecState& state, const geom::Image& frame, std::span<const PieceJob> jobs, bool many_tiles,
                  UpdateBuilder& out);

// `prefix` followed by one LZ4 block of `data`, into `out`; `scratch` holds
// the block on the way.
void pack_payload(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> data,
                  std::vector<std::uint8_t>& out);

// The LZ4 output capacity for `n` input bytes, above the block format's worst case.
inline std::size_t lz4_capacity(std::size_t n) { return n * 55 / 50 + 20; }

// The payloads alone, for tests and benchmarks: PALETTE of raw BGRA bytes
// with alpha 255 and 2..16 colours (false otherwise), PREDICTED likewise.
bool palette_payload(std::span<const std::uint8_t> raw, std::uint32_t width, std::uint32_t height,
                     std::vector<std::uint8_t>& index_scratch, std::vector<std::uint8_t>& out);
void predicted_payload(std::span<const std::uint8_t> raw, std::uint32_t width, std::uint32_t height,
                       std::vector<std::uint8_t>& plane_scratch, std::vector<std::uint8_t>& out);

}  // namespace kova_screen::codec
