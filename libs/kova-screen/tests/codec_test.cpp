#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <lz4.h>

#include "kova/v1/screen.kova.hpp"
#include "kova_screen/codec.hpp"
#include "kova_test/screen_applier.hpp"

namespace {

using kova_screen::codec::CodecState;
using kova_screen::codec::UpdateBuilder;
using kova_screen::geom::Image;
using kova_screen::geom::Rect;

struct Picture {
  std::uint32_t width, height;
  std::vector<std::uint8_t> px;
  Picture(std::uint32_t w, std::uint32_t h) : width(w), height(h), px(std::size_t(w) * h * 4, 255) {}
  void set(std::uint32_t x, std::uint32_t y, std::uint32_t bgra) { std::memcpy(&px[(std::size_t(y) * width + x) * 4], &bgra, 4); }
  Image image() const { return Image{px.data(), std::size_t(width) * 4, width, height}; }
};

// Dark glyph strokes on white: two colours in a text-like pattern.
Picture text(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
  Picture p(w, h);
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      p.set(x, y, (y % 18 > 4 && y % 18 < 14 && rng() % 3 == 0) ? 0xFF1E1E32u : 0xFFFAFAFAu);
  return p;
}

Picture noise(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 255, std::uint32_t seed = 7) {
  Picture p(w, h);
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) p.set(x, y, (rng() & 0x00FFFFFFu) | std::uint32_t(alpha) << 24);
  return p;
}

// A smooth gradient: many colours, well predicted.
Picture photo(std::uint32_t w, std::uint32_t h) {
  Picture p(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      p.set(x, y, 0xFF000000u | (x * 3 + y) % 256 | ((x + y * 2) % 256) << 8 | ((x * y / 7) % 256) << 16);
  return p;
}

const kova::v1::ScreenOp& encode(CodecState& state, const Picture& pic, UpdateBuilder& out, Rect r = {}, bool many = true) {
  if (r.empty()) r = Rect{0, 0, std::int32_t(pic.width), std::int32_t(pic.height)};
  kova_screen::codec::encode_tile(state, pic.image(), r, many, 0, out);
  return out.ops.back();
}

TEST(ScreenTileCodec, OneColourIsAFillCarryingBlueGreenRedAlpha) {
  Picture p(64, 64);
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) p.set(x, y, 0x80112233u);
  CodecState state;
  UpdateBuilder out;
  const auto& op = encode(state, p, out);
  ASSERT_TRUE(op.has_fill_bgra());
  const std::uint32_t v = op.fill_bgra();
  const std::uint8_t bytes[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
  EXPECT_EQ(bytes[0], 0x33);  // blue
  EXPECT_EQ(bytes[3], 0x80);  // alpha
  EXPECT_TRUE(out.payloads.empty());
  EXPECT_GT(out.header_estimate, 0u);
}

// Each kind of content picks its encoding and decodes back to its pixels.
TEST(ScreenTileCodec, ChoosesByProfileAndContentAndDecodesBack) {
  struct Case {
    const char* name;
    Picture pic;
    std::uint32_t profile;
    kova::v1::TileCompression expected;
  };
  using TC = kova::v1::TileCompression;
  Case cases[] = {
      {"text, profile 2", text(64, 64), 2, TC::TILE_COMPRESSION_PALETTE},
      {"text, profile 1", text(64, 64), 1, TC::TILE_COMPRESSION_LZ4},
      {"photo, profile 2", photo(64, 64), 2, TC::TILE_COMPRESSION_PREDICTED},
      {"noise, profile 1", noise(64, 64), 1, TC::TILE_COMPRESSION_RAW},
      {"noise, profile 2 (alpha dropped)", noise(64, 64), 2, TC::TILE_COMPRESSION_PREDICTED},
      {"translucent text", text(64, 64), 2, TC::TILE_COMPRESSION_LZ4},
      {"edge piece", text(13, 37), 2, TC::TILE_COMPRESSION_PALETTE},
      {"white page, one dark dot", text(64, 64), 2, TC::TILE_COMPRESSION_PALETTE},
  };
  for (std::size_t i = 3; i < cases[5].pic.px.size(); i += 4) cases[5].pic.px[i] = 200;
  auto& dot = cases[7].pic;
  std::fill(dot.px.begin(), dot.px.end(), 255);
  dot.set(5, 5, 0xFF000000u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodecState state;
    state.profile = c.profile;
    UpdateBuilder out;
    const auto& op = encode(state, c.pic, out);
    ASSERT_TRUE(op.has_tile());
    EXPECT_EQ(op.tile().compression(), c.expected);
    EXPECT_EQ(op.tile().id().size(), 16u);
    ASSERT_EQ(out.payloads.size(), 1u);
    EXPECT_EQ(out.payloads[0].size(), op.tile().payload_bytes());
    EXPECT_EQ(op.tile().decoded_bytes(), c.pic.px.size());
    auto back = kova_test::screen::decode_payload(std::uint32_t(op.tile().compression()), out.payloads[0], c.pic.width,
                                                  c.pic.height);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.pic.px);
  }
}

TEST(ScreenTileCodec, PaletteIndexRowsStartOnByteBoundaries) {
  // 3 × 5 with three colours: 2-bit indices, one byte per row.
  Picture p(3, 5);
  const std::uint32_t colours[3] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u};
  for (std::uint32_t y = 0; y < 5; ++y)
    for (std::uint32_t x = 0; x < 3; ++x) p.set(x, y, colours[(x + y) % 3]);
  std::vector<std::uint8_t> scratch, payload;
  ASSERT_TRUE(kova_screen::codec::palette_payload(p.px, 3, 5, scratch, payload));
  EXPECT_EQ(payload[0], 3);
  EXPECT_EQ(payload[1], 0xFF);  // first colour in raster order: blue 255
  // The packed index rows went through LZ4: 5 rows of 1 byte.
  std::vector<std::uint8_t> rows(5);
  ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data() + 10), reinterpret_cast<char*>(rows.data()),
                                int(payload.size() - 10), 5),
            5);
  EXPECT_EQ(rows[0], 0b00'01'10'00);
  EXPECT_EQ(rows[1], 0b01'10'00'00);
}

// Palettes of every index width on odd sizes (groups of pixels that straddle
// rows, new colours met late, every colour in the middle row) decode back; 17
// colours or one alpha below 255 are no palette.
TEST(ScreenTileCodec, PaletteCoversEveryColourCountAndShape) {
  struct Case {
    std::uint32_t colours, width, height;
    bool late;  // the last colour appears only in the last pixel
    bool ok;
    bool middle = false;  // the middle row cycles through every colour
  };
  const Case cases[] = {{2, 64, 64, false, true},      {3, 61, 7, false, true},  {4, 9, 13, true, true},
                        {5, 64, 64, true, true},       {9, 33, 5, false, true},  {16, 64, 64, true, true},
                        {16, 3, 7, false, true},       {17, 64, 64, true, false}, {17, 5, 5, false, false},
                        {16, 64, 64, false, true, true}, {17, 64, 64, false, false, true}, {17, 40, 3, false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.colours << " colours " << c.width << "x" << c.height << (c.middle ? " middle" : ""));
    Picture p(c.width, c.height);
    std::mt19937 rng(c.colours);
    const std::uint32_t common = c.late ? c.colours - 1 : c.colours;
    for (std::uint32_t y = 0; y < c.height; ++y)
      for (std::uint32_t x = 0; x < c.width; ++x) {
        // Runs of one colour mixed with scattered pixels.
        const std::uint32_t k = (x / 5 + y) % 3 == 0 ? rng() % common : (x + y * 7) / 11 % common;
        p.set(x, y, 0xFF000000u | (k * 0x0B1D27u + 0x102030u));
      }
    // Every colour appears (the first pixels name the common ones).
    for (std::uint32_t k = 0; k < common; ++k) p.set(k % c.width, k / c.width, 0xFF000000u | (k * 0x0B1D27u + 0x102030u));
    if (c.late) p.set(c.width - 1, c.height - 1, 0xFF000000u | ((c.colours - 1) * 0x0B1D27u + 0x102030u));
    if (c.middle)
      for (std::uint32_t x = 0; x < c.width; ++x) p.set(x, c.height / 2, 0xFF000000u | (x % c.colours * 0x0B1D27u + 0x102030u));
    std::vector<std::uint8_t> scratch, payload;
    ASSERT_EQ(kova_screen::codec::palette_payload(p.px, c.width, c.height, scratch, payload), c.ok);
    if (!c.ok) continue;
    auto back = kova_test::screen::decode_payload(3, payload, c.width, c.height);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, p.px);
    // The same colours with one translucent pixel are no palette.
    p.px[3] = 254;
    EXPECT_FALSE(kova_screen::codec::palette_payload(p.px, c.width, c.height, scratch, payload));
  }
}

// The encoder's choice equals the rule applied to fully computed sizes (LZ4
// of the raw bytes, the palette, the 32-byte saving), over tiles whose LZ4
// and palette sizes lie on both sides of each other and of RAW.
TEST(ScreenTileCodec, ChoiceFollowsTheSmallestPayloadRule) {
  std::mt19937 rng(42);
  int palettes = 0, lz4s = 0, raws = 0;
  for (int round = 0; round < 300; ++round) {
    const bool tiny = round % 5 == 0;  // a few bytes: nothing saves 32 of them
    const std::uint32_t w = tiny ? 2 + rng() % 4 : 4 + rng() % 61, h = tiny ? 1 + rng() % 4 : 1 + rng() % 64;
    const std::uint32_t colours = 2 + rng() % 15;
    const std::uint32_t run = 1 + rng() % 40;  // longer runs favour LZ4
    Picture p(w, h);
    std::uint32_t k = 0;
    for (std::uint32_t i = 0; i < w * h; ++i) {
      if (i % run == 0) k = rng() % colours;
      p.set(i % w, i / w, 0xFF000000u | (k * 0x3F1D27u + 0x102030u));
    }
    CodecState state;
    state.profile = 2;
    UpdateBuilder out;
    const auto& op = encode(state, p, out);
    if (!op.has_tile()) continue;  // one colour after all

    const std::size_t raw = p.px.size();
    std::vector<char> block(static_cast<std::size_t>(LZ4_compressBound(int(raw))));
    const std::size_t lz4 = std::size_t(
        LZ4_compress_default(reinterpret_cast<const char*>(p.px.data()), block.data(), int(raw), int(block.size())));
    std::vector<std::uint8_t> scratch, palette;
    ASSERT_TRUE(kova_screen::codec::palette_payload(p.px, w, h, scratch, palette));
    std::uint32_t expected = 0;  // RAW
    std::size_t size = raw;
    if (lz4 + 32 <= raw) expected = 1, size = lz4;
    if (palette.size() < size) expected = 3, size = palette.size();
    if (size + 32 > raw) expected = 0, size = raw;
    SCOPED_TRACE(testing::Message() << "round " << round << ": lz4 " << lz4 << ", palette " << palette.size()
                                    << ", raw " << raw);
    EXPECT_EQ(std::uint32_t(op.tile().compression()), expected);
    EXPECT_EQ(op.tile().payload_bytes(), size);
    palettes += expected == 3;
    lz4s += expected == 1;
    raws += expected == 0;
  }
  // The rounds reach every outcome.
  EXPECT_GT(palettes, 0);
  EXPECT_GT(lz4s, 0);
  EXPECT_GT(raws, 0);
}

// The encoder's ids are the content ids of the pieces' raw bytes, whatever
// their size; two content ids checked against an independent BLAKE3.
TEST(ScreenTileCodec, TileIdsAreTheContentIdsOfThePieces) {
  const auto hex = [](const kova_screen::codec::TileId& id) {
    std::string s;
    for (const std::uint8_t b : id) s += "0123456789abcdef"[b >> 4], s += "0123456789abcdef"[b & 15];
    return s;
  };
  const std::vector<std::uint8_t> small = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(hex(kova_screen::codec::tile_id(2, 1, small)), "7c6f74ee0f92e794555e799fd22a7d93");
  std::vector<std::uint8_t> whole(64 * 64 * 4);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = std::uint8_t(i * 7);
  EXPECT_EQ(hex(kova_screen::codec::tile_id(64, 64, whole)), "a95e0a5d676250246e0091bfe7dbfbba");

  const Picture p = text(64, 64, 5);
  const Rect pieces[] = {{0, 0, 64, 64}, {3, 1, 61, 40}, {0, 10, 7, 3}, {60, 60, 4, 4}};
  for (const Rect& r : pieces) {
    CodecState state;
    UpdateBuilder out;
    const auto& op = encode(state, p, out, r);
    ASSERT_TRUE(op.has_tile());
    std::vector<std::uint8_t> raw;
    for (std::int32_t y = r.y; y < r.bottom(); ++y)
      raw.insert(raw.end(), p.px.begin() + (std::size_t(y) * 64 + std::size_t(r.x)) * 4,
                 p.px.begin() + (std::size_t(y) * 64 + std::size_t(r.right())) * 4);
    const auto id = kova_screen::codec::tile_id(std::uint32_t(r.width), std::uint32_t(r.height), raw);
    EXPECT_EQ(op.tile().id(), std::string(reinterpret_cast<const char*>(id.data()), id.size()));
  }
}

TEST(ScreenTileCodec, CacheOffersFollowTheSeenSetAndTheCachedSet) {
  const Picture p = text(64, 64);
  CodecState state;
  state.profile = 2;
  state.cache.reset(1 << 20);
  UpdateBuilder out;
  // A small update offers only tiles met before.
  EXPECT_FALSE(encode(state, p, out, {}, false).tile().cache());
  EXPECT_TRUE(encode(state, p, out, {}, false).tile().cache());
  // Its id is in transit now: the next occurrence is sent whole, not offered.
  EXPECT_FALSE(encode(state, p, out, {}, true).tile().cache());
  ASSERT_EQ(out.offered.size(), 1u);
  // Once admitted, it is a reference.
  state.cache.cached.insert(out.offered[0]);
  state.cache.in_transit.clear();
  EXPECT_TRUE(encode(state, p, out).has_tile_ref());
  // Past the budget nothing is offered.
  CodecState tight;
  tight.cache.reset(100);
  UpdateBuilder out2;
  EXPECT_FALSE(encode(tight, p, out2).tile().cache());
}

TEST(ScreenTileCodec, NoIdWhenTheHeaderWouldOutgrowItsLimit) {
  const Picture p = text(64, 64);
  CodecState state;
  state.cache.reset(1 << 20);
  UpdateBuilder out;
  out.header_estimate = kova_screen::codec::kHeaderIdLimit - 46 - 28 * 10 + 1;
  kova_screen::codec::encode_tile(state, p.image(), Rect{0, 0, 64, 64}, true, 10, out);
  EXPECT_TRUE(out.ops.back().tile().id().empty());
  EXPECT_FALSE(out.ops.back().tile().cache());
  out.header_estimate = kova_screen::codec::kHeaderIdLimit - 46 - 28 * 10;
  kova_screen::codec::encode_tile(state, p.image(), Rect{0, 0, 64, 64}, true, 10, out);
  EXPECT_EQ(out.ops.back().tile().id().size(), 16u);
}

TEST(ScreenTileCodec, PayloadDecoderRefusesBrokenPayloads) {
  using kova_test::screen::decode_payload;
  const std::vector<std::uint8_t> junk = {0x03, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xFF, 0xFF};
  EXPECT_FALSE(decode_payload(0, junk, 2, 2));
  EXPECT_FALSE(decode_payload(1, junk, 2, 2));
  EXPECT_FALSE(decode_payload(3, junk, 2, 2));
  EXPECT_FALSE(decode_payload(4, junk, 2, 2));
  EXPECT_EQ(decode_payload(2, junk, 2, 2).error(), "not implemented yet");
}

}  // namespace
