#include "kova_screen/scroll.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <xxhash.h>
#if defined(__x86_64__)
// The library's run-time choice of the widest vector unit for XXH3.
#include <xxh_x86dispatch.h>
#endif

namespace kova_screen::scroll {

namespace {

using geom::Rect;

constexpr std::int32_t kMinRun = 32;
constexpr std::int32_t kColumn = 64;

// Longest run of true flags: start and length (the first of equal runs).
std::pair<std::int32_t, std::int32_t> longest_run(const std::vector<std::uint8_t>& flags) {
  std::int32_t best_start = 0, best_len = 0, start = 0, len = 0;
  for (std::int32_t i = 0; i < std::int32_t(flags.size()); ++i) {
    if (flags[std::size_t(i)]) {
      if (len == 0) start = i;
      ++len;
      if (len > best_len) {
        best_len = len;
        best_start = start;
      }
    } else {
      len = 0;
    }
  }
  return {best_start, best_len};
}

bool enough(const std::vector<std::uint8_t>& flags) {
  std::size_t count = 0;
  for (const std::uint8_t f : flags) count += f;
  return count * 10 >= flags.size() * 6;
}

// Flags limited to the rows [start, start + len).
std::vector<std::uint8_t> only_run(std::size_t rows, std::int32_t start, std::int32_t len) {
  std::vector<std::uint8_t> out(rows, 0);
  std::fill(out.begin() + start, out.begin() + start + len, 1);
  return out;
}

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

void hash_rows_into(const geom::Image& image, const Rect& r, std::vector<std::uint64_t>& out) {
  out.resize(std::size_t(std::max(r.height, 0)));
  for (std::int32_t y = 0; y < r.height; ++y)
    out[std::size_t(y)] = XXH3_64bits(image.row(r.y + y) + std::size_t(r.x) * 4, std::size_t(r.width) * 4);
}

}  // namespace

std::vector<std::uint64_t> row_hashes(const geom::Image& image, const Rect& r) {
  std::vector<std::uint64_t> out;
  hash_rows_into(image, r, out);
  return out;
}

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

std::optional<Copy> refine_scroll(const geom::Image& latest, const geom::Image& canvas, const Rect& region,
                                  const Rect& bounds, std::int32_t dx, std::int32_t dy, std::int32_t centre_x) {
  const Rect d = geom::intersect(Rect{region.x + dx, region.y + dy, region.width, region.height}, bounds);
  if (d.empty() || (dx == 0 && dy == 0) || d.height < kMinRun) return std::nullopt;
  const std::size_t rows = std::size_t(d.height);
  const std::int32_t columns = (d.width + kColumn - 1) / kColumn;
  const auto column_rect = [&](std::int32_t c) {
    const std::int32_t x = d.x + c * kColumn;
    return Rect{x, d.y, std::min(kColumn, d.right() - x), d.height};
  };
  const std::int32_t start = std::clamp(centre_x - d.x, 0, d.width - 1) / kColumn;

  // Rows whose whole width across D matches need no per-column comparison:
  // one comparison per row answers every column of it.
  std::vector<std::uint8_t> whole = row_matches(latest, canvas, d, dx, dy);
  const auto column_matches = [&](std::int32_t c) {
    const Rect col = column_rect(c);
    std::vector<std::uint8_t> out(rows);
    const std::size_t bytes = std::size_t(col.width) * 4;
    for (std::size_t i = 0; i < rows; ++i) {
      const std::int32_t y = col.y + std::int32_t(i);
      out[i] = whole[i] || std::memcmp(latest.row(y) + std::size_t(col.x) * 4,
                                       canvas.row(y - dy) + std::size_t(col.x - dx) * 4, bytes) == 0;
    }
    return out;
  };
  std::vector<std::uint8_t> flags = column_matches(start);
  if (!enough(flags)) return std::nullopt;
  const auto first_run = longest_run(flags);
  std::int32_t run_start = first_run.first, run_len = first_run.second;
  std::vector<std::uint8_t> accepted = only_run(rows, run_start, run_len);
  std::int32_t first = start, last = start;
  const auto width_of = [&](std::int32_t a, std::int32_t b) { return column_rect(b).right() - column_rect(a).x; };

  const auto extend = [&](std::int32_t step) {
    for (std::int32_t c = (step < 0 ? first : last) + step; c >= 0 && c < columns; c += step) {
      const std::vector<std::uint8_t> own = column_matches(c);
      if (!enough(own)) return;
      std::vector<std::uint8_t> combined(rows);
      for (std::size_t i = 0; i < rows; ++i) combined[i] = accepted[i] & own[i];
      const auto [s, l] = longest_run(combined);
      const std::int32_t nf = step < 0 ? c : first, nl = step < 0 ? last : c;
      if (std::int64_t{width_of(nf, nl)} * l < std::int64_t{width_of(first, last)} * run_len) return;
      first = nf;
      last = nl;
      run_start = s;
      run_len = l;
      accepted = only_run(rows, s, l);
    }
  };
  extend(-1);
  extend(+1);
  if (run_len < kMinRun) return std::nullopt;

  const std::int32_t y0 = d.y + run_start;
  std::int32_t left = column_rect(first).x, right = column_rect(last).right();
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
  if (copy && grid.touches(in_flight, copy->source)) return std::nullopt;
  return copy;
}

std::optional<Copy> detect_copy(const geom::Image& latest, const geom::Image& canvas, const geom::Grid& grid,
                                const geom::TileSet& changed, const geom::TileSet& in_flight, ScrollVector& last,
                                StripHashes* hashes) {
  Rect bounds;
  changed.each([&](std::uint32_t n) { bounds = geom::bounding(bounds, grid.tile_rect(n)); });

  std::optional<Copy> copy;
  if (last.found) copy = try_scroll_vector(latest, canvas, grid, bounds, in_flight, last.dx, last.dy);
  if (!copy && bounds.width >= 256 && bounds.height >= 128) {
    const std::int32_t strip_w = std::max(256, bounds.width / 2);
    const Rect strip{bounds.x + (bounds.width - strip_w) / 2, bounds.y, strip_w, bounds.height};
    StripHashes local;
    StripHashes& h = hashes ? *hashes : local;
    if (h.canvas_strip != strip) {
      hash_rows_into(canvas, strip, h.canvas);
      h.canvas_strip = strip;
    }
    hash_rows_into(latest, strip, h.latest);
    h.latest_strip = strip;
    const std::vector<std::uint64_t>& old_rows = h.canvas;
    const std::vector<std::uint64_t>& new_rows = h.latest;
    // Canvas rows by hash; a hash met twice indexes nothing.
    std::unordered_map<std::uint64_t, std::int32_t> index;
    index.reserve(old_rows.size());
    for (std::int32_t r = 0; r < strip.height; ++r) {
      const auto [it, fresh] = index.emplace(old_rows[std::size_t(r)], r);
      if (!fresh) it->second = -1;
    }
    std::unordered_map<std::int32_t, std::int32_t> votes;
    for (std::int32_t y = 0; y < strip.height; ++y) {
      const auto it = index.find(new_rows[std::size_t(y)]);
      if (it != index.end() && it->second >= 0 && it->second != y) ++votes[y - it->second];
    }
    std::vector<std::pair<std::int32_t, std::int32_t>> candidates;  // dy, votes
    for (const auto& [dy, n] : votes)
      if (n >= 4) candidates.emplace_back(dy, n);
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      if (std::abs(a.first) != std::abs(b.first)) return std::abs(a.first) < std::abs(b.first);
      return a.first < b.first;
    });
    for (std::size_t i = 0; i < candidates.size() && i < 3; ++i) {
      const std::int32_t dy = candidates[i].first;
      std::int64_t agreement = 0;
      for (std::int32_t y = std::max(0, dy); y < strip.height && y - dy < strip.height; ++y)
        agreement += new_rows[std::size_t(y)] == old_rows[std::size_t(y - dy)];
      if (agreement * 10 < std::int64_t{strip.height} * 6) continue;
      const Rect region{0, 0, std::int32_t(grid.width), std::int32_t(grid.height)};
      copy = refine_scroll(latest, canvas, region, bounds, 0, dy, strip.x + strip.width / 2);
      if (copy && grid.touches(in_flight, copy->source)) copy.reset();
      break;
    }
  }
  last = copy ? ScrollVector{true, copy->dest.x - copy->source.x, copy->dest.y - copy->source.y} : ScrollVector{};
  return copy;
}

}  // namespace kova_screen::scroll
