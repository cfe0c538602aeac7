// The tile codec is a wire format and the updates are built from it: the
// bytes of a fixed sequence of updates over varied content are pinned here,
// so that a faster way of building them cannot change what the viewer gets.
#include <gtest/gtest.h>

#include <blake3.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

#include "kova/v1/screen.kova.hpp"
#include "kova_screen/tile.hpp"

namespace {

using kova_screen::geom::Image;
using kova_screen::geom::Rect;
using kova_screen::geom::TileSet;
using kova_screen::tile::TileState;

constexpr std::uint32_t W = 1000, H = 700;  // edge tiles are narrower and shorter

struct Frame {
  std::vector<std::uint8_t> px = std::vector<std::uint8_t>(std::size_t(W) * H * 4);
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return &px[(std::size_t(y) * W + x) * 4]; }
  void put(std::uint32_t x, std::uint32_t y, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a = 255) {
    std::uint8_t* p = at(x, y);
    p[0] = b, p[1] = g, p[2] = r, p[3] = a;
  }
  Image image() const { return Image{px.data(), std::size_t(W) * 4, W, H}; }
};

// Flat background, a text pane, a photo, a noisy block, a noisy translucent
// corner and a gradient button bar.
Frame desktop(std::uint32_t seed) {
  Frame f;
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      if (y < 40) {
        const std::uint8_t v = std::uint8_t(200 + y / 3);
        const bool label = y > 12 && y < 28 && (x / 3 + y) % 7 < 2;
        f.put(x, y, label ? std::uint8_t(40 + x % 90) : v, v, std::uint8_t(v - 10));
      } else if (x >= 60 && x < 700 && y >= 80 && y < 660) {
        const bool ink = y % 18 > 4 && y % 18 < 14 && rng() % 3 == 0;
        f.put(x, y, ink ? 30 : 250, ink ? 30 : 250, ink ? std::uint8_t(50 + rng() % 3) : 250);
      } else if (x >= 740 && y >= 100 && y < 400) {
        f.put(x, y, std::uint8_t(x * 2 + y + rng() % 6), std::uint8_t(x + y * 2 + rng() % 6),
              std::uint8_t(120 + (x * y) / 400 + rng() % 6));
      } else if (x >= 740 && y >= 420 && y < 520) {
        f.put(x, y, std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng()));
      } else if (x >= 900 && y >= 600) {
        f.put(x, y, std::uint8_t(rng()), std::uint8_t(rng()), 30, std::uint8_t(100 + rng() % 50));
      } else {
        f.put(x, y, 236, 236, 236);
      }
    }
  }
  return f;
}

// The text pane scrolled up by `dy` rows, fresh lines entering at its bottom.
Frame scrolled(const Frame& before, std::uint32_t dy, std::uint32_t seed) {
  Frame after = before;
  const Frame fresh = desktop(seed);
  for (std::uint32_t y = 80; y < 660; ++y) {
    const Frame& src = y + dy < 660 ? before : fresh;
    const std::uint32_t from = y + dy < 660 ? y + dy : y;
    std::memcpy(after.at(60, y), src.px.data() + (std::size_t(from) * W + 60) * 4, 640 * 4);
  }
  return after;
}

// FNV-1a over every operation's encoding and every payload.
struct Digest {
  std::uint64_t h = 0xcbf29ce484222325ull;
  std::set<std::string> kinds;  // what the sequence exercised
  void add(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  }
  void add(const kova_screen::tile::BuiltUpdate& u) {
    for (const auto& op : u.content.ops) {
      if (op.has_copy_source()) kinds.insert("copy");
      if (op.has_fill_bgra()) kinds.insert("fill");
      if (op.has_tile_ref()) kinds.insert("ref");
      if (op.has_tile()) {
        kinds.insert("compression " + std::to_string(int(op.tile().compression())));
        if (op.tile().cache()) kinds.insert("offer");
        if (op.tile().id().empty()) kinds.insert("no id");
      }
      const std::string e = op.encode(kova_wire::Profile::Strict);
      add(e.data(), e.size());
    }
    for (const auto& p : u.content.payloads) add(p.data(), p.size());
  }
};

Digest run(std::uint32_t profile) {
  TileState s;
  s.reset(W, H);
  s.codec.profile = profile;
  s.codec.cache.reset(4 << 20);
  Digest d;
  Frame frame = desktop(1);
  {
    const auto full = kova_screen::tile::screen_tiles_full(s, frame.image());
    d.add(full);
    kova_screen::tile::finish(s, full, frame.image(), true);
    s.codec.cache.cached.insert(full.content.offered.begin(), full.content.offered.end());
  }
  const TileSet none(s.grid.tiles());
  TileSet flying(s.grid.tiles());
  const auto delta = [&](const Frame& next, const TileSet& in_flight, bool commit) {
    s.all_dirty = true;
    auto u = kova_screen::tile::screen_tiles_encode(s, next.image(), in_flight, 2048);
    if (!u) {
      d.add("none", 4);
      return;
    }
    d.add(*u);
    kova_screen::tile::finish(s, *u, next.image(), commit);
    if (commit) s.codec.cache.cached.insert(u->content.offered.begin(), u->content.offered.end());
  };
  // A vote finds the scroll, the next one repeats its vector, a refused one
  // changes nothing, a small edit, a scroll whose source is in flight.
  Frame a = scrolled(frame, 40, 2);
  delta(a, none, true);
  Frame b = scrolled(a, 40, 3);
  delta(b, none, false);
  delta(b, none, true);
  Frame c = b;
  for (std::uint32_t y = 300; y < 340; ++y)
    for (std::uint32_t x = 100; x < 230; ++x) c.put(x, y, std::uint8_t(x), std::uint8_t(y), 7);
  delta(c, none, true);
  for (std::uint32_t n = 0; n < s.grid.tiles(); n += 5) flying.set(n);
  delta(scrolled(c, 23, 4), flying, true);
  // The first frame again: its tiles come back from the cache.
  delta(frame, flying, true);
  return d;
}

TEST(ScreenTileStableOutput, UpdatesKeepTheirBytes) {
  const Digest two = run(2), one = run(1);
  EXPECT_EQ(two.h, 7000443773377389545ull);
  EXPECT_EQ(one.h, 661401439246558051ull);
  for (const char* kind : {"copy", "fill", "ref", "offer", "compression 0", "compression 1", "compression 3", "compression 4"})
    EXPECT_TRUE(two.kinds.contains(kind)) << kind;
}

// Tile ids of every piece shape against the plain one-call hasher.
TEST(ScreenTileStableOutput, TileIdsOfEveryShapeAreThePlainHash) {
  std::vector<std::uint8_t> raw(64 * 64 * 4);
  std::mt19937 rng(9);
  for (auto& b : raw) b = std::uint8_t(rng());
  for (std::uint32_t h = 1; h <= 64; ++h) {
    for (std::uint32_t w = 1; w <= 64; w += (h % 7 == 0 ? 1 : 9)) {
      const std::span<const std::uint8_t> piece(raw.data(), std::size_t(w) * h * 4);
      std::string input = "kova-bgra8-v1";
      input += char(w >> 8), input += char(w), input += char(h >> 8), input += char(h);
      input.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      blake3_hasher hasher;
      blake3_hasher_init(&hasher);
      blake3_hasher_update(&hasher, input.data(), input.size());
      kova_screen::codec::TileId want;
      blake3_hasher_finalize(&hasher, want.data(), want.size());
      ASSERT_EQ(kova_screen::codec::tile_id(w, h, piece), want) << w << "x" << h;
    }
  }
}

// Pieces encoded in groups (their ids made together) give the operations
// and payloads of pieces encoded one by one: pieces of one to seventeen
// chunks, a whole chunk exactly, fills, and more pieces than one group holds.
TEST(ScreenTileStableOutput, GroupedPiecesEncodeAsSingleOnes) {
  constexpr std::uint32_t W = 256, H = 128;
  std::vector<std::uint8_t> px(std::size_t(W) * H * 4);
  std::mt19937 rng(17);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = (i / 4) % 3 == 0 ? std::uint8_t(rng() % 4 * 60) : 200;
  for (std::uint32_t y = 64; y < 128; ++y) std::memset(&px[(std::size_t(y) * W + 192) * 4], 77, 64 * 4);  // a fill
  const Image img{px.data(), std::size_t(W) * 4, W, H};
  std::vector<kova_screen::codec::PieceJob> jobs;
  const Rect shapes[] = {{0, 0, 64, 64}, {64, 0, 64, 4},  {128, 0, 1, 1},   {130, 3, 61, 40}, {0, 64, 64, 56},
                         {64, 64, 64, 24}, {192, 64, 64, 64}, {200, 0, 33, 33}, {0, 100, 17, 15}, {128, 64, 64, 63}};
  for (std::uint32_t round = 0; round < 3; ++round)
    for (const Rect& r : shapes) jobs.push_back({r, std::uint32_t(jobs.size())});
  for (const std::uint32_t profile : {1u, 2u}) {
    kova_screen::codec::CodecState grouped, single;
    grouped.profile = single.profile = profile;
    grouped.cache.reset(1 << 20);
    single.cache.reset(1 << 20);
    kova_screen::codec::UpdateBuilder a, b;
    kova_screen::codec::encode_tiles(grouped, img, jobs, true, a);
    for (const auto& job : jobs) kova_screen::codec::encode_tile(single, img, job.piece, true, job.remaining, b);
    ASSERT_EQ(a.ops.size(), jobs.size());
    ASSERT_EQ(a.ops.size(), b.ops.size());
    for (std::size_t i = 0; i < a.ops.size(); ++i)
      EXPECT_EQ(a.ops[i].encode(kova_wire::Profile::Strict), b.ops[i].encode(kova_wire::Profile::Strict)) << i;
    EXPECT_EQ(a.payloads, b.payloads);
    EXPECT_EQ(a.offered, b.offered);
  }
}

}  // namespace
