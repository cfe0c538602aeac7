#include "kova_host_macos/linux/x11_cursor.hpp"

#include <mutex>

#include "kova_host_macos/linux/x11_display.hpp"

// Xlib last: it defines macros that clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace kova_host_macos::cursor {
namespace {

// A cursor larger than this is not a cursor (XFixes allows 32767 a side).
constexpr unsigned kMaxCursorSide = 4096;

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
    std::optional<CursorImage> out;
    if (img->width > 0 && img->height > 0 && img->width <= kMaxCursorSide && img->height <= kMaxCursorSide) {
      Representation rep;
      rep.width = img->width;
      rep.height = img->height;
      rep.rgba.resize(std::size_t(img->width) * img->height * 4);
      for (std::size_t i = 0; i < std::size_t(img->width) * img->height; ++i) {
        // Each pixel is premultiplied ARGB in the low 32 bits of a long.
        const auto p = static_cast<std::uint32_t>(img->pixels[i]);
        rep.rgba[i * 4 + 0] = static_cast<std::uint8_t>(p >> 16);
        rep.rgba[i * 4 + 1] = static_cast<std::uint8_t>(p >> 8);
        rep.rgba[i * 4 + 2] = static_cast<std::uint8_t>(p);
        rep.rgba[i * 4 + 3] = static_cast<std::uint8_t>(p >> 24);
      }
      out = CursorImage{double(img->width), double(img->height), double(img->xhot), double(img->yhot), {}};
      out->representations.push_back(std::move(rep));
    }
    XFree(img);
    return out;
  }

  std::optional<inject::GlobalPoint> pointer_location() override {
    std::lock_guard lock(mu_);
    if (!connect()) return std::nullopt;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    return inject::GlobalPoint{double(rx), double(ry)};
  }

 private:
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

std::shared_ptr<CursorPort> make_x11_cursor_port(const std::string& display_name) {
  return std::make_shared<X11CursorPort>(display_name);
}

}  // namespace kova_host_macos::cursor
