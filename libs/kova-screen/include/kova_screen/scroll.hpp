// Finding a scrolled or moved region between the canvas (what the viewer was
// sent) and the latest frame, so that it travels as one copy operation
// instead of as tiles. A vertical vector is found by a vote on row hashes of
// a central strip; any vector is then confirmed and grown column by column.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kova_screen/geom.hpp"

namespace kova_screen::scroll {

// Source in the base and destination in the new picture, of the same size.
struct Copy {
  geom::Rect source;
  geom::Rect dest;
  friend bool operator==(const Copy&, const Copy&) = default;
};

// The vector of the last successful copy detection.
struct ScrollVector {
  bool found = false;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
};

// Row hashes of the voting strip kept from one update to the next, so that
// each picture's rows are hashed once: those of the canvas (valid while the
// canvas is unchanged on the strip) and those of the latest frame from the
// last vote, which become the canvas's when the update that hashed them
// leaves the canvas equal to that frame on the strip.
struct StripHashes {
  geom::Rect canvas_strip;  // empty: no canvas hashes
  std::vector<std::uint64_t> canvas;
  geom::Rect latest_strip;  // empty: no vote on the latest frame yet
  std::vector<std::uint64_t> latest;
};

// XXH3-64 (seed 0) of each row's width × 4 bytes within `r`.
std::vector<std::uint64_t> row_hashes(const geom::Image& image, const geom::Rect& r);

// One flag per row of `column`: the latest frame's row segment equals the
// canvas segment displaced by (−dx, −dy).
std::vector<std::uint8_t> row_matches(const geom::Image& latest, const geom::Image& canvas, const geom::Rect& column,
                                      std::int32_t dx, std::int32_t dy);

// Confirms the vector (dx, dy) inside `bounds` and grows the matching area
// from the column holding `centre_x`; none when under 32 rows match.
std::optional<Copy> refine_scroll(const geom::Image& latest, const geom::Image& canvas, const geom::Rect& region,
                                  const geom::Rect& bounds, std::int32_t dx, std::int32_t dy, std::int32_t centre_x);

// `refine_scroll` over the whole canvas from the centre of `bounds`; refused
// when its source touches a tile of `in_flight`.
std::optional<Copy> try_scroll_vector(const geom::Image& latest, const geom::Image& canvas, const geom::Grid& grid,
                                      const geom::Rect& bounds, const geom::TileSet& in_flight, std::int32_t dx,
                                      std::int32_t dy);

// Copy detection over the changed tiles: the last vector first, then a vote.
// Records the outcome in `last`. With `hashes`, the vote takes the canvas's
// row hashes from it when they are of the same strip and leaves the latest
// frame's there.
std::optional<Copy> detect_copy(const geom::Image& latest, const geom::Image& canvas, const geom::Grid& grid,
                                const geom::TileSet& changed, const geom::TileSet& in_flight, ScrollVector& last,
                                StripHashes* hashes = nullptr);

}  // namespace kova_screen::scroll
