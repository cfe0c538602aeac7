/*
 * Turns the difference between a new frame and the canvas, a copy of the picture that committed
 * updates add up to, into tile operations. A caller resets the state, marks dirt, builds an update
 * with one of the two encoders, then hands that update and the same frame to finish. Encoding
 * leaves the canvas as it is; a committed finish copies the changed tiles in and clears the dirt.
 * The strip hashes of the state follow the same path: gathered for the frame while encoding,
 * adopted for the canvas on commit.
 */
#include "kova_screen/tile.hpp"

#include <algorithm>
#include <cstring>

#include "kova/v1/common.kova.hpp"

namespace kova_screen::tile {

namespace {

using geom::Rect;

kova::v1::Rect rect_proto(const Rect& r) {
  kova::v1::Rect p;
  p.set_x(r.x);
  p.set_y(r.y);
  p.set_width(std::uint32_t(r.width));
  p.set_height(std::uint32_t(r.height));
  return p;
}

void copy_rect(std::uint8_t* dst, std::size_t dst_stride, const geom::Image& src, const Rect& r) {
  for (std::int32_t y = r.y; y < r.bottom(); ++y)
    std::memcpy(dst + std::size_t(y) * dst_stride + std::size_t(r.x) * 4, src.row(y) + std::size_t(r.x) * 4,
                std::size_t(r.width) * 4);
}

// Before a committed update enters the canvas: the canvas's strip hashes
// stay valid when the update changes no tile under their strip. The latest
// frame's hashes of this update take their place when every tile under
// their strip was compared with the frame (a candidate), since the canvas
// then equals the frame there: changed tiles are copied, the others were
// found equal.
void keep_strip_hashes(TileState& state, const BuiltUpdate& update) {
  scroll::StripHashes& h = state.strip_hashes;
  const geom::Grid& grid = state.grid;
  // Tests each tile that r touches. The edges bottom and right are exclusive, hence the minus one:
  // with 64-pixel tiles, rows 64 to 127 end at bottom 128, and 127 / 64 keeps the loop in tile row
  // 1.
  const auto all_of = [&](const geom::TileSet& set, const Rect& r) {
    for (std::int32_t ty = r.y / geom::kTileSide; ty <= (r.bottom() - 1) / geom::kTileSide; ++ty)
      for (std::int32_t tx = r.x / geom::kTileSide; tx <= (r.right() - 1) / geom::kTileSide; ++tx)
        if (!set.test(std::uint32_t(ty) * grid.across + std::uint32_t(tx))) return false;
    return true;
  };
  const bool compared_everywhere = update.full || state.all_dirty || !state.dirty.allocated();
  if (!h.latest_strip.empty() && !update.full && (compared_everywhere || all_of(state.dirty, h.latest_strip))) {
    h.canvas_strip = h.latest_strip;
    // The swap leaves the outdated canvas hashes in latest; emptying latest_strip below marks them
    // as unusable.
    h.canvas.swap(h.latest);
  } else if (!h.canvas_strip.empty() && (update.full || grid.touches(update.changed, h.canvas_strip))) {
    h.canvas_strip = {};
  }
  h.latest_strip = {};
}

}  // namespace

void TileState::reset(std::uint32_t width, std::uint32_t height) {
  valid = true;
  grid = geom::Grid::of(width, height);
  // The width is widened first so that the whole product is computed as std::size_t rather than in
  // 32 bits.
  canvas.assign(std::size_t(width) * height * 4, 0);
  dirty = geom::TileSet(grid.tiles());
  full_pending = true;
  all_dirty = true;
  strip_hashes.canvas_strip = {};
  strip_hashes.latest_strip = {};
}

void TileState::mark_dirty(const Rect& r) {
  // The encoder treats an unallocated set as everything dirty. Once it exists, only marked tiles
  // are compared unless all_dirty is set.
  if (!dirty.allocated()) dirty = geom::TileSet(grid.tiles());
  grid.mark(dirty, r);
}

bool tile_equal(const geom::Image& a, const geom::Image& b, const Rect& r) {
  const std::size_t bytes = std::size_t(r.width) * 4, at = std::size_t(r.x) * 4;
  // Rows of a tile lie a whole frame row apart, which the hardware does not
  // fetch ahead: the rows a few places down are asked for while this one is
  // compared, so that a tile of equal rows does not wait on each in turn.
  constexpr std::int32_t kAhead = 4;
  const auto fetch = [&](std::int32_t y) {
    // One request per 64 bytes: a row of 64 pixels is 256 bytes, so four requests for each image.
    for (std::size_t o = 0; o < bytes; o += 64) {
      __builtin_prefetch(a.row(y) + at + o);
      __builtin_prefetch(b.row(y) + at + o);
    }
  };
  // Primes the first four rows; the loop below then stays four ahead, asking for row 4 while it
  // compares row 0. The bounds keep both from reaching past a short piece.
  for (std::int32_t y = r.y; y < std::min(r.y + kAhead, r.bottom()); ++y) fetch(y);
  for (std::int32_t y = r.y; y < r.bottom(); ++y) {
    if (y + kAhead < r.bottom()) fetch(y + kAhead);
    if (std::memcmp(a.row(y) + at, b.row(y) + at, bytes) != 0) return false;
  }
  return true;
}

BuiltUpdate screen_tiles_full(TileState& state, const geom::Image& frame) {
  state.strip_hashes.latest_strip = {};
  BuiltUpdate u;
  u.full = true;
  const std::uint32_t tiles = state.grid.tiles();
  u.changed = geom::TileSet(tiles);
  u.changed.set_all();
  std::vector<codec::PieceJob> jobs(tiles);
  // The second value counts the tiles still to come after this one: 2, 1, 0 for three tiles.
  for (std::uint32_t n = 0; n < tiles; ++n) jobs[n] = codec::PieceJob{state.grid.tile_rect(n), tiles - 1 - n};
  codec::encode_tiles(state.codec, frame, jobs, true, u.content);
  return u;
}

// An empty result has two meanings, told apart by full_pending: nothing changed and the dirt is
// settled, or the delta exceeded max_ops and a full update is wanted instead.
std::optional<BuiltUpdate> screen_tiles_encode(TileState& state, const geom::Image& frame,
                                               const geom::TileSet& in_flight, std::uint32_t max_ops) {
  const geom::Grid& grid = state.grid;
  const geom::Image canvas = state.canvas_image();
  // Hashes left from an earlier, uncommitted encode belong to another frame and must not be
  // adopted for this one.
  state.strip_hashes.latest_strip = {};
  BuiltUpdate u;
  u.changed = geom::TileSet(grid.tiles());
  const auto consider = [&](std::uint32_t n) {
    if (!tile_equal(frame, canvas, grid.tile_rect(n))) u.changed.set(n);
  };
  if (state.all_dirty || !state.dirty.allocated()) {
    for (std::uint32_t n = 0; n < grid.tiles(); ++n) consider(n);
  } else {
    state.dirty.each(consider);
  }
  const std::uint32_t changed = u.changed.count();
  if (changed == 0) {
    state.all_dirty = false;
    if (state.dirty.allocated()) state.dirty.clear();
    return std::nullopt;
  }

  std::optional<scroll::Copy> copy;
  if (changed >= kCopyMinTiles)
    copy = scroll::detect_copy(frame, canvas, grid, u.changed, in_flight, state.last_scroll, &state.strip_hashes);
  // The copy goes first because its source was matched against the canvas as it stands before this
  // update's tiles are drawn.
  if (copy) {
    kova::v1::ScreenOp op;
    op.set_dest(rect_proto(copy->dest));
    op.set_copy_source(rect_proto(copy->source));
    u.content.push_op(std::move(op));
  }

  geom::TileSet send = u.changed;
  // Tiles in flight are sent again even where they equal the canvas; the equality test below skips
  // them for that reason.
  send.unite(in_flight);
  const std::uint32_t to_send = send.count();
  const bool many = to_send > kManyTiles;
  std::uint32_t remaining = to_send;
  std::vector<codec::PieceJob> jobs;
  send.each([&](std::uint32_t n) {
    --remaining;
    const Rect r = grid.tile_rect(n);
    Rect pieces[4];
    int count = 1;
    pieces[0] = r;
    // Only the parts of the tile outside the copy's destination remain, up to four. All pieces of
    // one tile share the same remaining count.
    if (copy) count = geom::cut_around(r, copy->dest, pieces);
    const bool flying = in_flight.test(n);
    for (int i = 0; i < count; ++i) {
      if (!flying && tile_equal(frame, canvas, pieces[i])) continue;
      jobs.push_back(codec::PieceJob{pieces[i], remaining});
    }
  });
  codec::encode_tiles(state.codec, frame, jobs, many, u.content);

  if (u.content.ops.size() > max_ops) {
    // Takes back the cache offers made while encoding, since this content is dropped. The dirt
    // stays.
    state.codec.cache.withdraw(u.content.offered);
    state.full_pending = true;
    return std::nullopt;
  }
  return u;
}

void finish(TileState& state, const BuiltUpdate& update, const geom::Image& frame, bool committed) {
  // Canvas and dirt stay untouched, so the next encode compares against the same picture again.
  if (!committed) return;
  // Must run before the dirt is cleared below: it reads all_dirty and dirty to learn which tiles
  // were compared.
  keep_strip_hashes(state, update);
  const std::size_t stride = std::size_t(state.grid.width) * 4;
  if (update.full) {
    copy_rect(state.canvas.data(), stride, frame,
              Rect{0, 0, std::int32_t(state.grid.width), std::int32_t(state.grid.height)});
    state.full_pending = false;
  } else {
    // Tiles sent only because they were in flight already equal the canvas, so the changed set is
    // enough.
    update.changed.each([&](std::uint32_t n) { copy_rect(state.canvas.data(), stride, frame, state.grid.tile_rect(n)); });
  }
  state.all_dirty = false;
  if (state.dirty.allocated()) state.dirty.clear();
}

}  // namespace kova_screen::tile
