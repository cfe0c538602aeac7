/*
 * Turns desktop state, as plain values, into what is sent onward: pointer positions, the focused
 * text field and cursor images. Points and rectangles arrive in global coordinates and leave in
 * layout pixels, and focus classification sends both the field and the caret through that one
 * mapping. For cursors, one function picks a bounded pixel size, one derives an id from the pixels
 * and one encodes them as PNG. Only the pointer history is kept between calls; the remaining
 * functions depend on their arguments alone.
 */
#include "kova_agent/watch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <spng.h>

#include "kova_trust/crypto/blake3.hpp"

namespace kova_agent {
namespace {

using kova_host_macos::display::ActiveDisplay;
using kova_host_macos::inject::PixelPoint;

// Half away from zero, saturated to i32.
std::int32_t round_i32(double v) {
  // NaN would fail both range checks below and reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The range is checked while the value is still a double, because casting an out-of-range double
  // to an integer is undefined.
  if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

// A negative difference becomes 0, so a rectangle whose corners map in reverse order gets an empty
// size instead of a huge wrapped one.
std::uint32_t clamp_u32(std::int64_t v) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

struct SpngFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

}  // namespace

void LayoutWatch::record_pointer(PixelPoint p) {
  // Only a repeat of the newest position is dropped, so a pointer at rest does not push older
  // positions out; returning to an earlier point is recorded again.
  if (!recent_pointer_positions.empty() && recent_pointer_positions.back() == p) return;
  recent_pointer_positions.push_back(p);
  while (recent_pointer_positions.size() > kRecentPointerPositions) recent_pointer_positions.pop_front();
}

bool LayoutWatch::recently_injected(PixelPoint p) const {
  return std::find(recent_pointer_positions.begin(), recent_pointer_positions.end(), p) !=
         recent_pointer_positions.end();
}

PixelPoint global_point_to_layout(std::span<const ActiveDisplay> displays, double x, double y) {
  const ActiveDisplay* chosen = nullptr;
  for (const ActiveDisplay& d : displays) {
    // The right and bottom edges are excluded, so a point on the border between two adjoining
    // displays belongs to just one of them.
    if (d.origin_x <= x && x < d.origin_x + d.width && d.origin_y <= y && y < d.origin_y + d.height) {
      chosen = &d;
      break;
    }
  }
  // A point outside all displays is extrapolated with the main display's origin and scale; without
  // a main display it is only rounded.
  if (chosen == nullptr) {
    for (const ActiveDisplay& d : displays) {
      if (d.main) {
        chosen = &d;
        break;
      }
    }
  }
  if (chosen == nullptr) return PixelPoint{round_i32(x), round_i32(y)};
  // With origin_x 1440, pixel_x 2880 and scale 2, x = 1450.5 gives 2880 + 21 = 2901. The sum is
  // 64-bit because two i32 values can overflow i32.
  const std::int64_t px = std::int64_t(chosen->pixel_x) + round_i32((x - chosen->origin_x) * chosen->scale);
  const std::int64_t py = std::int64_t(chosen->pixel_y) + round_i32((y - chosen->origin_y) * chosen->scale);
  return PixelPoint{round_i32(double(px)), round_i32(double(py))};
}

LayoutRect global_rect_to_layout(const kova_host_macos::accessibility::GlobalRect& rect,
                                 std::span<const ActiveDisplay> displays) {
  const PixelPoint a = global_point_to_layout(displays, rect.x, rect.y);
  // The far corner picks its own display, so a rectangle spanning two scales is not simply its
  // size times one scale.
  const PixelPoint b = global_point_to_layout(displays, rect.x + rect.width, rect.y + rect.height);
  return LayoutRect{a.x, a.y, clamp_u32(std::int64_t(b.x) - a.x), clamp_u32(std::int64_t(b.y) - a.y)};
}

TextFocusState classify_focus(const std::optional<kova_host_macos::accessibility::FocusedElement>& element,
                              std::span<const ActiveDisplay> displays) {
  TextFocusState s;
  if (!element) return s;
  const std::string& role = element->role;
  const std::string& subrole = element->subrole;
  if (role == "AXTextField") {
    s.kind = subrole == "AXSecureTextField" ? 2 : subrole == "AXSearchField" ? 6 : 1;
  } else if (role == "AXSecureTextField") {
    s.kind = 2;
  } else if (role == "AXSearchField") {
    s.kind = 6;
  } else if (role == "AXComboBox") {
    s.kind = 1;
  } else if (role == "AXTextArea") {
    s.kind = subrole == "AXTerminal" ? 7 : 1;
    s.multiline = true;
  } else if ((role == "AXWebArea" || role == "AXGroup") && element->value_settable) {
    s.kind = 1;
    s.multiline = true;
  } else {
    // Any other role, including a web area or group whose value cannot be set, counts as no text
    // focus.
    return TextFocusState{};
  }
  s.secure = s.kind == 2;
  if (element->frame) {
    s.field = global_rect_to_layout(*element->frame, displays);
    // The display is the one holding the field's top-left corner in layout pixels; if none does,
    // it stays unset.
    for (const ActiveDisplay& d : displays) {
      const std::int64_t x = s.field->x, y = s.field->y;
      if (d.pixel_x <= x && x < std::int64_t(d.pixel_x) + d.pixel_width && d.pixel_y <= y &&
          y < std::int64_t(d.pixel_y) + d.pixel_height) {
        s.display = d.display_id;
        break;
      }
    }
  }
  if (element->caret) s.caret = global_rect_to_layout(*element->caret, displays);
  return s;
}

std::optional<CursorPixels> cursor_pixel_size(double width, double height) {
  // Writing the test as !(width > 0) rejects NaN as well as zero and negative sizes.
  if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) return std::nullopt;
  const double w2 = std::round(2 * width);
  const double h2 = std::round(2 * height);
  // The doubled size is shrunk to fit 512, never enlarged. 300x100 doubles to 600x200, f is 0.853,
  // and the result is 512x171 with scale 512 / 300. The lower clamp keeps a very thin image at
  // least 1 pixel wide.
  const double f = std::min(512.0 / std::max(w2, h2), 1.0);
  const double pw = std::clamp(std::round(w2 * f), 1.0, 512.0);
  const double ph = std::clamp(std::round(h2 * f), 1.0, 512.0);
  return CursorPixels{static_cast<std::uint32_t>(pw), static_cast<std::uint32_t>(ph), pw / width};
}

// The four numbers are hashed as little-endian bytes ahead of the pixels, so equal pixels with
// another size or hot spot get another id on every host.
std::uint64_t cursor_shape_id(std::uint32_t width, std::uint32_t height, std::uint32_t hot_x, std::uint32_t hot_y,
                              std::span<const std::uint8_t> rgba) {
  std::uint8_t head[16];
  const std::uint32_t fields[4] = {width, height, hot_x, hot_y};
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 4; ++b) head[i * 4 + b] = static_cast<std::uint8_t>(fields[i] >> (8 * b));
  kova_trust::crypto::Blake3Hasher hasher;
  hasher.update(head);
  hasher.update(rgba);
  const auto digest = hasher.finalize();
  std::uint64_t id = 0;
  for (int b = 7; b >= 0; --b) id = (id << 8) | digest[b];
  // A hash of 0 becomes 1, so 0 is never returned as a shape id.
  return id <= 1 ? 1 : id;
}

std::vector<std::uint8_t> encode_cursor_png(std::uint32_t width, std::uint32_t height,
                                            std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0 || rgba.size() != std::size_t(width) * height * 4) return {};
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return {};
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (spng_set_ihdr(ctx.get(), &ihdr) != 0) return {};
  if (spng_encode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) return {};
  std::size_t length = 0;
  int error = 0;
  // The encoder hands over a malloc'd buffer that the caller must free, hence the free on both
  // paths.
  void* buffer = spng_get_png_buffer(ctx.get(), &length, &error);
  if (buffer == nullptr || error != 0) {
    std::free(buffer);
    return {};
  }
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
  std::free(buffer);
  return out;
}

}  // namespace kova_agent
