// The pictures the fake platform draws itself.
//
// The synthetic test picture is drawn for every frame of a synthetic video
// stream and carries its capture time as a bar code, so a viewer can measure
// glass-to-glass latency without a real screen. `SyntheticOffice` is a small
// office screen (a document being typed into, a clock, a blinking caret) for
// the lossless screen path. Both are pure functions of their inputs: every
// clock is passed in, so tests can compare pictures bit for bit.
//
// Pixels are 32-bit BGRA, rows top to bottom, stride = width × 4.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kova_agent::synthetic {

// A changed rectangle of a picture, clipped to the frame.
struct Rect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

enum class MotionMode : std::uint8_t {
  Document,  // a still page with a moving red box and a growing progress bar
  Video,     // sliding textured bands and moving squares, hard for an encoder
};

// "video" when the setting is exactly that text, the document mode otherwise.
MotionMode motion_mode_from(std::optional<std::string_view> setting);

// The wall clock in whole milliseconds since the Unix epoch, 0 before it.
std::uint64_t wall_clock_ms();

// The texture the "video" mode slides across the frame: (w + 1024) × h
// pixels, built once per stream.
class MotionTexture {
 public:
  MotionTexture(std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const { return width_; }  // frame width + 1024
  std::uint32_t height() const { return height_; }
  std::span<const std::uint8_t> pixels() const { return pixels_; }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> pixels_;
};

// Everything one frame of the test picture depends on.
struct TestPictureInputs {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t frame = 0;       // F, counting from 0
  MotionMode mode = MotionMode::Document;
  std::uint64_t cut_period = 0;  // in frames; 0 = no cuts
  std::uint64_t capture_ms = 0;  // T, carried by the time bar
  // Required in "video" mode (built for the same size); borrowed for the call.
  const MotionTexture* texture = nullptr;
  // `frame` holds a picture of this size and mode drawn before: in the
  // document mode only the rows that move are drawn again, which gives the
  // same picture for a fraction of the writes.
  bool over_previous = false;
};

// Draws frame F over the whole of `frame` (width × height × 4 bytes).
void draw_test_picture(std::span<std::uint8_t> frame, const TestPictureInputs& in);
// The same, and `drawn` says where the picture may differ from the one
// `frame` held when that was frame F − 1 of the same size and mode: the
// whole frame in the video mode or when not drawn over a picture, else the
// bar's end, the box's edges and the overlay's banner. (Over any other
// picture the document mode writes more than `drawn` says.)
void draw_test_picture(std::span<std::uint8_t> frame, const TestPictureInputs& in, std::vector<Rect>& drawn);

// The overlay alone: the black banner and the 46-cell time bar of T.
void draw_overlay(std::span<std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                  std::uint64_t capture_ms);

// The synthetic office screen. Not thread-safe: it belongs to its stream's
// feeding thread.
class SyntheticOffice {
 public:
  // Draws the first picture.
  SyntheticOffice(std::uint32_t width, std::uint32_t height);

  // Advances the picture to `elapsed_ms` since the stream started and returns
  // what changed, in drawing order; possibly nothing.
  std::vector<Rect> tick(std::uint64_t elapsed_ms);

  std::span<const std::uint8_t> frame() const { return frame_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  Rect window() const { return Rect{win_x_, win_y_, win_w_, win_h_}; }

 private:
  struct Bgr {
    std::uint8_t b, g, r;
  };
  void fill(std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1, Bgr c);
  void put(std::int64_t x, std::int64_t y, Bgr c);
  std::uint32_t random_char();
  void draw_cell(std::int64_t x, std::int64_t y, std::uint32_t ch);
  void draw_page();
  void scroll(std::uint32_t n);
  void add_rect(std::vector<Rect>& out, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) const;
  void add_window(std::vector<Rect>& out) const;

  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> frame_;
  std::uint32_t win_x_ = 40;
  std::uint32_t win_y_ = 60;
  std::uint32_t win_w_;
  std::uint32_t win_h_;
  std::uint32_t lines_;    // L
  std::uint32_t columns_;  // C
  std::optional<std::uint64_t> last_second_;
  std::uint64_t last_typing_step_ = 0;
  std::uint32_t line_ = 0;
  std::uint32_t column_ = 0;
  std::uint32_t random_ = 0;
  std::uint32_t parity_ = 0;
  std::uint32_t caret_phase_ = 0;
};

// Tick interval of the office feed for a requested frame rate: rate clamped
// to 1..60 ticks a second (0 counts as 1).
std::uint64_t office_tick_interval_us(std::uint32_t frame_rate);

// Where the office feed hands its frames: the whole frame first (no
// rectangles), then each non-empty list of changes, with the uptime stamp.
using OfficeSink =
    std::function<void(std::span<const std::uint8_t> frame, std::span<const Rect> changed, std::uint64_t uptime_us)>;

// The clocks of the office feed. `elapsed_ms` counts from the stream's start;
// `wait_us` sleeps for an interval and returns false when the feed must stop.
struct OfficeClocks {
  std::function<std::uint64_t()> elapsed_ms;
  std::function<std::uint64_t()> uptime_us;
  std::function<bool(std::uint64_t)> wait_us;
};

// The body of a lossless stream's feeding thread: creates the office, feeds
// the first picture and then one tick per interval until `wait_us` says stop.
void run_office_feed(std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate, const OfficeClocks& clocks,
                     const OfficeSink& sink);

}  // namespace kova_agent::synthetic
