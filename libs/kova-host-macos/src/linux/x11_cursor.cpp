/*
 * Reads the cursor image and the pointer position from an X server over a connection of its own.
 * The connection is opened by the first query that needs it and kept until the port is destroyed;
 * a failed attempt leaves nothing open, so the next query tries again. One mutex guards the
 * connection and is held for the whole of a query. Turning XFixes pixels into RGBA is a free
 * function that needs no server.
 */
#include "kova_host_macos/linux/x11_cursor.hpp"

#include <mutex>

#include "kova_host_macos/linux/x11_display.hpp"

// Xlib last: it defines macros that clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace kova_host_macos::cursor {
namespace {

class X11CursorPort final : public CursorPort {
 public:
  explicit X11CursorPort(std::string server) : server_(std::move(server)) {}
  ~X11CursorPort() override {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  std::optional<CursorImage> current_cursor() override {
    std::lock_guard lock(mu_);
    if (!connect()) return std::nullopt;
    XFixesCursorImage* img = XFixesGetCursorImage(dpy_);
    if (img == nullptr) return std::nullopt;
    // XFixes holds width × height pixels, one to a long.
    auto out = cursor_from_xfixes(img->width, img->height, img->xhot, img->yhot,
                                  {img->pixels, std::size_t(img->width) * img->height});
    // Only now, as the pixel span above points into this reply.
    XFree(img);
    return out;
  }

  std::optional<inject::GlobalPoint> pointer_location() override {
    std::lock_guard lock(mu_);
    if (!connect()) return std::nullopt;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // False means the pointer is on another screen of the server, so it has no position on this
    // root window.
    if (!XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    return inject::GlobalPoint{double(rx), double(ry)};
  }

 private:
  // The caller holds mu_. True means dpy_ is open and XFixes has answered; on failure dpy_ is null
  // again.
  bool connect() {
    if (dpy_ != nullptr) return true;
    display::install_x_error_handler();
    dpy_ = XOpenDisplay(server_.empty() ? nullptr : server_.c_str());
    if (dpy_ == nullptr) return false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XFixesQueryExtension(dpy_, &event_base, &error_base) || !XFixesQueryVersion(dpy_, &major, &minor) ||
        major < 1) {
      XCloseDisplay(dpy_);
      dpy_ = nullptr;
      return false;
    }
    return true;
  }

  std::mutex mu_;
  std::string server_;
  ::Display* dpy_ = nullptr;
};

}  // namespace

std::optional<CursorImage> cursor_from_xfixes(unsigned width, unsigned height, unsigned xhot, unsigned yhot,
                                              std::span<const unsigned long> pixels) {
  if (width == 0 || height == 0 || width > kMaxCursorSide || height > kMaxCursorSide) return std::nullopt;
  const std::size_t count = std::size_t(width) * height;
  // A short span is refused before the loop can read past its end; extra pixels are ignored.
  if (pixels.size() < count) return std::nullopt;
  Representation rep;
  rep.width = width;
  rep.height = height;
  rep.rgba.resize(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    // Premultiplied ARGB in the low 32 bits.
    const auto p = static_cast<std::uint32_t>(pixels[i]);
    // 0x80402010 becomes the bytes 40 20 10 80 (hex): red, green, blue, alpha. The colours stay
    // premultiplied.
    rep.rgba[i * 4 + 0] = static_cast<std::uint8_t>(p >> 16);
    rep.rgba[i * 4 + 1] = static_cast<std::uint8_t>(p >> 8);
    rep.rgba[i * 4 + 2] = static_cast<std::uint8_t>(p);
    rep.rgba[i * 4 + 3] = static_cast<std::uint8_t>(p >> 24);
  }
  CursorImage out{double(width), double(height), double(xhot), double(yhot), {}};
  out.representations.push_back(std::move(rep));
  return out;
}

std::shared_ptr<CursorPort> make_x11_cursor_port(const std::string& display_name) {
  return std::make_shared<X11CursorPort>(display_name);
}

}  // namespace kova_host_macos::cursor
