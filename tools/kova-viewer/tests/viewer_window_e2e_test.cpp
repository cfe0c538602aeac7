// kova-viewer --window against the development host with the fake agent,
// on an Xvfb of the test's own: the X server's own pointer and key events in
// the window reach the agent at the right place, and the window shows the
// host's picture (a still part of the synthetic picture compared with a
// decoded picture the viewer saved), and closing the window ends the session
// in order. The window's screenshot is kept in the build folder for review.
#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "e2e_support.hpp"
#include "kova_view/video_receiver.hpp"
#include "xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace kova_e2e {
namespace {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return &rgba[(std::size_t{y} * width + x) * 4]; }
};

std::optional<Image> read_png(const fs::path& file) {
  const std::string bytes = slurp(file);
  if (bytes.empty()) return std::nullopt;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, bytes.data(), bytes.size());
  spng_ihdr ihdr{};
  std::size_t size = 0;
  Image out;
  if (spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
    out.width = ihdr.width;
    out.height = ihdr.height;
    out.rgba.resize(size);
    if (spng_decode_image(ctx, out.rgba.data(), size, SPNG_FMT_RGBA8, 0) != 0) out.rgba.clear();
  }
  spng_ctx_free(ctx);
  if (out.rgba.empty()) return std::nullopt;
  return out;
}

// The X client side of the test: finds the viewer's window, grabs its
// pixels and types into it with XTest.
class XClient {
 public:
  explicit XClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~XClient() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // The top-level window whose name begins with `prefix`.
  std::optional<Window> find(const std::string& prefix) {
    Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
    unsigned n = 0;
    std::optional<Window> found;
    if (XQueryTree(dpy_, root, &root, &parent, &children, &n) == 0) return std::nullopt;
    for (unsigned i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy_, children[i], &name) != 0 && name != nullptr) {
        if (std::string(name).starts_with(prefix)) found = children[i];
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  struct Geometry {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
  };
  Geometry geometry(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, w, &a);
    Window child = 0;
    Geometry g;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &g.x, &g.y, &child);
    g.width = static_cast<unsigned>(a.width);
    g.height = static_cast<unsigned>(a.height);
    return g;
  }

  Image grab(Window w) {
    const Geometry g = geometry(w);
    Image out;
    XImage* img = XGetImage(dpy_, w, 0, 0, g.width, g.height, AllPlanes, ZPixmap);
    if (img == nullptr) return out;
    out.width = g.width;
    out.height = g.height;
    out.rgba.resize(std::size_t{g.width} * g.height * 4);
    for (unsigned y = 0; y < g.height; ++y) {
      for (unsigned x = 0; x < g.width; ++x) {
        const unsigned long p = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
        std::uint8_t* o = &out.rgba[(std::size_t{y} * g.width + x) * 4];
        o[0] = static_cast<std::uint8_t>((p >> 16) & 0xFF);
        o[1] = static_cast<std::uint8_t>((p >> 8) & 0xFF);
        o[2] = static_cast<std::uint8_t>(p & 0xFF);
        o[3] = 255;
      }
    }
    XDestroyImage(img);
    return out;
  }

  void move_to(int x, int y) {
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XSync(dpy_, False);
  }
  void click(unsigned button) {
    XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    XSync(dpy_, False);
  }
  void type(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(dpy_, sym);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    XSync(dpy_, False);
  }
  // Asks the window to close, as a window manager's close button does.
  void close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &e);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

// The mean brightness of each row of the rectangle at (x, y).
std::vector<double> row_means(const Image& im, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  std::vector<double> out;
  for (std::uint32_t j = y; j < y + h; ++j) {
    double sum = 0;
    for (std::uint32_t i = x; i < x + w; ++i) sum += (im.at(i, j)[0] + im.at(i, j)[1] + im.at(i, j)[2]) / 3.0;
    out.push_back(sum / w);
  }
  return out;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  const auto mean = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); };
  const double ma = mean(a), mb = mean(b);
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  return aa == 0 || bb == 0 ? 0 : ab / std::sqrt(aa * bb);
}

std::vector<std::string> lines_with(const std::string& log, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(ViewerWindowE2e, InputReachesTheAgentAndTheWindowShowsTheHostsPicture) {
  NEED(kHostd, kAgent, kViewer);
  if (!built("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
  // The viewer's own screen, with room for the picture at its size.
  kova_test::Xvfb screen("1920x1200x24");
  HostFiles files;
  files.with_agent();
  Process hostd(files.hostd_args(), {{"KOVA_HOST_DEV_PASSWORD", kPassword},
                                     {"KOVA_LOG", "info,kova_host::agent::fake=debug,kova_host::agent=debug"}});
  ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
  ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit)) << hostd.output();
  const auto host = dev_host(hostd.output());
  ASSERT_TRUE(host);

  const fs::path frame = files.tmp.path() / "frame.png";
  Process viewer({kViewer.string(), "--host", fmt::format("127.0.0.1:{}", host->port), "--host-key", host->key,
                  "--keys", files.keys.string(), "--password", kPassword, "--fps", "30", "--window", "--save-png",
                  frame.string(), "--frame", "20", "--stay", "60"},
                 {{"DISPLAY", screen.name()}, {"QT_QPA_PLATFORM", "xcb"}});

  XClient x(screen.name());
  ASSERT_TRUE(x.ok());
  std::optional<Window> window;
  for (int i = 0; i < 600 && !window; ++i) {
    // The window is titled with the host; Qt's own helper windows are not.
    window = x.find("kova-viewer: ");
    if (!window) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(window) << viewer.output();
  // Decoded picture 20 saved, and the window sized to the picture.
  const auto saved_by = Clock::now() + 60s;
  while (!fs::exists(frame) && Clock::now() < saved_by) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(1s);
  const auto decoded = read_png(frame);
  ASSERT_TRUE(decoded) << viewer.output();
  ASSERT_EQ(decoded->width, 1280u);
  ASSERT_EQ(decoded->height, 720u);
  const auto g = x.geometry(*window);
  ASSERT_EQ(g.width, 1280u) << "the window is not at the picture's size";
  ASSERT_GT(g.height, 720u);

  // The window's pixels: the still part of the synthetic page (rows below
  // the moving box, light, with a dark striped row in every three) shows
  // the striping of the decoded picture, row for row. The encoder's quality
  // varies with the load, so the rows are compared by their brightness
  // pattern rather than pixel by pixel.
  const Image shot = x.grab(*window);
  const fs::path review = KOVA_VIEWER_WINDOW_SHOT;
  EXPECT_TRUE(kova_view::write_rgba_png(review, shot.rgba, shot.width, shot.height)) << review;
  const auto shown = row_means(shot, 0, 380, 1280, 320);
  const auto sent = row_means(*decoded, 0, 380, 1280, 320);
  EXPECT_GT(correlation(shown, sent), 0.7) << "see " << review;
  EXPECT_GT(*std::max_element(shown.begin(), shown.end()) - *std::min_element(shown.begin(), shown.end()), 60.0)
      << "a flat window, see " << review;

  // The X server's own events: a click at a quarter across and down, a key,
  // a wheel step.
  x.move_to(g.x + 320, g.y + 180);
  x.click(1);
  x.type(XK_a);
  x.click(4);
  ASSERT_TRUE(hostd.wait_for("event=scroll", 10s)) << hostd.output() << viewer.output();
  ASSERT_TRUE(hostd.wait_for("fake pointer", 10s)) << hostd.output() << viewer.output();
  const std::string log = hostd.output();
  EXPECT_FALSE(lines_with(log, "fake inject event=button").empty()) << log;
  EXPECT_FALSE(lines_with(log, "fake inject event=key").empty()) << log;
  const auto pointer = lines_with(log, "fake pointer");
  ASSERT_FALSE(pointer.empty()) << log;
  // The window's 1:1 picture puts its pixel (320, 180) at the host's.
  EXPECT_TRUE(std::any_of(pointer.begin(), pointer.end(), [](const std::string& l) {
    int px = 0, py = 0;
    const auto at = l.find(" x=");
    return at != std::string::npos && std::sscanf(l.c_str() + at, " x=%d y=%d", &px, &py) == 2 &&
           std::abs(px - 320) <= 1 && std::abs(py - 180) <= 1;
  })) << log;

  // Closing the window ends the session in order.
  x.close(*window);
  const auto code = viewer.wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << viewer.output();
  EXPECT_EQ(*code, 0) << viewer.output();
  EXPECT_NE(viewer.output().find("fps="), std::string::npos) << viewer.output();
  EXPECT_NE(viewer.output().find("latency_p50_ms="), std::string::npos) << viewer.output();
  expect_orderly_stop(hostd);
}

}  // namespace
}  // namespace kova_e2e
