// What a lossless screen update contains: full updates (every tile) and
// delta updates (the tiles that changed against the canvas, those of updates
// the viewer has not confirmed yet, and at most one copy for a scrolled
// region), built over the canvas, the host's copy of what the viewer was sent.
//
// The caller (the screen path) decides when an update is produced and commits
// or discards it; `finish` then brings the canvas and the dirty state up to
// date.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kova_screen/codec.hpp"
#include "kova_screen/geom.hpp"
#include "kova_screen/scroll.hpp"

namespace kova_screen::tile {

// Copy detection needs at least this many changed tiles.
inline constexpr std::uint32_t kCopyMinTiles = 8;
// A delta sending more tiles than this seeds the viewer's cache.
inline constexpr std::uint32_t kManyTiles = 15;

struct TileState {
  bool valid = false;
  geom::Grid grid;
  std::vector<std::uint8_t> canvas;  // grid.width × grid.height × 4
  geom::TileSet dirty;
  bool full_pending = true;
  bool all_dirty = true;
  scroll::ScrollVector last_scroll;  // survives epochs
  scroll::StripHashes strip_hashes;   // the canvas changes only through `reset` and `finish`
  codec::CodecState codec;

  geom::Image canvas_image() const {
    return geom::Image{canvas.data(), std::size_t(grid.width) * 4, grid.width, grid.height};
  }
  // A new canvas of this size: zeroed, everything dirty, a full update next.
  void reset(std::uint32_t width, std::uint32_t height);
  // Marks the tiles `r` touches (the set is made at its first use).
  void mark_dirty(const geom::Rect& r);
};

struct BuiltUpdate {
  codec::UpdateBuilder content;
  bool full = false;
  geom::TileSet changed;  // the tiles this update changed on the canvas
};

// Every tile, whole, with the many-tiles flag.
BuiltUpdate screen_tiles_full(TileState& state, const geom::Image& frame);

// The delta against the canvas; none when nothing changed (the dirty state is
// then cleared) or when it needs more than `max_ops` operations (its offers
// are withdrawn and a full update is due).
std::optional<BuiltUpdate> screen_tiles_encode(TileState& state, const geom::Image& frame,
                                               const geom::TileSet& in_flight, std::uint32_t max_ops);

// After the commit: a committed update's tiles enter the canvas and the
// dirty state is cleared; a refused one leaves both as they were.
void finish(TileState& state, const BuiltUpdate& update, const geom::Image& frame, bool committed);

// Whether a tile of `frame` equals the canvas (rows compared top to bottom,
// stopping at the first difference).
bool tile_equal(const geom::Image& a, const geom::Image& b, const geom::Rect& r);

}  // namespace kova_screen::tile
