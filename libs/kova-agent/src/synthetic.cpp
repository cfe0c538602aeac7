/*
 * Paints moving test pictures into packed 4-byte pixels stored as blue, green, red, 255. One path
 * is a function of its inputs: draw_test_picture paints a video or document scene for a frame
 * number, lays a banner carrying the capture time over it, and can list the rectangles it touched.
 * The other path, SyntheticOffice, keeps its own frame and changes it a little on each tick, with
 * the elapsed time choosing between clock, page change, scrolling, typing and caret.
 * run_office_feed drives that object from the caller's clocks and hands frames with their changed
 * rectangles to a sink. Both paths draw through fill_rect, which clips to the frame.
 */
#include "kova_agent/synthetic.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

namespace kova_agent::synthetic {

namespace {

// Blue comes first, so an initialiser such as {40, 40, 220} is a red.
struct Colour {
  std::uint8_t b, g, r;
};

// Odd multiplier used as a cheap hash; the unsigned product wraps modulo 2^32.
constexpr std::uint32_t kGolden = 0x9E3779B1u;

void put_px(std::uint8_t* p, Colour c) {
  p[0] = c.b;
  p[1] = c.g;
  p[2] = c.r;
  p[3] = 255;
}

// Fills [x0, x1) × [y0, y1) clipped to the frame.
void fill_rect(std::span<std::uint8_t> frame, std::uint32_t w, std::uint32_t h, std::int64_t x0, std::int64_t x1,
               std::int64_t y0, std::int64_t y1, Colour c) {
  // Coordinates are signed 64-bit so callers may pass shapes that overhang any edge. Clipping has
  // to come before the casts to size_t below, where a negative value would become a huge offset.
  x0 = std::max<std::int64_t>(x0, 0);
  y0 = std::max<std::int64_t>(y0, 0);
  x1 = std::min<std::int64_t>(x1, w);
  y1 = std::min<std::int64_t>(y1, h);
  if (x0 >= x1 || y0 >= y1) return;
  const std::size_t stride = std::size_t{w} * 4;
  std::uint8_t* first = frame.data() + std::size_t(y0) * stride + std::size_t(x0) * 4;
  // Only the first row is painted pixel by pixel; the other rows are copies of it.
  for (std::int64_t x = x0; x < x1; ++x) put_px(first + std::size_t(x - x0) * 4, c);
  const std::size_t run = std::size_t(x1 - x0) * 4;
  for (std::int64_t y = y0 + 1; y < y1; ++y) std::memcpy(frame.data() + std::size_t(y) * stride + std::size_t(x0) * 4, first, run);
}

std::uint32_t overlay_unit(std::uint32_t w) { return w < 2560 ? 24 : 48; }

// Notes [x0, x1) × [y0, y1), clipped to the frame, as drawn.
void note_drawn(std::vector<Rect>* drawn, std::uint32_t w, std::uint32_t h, std::int64_t x0, std::int64_t x1,
                std::int64_t y0, std::int64_t y1) {
  // A null list means the caller did not ask for rectangles.
  if (drawn == nullptr) return;
  x0 = std::max<std::int64_t>(x0, 0);
  y0 = std::max<std::int64_t>(y0, 0);
  x1 = std::min<std::int64_t>(x1, w);
  y1 = std::min<std::int64_t>(y1, h);
  // Empty spans add nothing, so callers can pass a movement of zero width unchecked.
  if (x0 >= x1 || y0 >= y1) return;
  drawn->push_back(Rect{static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                        static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)});
}

void draw_video(std::span<std::uint8_t> frame, const TestPictureInputs& in) {
  const std::uint32_t w = in.width;
  const std::uint32_t h = in.height;
  const MotionTexture& tex = *in.texture;
  const std::uint64_t f = in.frame;
  // The picture jumps 397 texture rows each time cut_period frames have passed: with a period of
  // 300, frame 650 gives 2 × 397 = 794. A period of 0 means no cuts and also avoids dividing by
  // zero.
  const std::uint64_t k = in.cut_period != 0 ? (f / in.cut_period) * 397 : 0;
  const std::size_t stride = std::size_t{w} * 4;
  const std::size_t tex_stride = std::size_t{tex.width()} * 4;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint64_t band = y / 64;
    // Each 64-row band slides at its own speed of 3 to 9 pixels per frame. Row 130 is in band 2,
    // so at frame 10 its offset is (194 + 50) % 1024 = 244. The offset stays within 0 to 1023, so
    // the copy below stays inside a texture row only if the texture is at least width + 1023
    // pixels wide.
    std::uint64_t o = (band * 97 + f * (band % 7 + 3)) % 1024;
    // Odd bands count the offset backwards and so slide the opposite way.
    if ((y & 64) != 0) o = 1023 - o;
    // Wraps at the frame height, so the texture must have at least h rows.
    const std::uint64_t row = (k + y) % h;
    std::memcpy(frame.data() + std::size_t{y} * stride, tex.pixels().data() + row * tex_stride + o * 4, stride);
  }
  // Half the side of a square: 60 for a 1080-row frame, and no less than 8 on small ones.
  const std::int64_t s = std::max<std::int64_t>(std::min(w, h) / 18, 8);
  // Time comes from the frame number at 60 per second, so the same frame number gives the same
  // square positions.
  const double t = static_cast<double>(f) / 60.0;
  for (int i = 0; i < 24; ++i) {
    const double di = i;
    // The sine plus 1 lies between 0 and 2, which keeps the centre within the frame width; the
    // square itself may overhang and is clipped.
    const double cx = w * 0.5 * (std::sin(t * (di / 40.0 + 0.5) + di) + 1.0);
    const double cy = h * 0.5 * (std::cos(1.7 * di + t * (di / 50.0 + 0.4)) + 1.0);
    const Colour c{static_cast<std::uint8_t>(255 * i / 24), static_cast<std::uint8_t>(255.0 * (1.0 - di / 24.0)),
                   static_cast<std::uint8_t>(std::min(127.0 * std::sin(t + di) + 127.0, 255.0))};
    const auto x = static_cast<std::int64_t>(cx);
    const auto y = static_cast<std::int64_t>(cy);
    fill_rect(frame, w, h, x - s, x + s, y - s, y + s, c);
  }
}

void draw_document(std::span<std::uint8_t> frame, const TestPictureInputs& in, std::vector<Rect>* drawn) {
  const std::uint32_t w = in.width;
  const std::uint32_t h = in.height;
  // Left edge of the red box, 8 pixels further on each frame, wrapping at the width. The width
  // must not be 0, which draw_picture checks first.
  const std::uint64_t p = (in.frame * 8) % w;
  // Right end of the progress bar, moving at half the speed of the box.
  const std::uint64_t q = (in.frame * 4) % w;
  const std::size_t stride = std::size_t{w} * 4;
  constexpr Colour kLight{235, 235, 235};
  constexpr Colour kDark{30, 30, 30};
  constexpr Colour kRed{40, 40, 220};
  constexpr Colour kBar{40, 40, 40};
  // Two row templates: plain, and striped (columns whose (x ÷ 4) mod 5 is 0 stay light).
  std::vector<std::uint8_t> plain(stride);
  std::vector<std::uint8_t> striped(stride);
  for (std::uint32_t x = 0; x < w; ++x) {
    put_px(plain.data() + std::size_t{x} * 4, kLight);
    put_px(striped.data() + std::size_t{x} * 4, (x / 4) % 5 == 0 ? kLight : kDark);
  }
  const auto background = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t y = from; y < std::min(to, h); ++y) {
      // Stripes cover 6 rows of every 18. The limit of 41 cuts the block at rows 36 to 41 down to
      // its last row; the next full block is rows 54 to 59.
      const bool stripes = (y / 6) % 3 == 0 && y >= 41;
      std::memcpy(frame.data() + std::size_t{y} * stride, stripes ? striped.data() : plain.data(), stride);
    }
  };
  // Over a picture drawn before, the rest is background, or the overlay's
  // banner, which covers its own rows whole where it is drawn.
  if (in.over_previous) {
    // Repainting these two row ranges erases the old bar and box. Other rows outside the banner
    // are left alone, so the buffer must already hold a document picture of the same size.
    background(0, 24);
    background(200, 350);
    // Frame 0 has no predecessor, and frame - 1 would wrap, so both ranges are noted whole.
    if (in.frame == 0) {
      note_drawn(drawn, w, h, 0, w, 0, 24);
      note_drawn(drawn, w, h, 0, w, 200, 350);
    } else {
      // Against frame F − 1 only the bar's end and the box's two edges
      // moved (the box's whole old and new place when it jumps back).
      const auto pp = static_cast<std::int64_t>(((in.frame - 1) * 8) % w);
      const auto qp = static_cast<std::int64_t>(((in.frame - 1) * 4) % w);
      const auto pn = static_cast<std::int64_t>(p), qn = static_cast<std::int64_t>(q);
      // At width 1920 and frame 10 the bar end goes from 36 to 40, so columns 36 to 39 are noted,
      // and the box gives strips 72 to 79 and 272 to 279. At frame 240 the box returns from 1912
      // to 0, and the same min and max then span the whole width.
      note_drawn(drawn, w, h, std::min(qp, qn), std::max(qp, qn), 0, 24);
      note_drawn(drawn, w, h, std::min(pp, pn), std::max(pp, pn), 200, 350);
      note_drawn(drawn, w, h, std::min(pp, pn) + 200, std::max(pp, pn) + 200, 200, 350);
    }
  } else {
    background(0, h);
    note_drawn(drawn, w, h, 0, w, 0, h);
  }
  fill_rect(frame, w, h, 0, static_cast<std::int64_t>(q), 0, 24, kBar);
  // The red box wins over the progress bar where they meet; they never do,
  // as the bar is at most 24 rows high and the box starts at row 200.
  fill_rect(frame, w, h, static_cast<std::int64_t>(p), static_cast<std::int64_t>(p) + 200, 200, 350, kRed);
}

}  // namespace

// Only the exact, case-sensitive text "video" selects Video; a missing or different setting gives
// Document.
MotionMode motion_mode_from(std::optional<std::string_view> setting) {
  return setting && *setting == "video" ? MotionMode::Video : MotionMode::Document;
}

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives 0 instead of a negative count wrapped to a huge one.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Builds a smooth colour field by blending random colours placed on a 48-pixel grid. The 1024
// extra columns leave room for the sideways offset in draw_video.
MotionTexture::MotionTexture(std::uint32_t width, std::uint32_t height)
    : width_(width + 1024), height_(height), pixels_(std::size_t{width_} * height_ * 4) {
  // Two extra nodes make gx + 1 valid at the last column: a width_ of 2944 gives nx = 63, and
  // column 2943 reads nodes 61 and 62.
  const std::uint32_t nx = width_ / 48 + 2;
  const std::uint32_t ny = height_ / 48 + 2;
  std::vector<std::array<float, 3>> nodes(std::size_t{nx} * ny);
  // The fixed seed makes the texture identical on each run. It must not be 0, because the shifts
  // and xors below would then yield 0 forever.
  std::uint32_t state = 0x9E3779B9u;
  for (auto& node : nodes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    node = {float(state & 0xFF), float((state >> 8) & 0xFF), float((state >> 16) & 0xFF)};
  }
  for (std::uint32_t y = 0; y < height_; ++y) {
    const std::uint32_t gy = y / 48;
    const float fy = float(y % 48) / 48.0f;
    const bool hatched = (y & 64) != 0 && (y / 6) % 3 == 0;
    std::uint8_t* row = pixels_.data() + std::size_t{y} * width_ * 4;
    for (std::uint32_t x = 0; x < width_; ++x) {
      const std::uint32_t gx = x / 48;
      const float fx = float(x % 48) / 48.0f;
      const auto& n00 = nodes[std::size_t{gy} * nx + gx];
      const auto& n01 = nodes[std::size_t{gy} * nx + gx + 1];
      const auto& n10 = nodes[std::size_t{gy + 1} * nx + gx];
      const auto& n11 = nodes[std::size_t{gy + 1} * nx + gx + 1];
      // In hatched rows, columns whose wrapped product falls in the lowest eighth of the 32-bit
      // range stay bright, as do 4 columns in every 20. The rest are cut to a quarter, for example
      // 200 to 50.
      const bool keep = !hatched || x * kGolden < 0x20000000u || (x / 4) % 5 == 0;
      std::uint8_t* px = row + std::size_t{x} * 4;
      for (int c = 0; c < 3; ++c) {
        const float top = n00[c] + (n01[c] - n00[c]) * fx;
        const float bottom = n10[c] + (n11[c] - n10[c]) * fx;
        const float v = top + (bottom - top) * fy;
        auto value = static_cast<std::uint32_t>(std::min(v, 255.0f));
        if (!keep) value /= 4;
        px[c] = static_cast<std::uint8_t>(value);
      }
      px[3] = 255;
    }
  }
}

namespace {

// Draws a black box holding a row of 46 square cells. With u = 24 the box spans columns 24 to 1143
// and rows 24 to 63, and the cells start at 32, leaving an 8-pixel margin. On frames too narrow
// for the row, the cells of the lowest bits are clipped away.
void draw_overlay(std::span<std::uint8_t> frame, std::uint32_t width, std::uint32_t height, std::uint64_t capture_ms,
                  std::vector<Rect>* drawn) {
  const std::int64_t u = overlay_unit(width);
  const std::int64_t v = u * 4 / 3;
  fill_rect(frame, width, height, u, 1144 * u / 24, u, 64 * u / 24, Colour{0, 0, 0});
  note_drawn(drawn, width, height, u, 1144 * u / 24, u, 64 * u / 24);
  for (std::int64_t i = 0; i < 46; ++i) {
    bool white = i == 0;
    // Cell 0 is white and cell 1 black; cells 2 to 45 carry the low 44 bits of the time, highest
    // bit first. A value of 5 turns cells 43 and 45 white.
    if (i >= 2) white = ((capture_ms >> (45 - i)) & 1) != 0;
    const std::uint8_t level = white ? 255 : 0;
    fill_rect(frame, width, height, v + u * i, v + u * (i + 1), v, v + u, Colour{level, level, level});
  }
}

void draw_picture(std::span<std::uint8_t> frame, const TestPictureInputs& in, std::vector<Rect>* drawn) {
  // Both scenes take remainders by the width or height, so an empty frame must stop here.
  if (in.width == 0 || in.height == 0) return;
  // Video mode without a texture falls through to the document scene.
  if (in.mode == MotionMode::Video && in.texture != nullptr) {
    draw_video(frame, in);
    note_drawn(drawn, in.width, in.height, 0, in.width, 0, in.height);
  } else {
    draw_document(frame, in, drawn);
  }
  // Must come last, since either scene would paint over the banner. Its rectangle can overlap ones
  // already noted.
  draw_overlay(frame, in.width, in.height, in.capture_ms, drawn);
}

}  // namespace

void draw_overlay(std::span<std::uint8_t> frame, std::uint32_t width, std::uint32_t height, std::uint64_t capture_ms) {
  draw_overlay(frame, width, height, capture_ms, nullptr);
}

void draw_test_picture(std::span<std::uint8_t> frame, const TestPictureInputs& in) { draw_picture(frame, in, nullptr); }

void draw_test_picture(std::span<std::uint8_t> frame, const TestPictureInputs& in, std::vector<Rect>& drawn) {
  // Cleared first, so the list describes this picture alone and is empty for an empty frame.
  drawn.clear();
  draw_picture(frame, in, &drawn);
}

// --- SyntheticOffice ---

namespace {
constexpr std::uint32_t kBlank = 0;
constexpr std::uint8_t kPaper = 250;
}  // namespace

// Sizes the text window inside the frame, with tests that keep the unsigned subtractions from
// wrapping on small frames. Cells are 8 × 18 pixels and one column is left spare: 1920 × 1080
// gives a window of 1840 × 980, 54 lines and 229 columns.
SyntheticOffice::SyntheticOffice(std::uint32_t width, std::uint32_t height)
    : width_(width),
      height_(height),
      frame_(std::size_t{width} * height * 4),
      win_w_(width > 80 ? width - 80 : 0),
      win_h_(height > 100 ? height - 100 : 0),
      lines_(win_h_ / 18),
      columns_(win_w_ < 8 ? 0 : win_w_ / 8 - 1) {
  fill(0, width_, 0, height_, Bgr{200, 200, 200});
  fill(0, width_, 0, 28, Bgr{60, 60, 60});
  draw_page();
}

void SyntheticOffice::fill(std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1, Bgr c) {
  fill_rect(frame_, width_, height_, x0, x1, y0, y1, Colour{c.b, c.g, c.r});
}

void SyntheticOffice::put(std::int64_t x, std::int64_t y, Bgr c) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  put_px(frame_.data() + (std::size_t(y) * width_ + std::size_t(x)) * 4, Colour{c.b, c.g, c.r});
}

// Steps a linear congruential generator and uses its upper 16 bits. One residue in six gives a
// blank; other results lie between 33 and 122. Drawing order matters, as each call moves the
// shared random_ on.
std::uint32_t SyntheticOffice::random_char() {
  random_ = random_ * 1103515245u + 12345u;
  const std::uint32_t high = random_ / 65536;
  return high % 6 == 0 ? kBlank : high % 90 + 33;
}

void SyntheticOffice::draw_cell(std::int64_t x, std::int64_t y, std::uint32_t ch) {
  fill(x, x + 8, y, y + 18, Bgr{kPaper, kPaper, kPaper});
  if (ch == kBlank) return;
  // The glyph is a 6 × 10 pattern of hash bits rather than a font, so equal codes get equal
  // shapes.
  const std::uint32_t g = ch * kGolden;
  for (std::uint32_t r = 0; r < 10; ++r) {
    for (std::uint32_t k = 0; k < 6; ++k) {
      // 3r + k reaches at most 32, so the subtraction cannot wrap, and the remainder turns a shift
      // of 32, which is undefined, into 0.
      if (((g >> ((32 - 3 * r - k) % 32)) & 1) != 0) put(x + 1 + k, y + 4 + r, Bgr{30, 30, 50});
    }
  }
}

void SyntheticOffice::draw_page() {
  fill(win_x_, std::int64_t{win_x_} + win_w_, win_y_, std::int64_t{win_y_} + win_h_, Bgr{kPaper, kPaper, kPaper});
  if (win_h_ >= 18 && win_w_ >= 16) {
    for (std::uint32_t j = 0; j < lines_; ++j) {
      // Reseeding per line makes the page depend on parity_ and the window size alone, so flipping
      // parity_ alternates between two fixed pages.
      random_ = parity_ * 7919000u + j * 7920u;
      const std::uint32_t length = columns_ * ((parity_ * 1000 + j * 38) % 40 + 60) / 100;
      for (std::uint32_t k = 0; k < columns_; ++k) {
        const std::uint32_t ch = k < length ? random_char() : kBlank;
        draw_cell(std::int64_t{win_x_} + 8 * k, std::int64_t{win_y_} + 18 * j, ch);
      }
    }
  } else if (win_h_ >= 18) {
    // No text fits, but random_ still gets a value that does not depend on earlier drawing. lines_
    // is at least 1 here, so the subtraction does not wrap.
    random_ = (parity_ * 1000 + lines_ - 1) * 7919u + lines_ - 1;
  }
  // Typing restarts at the left of the last line, which is blanked below to make room for it.
  line_ = lines_ > 0 ? lines_ - 1 : 0;
  column_ = 0;
  const std::int64_t top = std::int64_t{win_y_} + 18 * line_;
  fill(win_x_, std::int64_t{win_x_} + win_w_, top, std::min<std::int64_t>(top + 18, std::int64_t{win_y_} + win_h_),
       Bgr{kPaper, kPaper, kPaper});
}

// Moves the window's content up by n rows, then fills the opened band at the bottom with paper and
// random dark marks standing in for text.
void SyntheticOffice::scroll(std::uint32_t n) {
  const std::uint32_t moved = win_h_ > n ? win_h_ - n : 0;
  const std::int64_t x0 = std::min(win_x_, width_);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{win_x_} + win_w_, width_);
  if (x1 > x0) {
    const std::size_t stride = std::size_t{width_} * 4;
    // Going from top to bottom reads each source row before it is overwritten.
    for (std::uint32_t r = 0; r < moved; ++r) {
      const std::size_t dst = std::size_t{win_y_} + r;
      const std::size_t src = dst + n;
      // The window may reach below the frame, where there are no rows to copy.
      if (src >= height_) break;
      std::memmove(frame_.data() + dst * stride + std::size_t(x0) * 4, frame_.data() + src * stride + std::size_t(x0) * 4,
                   std::size_t(x1 - x0) * 4);
    }
  }
  const std::int64_t opened = std::int64_t{win_y_} + moved;
  fill(win_x_, std::int64_t{win_x_} + win_w_, opened, std::int64_t{win_y_} + win_h_, Bgr{kPaper, kPaper, kPaper});
  random_ += n;
  // Marks are 16 pixels apart, two columns each, hence half the column count. They leave a paper
  // row above and below, so a scroll of 7 draws marks 5 rows high.
  for (std::uint32_t i = 0; i < (columns_ + 1) / 2; ++i) {
    random_ = random_ * 1103515245u + 12345u;
    const std::int64_t x = std::int64_t{win_x_} + 1 + 16 * std::int64_t{i};
    if ((random_ / 65536) % 6 != 0 && x < width_) {
      fill(x, x + 5, opened + 1, opened + std::int64_t{n} - 1, Bgr{30, 30, 30});
    }
  }
}

void SyntheticOffice::add_rect(std::vector<Rect>& out, std::int64_t x, std::int64_t y, std::int64_t w,
                               std::int64_t h) const {
  // Both corners are clamped, not the size, so a rectangle overhanging an edge is shortened to its
  // visible part.
  const std::int64_t x0 = std::clamp<std::int64_t>(x, 0, width_);
  const std::int64_t y0 = std::clamp<std::int64_t>(y, 0, height_);
  const std::int64_t x1 = std::clamp<std::int64_t>(x + w, 0, width_);
  const std::int64_t y1 = std::clamp<std::int64_t>(y + h, 0, height_);
  if (x1 <= x0 || y1 <= y0) return;
  out.push_back(Rect{std::uint32_t(x0), std::uint32_t(y0), std::uint32_t(x1 - x0), std::uint32_t(y1 - y0)});
}

void SyntheticOffice::add_window(std::vector<Rect>& out) const { add_rect(out, win_x_, win_y_, win_w_, win_h_); }

// Applies what is due at elapsed_ms and returns the changed areas, which may overlap. The clock
// comes first; a page change or smooth scroll then ends the tick early, so typing and caret wait
// for a later one.
std::vector<Rect> SyntheticOffice::tick(std::uint64_t elapsed_ms) {
  std::vector<Rect> changed;
  const std::uint64_t s = elapsed_ms / 1000;
  if (last_second_ != s) {
    last_second_ = s;
    // Narrow frames put the clock at the left edge rather than before it.
    const std::int64_t cx = width_ >= 120 ? std::int64_t{width_} - 120 : 0;
    if (height_ > 6) fill(cx, cx + 96, 6, 22, Bgr{60, 60, 60});
    // Minutes wrap at the hour: 3,725,000 ms is 62 minutes and 5 seconds and shows as 02:05.
    const std::uint64_t minutes = elapsed_ms / 60000 % 60;
    const std::uint64_t seconds = s % 60;
    const std::array<std::uint32_t, 5> text{std::uint32_t('0' + minutes / 10), std::uint32_t('0' + minutes % 10), ':',
                                            std::uint32_t('0' + seconds / 10), std::uint32_t('0' + seconds % 10)};
    for (std::size_t i = 0; i < text.size(); ++i) draw_cell(cx + 8 * std::int64_t(i), 5, text[i]);
    add_rect(changed, cx, 6, 96, 16);
    // Swaps the page in seconds divisible by 30, once per second thanks to the enclosing test.
    // Second 0 is left out because the constructor has just drawn the page.
    if (elapsed_ms >= 1000 && s % 30 == 0) {
      parity_ ^= 1;
      draw_page();
      add_window(changed);
      return changed;
    }
  }
  // During each second ending in 9, every tick scrolls by 7 rows, so the speed follows the tick
  // rate.
  if (s % 10 == 9) {
    scroll(7);
    add_window(changed);
    return changed;
  }
  std::int64_t x = std::int64_t{win_x_} + 8 * std::int64_t{column_};
  std::int64_t y = std::int64_t{win_y_} + 18 * std::int64_t{line_};
  // Types at most one character per 200 ms step. A tick that comes several steps late types one
  // character, not the backlog.
  if (elapsed_ms / 200 > last_typing_step_) {
    last_typing_step_ = elapsed_ms / 200;
    fill(x, x + 2, y + 2, y + 16, Bgr{kPaper, kPaper, kPaper});
    draw_cell(x, y, random_char());
    add_rect(changed, x, y, 10, 18);
    ++column_;
    // A full line scrolls the window up by one line height, so typing stays on the last line.
    if (column_ >= columns_) {
      column_ = 0;
      scroll(18);
      add_window(changed);
    }
    // column_ may have moved, and the caret below belongs at the new position.
    x = std::int64_t{win_x_} + 8 * std::int64_t{column_};
  }
  const std::uint32_t b = (elapsed_ms / 500) % 2;
  // caret_phase_ holds the phase to paint next, so each half-second change is painted once: phase
  // 1 hides the caret with paper, phase 0 shows it dark.
  if (b == caret_phase_) {
    caret_phase_ = 1 - b;
    const std::uint8_t level = b == 1 ? kPaper : 30;
    fill(x, x + 2, y + 2, y + 16, Bgr{level, level, level});
    add_rect(changed, x, y + 2, 2, 14);
  }
  return changed;
}

std::uint64_t office_tick_interval_us(std::uint32_t frame_rate) {
  // 60 gives 16,666 µs and 30 gives 33,333. The clamp turns a rate of 0 into one tick per second
  // instead of a division by zero.
  return 1'000'000 / std::clamp<std::uint32_t>(frame_rate, 1, 60);
}

// Runs on the calling thread until wait_us returns false.
void run_office_feed(std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate, const OfficeClocks& clocks,
                     const OfficeSink& sink) {
  SyntheticOffice office(width, height);
  (void)office.tick(clocks.elapsed_ms());
  // The opening frame goes out with an empty list, since the sink has no earlier frame to compare
  // with. Later ticks that change nothing are not sent, so an empty list occurs only here.
  sink(office.frame(), {}, clocks.uptime_us());
  const std::uint64_t interval = office_tick_interval_us(frame_rate);
  while (clocks.wait_us(interval)) {
    const std::vector<Rect> changed = office.tick(clocks.elapsed_ms());
    if (!changed.empty()) sink(office.frame(), changed, clocks.uptime_us());
  }
}

}  // namespace kova_agent::synthetic
