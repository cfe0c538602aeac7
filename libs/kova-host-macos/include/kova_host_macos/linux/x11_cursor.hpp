// The cursor port on X11: XFixesGetCursorImage (premultiplied ARGB; its size
// in pixels is taken as points, with one representation at that size) and
// XQueryPointer. The connection is made on first use and kept.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kova_host_macos/cursor.hpp"

namespace kova_host_macos::cursor {

// A cursor larger than this is not a cursor (XFixes allows 32767 a side).
inline constexpr unsigned kMaxCursorSide = 4096;

// The image of an XFixes cursor: `pixels` holds width × height premultiplied
// ARGB values, each in the low 32 bits of a long, as the X server sent them.
// None for an empty image, one larger than kMaxCursorSide a side, or fewer
// pixels than the size asks for.
[[nodiscard]] std::optional<CursorImage> cursor_from_xfixes(unsigned width, unsigned height, unsigned xhot,
                                                            unsigned yhot, std::span<const unsigned long> pixels);

// A port on the X server `display_name` (empty: $DISPLAY).
[[nodiscard]] std::shared_ptr<CursorPort> make_x11_cursor_port(const std::string& display_name);

}  // namespace kova_host_macos::cursor
