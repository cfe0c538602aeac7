/*
 * Lists the active outputs of an X server through RandR, reads and sets their modes, and puts back
 * the CRTC layout found at construction. The port's methods take one mutex, and those that need
 * RandR data fetch the server's current resources afresh, hand them to a lambda and free them when
 * it returns. A display id is the id of a RandR output. The mode arithmetic sits in free functions
 * that need no server. The factory installs the error handler before it connects and checks for
 * RandR before it builds the port.
 */
#include "kova_host_macos/linux/x11_display.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <mutex>

#include "kova_rt/log.hpp"

namespace kova_host_macos::display {
namespace {

// The server's mode list as the pure readers below take it.
std::vector<RandrMode> randr_modes(const XRRScreenResources* res) {
  std::vector<RandrMode> out;
  out.reserve(static_cast<std::size_t>(std::max(res->nmode, 0)));
  for (int i = 0; i < res->nmode; ++i) {
    const XRRModeInfo& m = res->modes[i];
    out.push_back(RandrMode{m.id, m.width, m.height, m.dotClock, m.hTotal, m.vTotal});
  }
  return out;
}

// The CRTC state found at start, put back by restore.
struct CrtcState {
  RRCrtc crtc = 0;
  int x = 0, y = 0;
  RRMode mode = 0;
  Rotation rotation = RR_Rotate_0;
  std::vector<RROutput> outputs;
};

// Owns the connection it is given and closes it when destroyed. The private helpers take no lock:
// their callers hold mu_, which is not recursive.
class X11DisplayPort final : public DisplayPort {
 public:
  explicit X11DisplayPort(::Display* dpy) : dpy_(dpy), root_(DefaultRootWindow(dpy)) {
    std::lock_guard lock(mu_);
    with_resources([&](XRRScreenResources* res) {
      for (int i = 0; i < res->ncrtc; ++i) {
        XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy_, res, res->crtcs[i]);
        // A CRTC that cannot be read is not recorded, so restore leaves it alone.
        if (ci == nullptr) continue;
        starting_.push_back(
            CrtcState{res->crtcs[i], ci->x, ci->y, ci->mode, ci->rotation, {ci->outputs, ci->outputs + ci->noutput}});
        XRRFreeCrtcInfo(ci);
      }
      // Both sizes stay 0 when the resources could not be read, and restore then leaves the screen
      // size as it is.
      starting_width_ = DisplayWidth(dpy_, DefaultScreen(dpy_));
      starting_height_ = DisplayHeight(dpy_, DefaultScreen(dpy_));
    });
  }
  ~X11DisplayPort() override { XCloseDisplay(dpy_); }

  // None means the resources could not be read; an empty list means no output is active. Two
  // outputs that share a CRTC give two entries with the same rectangle.
  std::optional<std::vector<SystemDisplay>> active_list(std::size_t max) override {
    std::lock_guard lock(mu_);
    std::optional<std::vector<SystemDisplay>> out;
    with_resources([&](XRRScreenResources* res) {
      out.emplace();
      const RROutput primary = XRRGetOutputPrimary(dpy_, root_);
      for (int i = 0; i < res->noutput && out->size() < max; ++i) {
        XRROutputInfo* oi = XRRGetOutputInfo(dpy_, res, res->outputs[i]);
        if (oi == nullptr) continue;
        if (oi->crtc != 0) {
          if (XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy_, res, oi->crtc); ci != nullptr) {
            if (ci->mode != 0)
              out->push_back(SystemDisplay{static_cast<std::uint32_t>(res->outputs[i]), double(ci->x), double(ci->y),
                                           double(ci->width), double(ci->height), res->outputs[i] == primary});
            XRRFreeCrtcInfo(ci);
          }
        }
        XRRFreeOutputInfo(oi);
      }
      // The server may have no primary output, or one that is inactive or past `max`. The first
      // entry then stands in, so a non-empty list has a main display.
      if (!out->empty() && std::none_of(out->begin(), out->end(), [](const SystemDisplay& d) { return d.main; }))
        out->front().main = true;
    });
    return out;
  }

  std::optional<SystemMode> current_mode(std::uint32_t display) override {
    std::lock_guard lock(mu_);
    std::optional<SystemMode> out;
    with_output(display, [&](XRRScreenResources* res, XRROutputInfo* oi) {
      if (oi->crtc == 0) return;
      XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy_, res, oi->crtc);
      if (ci == nullptr) return;
      out = randr_mode(randr_modes(res), ci->mode);
      XRRFreeCrtcInfo(ci);
    });
    return out;
  }

  std::vector<SystemMode> usable_modes(std::uint32_t display) override {
    std::lock_guard lock(mu_);
    std::vector<SystemMode> out;
    with_output(display, [&](XRRScreenResources* res, XRROutputInfo* oi) {
      const std::vector<std::uint64_t> ids(oi->modes, oi->modes + std::max(oi->nmode, 0));
      out = randr_output_modes(randr_modes(res), ids);
    });
    return out;
  }

  double rotation(std::uint32_t display) override {
    std::lock_guard lock(mu_);
    double degrees = 0;
    with_output(display, [&](XRRScreenResources* res, XRROutputInfo* oi) {
      if (oi->crtc == 0) return;
      XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy_, res, oi->crtc);
      if (ci == nullptr) return;
      // The low four bits hold the rotation and the higher ones the reflection, so a mirrored
      // output still gives its angle.
      switch (ci->rotation & 0xf) {
        case RR_Rotate_90: degrees = 90; break;
        case RR_Rotate_180: degrees = 180; break;
        case RR_Rotate_270: degrees = 270; break;
        default: break;
      }
      XRRFreeCrtcInfo(ci);
    });
    return degrees;
  }

  int begin_configuration() override {
    std::lock_guard lock(mu_);
    // Nothing is opened on the server here: configure_mode sends its change at once.
    return XConnectionNumber(dpy_) >= 0 ? 0 : 1000;
  }

  // Changes only the mode: position, rotation and the CRTC's outputs are sent back as read. The
  // preset status also stands when the display is not listed or its data cannot be read; otherwise
  // the result is RandR's own status, 0 for success.
  int configure_mode(std::uint32_t display, const SystemMode& mode) override {
    std::lock_guard lock(mu_);
    int status = 1004;  // an illegal argument: the output has no CRTC
    with_output(display, [&](XRRScreenResources* res, XRROutputInfo* oi) {
      if (oi->crtc == 0) return;
      XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy_, res, oi->crtc);
      if (ci == nullptr) return;
      // The server refuses a CRTC that reaches past the screen. At x 1920, a mode 2560 wide needs
      // a screen 4480 wide.
      grow_screen(ci->x + static_cast<int>(mode.pixel_width), ci->y + static_cast<int>(mode.pixel_height));
      status = XRRSetCrtcConfig(dpy_, res, oi->crtc, CurrentTime, ci->x, ci->y, static_cast<RRMode>(mode.native),
                                ci->rotation, ci->outputs, ci->noutput);
      XRRFreeCrtcInfo(ci);
    });
    return status;
  }

  int complete_configuration() override {
    std::lock_guard lock(mu_);
    // Waits until the server has handled the requests sent so far, so their errors have reached
    // the handler by the time this returns.
    XSync(dpy_, False);
    return 0;
  }

  void restore_permanent_configuration() override {
    std::lock_guard lock(mu_);
    with_resources([&](XRRScreenResources* res) {
      // The CRTCs go back before the screen size, as the server refuses a screen too small for an
      // active CRTC. One that was off at the start has mode 0 and no outputs, which switches it
      // off again.
      for (CrtcState& s : starting_)
        XRRSetCrtcConfig(dpy_, res, s.crtc, CurrentTime, s.x, s.y, s.mode, s.rotation, s.outputs.data(),
                         static_cast<int>(s.outputs.size()));
    });
    const int screen = DefaultScreen(dpy_);
    if (starting_width_ > 0 && (DisplayWidth(dpy_, screen) != starting_width_ || DisplayHeight(dpy_, screen) != starting_height_))
      XRRSetScreenSize(dpy_, root_, starting_width_, starting_height_, DisplayWidthMM(dpy_, screen),
                       DisplayHeightMM(dpy_, screen));
    XSync(dpy_, False);
  }

 private:
  // Calls `f` at most once, and not at all when the server gives no resources, so callers preset
  // the result they want in that case. `res` is freed on return: `f` must copy what it keeps.
  template <typename F>
  void with_resources(F&& f) {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, root_);
    if (res == nullptr) return;
    f(res);
    XRRFreeScreenResources(res);
  }

  // Runs `f` only when the output is listed and its info can be read; otherwise the caller's
  // preset result stands. Both pointers are valid only during the call.
  template <typename F>
  void with_output(std::uint32_t display, F&& f) {
    with_resources([&](XRRScreenResources* res) {
      for (int i = 0; i < res->noutput; ++i) {
        if (res->outputs[i] != display) continue;
        if (XRROutputInfo* oi = XRRGetOutputInfo(dpy_, res, res->outputs[i]); oi != nullptr) {
          f(res, oi);
          XRRFreeOutputInfo(oi);
        }
        return;
      }
    });
  }

  // A mode larger than the screen needs a larger screen first.
  void grow_screen(int width, int height) {
    const int screen = DefaultScreen(dpy_);
    const int w = std::max(width, DisplayWidth(dpy_, screen));
    const int h = std::max(height, DisplayHeight(dpy_, screen));
    if (w == DisplayWidth(dpy_, screen) && h == DisplayHeight(dpy_, screen)) return;
    int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
    XRRGetScreenSizeRange(dpy_, root_, &min_w, &min_h, &max_w, &max_h);
    // Past the server's limit the size is left alone, and the caller's mode request gets its
    // answer from the server.
    if (w > max_w || h > max_h) return;
    // RandR wants a physical size too, so one is worked out at 96 pixels to the inch: 1920 pixels
    // come to about 508 mm.
    const double mm_per_px = 25.4 / 96.0;
    XRRSetScreenSize(dpy_, root_, w, h, static_cast<int>(w * mm_per_px), static_cast<int>(h * mm_per_px));
  }

  std::mutex mu_;
  ::Display* dpy_;
  Window root_;
  std::vector<CrtcState> starting_;
  int starting_width_ = 0;
  int starting_height_ = 0;
};

constexpr kova_rt::log::Logger kX11Log("kova_host_macos::x11");

// Xlib's default handler ends the process on any protocol error; a request
// that races a screen change must only fail.
int log_x_error(::Display*, XErrorEvent* e) {
  kX11Log.debug("X request failed", kova_rt::log::kv("error", int(e->error_code)),
                kova_rt::log::kv("request", int(e->request_code)), kova_rt::log::kv("minor", int(e->minor_code)));
  // Xlib ignores the value; that the handler returns is what keeps the process running.
  return 0;
}

}  // namespace

// The handler belongs to the process, not to a connection, so one installation serves every port.
// Callers that race wait here until it is in place.
void install_x_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(log_x_error); });
}

// The refresh rate is the pixel clock over the pixels of a full scan, blanking included:
// 148,500,000 / (2200 × 1125) = 60 Hz. Totals of zero give a rate of 0 instead of a division by
// zero. An id not in the list gives none.
std::optional<SystemMode> randr_mode(std::span<const RandrMode> modes, std::uint64_t id) {
  for (const RandrMode& m : modes) {
    if (m.id != id) continue;
    const double total = static_cast<double>(m.h_total) * static_cast<double>(m.v_total);
    const double refresh = total > 0 ? static_cast<double>(m.dot_clock) / total : 0;
    return SystemMode{m.width, m.height, m.width, refresh, m.id};
  }
  return std::nullopt;
}

// Keeps the order of `output_modes` and drops the ids that `modes` does not hold.
std::vector<SystemMode> randr_output_modes(std::span<const RandrMode> modes,
                                           std::span<const std::uint64_t> output_modes) {
  std::vector<SystemMode> out;
  for (const std::uint64_t id : output_modes) {
    if (auto m = randr_mode(modes, id)) out.push_back(*m);
  }
  return out;
}

std::expected<std::unique_ptr<DisplayPort>, MacError> make_x11_display_port(const std::string& display_name) {
  install_x_error_handler();
  ::Display* dpy = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  // An empty name was passed as null, for which Xlib takes the DISPLAY variable.
  if (dpy == nullptr)
    return std::unexpected(MacError{MacError::Kind::Device, "cannot connect to the X server " + display_name});
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(dpy, &event_base, &error_base)) {
    XCloseDisplay(dpy);
    return std::unexpected(MacError{MacError::Kind::Device, "the X server has no RandR extension"});
  }
  // From here the port owns the connection; until then each failure has to close it itself.
  return std::unique_ptr<DisplayPort>(new X11DisplayPort(dpy));
}

}  // namespace kova_host_macos::display
