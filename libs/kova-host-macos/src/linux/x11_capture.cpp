#include "kova_host_macos/linux/x11_capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <pixman.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "kova_host_macos/capture/frame_pacer.hpp"
#include "kova_host_macos/capture/output.hpp"
#include "kova_host_macos/linux/x11_display.hpp"

namespace kova_host_macos::capture {
namespace {

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Area {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  bool operator==(const Area&) const = default;
};

// A changed rectangle of the display area, in its own coordinates.
struct Rect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// The damage reported since the last frame, in root coordinates: the union of
// the rectangles the damage events carried, kept as the server keeps it (a
// banded list of rectangles that do not overlap).
class DamageRegion {
 public:
  DamageRegion() { pixman_region32_init(&region_); }
  ~DamageRegion() { pixman_region32_fini(&region_); }
  DamageRegion(const DamageRegion&) = delete;
  DamageRegion& operator=(const DamageRegion&) = delete;

  void add(const XRectangle& r) {
    if (r.width != 0 && r.height != 0) pixman_region32_union_rect(&region_, &region_, r.x, r.y, r.width, r.height);
  }
  void clear() { pixman_region32_clear(&region_); }

  // The rectangles inside `area`, relative to it.
  std::vector<Rect> within(const Area& area) const {
    pixman_region32_t cut;
    pixman_region32_init(&cut);
    pixman_region32_intersect_rect(&cut, const_cast<pixman_region32_t*>(&region_), area.x, area.y, area.width,
                                   area.height);
    int count = 0;
    const pixman_box32_t* boxes = pixman_region32_rectangles(&cut, &count);
    std::vector<Rect> out;
    out.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
      const pixman_box32_t& b = boxes[i];
      if (b.x1 >= b.x2 || b.y1 >= b.y2) continue;
      out.push_back(Rect{static_cast<std::uint32_t>(b.x1 - area.x), static_cast<std::uint32_t>(b.y1 - area.y),
                         static_cast<std::uint32_t>(b.x2 - b.x1), static_cast<std::uint32_t>(b.y2 - b.y1)});
    }
    pixman_region32_fini(&cut);
    return out;
  }

 private:
  pixman_region32_t region_;
};

// The display's rectangle on the root window; none when it is not active.
std::optional<Area> display_area(display::DisplayPort& port, std::uint32_t id) {
  for (const display::ActiveDisplay& d : display::active_displays(port))
    if (d.display_id == id) return Area{d.pixel_x, d.pixel_y, d.pixel_width, d.pixel_height};
  return std::nullopt;
}

class X11Stream final : public BackendStream {
 public:
  X11Stream(std::string server, std::uint32_t display, const BackendConfig& config,
            std::shared_ptr<output::StreamOutput> out)
      : server_(std::move(server)), display_(display), output_(std::move(out)) {
    set_config(config);
  }

  ~X11Stream() override { halt(); }

  std::optional<std::string> add_output(OutputType type) override {
    if (type == OutputType::Audio) return std::string("this screen source has no audio");
    return std::nullopt;
  }

  void start(Completion done) override {
    if (auto error = open()) {
      done(std::move(error));
      return;
    }
    thread_ = std::thread([this] { run(); });
    done(std::nullopt);
  }

  void stop(Completion done) override {
    halt();
    done(std::nullopt);
  }

  void update_configuration(const BackendConfig& config) override {
    set_config(config);
    wake();
  }

 private:
  std::optional<std::string> open() {
    dpy_ = XOpenDisplay(server_.empty() ? nullptr : server_.c_str());
    if (dpy_ == nullptr) return "cannot connect to the X server";
    root_ = DefaultRootWindow(dpy_);
    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(dpy_, &major, &minor, &pixmaps)) return "the X server has no shared-memory images";
    if (!XDamageQueryExtension(dpy_, &damage_event_, &damage_error_)) return "the X server has no damage reports";
    int fixes_event = 0, fixes_error = 0;
    if (!XFixesQueryExtension(dpy_, &fixes_event, &fixes_error)) return "the X server has no region support";
    if (!XRRQueryExtension(dpy_, &randr_event_, &randr_error_)) return "the X server has no RandR";
    auto port = display::make_x11_display_port(server_);
    if (!port) return port.error().detail();
    displays_ = std::move(*port);
    const auto area = display_area(*displays_, display_);
    if (!area) return "display not shareable";
    area_ = *area;
    if (!make_image()) return "could not share an image with the X server";
    // Each event carries what grew the damage since it was last cleared, so a
    // frame needs no round trip to learn what changed.
    damage_ = XDamageCreate(dpy_, root_, XDamageReportDeltaRectangles);
    XRRSelectInput(dpy_, root_, RRScreenChangeNotifyMask | RROutputChangeNotifyMask | RRCrtcChangeNotifyMask);
    XSync(dpy_, False);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return wake_fd_ < 0 ? std::optional<std::string>("eventfd failed") : std::nullopt;
  }

  bool make_image() {
    free_image();
    Visual* visual = DefaultVisual(dpy_, DefaultScreen(dpy_));
    image_ = XShmCreateImage(dpy_, visual, 24, ZPixmap, nullptr, &shm_, area_.width, area_.height);
    if (image_ == nullptr || image_->bits_per_pixel != 32) return false;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
                        IPC_CREAT | 0600);
    if (shm_.shmid < 0) return false;
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shm_.shmaddr = image_->data = nullptr;
      return false;
    }
    shm_.readOnly = False;
    if (!XShmAttach(dpy_, &shm_)) return false;
    attached_ = true;
    XSync(dpy_, False);
    return true;
  }

  void free_image() {
    if (image_ == nullptr) return;
    if (attached_) XShmDetach(dpy_, &shm_);
    attached_ = false;
    XSync(dpy_, False);
    if (shm_.shmaddr != nullptr) shmdt(shm_.shmaddr);
    shm_.shmaddr = nullptr;
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
  }

  // The settings the capture thread reads on every frame, without a lock.
  void set_config(const BackendConfig& config) {
    rate_.store(config.frame_rate == 0 ? 1 : config.frame_rate, std::memory_order_relaxed);
    size_.store(std::uint64_t{config.width} << 32 | config.height, std::memory_order_relaxed);
  }

  void wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }

  void halt() {
    quit_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
    if (dpy_ != nullptr) {
      free_image();
      if (damage_ != 0) XDamageDestroy(dpy_, damage_);
      displays_.reset();
      XCloseDisplay(dpy_);
      dpy_ = nullptr;
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
  }

  void run() {
    bool whole = true;  // the first frame goes out whole
    FramePacer pacer;
    pacer.damaged(monotonic_ns());
    DamageRegion pending;
    while (!quit_.load()) {
      bool layout_changed = false;
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == damage_event_ + XDamageNotify) {
          pending.add(reinterpret_cast<const XDamageNotifyEvent&>(ev).area);
          pacer.damaged(monotonic_ns());
        } else if (ev.type == randr_event_ + RRScreenChangeNotify || ev.type == randr_event_ + RRNotify) {
          XRRUpdateConfiguration(&ev);
          layout_changed = true;
        }
      }
      if (layout_changed) {
        const auto area = display_area(*displays_, display_);
        if (!area) {
          output_->on_stop(kDisplayLostCode, "the display is gone");
          return;
        }
        if (!(*area == area_)) {
          area_ = *area;
          if (!make_image()) {
            output_->on_stop(kDisplayLostCode, "the display could not be grabbed");
            return;
          }
          whole = true;
          pacer.damaged(monotonic_ns());
        }
      }
      const std::uint32_t rate = rate_.load(std::memory_order_relaxed);
      const std::int64_t interval = 1'000'000'000 / rate;
      const std::int64_t now = monotonic_ns();
      const std::optional<std::int64_t> due = pacer.due();
      if (due && now >= *due) {
        // The server's damage is cleared ahead of the grab: what is drawn
        // from here on comes in new events, for the next frame. (Events
        // still on their way when the grab is read were cleared too; they
        // count for the next frame, which grabs their pixels again.)
        XDamageSubtract(dpy_, damage_, None, None);
        const std::vector<Rect> rects = whole ? std::vector<Rect>{} : pending.within(area_);
        pending.clear();
        pacer.taken(now, interval);
        const bool sent = deliver(whole ? nullptr : &rects, now);
        // A grab that fails (the screen changing under it) is retried whole
        // after the interval.
        whole = !sent;
        if (!sent) pacer.damaged(now);
        continue;
      }
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      XFlush(dpy_);
      if (XPending(dpy_) > 0) continue;
      // Asleep until the X server writes or the frame is due, to the
      // nanosecond: a timeout in whole milliseconds would make every frame
      // late by up to one.
      timespec wait{};
      if (due) {
        const std::int64_t left = *due - now;
        wait.tv_sec = static_cast<time_t>(left / 1'000'000'000);
        wait.tv_nsec = static_cast<long>(left % 1'000'000'000);
      }
      ppoll(fds, 2, due ? &wait : nullptr, nullptr);
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!read(wake_fd_, &n, sizeof n);
      }
    }
  }

  // Rows [top, bottom) of the display area that changed.
  struct Rows {
    std::uint32_t top = 0, bottom = 0;
  };

  // The rows that `rects` touch, in order and merged: rows close together go
  // as one band, and damage spread over many bands becomes one, as each band
  // is a round trip.
  static std::vector<Rows> damaged_rows(const std::vector<Rect>& rects) {
    std::vector<Rows> rows;
    rows.reserve(rects.size());
    for (const Rect& r : rects) rows.push_back(Rows{r.y, r.y + r.height});
    std::sort(rows.begin(), rows.end(), [](const Rows& a, const Rows& b) { return a.top < b.top; });
    constexpr std::uint32_t kJoinGap = 32;
    constexpr std::size_t kMaxBands = 8;
    std::vector<Rows> merged;
    for (const Rows& r : rows) {
      if (!merged.empty() && r.top <= merged.back().bottom + kJoinGap)
        merged.back().bottom = std::max(merged.back().bottom, r.bottom);
      else
        merged.push_back(r);
    }
    if (merged.size() > kMaxBands) merged = {Rows{merged.front().top, merged.back().bottom}};
    return merged;
  }

  // Reads `rows` of the display area into the shared image, which keeps its
  // full-frame layout: the image mirrors the display, fresh where grabbed.
  bool grab(const std::vector<Rows>& rows) {
    char* const base = image_->data;
    const int height = image_->height;
    bool ok = true;
    for (const Rows& r : rows) {
      image_->data = base + static_cast<std::size_t>(r.top) * static_cast<std::size_t>(image_->bytes_per_line);
      image_->height = static_cast<int>(r.bottom - r.top);
      if (!XShmGetImage(dpy_, root_, image_, area_.x, area_.y + static_cast<int>(r.top), AllPlanes)) {
        ok = false;
        break;
      }
    }
    image_->data = base;
    image_->height = height;
    return ok;
  }

  // Grabs the display and hands the frame over; `rects` are what changed,
  // none for the whole frame.
  bool deliver(const std::vector<Rect>* rects, std::int64_t now_ns) {
    const std::vector<Rows> rows = rects == nullptr ? std::vector<Rows>{Rows{0, area_.height}} : damaged_rows(*rects);
    if (!grab(rows)) return false;
    std::uint32_t out_w = area_.width, out_h = area_.height;
    const std::uint64_t size = size_.load(std::memory_order_relaxed);
    const auto want_w = static_cast<std::uint32_t>(size >> 32), want_h = static_cast<std::uint32_t>(size);
    if (want_w != 0 && want_h != 0 && (want_w < out_w || want_h < out_h)) {
      out_w = std::min(out_w, want_w);
      out_h = std::min(out_h, want_h);
    }
    // A buffer of the few kept is reused once nobody holds it, so a frame
    // costs no allocation, zero fill and page faults of its own. The last
    // frame's buffer holds that frame, and only what changed since is
    // written again; an older one is written whole.
    const auto free_fit = [&](std::size_t i) {
      const auto& b = buffers_[i];
      return b && b.use_count() == 1 && b->width == out_w && b->height == out_h;
    };
    std::size_t pick = kNoBuffer;
    bool reuse = false;
    if (last_ != kNoBuffer && free_fit(last_)) {
      pick = last_;
      reuse = true;
    }
    for (std::size_t i = 0; i < buffers_.size() && pick == kNoBuffer; ++i)
      if (free_fit(i)) pick = i;
    for (std::size_t i = 0; i < buffers_.size() && pick == kNoBuffer; ++i) {
      if (!buffers_[i] || buffers_[i].use_count() == 1) {
        buffers_[i] = std::make_shared<PixelBuffer>();
        pick = i;
      }
    }
    // Every kept buffer still held downstream: this frame gets one of its own.
    std::shared_ptr<PixelBuffer> buffer = pick == kNoBuffer ? std::make_shared<PixelBuffer>() : buffers_[pick];
    last_ = pick;
    const bool all_rows = rects == nullptr || !reuse;
    buffer->format = PixelBuffer::Format::Bgra;
    buffer->width = out_w;
    buffer->height = out_h;
    buffer->bytes_per_row = out_w * 4;
    buffer->bytes.resize(static_cast<std::size_t>(out_h) * buffer->bytes_per_row);
    const auto* src = reinterpret_cast<const std::uint8_t*>(image_->data);
    const std::size_t stride = static_cast<std::size_t>(image_->bytes_per_line);
    std::uint8_t* dst = buffer->bytes.data();
    const bool same_size = out_w == area_.width && out_h == area_.height;
    // Output row `y` from display row `sy`, alpha set to 255.
    const auto write_row = [&](std::uint32_t y, std::uint32_t sy) {
      const std::uint8_t* s = src + static_cast<std::size_t>(sy) * stride;
      auto* d = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::size_t>(y) * buffer->bytes_per_row);
      if (same_size) {
        const auto* p = reinterpret_cast<const std::uint32_t*>(s);
        for (std::uint32_t x = 0; x < out_w; ++x) d[x] = p[x] | 0xff000000u;
      } else {
        for (std::uint32_t x = 0; x < out_w; ++x) {
          std::uint32_t px;
          std::memcpy(&px, s + static_cast<std::size_t>(x) * area_.width / out_w * 4, 4);
          d[x] = px | 0xff000000u;
        }
      }
    };
    if (all_rows) {
      for (std::uint32_t y = 0; y < out_h; ++y)
        write_row(y, same_size ? y : static_cast<std::uint32_t>(std::uint64_t(y) * area_.height / out_h));
    } else if (same_size) {
      for (const Rect& r : *rects)
        for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
          const auto* s = reinterpret_cast<const std::uint32_t*>(src + static_cast<std::size_t>(y) * stride) + r.x;
          auto* d = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::size_t>(y) * buffer->bytes_per_row) + r.x;
          for (std::uint32_t x = 0; x < r.width; ++x) d[x] = s[x] | 0xff000000u;
        }
    } else {
      std::size_t band = 0;
      for (std::uint32_t y = 0; y < out_h; ++y) {
        const auto sy = static_cast<std::uint32_t>(std::uint64_t(y) * area_.height / out_h);
        while (band < rows.size() && rows[band].bottom <= sy) ++band;
        if (band == rows.size()) break;
        if (sy >= rows[band].top) write_row(y, sy);
      }
    }
    Sample sample;
    sample.type = static_cast<int>(OutputType::Screen);
    sample.status = 0;
    sample.pts_value = now_ns;
    sample.pts_timescale = 1'000'000'000;
    std::vector<RawDirtyRect> dirty;
    const double sx = double(out_w) / area_.width, sy = double(out_h) / area_.height;
    if (rects == nullptr) {
      dirty.push_back(RawDirtyRect{0, 0, double(out_w), double(out_h)});
    } else {
      dirty.reserve(rects->size());
      for (const Rect& r : *rects)
        dirty.push_back(RawDirtyRect{r.x * sx, r.y * sy, r.width * sx, r.height * sy});
    }
    sample.dirty = std::move(dirty);
    sample.image = std::move(buffer);
    output_->on_sample(sample);
    return true;
  }

  std::string server_;
  std::uint32_t display_;
  std::atomic<std::uint32_t> rate_{1};
  std::atomic<std::uint64_t> size_{0};  // width << 32 | height
  std::shared_ptr<output::StreamOutput> output_;
  static constexpr std::size_t kNoBuffer = ~std::size_t{0};
  std::array<std::shared_ptr<PixelBuffer>, 3> buffers_;
  std::size_t last_ = kNoBuffer;  // the buffer of the last frame
  ::Display* dpy_ = nullptr;
  Window root_ = 0;
  std::unique_ptr<display::DisplayPort> displays_;
  Area area_;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  Damage damage_ = 0;
  int damage_event_ = 0, damage_error_ = 0, randr_event_ = 0, randr_error_ = 0;
  int wake_fd_ = -1;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

class X11CaptureBackend final : public CaptureBackend {
 public:
  X11CaptureBackend(std::string server, std::unique_ptr<display::DisplayPort> displays)
      : server_(std::move(server)), displays_(std::move(displays)) {}

  bool screen_capture_access() override { return true; }

  void shareable_content(std::function<void(std::expected<ShareableContent, std::string>)> done) override {
    ShareableContent content;
    {
      std::lock_guard lock(mu_);
      for (const display::ActiveDisplay& d : display::active_displays(*displays_))
        content.displays.push_back(d.display_id);
    }
    done(std::move(content));
  }

  std::shared_ptr<BackendStream> create_stream(std::uint32_t display, const std::vector<std::uint64_t>&,
                                               const BackendConfig& config,
                                               std::shared_ptr<output::StreamOutput> out) override {
    return std::make_shared<X11Stream>(server_, display, config, std::move(out));
  }

 private:
  std::string server_;
  std::mutex mu_;
  std::unique_ptr<display::DisplayPort> displays_;
};

}  // namespace

std::expected<std::shared_ptr<CaptureBackend>, MacError> make_x11_capture_backend(const std::string& display_name) {
  display::install_x_error_handler();
  auto port = display::make_x11_display_port(display_name);
  if (!port) return std::unexpected(port.error());
  return std::shared_ptr<CaptureBackend>(new X11CaptureBackend(display_name, std::move(*port)));
}

}  // namespace kova_host_macos::capture
