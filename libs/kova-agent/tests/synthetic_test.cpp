#include "kova_agent/synthetic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "kova_test/time_bar.hpp"

namespace kova_agent::synthetic {
namespace {

struct Px {
  std::uint8_t b, g, r, a;
  friend bool operator==(const Px&, const Px&) = default;
};

Px px_at(std::span<const std::uint8_t> f, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.data() + (std::size_t{y} * w + x) * 4;
  return Px{p[0], p[1], p[2], p[3]};
}

constexpr Px kBlack{0, 0, 0, 255};
constexpr Px kWhite{255, 255, 255, 255};

std::vector<std::uint8_t> document_frame(std::uint32_t w, std::uint32_t h, std::uint64_t f, std::uint64_t t) {
  std::vector<std::uint8_t> frame(std::size_t{w} * h * 4);
  draw_test_picture(frame, TestPictureInputs{.width = w, .height = h, .frame = f, .capture_ms = t});
  return frame;
}

TEST(SyntheticPicture, OverlayGeometryDoublesAtWideFrames) {
  // Capture time with cells 2 (bit 43) and 45 (bit 0) white, cell 3 black.
  const std::uint64_t t = (std::uint64_t{1} << 43) | 1;
  struct Case {
    std::uint32_t w, h, u, v;
  };
  for (const Case c : {Case{1280, 720, 24, 32}, Case{2560, 1440, 48, 64}}) {
    SCOPED_TRACE(c.w);
    const auto f = document_frame(c.w, c.h, 5, t);
    const std::uint32_t bar_end = c.v + 46 * c.u;    // 1136 at 1280 wide
    const std::uint32_t banner_end = 1144 * c.u / 24;  // 1144
    EXPECT_EQ(px_at(f, c.w, c.v, c.v), kWhite);                  // cell 0
    EXPECT_EQ(px_at(f, c.w, c.v + c.u, c.v), kBlack);            // cell 1
    EXPECT_EQ(px_at(f, c.w, c.v + 2 * c.u, c.v + c.u - 1), kWhite);  // bit 43
    EXPECT_EQ(px_at(f, c.w, c.v + 3 * c.u, c.v), kBlack);        // bit 42
    EXPECT_EQ(px_at(f, c.w, bar_end - 1, c.v), kWhite);          // bit 0
    // Around the bar: the banner, and the page beyond the banner.
    EXPECT_EQ(px_at(f, c.w, bar_end, c.v), kBlack);
    EXPECT_EQ(px_at(f, c.w, c.v, c.v + c.u), kBlack);
    EXPECT_EQ(px_at(f, c.w, c.u, c.u), kBlack);
    EXPECT_EQ(px_at(f, c.w, banner_end - 1, 64 * c.u / 24 - 1), kBlack);
    EXPECT_NE(px_at(f, c.w, banner_end, c.u), kBlack);
    EXPECT_NE(px_at(f, c.w, c.u, 64 * c.u / 24), kBlack);
    EXPECT_NE(px_at(f, c.w, c.u - 1, c.u), kBlack);
  }
}

TEST(SyntheticPicture, DocumentModeBoxBarAndStripes) {
  const std::uint32_t w = 1280;
  const Px red{40, 40, 220, 255};
  const Px light{235, 235, 235, 255};
  const Px dark{30, 30, 30, 255};
  const Px bar{40, 40, 40, 255};
  auto f = document_frame(w, 720, 0, 0);
  EXPECT_EQ(px_at(f, w, 0, 200), red);  // the box starts at x 0 on frame 0
  EXPECT_EQ(px_at(f, w, 199, 349), red);
  EXPECT_NE(px_at(f, w, 200, 300), red);
  EXPECT_NE(px_at(f, w, 0, 350), red);
  EXPECT_EQ(px_at(f, w, 0, 0), light);  // no progress bar yet
  // Striped rows: (y ÷ 6) mod 3 == 0 at y ≥ 41, light where (x ÷ 4) mod 5 == 0.
  EXPECT_EQ(px_at(f, w, 20, 36), light);  // above row 41 stays light
  EXPECT_EQ(px_at(f, w, 20, 54), light);
  EXPECT_EQ(px_at(f, w, 4, 54), dark);
  EXPECT_EQ(px_at(f, w, 4, 60), light);  // (60 ÷ 6) mod 3 == 1
  // Frame 170: box at 1360 mod 1280 = 80, bar 680 long; the box runs off the right edge at frame 150.
  f = document_frame(w, 720, 170, 0);
  EXPECT_EQ(px_at(f, w, 80, 250), red);
  EXPECT_NE(px_at(f, w, 79, 250), red);
  EXPECT_EQ(px_at(f, w, 679, 23), bar);
  EXPECT_EQ(px_at(f, w, 680, 0), light);
  EXPECT_NE(px_at(f, w, 679, 24), bar);
  f = document_frame(w, 720, 150, 0);
  EXPECT_EQ(px_at(f, w, 1279, 200), red);
}

TEST(SyntheticPicture, DocumentOverPreviousDrawsTheSamePicture) {
  // The overlay's geometry doubles at 2560; the bar wraps at the width; a
  // short frame clips the box.
  struct Size {
    std::uint32_t w, h;
  };
  for (const Size size : {Size{1280, 720}, Size{2560, 1440}, Size{320, 260}}) {
    for (const std::uint64_t f : {1u, 161u, 330u}) {
      SCOPED_TRACE(::testing::Message() << size.w << "x" << size.h << " frame " << f);
      std::vector<std::uint8_t> frame = document_frame(size.w, size.h, f - 1, 1'765'000'000'000);
      draw_test_picture(frame, TestPictureInputs{.width = size.w,
                                                 .height = size.h,
                                                 .frame = f,
                                                 .capture_ms = 1'765'000'012'345 + f,
                                                 .over_previous = true});
      EXPECT_TRUE(frame == document_frame(size.w, size.h, f, 1'765'000'012'345 + f));
    }
  }
}

// What a frame drawn over the one before reports as drawn holds every pixel
// that changed, inside the frame; a first picture is drawn whole.
TEST(SyntheticPicture, DrawnAreasHoldEveryChange) {
  struct Size {
    std::uint32_t w, h;
  };
  for (const Size size : {Size{1280, 720}, Size{2560, 1440}, Size{320, 260}}) {
    for (const std::uint64_t f : {1u, 40u, 161u, 330u}) {  // 40: the box jumps back at 320
      SCOPED_TRACE(::testing::Message() << size.w << "x" << size.h << " frame " << f);
      const std::vector<std::uint8_t> before = document_frame(size.w, size.h, f - 1, 1'765'000'000'000);
      std::vector<std::uint8_t> frame = before;
      std::vector<Rect> drawn;
      draw_test_picture(frame, TestPictureInputs{.width = size.w, .height = size.h, .frame = f,
                                                 .capture_ms = 1'765'000'012'345 + f, .over_previous = true},
                        drawn);
      ASSERT_FALSE(drawn.empty());
      for (const Rect& r : drawn) {
        EXPECT_LE(r.x + r.width, size.w);
        EXPECT_LE(r.y + r.height, size.h);
      }
      std::size_t changed = 0, outside = 0;
      for (std::uint32_t y = 0; y < size.h; ++y)
        for (std::uint32_t x = 0; x < size.w; ++x) {
          const std::size_t at = (std::size_t{y} * size.w + x) * 4;
          if (std::equal(&frame[at], &frame[at + 4], &before[at])) continue;
          ++changed;
          const bool in = std::any_of(drawn.begin(), drawn.end(), [&](const Rect& r) {
            return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
          });
          if (!in) ++outside;
        }
      EXPECT_GT(changed, 0u);
      EXPECT_EQ(outside, 0u);

      std::vector<std::uint8_t> fresh(frame.size());
      draw_test_picture(fresh, TestPictureInputs{.width = size.w, .height = size.h, .frame = f}, drawn);
      ASSERT_FALSE(drawn.empty());
      EXPECT_EQ(drawn.front(), (Rect{0, 0, size.w, size.h}));
    }
  }
}

TEST(SyntheticPicture, VideoModeCutsJump397Rows) {
  const std::uint32_t w = 640;
  const std::uint32_t h = 480;
  const MotionTexture tex(w, h);
  ASSERT_EQ(tex.width(), w + 1024);
  const std::size_t stride = std::size_t{w} * 4;
  const std::size_t tex_stride = std::size_t{tex.width()} * 4;
  auto draw = [&](std::uint64_t f, std::uint64_t cut) {
    std::vector<std::uint8_t> frame(stride * h);
    draw_test_picture(frame, TestPictureInputs{.width = w, .height = h, .frame = f, .mode = MotionMode::Video,
                                               .cut_period = cut, .texture = &tex});
    return frame;
  };
  auto offset = [](std::uint64_t y, std::uint64_t f) {
    const std::uint64_t b = y / 64;
    const std::uint64_t o = (b * 97 + f * (b % 7 + 3)) % 1024;
    return (y & 64) != 0 ? 1023 - o : o;
  };
  for (const std::uint64_t f : {29u, 30u, 60u, 90u}) {
    SCOPED_TRACE(f);
    const std::uint64_t k = (f / 30) * 397;
    const auto plain = draw(f, 0);
    const auto cut = draw(f, 30);
    int rows_checked = 0;
    for (std::uint64_t y = 0; y < h; ++y) {
      const std::uint64_t o = offset(y, f);
      const auto* plain_row = plain.data() + y * stride;
      // Rows the squares and overlay leave alone show the texture as is.
      if (std::memcmp(plain_row, tex.pixels().data() + y * tex_stride + o * 4, stride) != 0) continue;
      ++rows_checked;
      const std::uint64_t src = (y + k) % h;
      ASSERT_EQ(std::memcmp(cut.data() + y * stride, tex.pixels().data() + src * tex_stride + o * 4, stride), 0)
          << "row " << y;
    }
    EXPECT_GT(rows_checked, 0);
  }
}

TEST(SyntheticPicture, MotionTextureIsOpaqueAndHatched) {
  const MotionTexture tex(64, 200);
  const auto p = tex.pixels();
  for (std::size_t i = 3; i < p.size(); i += 4) ASSERT_EQ(p[i], 255);
  // Row 72 is hatched (bit 64 set, (72 ÷ 6) mod 3 == 0); x 6 is neither kept
  // by the hash nor on a 4-of-20 column, so every channel is a quarter: ≤ 63.
  const std::size_t row = std::size_t{72} * tex.width() * 4;
  const std::size_t x = 6;
  for (int c = 0; c < 3; ++c) EXPECT_LE(p[row + x * 4 + c], 63);
}

TEST(TimeBar, RoundTripWithAndWithoutNoise) {
  const std::uint64_t t = 1'765'000'000'123;  // a 2025-era capture time fits 44 bits
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-40, 40);
  struct Case {
    std::uint32_t w, h;
  };
  for (const Case c : {Case{1280, 720}, Case{2560, 1440}}) {
    for (const bool noisy : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.w << " noisy " << noisy);
      auto f = document_frame(c.w, c.h, 12, t);
      if (noisy) {
        for (std::size_t i = 0; i < f.size(); ++i) {
          if (i % 4 != 3) f[i] = static_cast<std::uint8_t>(std::clamp(f[i] + noise(rng), 0, 255));
        }
      }
      EXPECT_EQ(kova_test::read_time_bar(f, c.w, c.h), t);
    }
    // Only the rows time_bar_rows names need to hold the picture.
    auto top = document_frame(c.w, c.h, 12, t);
    std::fill(top.begin() + std::ptrdiff_t{kova_test::time_bar_rows(c.w)} * c.w * 4, top.end(), 0);
    EXPECT_EQ(kova_test::read_time_bar(top, c.w, c.h), t) << c.w;
  }
  // Only bits 43..0 travel.
  const auto f = document_frame(1280, 720, 0, (std::uint64_t{1} << 44) | 5);
  EXPECT_EQ(kova_test::read_time_bar(f, 1280, 720), 5u);
}

TEST(TimeBar, FramesWithoutABarReadNothing) {
  std::vector<std::uint8_t> white(std::size_t{1280} * 720 * 4, 255);
  EXPECT_EQ(kova_test::read_time_bar(white, 1280, 720), std::nullopt);  // cell 1 reads white
  std::vector<std::uint8_t> black(white.size(), 0);
  EXPECT_EQ(kova_test::read_time_bar(black, 1280, 720), std::nullopt);  // cell 0 reads black
  std::vector<std::uint8_t> narrow(std::size_t{640} * 480 * 4, 0);
  EXPECT_EQ(kova_test::read_time_bar(narrow, 640, 480), std::nullopt);  // bar does not fit
}

// --- SyntheticOffice ---

constexpr Px kCaret{30, 30, 30, 255};
constexpr Px kPaper{250, 250, 250, 255};

TEST(SyntheticOffice, FirstTickDrawsClockAndCaret) {
  SyntheticOffice office(1280, 720);
  const Rect win = office.window();
  EXPECT_EQ(win, (Rect{40, 60, 1200, 620}));
  const auto changed = office.tick(0);
  // 620 ÷ 18 = 34 lines; typing starts at the last line.
  const std::uint32_t ty = 60 + 18 * 33;
  ASSERT_EQ(changed, (std::vector<Rect>{{1160, 6, 96, 16}, {40, ty + 2, 2, 14}}));
  EXPECT_EQ(px_at(office.frame(), 1280, 40, ty + 2), kCaret);
  EXPECT_EQ(px_at(office.frame(), 1280, 41, ty + 15), kCaret);
  EXPECT_EQ(px_at(office.frame(), 1280, 42, ty + 2), kPaper);
  // The clock cells read 00:00: two equal digit cells, a colon, two more.
  auto cell = [&](std::uint32_t i) {
    std::vector<Px> out;
    for (std::uint32_t y = 5; y < 23; ++y)
      for (std::uint32_t x = 0; x < 8; ++x) out.push_back(px_at(office.frame(), 1280, 1160 + 8 * i + x, y));
    return out;
  };
  EXPECT_EQ(cell(0), cell(1));
  EXPECT_EQ(cell(0), cell(3));
  EXPECT_EQ(cell(0), cell(4));
  EXPECT_NE(cell(0), cell(2));
}

TEST(SyntheticOffice, SameSecondTicksTypeAndBlink) {
  SyntheticOffice office(1280, 720);
  const std::uint32_t ty = 60 + 18 * 33;
  (void)office.tick(0);
  EXPECT_EQ(office.tick(100), std::vector<Rect>{});  // nothing new before the first 200 ms step
  // Step 1: a typed cell; the caret phase has not changed.
  EXPECT_EQ(office.tick(250), (std::vector<Rect>{{40, ty, 10, 18}}));
  // Step 3 (600 ms): a typed cell at column 1 and the caret turning off at column 2.
  EXPECT_EQ(office.tick(600), (std::vector<Rect>{{48, ty, 10, 18}, {56, ty + 2, 2, 14}}));
  EXPECT_EQ(px_at(office.frame(), 1280, 56, ty + 2), kPaper);
  // Second 9 of ten: a 7-row scroll of the whole window and nothing else.
  const auto changed = office.tick(9'100);
  EXPECT_EQ(changed, (std::vector<Rect>{{1160, 6, 96, 16}, {40, 60, 1200, 620}}));
  EXPECT_EQ(office.tick(9'900), (std::vector<Rect>{{40, 60, 1200, 620}}));
}

TEST(SyntheticOffice, NarrowWindowScrollsOnEveryCharacter) {
  // 95 wide: the window is 15 pixels wide and holds no columns.
  SyntheticOffice office(95, 300);
  EXPECT_EQ(office.window().width, 15u);
  (void)office.tick(0);
  for (std::uint64_t e : {200u, 400u, 800u}) {
    SCOPED_TRACE(e);
    const auto changed = office.tick(e);
    ASSERT_GE(changed.size(), 2u);
    EXPECT_EQ(changed[0].x, 40u);
    EXPECT_EQ(changed[1], office.window());
  }
}

TEST(SyntheticOffice, ClockOfNarrowFramesStaysInside) {
  struct Case {
    std::uint32_t w, h;
    Rect clock;
  };
  for (const Case c : {Case{100, 100, {0, 6, 96, 16}}, Case{50, 64, {0, 6, 50, 16}}, Case{120, 20, {0, 6, 96, 14}},
                       Case{64, 5, {}}}) {
    SCOPED_TRACE(c.w);
    SyntheticOffice office(c.w, c.h);
    const auto changed = office.tick(0);
    if (c.clock.width == 0) {
      EXPECT_TRUE(changed.empty());
    } else {
      ASSERT_FALSE(changed.empty());
      EXPECT_EQ(changed[0], c.clock);
    }
    for (const Rect& r : changed) {
      EXPECT_LE(r.x + r.width, c.w);
      EXPECT_LE(r.y + r.height, c.h);
    }
  }
}

std::uint64_t fnv(std::span<const std::uint8_t> bytes, std::uint64_t h = 1469598103934665603ull) {
  for (const std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

std::vector<std::uint64_t> office_run(std::uint32_t w, std::uint32_t h) {
  SyntheticOffice office(w, h);
  std::vector<std::uint64_t> hashes{fnv(office.frame())};
  for (std::uint64_t e = 0; e <= 61'000; e += 97) {
    const auto changed = office.tick(e);
    std::uint64_t hash = fnv(office.frame());
    for (const Rect& r : changed)
      hash = fnv(std::span(reinterpret_cast<const std::uint8_t*>(&r), sizeof r), hash);
    hashes.push_back(hash);
  }
  return hashes;
}

TEST(SyntheticOffice, OneElapsedSequenceGivesOneStream) {
  const auto first = office_run(200, 160);
  EXPECT_EQ(first, office_run(200, 160));
  // The page flips at second 30: the window differs from the one of second 29.
  SyntheticOffice office(320, 240);
  (void)office.tick(29'000);
  const std::vector<std::uint8_t> before(office.frame().begin(), office.frame().end());
  const auto changed = office.tick(30'000);
  EXPECT_EQ(changed, (std::vector<Rect>{{200, 6, 96, 16}, office.window()}));
  EXPECT_NE(fnv(before), fnv(office.frame()));
}

TEST(SyntheticOffice, FeedSendsWholeFrameThenChanges) {
  std::uint64_t now_ms = 0;
  int waits = 0;
  std::vector<std::uint64_t> intervals;
  std::vector<std::pair<std::size_t, std::uint64_t>> sent;  // rectangles, stamp
  OfficeClocks clocks{
      .elapsed_ms = [&] { return now_ms; },
      .uptime_us = [&] { return 5'000 + now_ms * 1000; },
      .wait_us =
          [&](std::uint64_t us) {
            intervals.push_back(us);
            now_ms += us / 1000;
            return ++waits <= 3;
          },
  };
  run_office_feed(320, 240, 0, clocks, [&](std::span<const std::uint8_t> f, std::span<const Rect> r, std::uint64_t t) {
    EXPECT_EQ(f.size(), std::size_t{320} * 240 * 4);
    sent.emplace_back(r.size(), t);
  });
  // Rate 0 counts as 1: one tick a second, each changing the clock.
  EXPECT_EQ(intervals, (std::vector<std::uint64_t>{1'000'000, 1'000'000, 1'000'000, 1'000'000}));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], (std::pair<std::size_t, std::uint64_t>{0, 5'000}));
  EXPECT_EQ(sent[1].second, 1'005'000u);
  EXPECT_GT(sent[1].first, 0u);
  EXPECT_EQ(office_tick_interval_us(500), 16'666u);
  EXPECT_EQ(office_tick_interval_us(30), 33'333u);
}

}  // namespace
}  // namespace kova_agent::synthetic
