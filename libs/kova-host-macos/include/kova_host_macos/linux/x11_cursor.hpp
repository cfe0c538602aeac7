// The cursor port on X11: XFixesGetCursorImage (premultiplied ARGB; its size
// in pixels is taken as points, with one representation at that size) and
// XQueryPointer. The connection is made on first use and kept.
#pragma once

#include <memory>
#include <string>

#include "kova_host_macos/cursor.hpp"

namespace kova_host_macos::cursor {

// A port on the X server `display_name` (empty: $DISPLAY).
[[nodiscard]] std::shared_ptr<CursorPort> make_x11_cursor_port(const std::string& display_name);

}  // namespace kova_host_macos::cursor
