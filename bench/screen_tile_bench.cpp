// The lossless screen path's encoder against plain LZ4 of the same bytes:
// one tile per kind of content (fill, two-colour text, UI, photo), a full
// update of the office screen at 1920 × 1080 and 2560 × 1440, a 40-row
// scroll delta at 1080p against comparing the frame with memcmp, and frame
// intake of 65 rectangles against copying them. Counters: `ratio` is raw
// bytes over payload bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include <lz4.h>

#include "kova_agent/screen.hpp"
#include "kova_agent/synthetic.hpp"
#include "kova_screen/tile.hpp"

namespace {

using kova_screen::geom::Image;
using kova_screen::geom::Rect;

// Each comparison prepares its input once, outside the timed loop, and gives the same pixels to
// the project's code and to the plain reference. A pixel is four bytes, blue, green, red and 255,
// in rows without padding. make_tile supplies single 64 × 64 tiles, office whole frames, and
// Scrolled a before and after pair derived from office. The encoder's state outlives a pass, so
// the full-frame and scroll loops reset its cache before they encode, while the tile loop relies
// on one reset up front.
struct Tile {
  std::vector<std::uint8_t> px = std::vector<std::uint8_t>(64 * 64 * 4);
  void set(int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    // Row-major offset in bytes: x = 1, y = 2 is pixel 129, so byte 516.
    std::uint8_t* p = &px[std::size_t(y * 64 + x) * 4];
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 255;
  }
};

// The seed is fixed, so within one build both sides of a pair compress identical bytes. Kinds
// other than 0, 1 and 2 fall to the photo case.
Tile make_tile(int kind) {
  Tile t;
  std::mt19937 rng(11);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      switch (kind) {
        case 0:  // fill
          t.set(x, y, 236, 236, 236);
          break;
        case 1: {  // two-colour text
          // Rows 5 to 13 of each 18 can hold ink, and there about one pixel in three does. The row
          // tests come first, so rng() isn't drawn for the blank rows; reordering them would
          // change the pattern.
          const bool ink = y % 18 > 4 && y % 18 < 14 && rng() % 3 == 0;
          t.set(x, y, ink ? 30 : 250, ink ? 30 : 250, ink ? 50 : 250);
          break;
        }
        case 2: {  // UI: a soft gradient button with anti-aliased label
          // Rises by one every three rows, from 200 at the top to 221 at y = 63.
          const std::uint8_t base = std::uint8_t(200 + y / 3);
          // Limits the label to x 9 to 55 and y 25 to 39, then keeps two of every five steps of x
          // / 3 + y. At (9, 27) the sum is 30, remainder 0, so the pixel belongs to the label.
          const bool label = y > 24 && y < 40 && x > 8 && x < 56 && (x / 3 + y) % 5 < 2;
          // Label values stay within 40 to 129. At (9, 27): 63 + 81 = 144, 144 % 90 = 54, so 94.
          const std::uint8_t v = label ? std::uint8_t(40 + (x * 7 + y * 3) % 90) : base;
          t.set(x, y, v, v, std::uint8_t(label ? v : base - 10));
          break;
        }
        default:  // photo: smooth colour with grain
          // The largest sums are 126 + 63 + 5 = 194 and 120 + 99 + 5 = 224, so no channel wraps
          // and the gradients stay smooth.
          t.set(x, y, std::uint8_t(x * 2 + y + rng() % 6), std::uint8_t(x + y * 2 + rng() % 6),
                std::uint8_t(120 + (x * y) / 40 + rng() % 6));
      }
    }
  }
  return t;
}

void tile_ours(benchmark::State& state, int kind) {
  const Tile t = make_tile(kind);
  kova_screen::codec::CodecState codec;
  codec.profile = 2;
  codec.cache.reset(0);  // nothing offered: every iteration encodes
  kova_screen::codec::UpdateBuilder out;
  std::size_t payload = 0;
  for (auto _ : state) {
    out.clear();
    // The stride is in bytes: 64 pixels of four bytes make 256.
    kova_screen::codec::encode_tile(codec, Image{t.px.data(), 256, 64, 64}, Rect{0, 0, 64, 64}, false, 0, out);
    // Read from the first payload of the latest pass. With no payload the size is 0, and the ratio
    // below is then reported as 0 instead of dividing by it.
    payload = out.payloads.empty() ? 0 : out.payloads[0].size();
    benchmark::DoNotOptimize(out.ops.data());
  }
  state.counters["ratio"] = payload == 0 ? 0 : double(t.px.size()) / double(payload);
}

void tile_ref(benchmark::State& state, int kind) {
  const Tile t = make_tile(kind);
  // Sized for LZ4's worst case, so even incompressible grain fits and the call below can't fail
  // for lack of room.
  std::vector<char> out(LZ4_compressBound(int(t.px.size())));
  int n = 0;
  for (auto _ : state) {
    n = LZ4_compress_default(reinterpret_cast<const char*>(t.px.data()), out.data(), int(t.px.size()), int(out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ratio"] = double(t.px.size()) / double(n);
}

// BENCHMARK registers a function that takes the state alone, so each wrapper fixes the kind. An
// Ours and Ref pair must pass the same number to be comparable.
void ScreenTile_OursFill(benchmark::State& s) { tile_ours(s, 0); }
void ScreenTile_RefFill(benchmark::State& s) { tile_ref(s, 0); }
void ScreenTile_OursText(benchmark::State& s) { tile_ours(s, 1); }
void ScreenTile_RefText(benchmark::State& s) { tile_ref(s, 1); }
void ScreenTile_OursUi(benchmark::State& s) { tile_ours(s, 2); }
void ScreenTile_RefUi(benchmark::State& s) { tile_ref(s, 2); }
void ScreenTile_OursPhoto(benchmark::State& s) { tile_ours(s, 3); }
void ScreenTile_RefPhoto(benchmark::State& s) { tile_ref(s, 3); }
BENCHMARK(ScreenTile_OursFill);
BENCHMARK(ScreenTile_RefFill);
BENCHMARK(ScreenTile_OursText);
BENCHMARK(ScreenTile_RefText);
BENCHMARK(ScreenTile_OursUi);
BENCHMARK(ScreenTile_RefUi);
BENCHMARK(ScreenTile_OursPhoto);
BENCHMARK(ScreenTile_RefPhoto);

std::vector<std::uint8_t> office(std::uint32_t w, std::uint32_t h) {
  kova_agent::synthetic::SyntheticOffice o(w, h);
  // Forty ticks, from 0 to 7,800 ms, let the scene develop before its frame is taken.
  for (std::uint64_t ms = 0; ms < 8'000; ms += 200) (void)o.tick(ms);
  // Copied into a vector of its own, because o is destroyed on return.
  return std::vector<std::uint8_t>(o.frame().begin(), o.frame().end());
}

void full_ours(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  const auto px = office(w, h);
  kova_screen::tile::TileState tiles;
  tiles.reset(w, h);
  tiles.codec.profile = 2;
  std::size_t payload = 0;
  for (auto _ : state) {
    // Done on every pass, not once as in tile_ours, so that tiles met in one pass can't be offered
    // as known in the next.
    tiles.codec.cache.reset(0);
    auto u = kova_screen::tile::screen_tiles_full(tiles, Image{px.data(), std::size_t(w) * 4, w, h});
    payload = 0;
    // Sums the payload bytes alone; the operations that refer to them aren't part of the ratio.
    for (const auto& p : u.content.payloads) payload += p.size();
    benchmark::DoNotOptimize(u.content.ops.data());
  }
  state.counters["ratio"] = double(px.size()) / double(std::max<std::size_t>(payload, 1));
}

// LZ4 of every tile's bytes, gathered as the encoder gathers them.
void full_ref(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  const auto px = office(w, h);
  const auto grid = kova_screen::geom::Grid::of(w, h);
  // One buffer for a tile of at most 64 × 64 pixels, reused throughout so that the loop allocates
  // nothing of its own.
  std::vector<std::uint8_t> raw(64 * 64 * 4);
  std::vector<char> out(LZ4_compressBound(int(raw.size())));
  std::size_t payload = 0;
  for (auto _ : state) {
    payload = 0;
    for (std::uint32_t n = 0; n < grid.tiles(); ++n) {
      const Rect r = grid.tile_rect(n);
      // Rows are packed at the tile's own width, not at 64, so a narrower tile leaves no gap of
      // stale bytes for LZ4 to compress.
      for (int y = 0; y < r.height; ++y)
        std::memcpy(&raw[std::size_t(y * r.width) * 4], &px[(std::size_t(r.y + y) * w + std::size_t(r.x)) * 4],
                    std::size_t(r.width) * 4);
      payload += std::size_t(LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), out.data(),
                                                  r.width * r.height * 4, int(out.size())));
    }
    benchmark::DoNotOptimize(out.data());
  }
  // The floor of 1 keeps the division defined if no payload was counted.
  state.counters["ratio"] = double(px.size()) / double(std::max<std::size_t>(payload, 1));
}

void ScreenTile_OursFull1080p(benchmark::State& s) { full_ours(s, 1920, 1080); }
void ScreenTile_RefFull1080p(benchmark::State& s) { full_ref(s, 1920, 1080); }
void ScreenTile_OursFull1440p(benchmark::State& s) { full_ours(s, 2560, 1440); }
void ScreenTile_RefFull1440p(benchmark::State& s) { full_ref(s, 2560, 1440); }
BENCHMARK(ScreenTile_OursFull1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(ScreenTile_RefFull1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(ScreenTile_OursFull1440p)->Unit(benchmark::kMillisecond);
BENCHMARK(ScreenTile_RefFull1440p)->Unit(benchmark::kMillisecond);

// The office window scrolled up by 40 rows, new text entering below.
struct Scrolled {
  static constexpr std::uint32_t W = 1920, H = 1080;
  // Declaration order matters: after is copied from before, so before must be initialized first.
  // The constructor then edits after alone.
  std::vector<std::uint8_t> before = office(W, H), after = before;
  Scrolled() {
    std::mt19937 rng(3);
    const std::uint32_t x0 = 40, x1 = W - 40, y0 = 60, y1 = H - 40;
    for (std::uint32_t y = y0; y < y1; ++y) {
      // Rows 60 to 999 take the row 40 below them, so row 60 shows the old row 100. Rows 1,000 to
      // 1,039 have no source inside the window and get new text.
      if (y + 40 < y1) {
        // Reads from before, so a row already moved can't be picked up again.
        std::memcpy(&after[(std::size_t(y) * W + x0) * 4], &before[(std::size_t(y + 40) * W + x0) * 4], (x1 - x0) * 4);
      } else {
        for (std::uint32_t x = x0; x < x1; ++x) {
          const std::uint8_t v = (y % 18 > 4 && y % 18 < 14 && rng() % 3 == 0) ? 30 : 250;
          // Three bytes only: the colour becomes grey v and the fourth byte keeps its 255.
          std::memset(&after[(std::size_t(y) * W + x) * 4], v, 3);
        }
      }
    }
  }
};

void ScreenTile_OursScroll40(benchmark::State& state) {
  const Scrolled s;
  kova_screen::tile::TileState tiles;
  tiles.reset(Scrolled::W, Scrolled::H);
  tiles.codec.profile = 2;
  // Set after reset(), which would otherwise come last. The encoder gets the unscrolled frame as
  // its canvas and no pending full update, so it has a delta to find.
  tiles.canvas = s.before;
  tiles.full_pending = false;
  const kova_screen::geom::TileSet none(tiles.grid.tiles());
  std::size_t ops = 0;
  for (auto _ : state) {
    // These three are put back before every pass, so a pass doesn't start with the dirty flag,
    // scroll or cache that the previous one left.
    tiles.all_dirty = true;
    tiles.last_scroll = {};
    tiles.codec.cache.reset(0);
    auto u = kova_screen::tile::screen_tiles_encode(tiles, Image{s.after.data(), Scrolled::W * 4, Scrolled::W, Scrolled::H},
                                                    none, 2048);
    // An update may be absent, which counts as 0 operations.
    ops = u ? u->content.ops.size() : 0;
    benchmark::DoNotOptimize(u);
  }
  state.counters["ops"] = double(ops);
}

// The whole frame compared with an equal copy (memcmp must read it all).
void ScreenTile_RefScroll40(benchmark::State& state) {
  const Scrolled s;
  const std::vector<std::uint8_t> copy = s.after;
  for (auto _ : state) benchmark::DoNotOptimize(std::memcmp(copy.data(), s.after.data(), copy.size()));
}
BENCHMARK(ScreenTile_OursScroll40)->Unit(benchmark::kMicrosecond);
BENCHMARK(ScreenTile_RefScroll40)->Unit(benchmark::kMicrosecond);

// 65 text-cell rectangles spread over a 1080p frame.
std::vector<Rect> cells() {
  std::vector<Rect> r;
  // Thirteen columns by five rows. For i = 14 the cell lies at (180, 260); the last column ends at
  // x = 1730 and the last row at y = 878, inside the frame. Steps of 140 and 200 keep the cells
  // apart.
  for (int i = 0; i < 65; ++i) r.push_back(Rect{40 + (i % 13) * 140, 60 + (i / 13) * 200, 10, 18});
  return r;
}

void ScreenTile_OursIngest65(benchmark::State& state) {
  constexpr std::uint32_t W = 1920, H = 1080;
  const std::vector<std::uint8_t> frame = office(W, H);
  const std::vector<Rect> rects = cells();
  kova_agent::StreamConfig config;
  config.fps = 60;
  // rx isn't read, but it stays in scope so that the receiving end outlives the path that holds
  // tx.
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<kova_agent::AgentMessage>();
  kova_agent::screen::ScreenPath path(config, 1, tx);
  auto now = kova_agent::screen::Instant{} + std::chrono::hours(1);
  // A first intake without a rectangle list happens before timing, so the loop measures the
  // rectangles alone.
  path.ingest_frame(frame, W * 4, W, H, std::nullopt, 0, now);
  for (auto _ : state) {
    path.ingest_frame(frame, W * 4, W, H, std::span<const Rect>(rects), 0, now);
  }
}

void ScreenTile_RefIngest65(benchmark::State& state) {
  constexpr std::uint32_t W = 1920, H = 1080;
  const std::vector<std::uint8_t> frame = office(W, H);
  std::vector<std::uint8_t> copy(frame.size());
  const std::vector<Rect> rects = cells();
  for (auto _ : state) {
    // Copies 65 cells of 18 rows and 40 bytes, 46,800 bytes a pass.
    for (const Rect& r : rects)
      for (int y = r.y; y < r.bottom(); ++y)
        std::memcpy(&copy[(std::size_t(y) * W + std::size_t(r.x)) * 4], &frame[(std::size_t(y) * W + std::size_t(r.x)) * 4],
                    std::size_t(r.width) * 4);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(ScreenTile_OursIngest65);
BENCHMARK(ScreenTile_RefIngest65);

}  // namespace
