// Screenshots: the first raw frame as a PNG with alpha 255, the display
// choice, the deadline and the stream's stop on a scripted backend; on an
// Xvfb of the test's own the picture equals what XGetImage reads.
#include "kova_host_macos/capture/screenshot.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <spng.h>

#include "kova_host_macos/capture/backend.hpp"
#include "kova_host_macos/capture/output.hpp"
#include "kova_host_macos/linux/x11_capture.hpp"
#include "kova_host_macos/linux/x11_display.hpp"
#include "kova_test/fake_capture.hpp"
#include "kova_test/fake_display.hpp"
#include "xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kova_host_macos::screenshot {
namespace {

// Width and height stay zero and rgba stays empty when spng cannot read the header, so a bad PNG
// shows up as a size mismatch.
struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::uint8_t color_type = 0, bit_depth = 0;
};

// Colour type and bit depth come from the header as stored, while the pixels are converted to
// RGBA8. Pixel values alone would not show that the file was written in another format.
Decoded decode_png(const std::vector<std::uint8_t>& png) {
  Decoded d;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx, &ihdr) == 0) {
    d.width = ihdr.width;
    d.height = ihdr.height;
    d.color_type = ihdr.color_type;
    d.bit_depth = ihdr.bit_depth;
    std::size_t size = 0;
    spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
    d.rgba.resize(size);
    spng_decode_image(ctx, d.rgba.data(), size, SPNG_FMT_RGBA8, 0);
  }
  spng_ctx_free(ctx);
  return d;
}

// A BGRA picture of w×h with rows `stride` bytes apart; pixel (x, y) is
// B = x, G = y, R = x + y, A = 7, padding 0xEE.
std::vector<std::uint8_t> shot_picture(std::uint32_t w, std::uint32_t h, std::uint32_t stride) {
  // The cast makes the product a size_t instead of a 32-bit one. With w = 3 and stride 16 each row
  // has 12 bytes of pixels and 4 of padding, and padding taken for pixels would show as 0xEE.
  std::vector<std::uint8_t> b(std::size_t(stride) * h, 0xEE);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &b[std::size_t(y) * stride + 4 * x];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x + y);
      // An alpha that is neither 0 nor 255, so 255 in the PNG proves that the encoder replaced it
      // instead of copying it.
      p[3] = 7;
    }
  return b;
}

// The frame only points into `bytes`, which must outlive it. The length is a separate argument so
// that a case can claim fewer bytes than the vector holds.
capture::CapturedFrame raw_frame(const std::vector<std::uint8_t>& bytes, std::uint32_t w, std::uint32_t h,
                                 std::uint32_t stride, std::size_t length) {
  capture::CapturedFrame f;
  f.width = w;
  f.height = h;
  f.pixels = capture::RawPixels{bytes.data(), length, stride};
  return f;
}

// The deadline is the present moment, so this only collects an answer that is already there. That
// is enough because capture_png is expected to answer before it returns. An empty optional means
// no answer.
std::optional<Result> take(ResultSlot& slot, std::shared_ptr<ResultChannel> channel) {
  (void)slot;
  return channel->wait_until(std::chrono::steady_clock::now());
}

TEST(CapturePng, FirstRawFrameBecomesRgbaWithOpaqueAlpha) {
  auto channel = std::make_shared<ResultChannel>();
  ResultSlot slot;
  // The slot and the test share one channel. capture_png clears slot.sender once it has answered,
  // so the test needs its own reference to read the result.
  slot.sender = channel;

  // A frame without raw pixels leaves the slot for a later one.
  capture::CapturedFrame owned;
  owned.width = 2;
  owned.height = 2;
  owned.pixels = std::make_shared<const capture::PixelBuffer>();
  capture_png(slot, owned);
  EXPECT_NE(slot.sender, nullptr);

  const auto picture = shot_picture(3, 2, 16);
  capture_png(slot, raw_frame(picture, 3, 2, 16, picture.size()));
  EXPECT_EQ(slot.sender, nullptr);
  auto got = take(slot, channel);
  // The outer test asks whether an answer arrived, the inner one whether it is a picture and not
  // an error.
  ASSERT_TRUE(got && *got);
  const Decoded d = decode_png(**got);
  EXPECT_EQ(d.width, 3u);
  EXPECT_EQ(d.height, 2u);
  EXPECT_EQ(d.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  EXPECT_EQ(d.bit_depth, 8);
  // Two rows of three pixels, with blue and red swapped against the source. Pixel (2, 1) is stored
  // as B 2, G 1, R 3, A 7 and must come out as 3, 1, 2, 255.
  const std::vector<std::uint8_t> want = {0, 0, 0, 255, 1, 0, 1, 255, 2, 0, 2, 255,
                                          1, 1, 0, 255, 2, 1, 1, 255, 3, 1, 2, 255};
  EXPECT_EQ(d.rgba, want);

  // Later frames do nothing: the channel stays empty once its one result
  // was taken.
  const auto other = shot_picture(1, 1, 4);
  capture_png(slot, raw_frame(other, 1, 1, 4, 4));
  EXPECT_FALSE(take(slot, channel));
}

// A frame needs stride * (h - 1) + 4 * w bytes, here 20 * 2 + 16 = 56, so 56 passes and 55 does
// not. Zero sides and a stride below 4 * w get the same error text.
TEST(CapturePng, ShortBuffersAreRefused) {
  // 60 real bytes, at least as many as any case claims, so a refusal comes from the declared
  // numbers alone.
  const auto bytes = shot_picture(4, 3, 20);
  struct Case {
    std::uint32_t w, h, stride;
    std::size_t length;
    bool ok;
  };
  const Case cases[] = {
      {4, 3, 20, 16 + 2 * 20, true},  // the last row needs no padding
      {4, 3, 20, 16 + 2 * 20 - 1, false},
      {4, 3, 15, 60, false},  // rows narrower than the pixels
      {0, 3, 20, 60, false},
      {4, 0, 20, 60, false},
  };
  for (const Case& c : cases) {
    auto channel = std::make_shared<ResultChannel>();
    ResultSlot slot;
    slot.sender = channel;
    capture_png(slot, raw_frame(bytes, c.w, c.h, c.stride, c.length));
    auto got = take(slot, channel);
    // A refused raw frame still answers, with an error, unlike a frame without raw pixels, which
    // leaves the slot waiting.
    ASSERT_TRUE(got);
    if (c.ok) {
      EXPECT_TRUE(*got) << c.length;
    } else {
      ASSERT_FALSE(*got) << c.w << "x" << c.h << " " << c.stride << " " << c.length;
      EXPECT_EQ(got->error().text(), "screenshot buffer too small");
    }
  }
}

// Two displays, the second the main one.
std::shared_ptr<kova_test::FakeDisplayPort> shot_displays() {
  // The widths differ, 64 for display 5 and 8 for display 9, so the width of the PNG tells which
  // display was captured.
  auto port = std::make_shared<kova_test::FakeDisplayPort>();
  port->set_displays(std::vector{
      kova_test::FakeDisplayPort::Display{display::SystemDisplay{5, 0, 0, 64, 32, false}, std::nullopt, {}, 0},
      kova_test::FakeDisplayPort::Display{display::SystemDisplay{9, 64, 0, 8, 4, true}, std::nullopt, {}, 0}});
  return port;
}

// Both display ids are shareable. Of the two entries, number 1 must end up in the stream's
// excluded list and number 2 must not.
kova_test::FakeCaptureScript shot_script() {
  kova_test::FakeCaptureScript s;
  s.content = capture::ShareableContent{{5, 9}, {{1, "io.orvane.kova.host"}, {2, "com.other"}}};
  return s;
}

// Plays one BGRA frame of the stream's display size into the stream once it exists.
void deliver_frame(kova_test::FakeCaptureBackend& backend) {
  // The stream is created on another thread, so this polls for it, for about two seconds at least
  // before giving up.
  for (int i = 0; i < 2000 && !backend.last_stream(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto s = backend.last_stream();
  // ASSERT_TRUE leaves only this helper; the calling test goes on to result.get().
  ASSERT_TRUE(s);
  auto image = std::make_shared<capture::PixelBuffer>();
  // The size is taken from the stream's own configuration, so the PNG's width also checks what
  // take_screenshot asked for.
  image->width = s->config.width;
  image->height = s->config.height;
  image->bytes_per_row = 4 * image->width;
  // The fill covers the alpha byte too, so an alpha of 255 in the result cannot come from the
  // source.
  image->bytes.assign(std::size_t(image->bytes_per_row) * image->height, 0x40);
  capture::Sample sample;
  sample.type = static_cast<int>(capture::OutputType::Screen);
  sample.status = 0;
  sample.image = image;
  s->output->on_sample(sample);
}

// 77 is not in the display list and falls back to the main display 9. 5 is listed and must be used
// although it is not the main one.
TEST(TakeScreenshot, UnknownIdTakesTheMainDisplayAndTheStreamStops) {
  auto backend = std::make_shared<kova_test::FakeCaptureBackend>(shot_script());
  auto displays = shot_displays();
  for (const std::uint32_t asked : {77u, 5u}) {
    // take_screenshot blocks until a frame or the deadline, so it runs on its own thread while
    // this one plays the frame. The lambda holds references, so backend may only be replaced after
    // result.get().
    auto result = std::async(std::launch::async, [&] { return take_screenshot(backend, displays, asked); });
    deliver_frame(*backend);
    const Result r = result.get();
    ASSERT_TRUE(r) << r.error().text();
    auto s = backend->last_stream();
    const std::uint32_t want = asked == 77 ? 9 : 5;
    EXPECT_EQ(s->display, want);
    EXPECT_EQ(decode_png(*r).width, want == 9 ? 8u : 64u);
    EXPECT_EQ(decode_png(*r).rgba[3], 255);
    EXPECT_EQ(s->excluded, (std::vector<std::uint64_t>{1}));
    EXPECT_TRUE(s->config.shows_cursor);
    EXPECT_EQ(s->config.pixel_format, capture::PixelBuffer::Format::Bgra);
    EXPECT_FALSE(s->config.captures_audio);
    EXPECT_EQ(s->outputs, (std::vector<capture::OutputType>{capture::OutputType::Screen}));
    EXPECT_EQ(s->stops, 1);
    // last_stream() keeps returning a stream after it has stopped. With the old backend,
    // deliver_frame would find that one at once and play into it instead of the new one.
    backend = std::make_shared<kova_test::FakeCaptureBackend>(shot_script());
  }
}

TEST(TakeScreenshot, FailuresAnswerTheirTexts) {
  auto displays = shot_displays();
  {
    // A port with no displays set. The null last_stream() below shows that the failure comes
    // before any stream is made.
    auto none = std::make_shared<kova_test::FakeDisplayPort>();
    auto backend = std::make_shared<kova_test::FakeCaptureBackend>(shot_script());
    EXPECT_EQ(take_screenshot(backend, none, 1).error().text(), "no display");
    EXPECT_EQ(backend->last_stream(), nullptr);
  }
  {
    auto script = shot_script();
    script.access = false;
    auto backend = std::make_shared<kova_test::FakeCaptureBackend>(script);
    // Only the start of the text is compared; what follows it may change freely.
    EXPECT_TRUE(take_screenshot(backend, displays, 9).error().text().starts_with("permission missing: Screen Recording is off"));
  }
  {
    auto script = shot_script();
    // The backend's own reason must come through behind the "device: " prefix.
    script.start_result = std::optional<std::string>("declined");
    auto backend = std::make_shared<kova_test::FakeCaptureBackend>(script);
    EXPECT_EQ(take_screenshot(backend, displays, 9).error().text(), "device: declined");
  }
  {
    // No frame: the deadline passes and the stream is still stopped.
    auto backend = std::make_shared<kova_test::FakeCaptureBackend>(shot_script());
    const auto began = std::chrono::steady_clock::now();
    const Result r = take_screenshot(backend, displays, 9, std::chrono::milliseconds(60));
    // Only a lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(60));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AgentError::Kind::TimedOut);
    EXPECT_EQ(r.error().text(), "timed out");
    EXPECT_EQ(backend->last_stream()->stops, 1);
  }
}

TEST(TakeScreenshot, X11PictureEqualsXGetImage) {
  kova_test::Xvfb xvfb{"200x150x24"};
  auto port = display::make_x11_display_port(xvfb.name());
  ASSERT_TRUE(port);
  std::shared_ptr<display::DisplayPort> displays = std::move(*port);
  auto backend = capture::make_x11_capture_backend(xvfb.name());
  ASSERT_TRUE(backend);

  ::Display* dpy = XOpenDisplay(xvfb.name().c_str());
  ASSERT_NE(dpy, nullptr);
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  // The first three colours fill one channel each, and 0x123456 has three different bytes, so any
  // swap of channels changes the picture.
  const unsigned long colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0x123456};
  for (int i = 0; i < 4; ++i) {
    XSetForeground(dpy, gc, colours[i]);
    // The rectangles step diagonally from (10, 5) to (130, 95). The last ends at (165, 120),
    // inside the 200x150 screen, and background stays visible between them.
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, 10 + 40 * i, 5 + 30 * i, 35, 25);
  }
  // The backend was given only the display name, not this connection, so the drawing must have
  // been carried out by the server before the screenshot is asked for.
  XSync(dpy, False);

  // No such display: the main one. A generous deadline for a busy machine.
  const Result r = take_screenshot(*backend, displays, 4242, std::chrono::seconds(30));
  ASSERT_TRUE(r) << r.error().text();
  const Decoded d = decode_png(*r);
  ASSERT_EQ(d.width, 200u);
  ASSERT_EQ(d.height, 150u);
  // Nothing is drawn between the screenshot and this read, so both see the same screen.
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, 200, 150, AllPlanes, ZPixmap);
  std::size_t differing = 0;
  for (unsigned y = 0; y < 150; ++y)
    for (unsigned x = 0; x < 200; ++x) {
      const unsigned long p = XGetPixel(img, int(x), int(y));
      const std::uint8_t* q = &d.rgba[(std::size_t(y) * 200 + x) * 4];
      // On this 24-bit screen a pixel is 0xRRGGBB, so 0x123456 must be 0x12, 0x34, 0x56, 255 in
      // the PNG. Differences are counted, so a broken picture gives one failure and not up to
      // 30000.
      if (q[0] != ((p >> 16) & 0xff) || q[1] != ((p >> 8) & 0xff) || q[2] != (p & 0xff) || q[3] != 255) ++differing;
    }
  XDestroyImage(img);
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  EXPECT_EQ(differing, 0u);
}

}  // namespace
}  // namespace kova_host_macos::screenshot
