/*
 * Looks for a rectangle of the canvas that reappears, shifted, in the latest image. detect_copy
 * first retries the vector of the previous call, then lets matching row hashes of a central strip
 * vote for a vertical shift. Either way refine_scroll decides by comparing pixels, so hashes only
 * propose. The caller's ScrollVector and optional StripHashes carry state between calls: the
 * vector is rewritten by every call, and the canvas hashes are reused as long as the strip
 * rectangle stays the same.
 */
#include "kova_screen/scroll.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include <xxhash.h>
#if defined(__x86_64__)
// The library's run-time choice of the widest vector unit for XXH3.
#include <xxh_x86dispatch.h>
#endif

namespace kova_screen::scroll {

#if defined(KOVA_SCREEN_ROW_HASH_AVX2)
namespace detail {
// Declared by hand, so the signature has to stay in step with the definition in row_hash_avx2.cpp.
void hash_rows_avx2(const std::uint8_t* first, std::size_t stride, std::size_t bytes, std::size_t rows,
                    std::uint64_t* out);
}
#endif

namespace {

using geom::Rect;

// Fewest rows a copy may have, tested on the candidate area and again on the final run.
constexpr std::int32_t kMinRun = 32;
// Width in pixels of a comparison column, and also the furthest each edge may creep outwards at
// the end of refine_scroll.
constexpr std::int32_t kColumn = 64;

// Pixel (x, y) of latest is compared with (x - dx, y - dy) of canvas, four bytes per pixel.
// Nothing is clipped here, so the caller must keep both blocks inside their images.
bool strip_matches(const geom::Image& latest, const geom::Image& canvas, std::int32_t x, std::int32_t width,
                   std::int32_t y0, std::int32_t rows, std::int32_t dx, std::int32_t dy) {
  for (std::int32_t y = y0; y < y0 + rows; ++y) {
    if (std::memcmp(latest.row(y) + std::size_t(x) * 4, canvas.row(y - dy) + std::size_t(x - dx) * 4,
                    std::size_t(width) * 4) != 0)
      return false;
  }
  return true;
}

}  // namespace

namespace {

// Row numbers by their hash: open addressing with linear probing over a
// power-of-two table at most half full. A hash held by more than one row
// answers -1, one held by none -2.
class RowIndex {
 public:
  explicit RowIndex(const std::vector<std::uint64_t>& rows) {
    // Staying at most half full guarantees an empty slot, without which probe would never stop on
    // an absent hash. 100 rows get 256 slots.
    std::size_t size = 16;
    while (size < 2 * rows.size()) size *= 2;
    mask_ = size - 1;
    slots_.assign(size, Slot{0, kNone});
    for (std::size_t r = 0; r < rows.size(); ++r) {
      Slot& s = slots_[probe(rows[r])];
      // A third occurrence lands here too: -1 differs from kNone, so the slot still counts as
      // taken.
      if (s.row == kNone) s = Slot{rows[r], std::int32_t(r)};
      else s.row = -1;
    }
  }
  std::int32_t find(std::uint64_t hash) const { return slots_[probe(hash)].row; }

 private:
  static constexpr std::int32_t kNone = -2;
  struct Slot {
    std::uint64_t hash;
    std::int32_t row;
  };
  // Returns the slot holding the hash or the first empty one on its path, which serves both
  // insertion and lookup. The high half is folded in before masking.
  std::size_t probe(std::uint64_t hash) const {
    std::size_t i = std::size_t(hash ^ hash >> 32) & mask_;
    while (slots_[i].row != kNone && slots_[i].hash != hash) i = (i + 1) & mask_;
    return i;
  }
  std::size_t mask_ = 0;
  std::vector<Slot> slots_;
};

// Both branches compute the same XXH3 value, so hashes from either can be compared. A height of
// zero or less gives an empty vector.
void hash_rows_into(const geom::Image& image, const Rect& r, std::vector<std::uint64_t>& out) {
  out.resize(std::size_t(std::max(r.height, 0)));
#if defined(KOVA_SCREEN_ROW_HASH_AVX2)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && r.height > 0) {
    detail::hash_rows_avx2(image.row(r.y) + std::size_t(r.x) * 4, image.stride, std::size_t(r.width) * 4,
                           out.size(), out.data());
    return;
  }
#endif
  for (std::int32_t y = 0; y < r.height; ++y)
    out[std::size_t(y)] = XXH3_64bits(image.row(r.y + y) + std::size_t(r.x) * 4, std::size_t(r.width) * 4);
}

}  // namespace

std::vector<std::uint64_t> row_hashes(const geom::Image& image, const Rect& r) {
  std::vector<std::uint64_t> out;
  hash_rows_into(image, r, out);
  return out;
}

// Entry i is 1 when row column.y + i of latest equals the canvas row it would have come from, else
// 0.
std::vector<std::uint8_t> row_matches(const geom::Image& latest, const geom::Image& canvas, const Rect& column,
                                      std::int32_t dx, std::int32_t dy) {
  std::vector<std::uint8_t> out(std::size_t(std::max(column.height, 0)));
  const std::size_t bytes = std::size_t(column.width) * 4;
  for (std::int32_t i = 0; i < column.height; ++i) {
    const std::int32_t y = column.y + i;
    out[std::size_t(i)] = std::memcmp(latest.row(y) + std::size_t(column.x) * 4,
                                      canvas.row(y - dy) + std::size_t(column.x - dx) * 4, bytes) == 0;
  }
  return out;
}

// Grows a block from the column nearest centre_x. The run of rows only ever shrinks to a part of
// itself, so columns accepted earlier still match and the resulting dest equals its source byte
// for byte.
std::optional<Copy> refine_scroll(const geom::Image& latest, const geom::Image& canvas, const Rect& region,
                                  const Rect& bounds, std::int32_t dx, std::int32_t dy, std::int32_t centre_x) {
  // Shifting region before clipping keeps every source pixel inside region as well as every
  // destination pixel inside bounds.
  const Rect d = geom::intersect(Rect{region.x + dx, region.y + dy, region.width, region.height}, bounds);
  if (d.empty() || (dx == 0 && dy == 0) || d.height < kMinRun) return std::nullopt;
  const std::size_t rows = std::size_t(d.height);
  // Rounded up, so the last column may be narrow: a width of 200 gives four columns, the last 8
  // pixels wide.
  const std::int32_t columns = (d.width + kColumn - 1) / kColumn;
  const auto column_rect = [&](std::int32_t c) {
    const std::int32_t x = d.x + c * kColumn;
    return Rect{x, d.y, std::min(kColumn, d.right() - x), d.height};
  };
  const std::int32_t start = std::clamp(centre_x - d.x, 0, d.width - 1) / kColumn;

  // Rows whose whole width across D matches need no per-column comparison:
  // one comparison per row answers every column of it. A column is then
  // known by its misses, the other rows that do not match in it (ascending),
  // and a set of flags by its misses within the rows it is limited to.
  const std::vector<std::uint8_t> whole = row_matches(latest, canvas, d, dx, dy);
  std::vector<std::int32_t> partial;
  for (std::size_t i = 0; i < rows; ++i)
    if (!whole[i]) partial.push_back(std::int32_t(i));
  const auto column_misses = [&](std::int32_t c, std::vector<std::int32_t>& misses) {
    const Rect col = column_rect(c);
    const std::size_t bytes = std::size_t(col.width) * 4;
    misses.clear();
    for (const std::int32_t i : partial) {
      const std::int32_t y = col.y + i;
      if (std::memcmp(latest.row(y) + std::size_t(col.x) * 4, canvas.row(y - dy) + std::size_t(col.x - dx) * 4, bytes) != 0)
        misses.push_back(i);
    }
  };
  // At least 60% of the rows must match: of 100 rows, 40 may miss.
  const auto enough = [&](const std::vector<std::int32_t>& misses) {
    return (rows - misses.size()) * 10 >= rows * 6;
  };
  // The longest run of matching rows within [from, from + len): start and
  // length, the first of equal runs; (0, 0) when none.
  const auto longest_within = [](const std::vector<std::int32_t>& misses, std::int32_t from, std::int32_t len) {
    // Walks the gaps between misses. With misses 3 and 10 in [0, 20) the gaps are 3, 6 and 9 rows
    // long, giving (11, 9).
    std::pair<std::int32_t, std::int32_t> best{0, 0};
    std::int32_t at = from;
    const auto take = [&](std::int32_t end) {
      if (end - at > best.second) best = {at, end - at};
    };
    for (auto it = std::lower_bound(misses.begin(), misses.end(), from); it != misses.end() && *it < from + len; ++it) {
      take(*it);
      at = *it + 1;
    }
    // The stretch after the last miss has no miss to close it.
    take(from + len);
    return best;
  };
  std::vector<std::int32_t> misses;
  column_misses(start, misses);
  if (!enough(misses)) return std::nullopt;
  std::int32_t run_start = 0, run_len = 0;
  std::tie(run_start, run_len) = longest_within(misses, 0, std::int32_t(rows));
  std::int32_t first = start, last = start;
  const auto width_of = [&](std::int32_t a, std::int32_t b) { return column_rect(b).right() - column_rect(a).x; };

  // Walks outwards from the block and stops at the first column that is refused, so the block
  // stays contiguous.
  const auto extend = [&](std::int32_t step) {
    for (std::int32_t c = (step < 0 ? first : last) + step; c >= 0 && c < columns; c += step) {
      column_misses(c, misses);
      if (!enough(misses)) return;
      // The accepted rows are one run: the combined flags are the column's
      // own within it.
      const auto [s, l] = longest_within(misses, run_start, run_len);
      const std::int32_t nf = step < 0 ? c : first, nl = step < 0 ? last : c;
      // A column may shorten the run if the area does not shrink. From 64 by 100, a run of 60 is
      // taken (128 * 60 = 7680 against 6400), one of 45 is not (5760).
      if (std::int64_t{width_of(nf, nl)} * l < std::int64_t{width_of(first, last)} * run_len) return;
      first = nf;
      last = nl;
      run_start = s;
      run_len = l;
    }
  };
  // The walk to the right starts from the run as the left walk left it.
  extend(-1);
  extend(+1);
  // Enough matching rows can still be scattered, leaving no run of useful length.
  if (run_len < kMinRun) return std::nullopt;

  const std::int32_t y0 = d.y + run_start;
  std::int32_t left = column_rect(first).x, right = column_rect(last).right();
  // A refused column may match in the part next to the block, so the edge moves on in 4-pixel
  // steps over the final rows, never past d.
  for (std::int32_t k = 4; k <= kColumn && left - 4 >= d.x; k += 4) {
    if (!strip_matches(latest, canvas, left - 4, 4, y0, run_len, dx, dy)) break;
    left -= 4;
  }
  for (std::int32_t k = 4; k <= kColumn && right + 4 <= d.right(); k += 4) {
    if (!strip_matches(latest, canvas, right, 4, y0, run_len, dx, dy)) break;
    right += 4;
  }
  const Rect dest{left, y0, right - left, run_len};
  return Copy{Rect{dest.x - dx, dest.y - dy, dest.width, dest.height}, dest};
}

std::optional<Copy> try_scroll_vector(const geom::Image& latest, const geom::Image& canvas, const geom::Grid& grid,
                                      const Rect& bounds, const geom::TileSet& in_flight, std::int32_t dx,
                                      std::int32_t dy) {
  const Rect region{0, 0, std::int32_t(grid.width), std::int32_t(grid.height)};
  auto copy = refine_scroll(latest, canvas, region, bounds, dx, dy, bounds.x + bounds.width / 2);
  // A source touching any in_flight tile rules the copy out, however well the pixels match.
  if (copy && grid.touches(in_flight, copy->source)) return std::nullopt;
  return copy;
}

// The hash search yields vertical shifts only; a dx other than zero can enter only through the
// caller's last.
std::optional<Copy> detect_copy(const geom::Image& latest, const geom::Image& canvas, const geom::Grid& grid,
                                const geom::TileSet& changed, const geom::TileSet& in_flight, ScrollVector& last,
                                StripHashes* hashes) {
  Rect bounds;
  changed.each([&](std::uint32_t n) { bounds = geom::bounding(bounds, grid.tile_rect(n)); });

  std::optional<Copy> copy;
  // Tried before any hashing, so a scroll that continues at the same vector skips the search.
  if (last.found) copy = try_scroll_vector(latest, canvas, grid, bounds, in_flight, last.dx, last.dy);
  if (!copy && bounds.width >= 256 && bounds.height >= 128) {
    // Half the width but at least 256 pixels, centred: bounds 1000 wide give a strip of 500
    // starting 250 in.
    const std::int32_t strip_w = std::max(256, bounds.width / 2);
    const Rect strip{bounds.x + (bounds.width - strip_w) / 2, bounds.y, strip_w, bounds.height};
    StripHashes local;
    StripHashes& h = hashes ? *hashes : local;
    // Only the rectangle is compared, not the pixels. A caller that passes hashes must invalidate
    // canvas_strip or update the hashes when canvas changes inside the strip.
    if (h.canvas_strip != strip) {
      hash_rows_into(canvas, strip, h.canvas);
      h.canvas_strip = strip;
    }
    hash_rows_into(latest, strip, h.latest);
    h.latest_strip = strip;
    const std::vector<std::uint64_t>& old_rows = h.canvas;
    const std::vector<std::uint64_t>& new_rows = h.latest;
    // Canvas rows by hash; a hash met twice indexes nothing.
    const RowIndex index(old_rows);
    // Votes by dy + height - 1: dy lies within ±(height - 1).
    std::vector<std::int32_t> votes(std::size_t(2 * strip.height), 0);
    // Rows that stayed in place, are ambiguous or are unknown cast no vote. At height 200, new row
    // 10 found at old row 40 votes in slot 169, which is decoded below as dy -30.
    for (std::int32_t y = 0; y < strip.height; ++y) {
      const std::int32_t r = index.find(new_rows[std::size_t(y)]);
      if (r >= 0 && r != y) ++votes[std::size_t(y - r + strip.height - 1)];
    }
    std::vector<std::pair<std::int32_t, std::int32_t>> candidates;  // dy, votes
    for (std::size_t i = 0; i < votes.size(); ++i)
      if (votes[i] >= 4) candidates.emplace_back(std::int32_t(i) - strip.height + 1, votes[i]);
    // Most votes first, then the smaller shift, then the negative one. Each dy occurs once, so the
    // order is fully determined.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      if (std::abs(a.first) != std::abs(b.first)) return std::abs(a.first) < std::abs(b.first);
      return a.first < b.first;
    });
    for (std::size_t i = 0; i < candidates.size() && i < 3; ++i) {
      const std::int32_t dy = candidates[i].first;
      // Counts all overlapping rows, including repeated ones that could not vote.
      std::int64_t agreement = 0;
      for (std::int32_t y = std::max(0, dy); y < strip.height && y - dy < strip.height; ++y)
        agreement += new_rows[std::size_t(y)] == old_rows[std::size_t(y - dy)];
      // Measured against the full strip height, not the overlap: at height 200 it takes 120 equal
      // rows, so a shift of 90, which overlaps 110, cannot pass.
      if (agreement * 10 < std::int64_t{strip.height} * 6) continue;
      const Rect region{0, 0, std::int32_t(grid.width), std::int32_t(grid.height)};
      copy = refine_scroll(latest, canvas, region, bounds, 0, dy, strip.x + strip.width / 2);
      if (copy && grid.touches(in_flight, copy->source)) copy.reset();
      // The first candidate to pass the agreement test is the only one refined, even if that
      // yields no copy.
      break;
    }
  }
  // A call without a copy clears the vector, so a stale one is not tried again.
  last = copy ? ScrollVector{true, copy->dest.x - copy->source.x, copy->dest.y - copy->source.y} : ScrollVector{};
  return copy;
}

}  // namespace kova_screen::scroll
