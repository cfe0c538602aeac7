// The capture backend on X11. A stream grabs the root window with XShm, cut
// to its display's rectangle (an XRandR output) and scaled down to the
// configured size when that is smaller; frames are always BGRA with alpha 255.
// XDamage on the root window tells when and where the screen changed: a frame
// goes out only after damage, and no sooner than the minimum frame interval
// after the last one; the first frame goes out at start, whole. A display
// that disappears ends the stream with a device stop. Application windows
// cannot be left out of a root-window grab, so the content lists no windows;
// there is no audio output.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "kova_host_macos/capture/backend.hpp"

namespace kova_host_macos::capture {

// Connects to the X server `display_name` (empty: $DISPLAY).
[[nodiscard]] std::expected<std::shared_ptr<CaptureBackend>, MacError> make_x11_capture_backend(
    const std::string& display_name);

// The stop code of a stream whose display went away.
inline constexpr long kDisplayLostCode = -3815;

}  // namespace kova_host_macos::capture
