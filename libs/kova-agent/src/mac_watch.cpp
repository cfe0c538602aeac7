// MacPlatform: the published display layout and its check, and the periodic
// reports of the watcher and cursor jobs: text focus, screen lock, cursor
// shape and position.
#include <algorithm>
#include <cmath>

#include "kova/v1/command.kova.hpp"
#include "kova/v1/common.kova.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova_agent/mac_platform.hpp"
#include "kova_agent/outgoing.hpp"
#include "kova_rt/log.hpp"

namespace kova_agent {
namespace {

namespace ipc = kova_wire::compact::ipc;
namespace inject = kova_host_macos::inject;
using kova_rt::log::kv;

const kova_rt::log::Logger kWatchLog("kova_host::agent::macos::watch");

Bytes watch_bytes(const std::string& encoded) { return Bytes(encoded.begin(), encoded.end()); }

kova::v1::Rect wire_rect(const LayoutRect& r) {
  kova::v1::Rect out;
  out.set_x(r.x);
  out.set_y(r.y);
  out.set_width(r.width);
  out.set_height(r.height);
  return out;
}

// Field and caret are set only when known, so a missing rectangle differs from an empty one. The
// kind is cast by number, so the values of both enums have to match.
kova::v1::TextFocus wire_focus(const TextFocusState& s, std::uint32_t seq) {
  kova::v1::TextFocus out;
  out.set_seq(seq);
  out.set_kind(static_cast<kova::v1::TextFieldKind>(s.kind));
  out.set_display(s.display);
  if (s.field) out.set_field(wire_rect(*s.field));
  if (s.caret) out.set_caret(wire_rect(*s.caret));
  out.set_multiline(s.multiline);
  out.set_secure(s.secure);
  return out;
}

// Text for the log: the displays 1 and 3 give "[1, 3]", an empty list gives "[]".
std::string display_ids(const std::vector<kova_host_macos::display::ActiveDisplay>& displays) {
  std::string out = "[";
  for (std::size_t i = 0; i < displays.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(displays[i].display_id);
  }
  return out + "]";
}

}  // namespace

// Describes the stored list rather than asking anew which displays are active, so that the answer
// fits the generation sent with it. Without a display port the layout carries the generation
// alone.
kova::v1::DisplayLayout MacPlatform::displays() {
  std::lock_guard watch(layout_mu_);
  if (!display_port_) {
    kova::v1::DisplayLayout layout;
    layout.set_generation(layout_.generation);
    return layout;
  }
  return kova_host_macos::display::describe_display(*display_port_, layout_.displays, layout_.generation);
}

// Holds layout_mu_ from the comparison to the store, so that readers under the same lock see the
// old list with the old generation or the new list with the new one.
void MacPlatform::check_layout(OutgoingSender out) {
  std::lock_guard watch(layout_mu_);
  if (!display_port_) return;
  auto now = kova_host_macos::display::active_displays(*display_port_);
  // An unchanged list ends here, so the generation counts changes, not checks.
  if (now == layout_.displays) return;
  const std::uint32_t generation = layout_.generation + 1;
  const kova::v1::DisplayLayout layout = kova_host_macos::display::describe_display(*display_port_, now, generation);
  const std::string encoded = layout.encode(kova_wire::Profile::Strict);
  // Offered without waiting; a full or closed queue drops it silently (the
  // next change goes out with the next generation).
  AgentMessage message(ipc::DisplaysChanged{watch_bytes(encoded)});
  if (fit_for_link(message)) (void)out.try_send(std::move(message));
  kWatchLog.info("display layout changed", kv("generation", generation), kv("displays", display_ids(now)));
  {
    std::lock_guard slot(injector_mu_);
    // The injector gets a copy, because the list is moved into layout_ below. injector_mu_ is
    // taken while layout_mu_ is held: code that needs both has to keep this order, or the two can
    // deadlock.
    if (injector_) injector_->with_state([&](inject::InjectState& state) { state.displays = now; });
  }
  layout_.displays = std::move(now);
  layout_.generation = generation;
}

void MacPlatform::text_focus(OutgoingSender out) {
  // The value before the increment, so the first tick is 0 and does everything. After that the
  // focus is due at 3, 6, 9, the clipboard at 8, 16, 24 and the layout at 30, 60, while the lock
  // state is asked on each tick.
  const std::uint64_t t = watcher_tick_.fetch_add(1);
  if (t % 3 == 0) focus_report(out);
  if (t % 8 == 0) clipboard_watch(out);
  if (ports_.session) {
    const bool locked = ports_.session->current_session().screen_locked;
    std::lock_guard lock(screen_lock_mu_);
    // Comparing, storing and sending under one lock keeps two overlapping ticks from reporting the
    // same change twice.
    if (locked != last_screen_locked_.load()) {
      last_screen_locked_.store(locked);
      send_to_service(out, AgentMessage(ipc::ScreenLockChanged{locked}));
    }
  }
  if (t % 30 == 0) check_layout(out);
}

void MacPlatform::focus_report(OutgoingSender& out) {
  std::vector<kova_host_macos::display::ActiveDisplay> displays;
  {
    // Copied in a scope of its own, so that the lock is free while the accessibility port is asked
    // for the focused element.
    std::lock_guard watch(layout_mu_);
    displays = layout_.displays;
  }
  if (!ports_.accessibility || !accessibility_trusted()) return;
  const TextFocusState state = classify_focus(ports_.accessibility->focused_element(), displays);
  std::lock_guard watch(layout_mu_);
  // The same state again costs no message and no number: focus_seq rises by one with each change
  // found.
  if (layout_.last_focus == state) return;
  layout_.last_focus = state;
  layout_.focus_seq += 1;
  const std::string encoded = wire_focus(state, layout_.focus_seq).encode(kova_wire::Profile::Strict);
  send_to_service(out, AgentMessage(ipc::TextFocusChanged{watch_bytes(encoded)}));
}

// The image is fetched, drawn and encoded before layout_mu_ is taken. If one of these steps yields
// nothing, the last known shape stays in force and the position is still reported.
void MacPlatform::cursor_shape(OutgoingSender out) {
  if (!ports_.cursor) return;
  // Steps 1 to 5: the image, drawn at twice its point size.
  struct Shape {
    std::uint64_t id = 0;
    bool hidden = false;
    kova::v1::CursorShape message;
  };
  std::optional<Shape> shape;
  if (const auto image = ports_.cursor->current_cursor()) {
    if (const auto size = cursor_pixel_size(image->width, image->height)) {
      if (auto pixels = kova_host_macos::cursor::draw_cursor(*image, size->width, size->height)) {
        // Has to come before the id and the encoding, which both work on these pixels.
        kova_host_macos::cursor::unpremultiply(*pixels);
        const auto hot = [&](double v, std::uint32_t side) {
          // From points to pixels: 4.4 at scale 2 gives 8.8 and rounds to 9, but on a side of 8
          // pixels it is held at 7, the last one. NaN is replaced first, since clamp would let it
          // through and its conversion to an integer is undefined.
          const double r = std::round(v * size->scale);
          return static_cast<std::uint32_t>(std::clamp(std::isnan(r) ? 0.0 : r, 0.0, double(side - 1)));
        };
        const std::uint32_t hot_x = hot(image->hot_x, size->width);
        const std::uint32_t hot_y = hot(image->hot_y, size->height);
        Shape s;
        // Hidden until one alpha byte, the fourth of each pixel, is found to be other than zero.
        s.hidden = true;
        for (std::size_t i = 3; i < pixels->size(); i += 4)
          if ((*pixels)[i] != 0) s.hidden = false;
        // The hot spot goes into the id along with the size and the pixels, so the picture alone
        // does not decide whether a shape is known.
        s.id = cursor_shape_id(size->width, size->height, hot_x, hot_y, *pixels);
        s.message.set_id(s.id);
        s.message.set_hot_x(hot_x);
        s.message.set_hot_y(hot_y);
        kova::v1::Size wire_size;
        wire_size.set_width(size->width);
        wire_size.set_height(size->height);
        s.message.set_size(std::move(wire_size));
        s.message.set_scale(static_cast<float>(size->scale));
        // Up to 64 by 64 the raw pixels take at most 64 * 64 * 4 = 16384 bytes and go as they are;
        // one longer side is enough to choose PNG.
        if (size->width <= 64 && size->height <= 64) {
          s.message.set_rgba(std::string(pixels->begin(), pixels->end()));
        } else {
          const auto png = encode_cursor_png(size->width, size->height, *pixels);
          s.message.set_png(std::string(png.begin(), png.end()));
        }
        shape = std::move(s);
      }
    }
  }

  std::lock_guard watch(layout_mu_);
  bool news = false;
  if (shape) {
    if (layout_.last_shape_id == shape->id && layout_.last_hidden == shape->hidden) {
      // Nothing new about the shape.
    } else if (layout_.last_shape_id == shape->id) {
      layout_.last_hidden = shape->hidden;
      news = true;  // no shape message, but the position is reported
    } else {
      layout_.last_shape_id = shape->id;
      layout_.last_hidden = shape->hidden;
      news = true;
      // Sent ahead of the CursorMoved below, which refers to the shape by its id.
      const std::string encoded = shape->message.encode(kova_wire::Profile::Strict);
      send_to_service(out, AgentMessage(ipc::CursorShapeChanged{watch_bytes(encoded)}));
    }
  }
  const auto location = ports_.cursor->pointer_location();
  if (!location) return;
  const inject::PixelPoint position = global_point_to_layout(layout_.displays, location->x, location->y);
  const bool moved = layout_.last_position != position;
  if (!moved && !news) return;
  // Local means that the pointer moved to a place that was not recently injected. A new shape
  // under a resting pointer is reported with local false.
  const bool local = moved && !layout_.recently_injected(position);
  layout_.last_position = position;
  // Until a first shape is known the message carries the id 0 and is not marked hidden.
  send_to_service(out, AgentMessage(ipc::CursorMoved{position.x, position.y, layout_.last_shape_id.value_or(0),
                                                     layout_.last_hidden.value_or(false), local}));
}

}  // namespace kova_agent
