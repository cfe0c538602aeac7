// The X11 capture backend on an Xvfb of the test's own: a test client draws
// on the root window and the frames must show it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <condition_variable>
#include <cstring>

#include <fmt/format.h>

#include "kova_host_macos/capture/capture.hpp"
#include "kova_host_macos/linux/x11_capture.hpp"
#include "kova_host_macos/linux/x11_display.hpp"
#include "xvfb.hpp"

namespace kova_host_macos::capture {
namespace {

// A copy that owns its pixels and can outlive the callback that delivered the frame.
struct Frame {
  std::uint32_t width = 0, height = 0;
  std::uint64_t capture_us = 0;
  std::optional<std::vector<DirtyRect>> dirty;
  std::vector<std::uint8_t> bgra;
};

// Filled through CopySink and read by the test thread; mu guards got, and cv is notified after
// each push.
struct Frames {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Frame> got;

  // Waits for frame number `n` (1-based); bounded so a broken grab fails the test.
  Frame wait(std::size_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.size() >= n; }))
      throw std::runtime_error("no frame");
    // Returned by value, because a later push_back may move the vector's elements once the lock is
    // gone.
    return got[n - 1];
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// The stream takes ownership of the sink, so the frames live in a shared object that the test can
// still read afterwards.
class CopySink final : public StreamSink {
 public:
  explicit CopySink(std::shared_ptr<Frames> f) : f_(std::move(f)) {}
  void on_frame(const CapturedFrame& frame) override {
    Frame copy{frame.width, frame.height, frame.capture_us, frame.dirty, {}};
    // Raw pixels are just a pointer and a length, so they are copied before on_frame returns. Any
    // other kind of pixels leaves bgra empty.
    if (const auto* raw = std::get_if<RawPixels>(&frame.pixels)) copy.bgra.assign(raw->data, raw->data + raw->length);
    std::lock_guard lock(f_->mu);
    f_->got.push_back(std::move(copy));
    f_->cv.notify_all();
  }
  void on_audio(const float*, std::size_t, std::uint16_t, std::uint64_t) override {}
  std::expected<void, MacError> on_stopped(const MacError& e) override { return std::unexpected(e); }

 private:
  std::shared_ptr<Frames> f_;
};

// A test client drawing filled rectangles on the root window.
class Painter {
 public:
  explicit Painter(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {
    // Throwing here skips the destructor, so a null display never reaches XFreeGC or
    // XCloseDisplay.
    if (dpy_ == nullptr) throw std::runtime_error("painter cannot connect");
    gc_ = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
  }
  ~Painter() {
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }
  void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    XSetForeground(dpy_, gc_, rgb);
    XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc_, x, y, w, h);
    // Waits until the server has carried out the fill, so a screen() call after it sees the
    // rectangle.
    XSync(dpy_, False);
  }
  // The screen as XGetImage reads it, BGRA with alpha 255.
  std::vector<std::uint8_t> screen(unsigned w, unsigned h) {
    // Read over the painter's own connection, which makes it an independent reference for the
    // frames of the backend.
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), 0, 0, w, h, AllPlanes, ZPixmap);
    std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x) {
        const unsigned long p = XGetPixel(img, int(x), int(y));
        std::uint8_t* d = &out[(std::size_t(y) * w + x) * 4];
        // A pixel is 0xRRGGBB on this screen, so the lowest byte is blue and goes first.
        d[0] = p & 0xff;
        d[1] = (p >> 8) & 0xff;
        d[2] = (p >> 16) & 0xff;
        d[3] = 0xff;
      }
    XDestroyImage(img);
    return out;
  }

 private:
  ::Display* dpy_;
  GC gc_;
};

bool covers(const std::vector<DirtyRect>& list, DirtyRect want) {
  // Every pixel of `want` lies in some rectangle of the list.
  for (std::uint32_t y = want.y; y < want.y + want.height; ++y)
    for (std::uint32_t x = want.x; x < want.x + want.width; ++x) {
      // Several rectangles may cover the area together, so each pixel is looked up on its own.
      // Rectangles larger than needed pass as well; a test for too much needs a separate negative
      // check.
      bool in = false;
      for (const DirtyRect& r : list) in |= x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
      if (!in) return false;
    }
  return true;
}

// Changes the resolution of the only output to a new mode of `width`×`height`
// and fits the screen to it, the way a display settings change would.
void change_resolution(const std::string& name, unsigned width, unsigned height) {
  ::Display* dpy = XOpenDisplay(name.c_str());
  if (dpy == nullptr) throw std::runtime_error("cannot connect");
  const Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResources(dpy, root);
  std::string mode_name = fmt::format("{}x{}", width, height);
  XRRModeInfo info{};
  info.width = width;
  info.height = height;
  // The totals equal the visible size, so this pixel clock means 60 refreshes a second: 160 * 120
  // * 60 = 1152000.
  info.dotClock = static_cast<unsigned long>(width) * height * 60;
  info.hTotal = width;
  info.vTotal = height;
  // Only a pointer is stored, so mode_name has to live until XRRCreateMode has been called.
  info.name = mode_name.data();
  info.nameLength = static_cast<unsigned>(mode_name.size());
  const RRMode mode = XRRCreateMode(dpy, root, &info);
  // An output must list a mode before a CRTC can drive the output with it.
  XRRAddOutputMode(dpy, res->outputs[0], mode);
  // The CRTC shrinks before the screen does, because RandR refuses a screen that does not contain
  // an active CRTC. Going to a larger size would need the opposite order.
  XRRSetCrtcConfig(dpy, res, res->crtcs[0], CurrentTime, 0, 0, mode, RR_Rotate_0, &res->outputs[0], 1);
  XRRSetScreenSize(dpy, root, static_cast<int>(width), static_cast<int>(height), static_cast<int>(width / 4),
                   static_cast<int>(height / 4));
  XSync(dpy, False);
  XRRFreeScreenResources(res);
  XCloseDisplay(dpy);
}

// Each test gets a fixture and an X server of its own, so a changed resolution or a drawing does
// not reach the next test. xvfb is declared first and so destroyed last, after the port and the
// backend that were made for it.
struct X11Capture : ::testing::Test {
  kova_test::Xvfb xvfb{"320x240x24"};
  std::shared_ptr<display::DisplayPort> displays;
  std::shared_ptr<CaptureBackend> backend;
  std::uint32_t display_id = 0;

  void SetUp() override {
    auto port = display::make_x11_display_port(xvfb.name());
    ASSERT_TRUE(port);
    displays = std::move(*port);
    auto b = make_x11_capture_backend(xvfb.name());
    ASSERT_TRUE(b);
    backend = *b;
    const auto list = display::active_displays(*displays);
    ASSERT_EQ(list.size(), 1u);
    display_id = list[0].display_id;
  }

  // Sets just the display and the rate. With the size left at its default, the frames are expected
  // in the size of the screen.
  CaptureConfig config(std::uint32_t rate) {
    CaptureConfig c;
    c.display = display_id;
    c.frame_rate = rate;
    return c;
  }
};

TEST_F(X11Capture, FramesShowWhatWasDrawnAndIdleSendsNothing) {
  Painter painter(xvfb.name());
  auto frames = std::make_shared<Frames>();
  CaptureStream handle(backend, displays, {"io.orvane.kova.host"}, 3, false);
  ASSERT_TRUE(start_stream(handle, config(240), std::make_unique<CopySink>(frames)));

  const Frame first = frames->wait(1);  // the whole screen at start
  EXPECT_EQ(first.width, 320u);
  EXPECT_EQ(first.height, 240u);
  EXPECT_EQ(first.bgra, painter.screen(320, 240));

  // Each drawing waits for its frame before the next one starts, so two changes cannot merge into
  // one frame and the frame numbers stay predictable.
  painter.fill(10, 20, 50, 30, 0xff0000);
  const Frame second = frames->wait(2);
  ASSERT_TRUE(second.dirty);
  EXPECT_TRUE(covers(*second.dirty, {10, 20, 50, 30}));
  EXPECT_EQ(second.bgra, painter.screen(320, 240));
  // Pixel (15, 25) lies inside the fill, which spans x 10 to 59 and y 20 to 49; offset 2 is the
  // red byte.
  EXPECT_EQ(second.bgra[(std::size_t(25) * 320 + 15) * 4 + 2], 0xff);  // red, BGRA order

  painter.fill(200, 100, 7, 9, 0x00ff00);
  const Frame third = frames->wait(3);
  ASSERT_TRUE(third.dirty);
  EXPECT_TRUE(covers(*third.dirty, {200, 100, 7, 9}));
  // The dirty list describes the change since the frame before, so the older rectangle must be
  // gone from it.
  EXPECT_FALSE(covers(*third.dirty, {10, 20, 50, 30}));
  EXPECT_EQ(third.bgra, painter.screen(320, 240));

  stop_stream(handle);
  // Between the drawings the screen was idle: no frame but these three.
  EXPECT_EQ(frames->count(), 3u);
  EXPECT_EQ(handle.counters()->delivered.load(), 3u);
}

TEST_F(X11Capture, IntervalAndSize) {
  Painter painter(xvfb.name());
  auto frames = std::make_shared<Frames>();
  CaptureStream handle(backend, displays, {}, 3, false);
  // At 5 frames a second the shortest interval is 1000000 / 5 = 200000 microseconds, which the
  // difference of the capture times has to reach.
  ASSERT_TRUE(start_stream(handle, config(5), std::make_unique<CopySink>(frames)));
  const Frame first = frames->wait(1);
  painter.fill(0, 0, 4, 4, 0x0000ff);
  const Frame second = frames->wait(2);
  EXPECT_GE(second.capture_us - first.capture_us, 200'000u);  // 5 frames a second at most

  // Both changes are made on the running stream. The higher rate shortens the wait for the frames
  // that follow, and the new size halves each side.
  handle.control()->set_frame_rate(240);
  EXPECT_TRUE(handle.control()->set_size(160, 120));
  painter.fill(100, 100, 20, 20, 0xffffff);
  const Frame third = frames->wait(3);
  EXPECT_EQ(third.width, 160u);
  EXPECT_EQ(third.height, 120u);
  ASSERT_TRUE(third.dirty);
  // The fill of 20x20 at (100, 100) becomes 10x10 at (50, 50).
  EXPECT_TRUE(covers(*third.dirty, {50, 50, 10, 10}));  // scaled with the picture
  // Pixel (55, 55) of the small picture comes from (110, 110) on the screen, inside the white
  // fill.
  EXPECT_EQ(third.bgra[(std::size_t(55) * 160 + 55) * 4], 0xff);

  // A later frame rewrites only the changed rows and still shows the whole
  // screen scaled: every second pixel of every second row.
  painter.fill(30, 200, 40, 20, 0xff00ff);
  const Frame fourth = frames->wait(4);
  const std::vector<std::uint8_t> full = painter.screen(320, 240);
  std::vector<std::uint8_t> scaled(std::size_t(160) * 120 * 4);
  // Pixels are picked and not averaged, so the comparison can be exact: (15, 100) must equal (30,
  // 200) of the screen, the corner of the last fill.
  for (std::size_t y = 0; y < 120; ++y)
    for (std::size_t x = 0; x < 160; ++x)
      std::memcpy(&scaled[(y * 160 + x) * 4], &full[(y * 2 * 320 + x * 2) * 4], 4);
  EXPECT_EQ(fourth.bgra, scaled);
}

TEST_F(X11Capture, ResolutionChangeGivesNewListAndWholeFrames) {
  Painter painter(xvfb.name());
  auto frames = std::make_shared<Frames>();
  CaptureStream handle(backend, displays, {}, 3, false);
  ASSERT_TRUE(start_stream(handle, config(240), std::make_unique<CopySink>(frames)));
  ASSERT_EQ(frames->wait(1).width, 320u);
  painter.fill(100, 60, 20, 10, 0x00ff00);
  // Two frames are in before the resolution changes, so the search below can start at number 3.
  frames->wait(2);

  change_resolution(xvfb.name(), 160, 120);
  const auto list = display::active_displays(*displays);
  ASSERT_EQ(list.size(), 1u);
  // The display keeps its id, so a running stream still refers to the same one.
  EXPECT_EQ(list[0].display_id, display_id);
  EXPECT_EQ(list[0].pixel_width, 160u);
  EXPECT_EQ(list[0].pixel_height, 120u);

  // The next frames are of the new size, each reported whole at first.
  Frame resized;
  // Frames of the old size may still arrive first and are passed over. The loop ends with the
  // first 160 wide frame, or with the exception from wait.
  for (std::size_t n = 3; resized.width != 160; ++n) resized = frames->wait(n);
  EXPECT_EQ(resized.height, 120u);
  ASSERT_TRUE(resized.dirty);
  EXPECT_TRUE(covers(*resized.dirty, {0, 0, 160, 120}));
  EXPECT_EQ(resized.bgra, painter.screen(160, 120));

  // Drawing after the change is grabbed from the new image.
  painter.fill(150, 110, 5, 5, 0x0000ff);
  // Tests the blue byte at (152, 112), inside the 5x5 fill at (150, 110). The width is compared
  // first, so the empty starting frame is never indexed.
  const auto blue = [](const Frame& f) { return f.width == 160 && f.bgra[(std::size_t(112) * 160 + 152) * 4] == 0xff; };
  Frame after;
  // Starts at the newest frame already received, which may show the fill, and moves on until one
  // does.
  for (std::size_t n = frames->count(); !blue(after); ++n) after = frames->wait(n);
  EXPECT_EQ(after.bgra, painter.screen(160, 120));
}

TEST_F(X11Capture, UnknownDisplayAndNoAudio) {
  CaptureStream handle(backend, displays, {}, 3, false);
  CaptureConfig c = config(30);
  // The fixture has a single display, so any other id is unknown; the error must name the id that
  // was asked for.
  c.display = display_id + 1000;
  EXPECT_EQ(start_stream(handle, c, std::make_unique<CopySink>(std::make_shared<Frames>())).error().detail(),
            fmt::format("no display {}", c.display));
  c = config(30);
  c.captures_audio = true;
  // The same handle is started again after a failure, and the second attempt must report its own
  // error. After both, the handle must not count as running.
  EXPECT_EQ(start_stream(handle, c, std::make_unique<CopySink>(std::make_shared<Frames>())).error().kind(),
            MacError::Kind::Device);
  EXPECT_FALSE(handle.running());
}

}  // namespace
}  // namespace kova_host_macos::capture
