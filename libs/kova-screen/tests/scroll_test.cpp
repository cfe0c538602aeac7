/*
 * Exercises scroll detection and delta encoding on generated pages of text-like strokes. Most
 * tests put one page into the canvas of a tile state, derive a second frame by shifting or editing
 * it, encode that frame and inspect the operations or the state left behind. Refinement is checked
 * against a plain model written here, and kept row hashes against a second encode that starts
 * without them. Random content comes from fixed seeds, so a failing round can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>

#include <xxhash.h>

#include "kova/v1/screen.kova.hpp"
#include "kova_screen/tile.hpp"

namespace {

using kova_screen::geom::Image;
using kova_screen::geom::Rect;
using kova_screen::geom::TileSet;
using kova_screen::tile::TileState;

// Lines of random glyph-like strokes, every text line different.
std::vector<std::uint8_t> text_page(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4, 250);
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
      // Rows 4 to 14 of each 18-row line carry strokes, about one pixel in four; the other seven
      // rows are plain background and match between any two lines. The generator is drawn from
      // only on stroke rows.
      if (y % 18 > 3 && y % 18 < 15 && rng() % 4 == 0) p[0] = p[1] = p[2] = std::uint8_t(rng() % 60);
      p[3] = 255;
    }
  }
  return px;
}

// The result only points into px, so the vector must outlive it and keep its size.
Image image(const std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t h) {
  return Image{px.data(), std::size_t(w) * 4, w, h};
}

// A canvas state as after a committed full update of `px`.
TileState committed(const std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t h) {
  TileState s;
  s.reset(w, h);
  s.codec.cache.reset(32 << 20);
  s.canvas = px;
  // Undoes what reset asked for. With all_dirty off and an empty dirty set the encoder compares
  // nothing, so each test must mark its own dirt.
  s.full_pending = false;
  s.all_dirty = false;
  return s;
}

TEST(ScreenTileScroll, FortyRowTextScrollIsOneCopyThenTiles) {
  constexpr std::uint32_t W = 1280, H = 1024;
  const auto before = text_page(W, H, 3);
  // A 1024 × 768 region at (128, 128) moves up by 40 rows; new lines enter
  // at its bottom.
  auto after = before;
  const auto fresh = text_page(W, H, 99);
  for (std::uint32_t y = 128; y < 128 + 768; ++y) {
    // Row 128 takes row 168, and so on down to row 855, which takes row 895. Rows 856 to 895 would
    // read past the region and come from the fresh page instead.
    const std::uint32_t from = y + 40;
    const auto& src = from < 128 + 768 ? before : fresh;
    std::memcpy(&after[(std::size_t(y) * W + 128) * 4], &src[(std::size_t(from) * W + 128) * 4], 1024 * 4);
  }
  TileState s = committed(before, W, H);
  s.all_dirty = true;
  const TileSet none(s.grid.tiles());
  auto u = kova_screen::tile::screen_tiles_encode(s, image(after, W, H), none, 512);
  ASSERT_TRUE(u);
  const auto& ops = u->content.ops;
  ASSERT_FALSE(ops.empty());
  ASSERT_TRUE(ops[0].has_copy_source());
  // The source lies below the destination because the content moves up.
  EXPECT_EQ(ops[0].copy_source().y() - ops[0].dest().y(), 40);
  EXPECT_EQ(ops[0].copy_source().x(), ops[0].dest().x());
  EXPECT_EQ(ops[0].dest().x(), 128);
  EXPECT_EQ(ops[0].dest().width(), 1024u);
  // The 40 rows left over at the bottom cross 16 tiles, so about 16 pieces follow the copy.
  EXPECT_EQ(ops[0].dest().height(), 768u - 40u);
  std::size_t copies = 0;
  for (const auto& op : ops) copies += op.has_copy_source();
  EXPECT_EQ(copies, 1u);
  // Only the rows the copy does not cover travel as tiles: far fewer
  // operations than the region's 192 tiles.
  EXPECT_LT(ops.size(), 60u);
  EXPECT_TRUE(s.last_scroll.found);
  // The stored vector runs from source to destination, so upward movement is negative.
  EXPECT_EQ(s.last_scroll.dy, -40);

  // The same vector is tried first next time.
  kova_screen::tile::finish(s, *u, image(after, W, H), true);
  // The finish above made the canvas equal to after, so this second scroll is measured from there.
  // The last 40 rows of the region simply keep their content.
  auto again = after;
  for (std::uint32_t y = 128; y < 128 + 768 - 40; ++y)
    std::memcpy(&again[(std::size_t(y) * W + 128) * 4], &after[(std::size_t(y + 40) * W + 128) * 4], 1024 * 4);
  s.all_dirty = true;
  auto next = kova_screen::tile::screen_tiles_encode(s, image(again, W, H), none, 512);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->content.ops[0].has_copy_source());
  EXPECT_EQ(next->content.ops[0].copy_source().y() - next->content.ops[0].dest().y(), 40);
}

TEST(ScreenTileScroll, NoCopyForFewTilesShortOverlapOrInFlightSource) {
  constexpr std::uint32_t W = 1024, H = 768;
  const auto before = text_page(W, H, 5);
  const TileSet none(kova_screen::geom::Grid::of(W, H).tiles());
  // Moves a block up by dy inside its own bounds; its last dy rows keep their old content, so only
  // height - dy rows can match as a scroll.
  const auto shifted = [&](std::uint32_t x0, std::uint32_t width, std::uint32_t y0, std::uint32_t height, std::uint32_t dy) {
    auto after = before;
    for (std::uint32_t y = y0; y + dy < y0 + height; ++y)
      std::memcpy(&after[(std::size_t(y) * W + x0) * 4], &before[(std::size_t(y + dy) * W + x0) * 4], width * 4);
    return after;
  };
  const auto has_copy = [&](const std::vector<std::uint8_t>& after, const TileSet& in_flight) {
    TileState s = committed(before, W, H);
    s.all_dirty = true;
    // The grid has 192 tiles with at most four pieces each, so 4096 operations are never exceeded
    // and an empty result cannot come from the limit.
    auto u = kova_screen::tile::screen_tiles_encode(s, image(after, W, H), in_flight, 4096);
    return u && u->content.ops[0].has_copy_source();
  };
  // 7 tiles (one row of 448 pixels) never give a copy.
  EXPECT_FALSE(has_copy(shifted(0, 448, 0, 64, 20), none));
  // 256 rows moved by 230: 26 rows of overlap are too few.
  EXPECT_FALSE(has_copy(shifted(0, 512, 0, 256, 230), none));
  EXPECT_TRUE(has_copy(shifted(0, 512, 0, 256, 40), none));
  // The source reaches a tile of a not yet acknowledged update.
  TileSet flying(none.size());
  // The grid is 16 tiles across, so this is index 32. The copy would read rows 40 to 255 from
  // column 0 on, which includes that tile.
  flying.set(kova_screen::geom::Grid::of(W, H).across * 2);  // tile (0, 128)
  EXPECT_FALSE(has_copy(shifted(0, 512, 0, 256, 40), flying));
}

// Refinement as the rules state it, on whole flag vectors: the start
// column's flags, then each column's flags ANDed with the accepted run.
std::optional<kova_screen::scroll::Copy> refine_model(const Image& latest, const Image& canvas, const Rect& region,
                                                       const Rect& bounds, std::int32_t dx, std::int32_t dy,
                                                       std::int32_t centre) {
  using Flags = std::vector<std::uint8_t>;
  // The destination: the region after the move, cut to the bounds. Columns are counted from its
  // left edge, not from the tile grid.
  const Rect d = kova_screen::geom::intersect(Rect{region.x + dx, region.y + dy, region.width, region.height}, bounds);
  if (d.empty() || (dx == 0 && dy == 0) || d.height < 32) return std::nullopt;
  // Rounds up, so the last column may be narrow: 456 pixels give 8 columns, the last one 8 wide.
  const std::int32_t columns = (d.width + 63) / 64;
  const auto col = [&](std::int32_t c) { return Rect{d.x + c * 64, d.y, std::min(64, d.right() - d.x - c * 64), d.height}; };
  const auto flags = [&](std::int32_t c) { return kova_screen::scroll::row_matches(latest, canvas, col(c), dx, dy); };
  // At least 60 percent of the rows must match, in whole numbers: of 32 rows, 20 pass (200 >= 192)
  // and 19 do not (190).
  const auto enough = [](const Flags& f) {
    std::size_t n = 0;
    for (auto v : f) n += v;
    return n * 10 >= f.size() * 6;
  };
  // Returns start and length of the longest run of matching rows. A later run must be strictly
  // longer to win, so of equal runs the topmost is kept: 1,1,0,1,1 gives start 0, length 2.
  const auto longest = [](const Flags& f) {
    std::int32_t bs = 0, bl = 0, s = 0, l = 0;
    for (std::int32_t i = 0; i < std::int32_t(f.size()); ++i) {
      if (!f[std::size_t(i)]) {
        l = 0;
        continue;
      }
      if (l++ == 0) s = i;
      if (l > bl) bs = s, bl = l;
    }
    return std::pair{bs, bl};
  };
  // A centre outside the destination is clamped to its nearest column. With d.x = 40, centre 300
  // gives 260 / 64 = column 4.
  const std::int32_t start = std::clamp(centre - d.x, 0, d.width - 1) / 64;
  Flags f = flags(start);
  if (!enough(f)) return std::nullopt;
  auto [rs, rl] = longest(f);
  std::int32_t first = start, last = start;
  const auto width = [&](std::int32_t a, std::int32_t b) { return col(b).right() - col(a).x; };
  // Growth to the left ends before growth to the right begins, and the right side starts from the
  // run the left side has narrowed. Swapping the two could give another result.
  for (const std::int32_t step : {-1, 1}) {
    for (std::int32_t c = (step < 0 ? first : last) + step; c >= 0 && c < columns; c += step) {
      Flags own = flags(c);
      if (!enough(own)) break;
      // Rows outside the accepted run are dropped, so the run can only shrink as columns join.
      for (std::int32_t i = 0; i < d.height; ++i) own[std::size_t(i)] &= i >= rs && i < rs + rl;
      const auto [s, l] = longest(own);
      const std::int32_t nf = step < 0 ? c : first, nl = step < 0 ? last : c;
      // A column joins only if the area does not shrink. A 64-wide run of 100 rows covers 6400
      // pixels; a second column that cuts the run to 50 rows still covers 6400 and joins, while 49
      // rows give 6272 and end the growth.
      if (std::int64_t{width(nf, nl)} * l < std::int64_t{width(first, last)} * rl) break;
      first = nf, last = nl, rs = s, rl = l;
    }
  }
  // Checked again because joining columns may have shortened the run since the height test at the
  // top.
  if (rl < 32) return std::nullopt;
  const std::int32_t y0 = d.y + rs;
  // True only if all rl rows match over 4 pixels. The loops below use it to push each edge
  // outwards in steps of 4, by at most 64 pixels and never past the destination.
  const auto strip = [&](std::int32_t x) {
    return kova_screen::scroll::row_matches(latest, canvas, Rect{x, y0, 4, rl}, dx, dy) == Flags(std::size_t(rl), 1);
  };
  std::int32_t left = col(first).x, right = col(last).right();
  for (std::int32_t k = 4; k <= 64 && left - 4 >= d.x && strip(left - 4); k += 4) left -= 4;
  for (std::int32_t k = 4; k <= 64 && right + 4 <= d.right() && strip(right); k += 4) right += 4;
  // The source is the destination moved back by the vector.
  return kova_screen::scroll::Copy{Rect{left - dx, y0 - dy, right - left, rl}, Rect{left, y0, right - left, rl}};
}

// Moved blocks with damaged rows and columns of varied extent: refinement
// finds what the rules find.
TEST(ScreenTileScroll, RefinementFollowsTheColumnRules) {
  constexpr std::uint32_t W = 520, H = 300;
  std::mt19937 rng(21);
  int copies = 0;
  for (int round = 0; round < 200; ++round) {
    const auto canvas = text_page(W, H, std::uint32_t(round));
    auto latest = text_page(W, H, std::uint32_t(round) + 1000);
    const std::int32_t dx = std::int32_t(rng() % 9) - 4, dy = std::int32_t(rng() % 81) - 40;
    const std::int32_t x0 = std::int32_t(rng() % 120), x1 = std::int32_t(W) - std::int32_t(rng() % 120);
    const std::int32_t y0 = std::int32_t(rng() % 60), y1 = std::int32_t(H) - std::int32_t(rng() % 60);
    // The limits keep the source inside the canvas: with dy = -40 the last row written is at most
    // 259, which reads row 299.
    for (std::int32_t y = std::max(y0, dy); y < std::min(y1, std::int32_t(H) + dy); ++y)
      for (std::int32_t x = std::max(x0, dx); x < std::min(x1, std::int32_t(W) + dx); ++x)
        std::memcpy(&latest[(std::size_t(y) * W + std::size_t(x)) * 4], &canvas[(std::size_t(y - dy) * W + std::size_t(x - dx)) * 4], 4);
    // Damage: bars of rows over part of the width, narrow bars, and combs
    // of rows every p rows (runs of equal length).
    const auto damage = [&](std::uint32_t y, std::uint32_t h, std::uint32_t x, std::uint32_t w) {
      // Flipping bits of the first byte makes a copied pixel differ from its source. Where two
      // damaged areas cross, the second flip restores it.
      for (std::uint32_t yy = y; yy < std::min(H, y + h); ++yy)
        for (std::uint32_t xx = x; xx < std::min(W, x + w); ++xx) latest[(std::size_t(yy) * W + xx) * 4] ^= 0x55;
    };
    for (int k = int(rng() % 6); k > 0; --k) {
      const std::uint32_t y = rng() % H, h = 1 + rng() % 40, x = rng() % W;
      damage(y, h, x, rng() % 2 ? 1 + rng() % W : 1 + rng() % 80);
    }
    if (rng() % 2 != 0) {
      // Damaged rows lie 35 to 74 apart, leaving clean runs of at least 34 rows between them, just
      // above the minimum of 32.
      const std::uint32_t p = 35 + rng() % 40, x = rng() % W, w = 1 + rng() % W;
      for (std::uint32_t y = rng() % p; y < H; y += p) damage(y, 1, x, w);
    }
    const Image a = image(latest, W, H), b = image(canvas, W, H);
    const Rect region{0, 0, std::int32_t(W), std::int32_t(H)};
    // At most 63 + 456 = 519 across and 63 + 236 = 299 down, so the bounds stay inside the frame.
    const Rect bounds{std::int32_t(rng() % 64), std::int32_t(rng() % 64), std::int32_t(W) - 64, std::int32_t(H) - 64};
    const std::int32_t centre = std::int32_t(rng() % W);
    const auto got = kova_screen::scroll::refine_scroll(a, b, region, bounds, dx, dy, centre);
    const auto want = refine_model(a, b, region, bounds, dx, dy, centre);
    ASSERT_EQ(got.has_value(), want.has_value()) << "round " << round;
    if (got) {
      EXPECT_EQ(*got, *want) << "round " << round;
    }
    copies += got.has_value();
  }
  // Guards against rounds that agree only because both sides find nothing.
  EXPECT_GT(copies, 50);
}

TEST(ScreenTileScroll, UnchangedFrameGivesNoUpdateAndClearsDirt) {
  const auto px = text_page(256, 256, 1);
  TileState s = committed(px, 256, 256);
  // The rectangle touches four tiles, all equal to the canvas, so the encoder compares them and
  // then drops the dirt without a finish.
  s.mark_dirty(Rect{10, 10, 100, 100});
  EXPECT_FALSE(kova_screen::tile::screen_tiles_encode(s, image(px, 256, 256), TileSet(16), 512));
  EXPECT_FALSE(s.dirty.any());
}

TEST(ScreenTileScroll, TooManyOperationsDropTheDeltaAndAskForAFullUpdate) {
  constexpr std::uint32_t W = 64 * 26, H = 64 * 20;  // 520 tiles
  const auto before = text_page(W, H, 1);
  const auto after = text_page(W, H, 2);
  TileState s = committed(before, W, H);
  s.all_dirty = true;
  // Two unrelated pages differ in every tile, and 520 tiles need more than 512 operations.
  EXPECT_FALSE(kova_screen::tile::screen_tiles_encode(s, image(after, W, H), TileSet(520), 512));
  EXPECT_TRUE(s.full_pending);
  // The tiles were offered to the cache while encoding; an empty set and zero use show that the
  // offers were withdrawn.
  EXPECT_TRUE(s.codec.cache.in_transit.empty());
  EXPECT_EQ(s.codec.cache.in_use, 0u);
}

// Row hashes kept from update to update must vote as freshly computed ones
// would: after votes, repeats, partial updates under the strip and refusals.
TEST(ScreenTileScroll, KeptRowHashesVoteAsFreshOnes) {
  constexpr std::uint32_t W = 1024, H = 768;
  std::vector<std::uint8_t> frame = text_page(W, H, 8);
  TileState s = committed(frame, W, H);
  const TileSet none(s.grid.tiles());
  std::uint32_t seed = 20;
  // Moves the area of 896 by 640 pixels at (64, 64) up by dy. It reads frame by reference, so each
  // step starts from the last committed picture, and a new seed gives each step different incoming
  // lines.
  const auto scroll = [&](std::uint32_t dy) {
    const auto fresh = text_page(W, H, ++seed);
    auto next = frame;
    for (std::uint32_t y = 64; y < 704; ++y) {
      const auto& src = y + dy < 704 ? frame : fresh;
      std::memcpy(&next[(std::size_t(y) * W + 64) * 4], &src[(std::size_t(y + dy < 704 ? y + dy : y) * W + 64) * 4], 896 * 4);
    }
    return next;
  };
  // Joins operations and payloads into one string, so equal strings mean the same update byte for
  // byte.
  const auto encoded = [](const std::optional<kova_screen::tile::BuiltUpdate>& u) {
    std::string out;
    if (!u) return out;
    for (const auto& op : u->content.ops) out += op.encode(kova_wire::Profile::Strict);
    for (const auto& p : u->content.payloads) out.append(p.begin(), p.end());
    return out;
  };
  struct Step {
    std::uint32_t dy;  // 0: a small edit under the strip instead of a scroll
    bool commit;
    bool kept;  // the canvas's hashes are at hand before it
  };
  // Each scroll differs from the one before, so that every one is a vote.
  for (const Step step : {Step{40, true, false}, Step{24, true, true}, Step{40, false, true}, Step{16, true, true},
                          Step{0, true, true}, Step{24, true, false}}) {
    // A committed scroll leaves its hashes for the next step. The uncommitted one changes nothing,
    // so the older hashes are still there after it. The small edit is committed under the strip
    // without new hashes, so the last step finds none.
    EXPECT_EQ(!s.strip_hashes.canvas_strip.empty(), step.kept) << "dy " << step.dy;
    auto next = step.dy != 0 ? scroll(step.dy) : frame;
    if (step.dy == 0) {
      for (std::uint32_t y = 300; y < 310; ++y) std::memset(&next[(std::size_t(y) * W + 500) * 4], 9, 40 * 4);
      // Two tiles are marked and all_dirty stays off, so the encoder compares just these.
      s.mark_dirty(Rect{500, 300, 40, 10});
    } else {
      s.all_dirty = true;
    }
    // Copied before either encode, because encoding changes the codec state and the last scroll.
    // Both runs must start equal except for the hashes.
    TileState fresh = s;
    fresh.strip_hashes = {};
    const auto kept = kova_screen::tile::screen_tiles_encode(s, image(next, W, H), none, 4096);
    const auto plain = kova_screen::tile::screen_tiles_encode(fresh, image(next, W, H), none, 4096);
    ASSERT_TRUE(kept);
    EXPECT_EQ(encoded(kept), encoded(plain)) << "dy " << step.dy;
    if (step.dy != 0) {
      EXPECT_TRUE(kept->content.ops[0].has_copy_source()) << "dy " << step.dy;
    }
    kova_screen::tile::finish(s, *kept, image(next, W, H), step.commit);
    // After an uncommitted step the canvas still shows the old frame, and the next scroll must be
    // built from that.
    if (step.commit) frame = next;
    if (!step.commit) s.all_dirty = true;
  }
}

// The row hashes take a vectorised path on some machines: they must stay the
// library's XXH3-64 of each row, for every length class of the hash (up to
// 16, 128 and 240 bytes, and the long form with and without a partial stripe).
TEST(ScreenTileScroll, RowHashesAreXxh3OfEachRow) {
  constexpr std::uint32_t W = 300, H = 5;
  const auto px = text_page(W, H, 4);
  const Image img = image(px, W, H);
  // Widths are in pixels of 4 bytes: 4, 32 and 60 give 16, 128 and 240 bytes, the upper ends of
  // the short classes. 64 gives 256 bytes, four whole 64-byte stripes, and 65 leaves a partial
  // one.
  for (const std::int32_t width : {1, 3, 4, 30, 32, 59, 60, 64, 65, 256, 257, 299}) {
    // The rectangle ends at the right edge and starts at row 1, so an error in the row or column
    // offset shows up in the hashes.
    const Rect r{std::int32_t(W) - width, 1, width, 3};
    const auto hashes = kova_screen::scroll::row_hashes(img, r);
    ASSERT_EQ(hashes.size(), 3u);
    for (std::int32_t y = 0; y < 3; ++y)
      EXPECT_EQ(hashes[std::size_t(y)], XXH3_64bits(img.row(r.y + y) + std::size_t(r.x) * 4, std::size_t(width) * 4))
          << "width " << width << " row " << y;
  }
}

TEST(ScreenTileGeom, CutAroundKeepsAboveBelowLeftRight) {
  Rect out[4];
  // The pieces above and below take the full width; left and right take only rows 16 to 47, so no
  // pixel is covered twice.
  ASSERT_EQ(kova_screen::geom::cut_around(Rect{0, 0, 64, 64}, Rect{16, 16, 32, 32}, out), 4);
  EXPECT_EQ(out[0], (Rect{0, 0, 64, 16}));
  EXPECT_EQ(out[1], (Rect{0, 48, 64, 16}));
  EXPECT_EQ(out[2], (Rect{0, 16, 16, 32}));
  EXPECT_EQ(out[3], (Rect{48, 16, 16, 32}));
  // The hole reaches past the tile on three sides, so only rows 0 to 9 remain.
  ASSERT_EQ(kova_screen::geom::cut_around(Rect{0, 0, 64, 64}, Rect{0, 10, 100, 100}, out), 1);
  EXPECT_EQ(out[0], (Rect{0, 0, 64, 10}));
  // The hole starts at x = 64, the tile's exclusive right edge, so they share no pixel and the
  // tile comes back whole.
  ASSERT_EQ(kova_screen::geom::cut_around(Rect{0, 0, 64, 64}, Rect{64, 0, 10, 10}, out), 1);
  EXPECT_EQ(out[0], (Rect{0, 0, 64, 64}));
}

}  // namespace
