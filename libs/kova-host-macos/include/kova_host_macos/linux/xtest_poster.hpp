// The event poster on X11: XTest fake input on the X server.
//
// Keys are posted by the XKB key code of their key-map row (found through
// the macOS code); modifiers and caps lock are real key presses, so the
// flags of an event are not used. Typed text goes through spare key codes
// (ones without symbols), each remapped to the character's keysym when it is
// needed (least recently used first), pressed and released. Buttons 0 to 4
// are X buttons 1, 3, 2, 8 and 9; a scroll is wheel clicks on buttons 4 to 7
// (lines as clicks, pixels carried at 15 per click). There is no click state
// and no tag: the XTEST device marks the source. The pointer location is
// XQueryPointer's. The connection is made on the first `open_source`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kova_host_macos/inject/events.hpp"

namespace kova_host_macos::inject {

// Pixels of a pixel-unit scroll that make one wheel click.
inline constexpr int kPixelsPerWheelClick = 15;

// The XKB key code the X11 poster presses for a macOS key code; none when
// the code has no key.
[[nodiscard]] std::optional<std::uint16_t> xkb_for_mac(std::uint16_t mac);

// The X button of injector button 0 to 4 (1, 3, 2, 8, 9); 0 for any other.
[[nodiscard]] unsigned x_button_for(std::uint32_t button);

// The keysym that types `cp` (Latin-1 as itself, controls for Return, Tab and
// BackSpace, everything else as a Unicode keysym); none for other controls.
[[nodiscard]] std::optional<unsigned long> keysym_for(char32_t cp);

// The key codes the poster may type text with: those from `min_code` + 1 to
// `max_code` that carry no symbol in `syms`, the X server's keyboard mapping
// of `min_code` to `max_code` with `per` symbols a code. None when the
// mapping is shorter than its codes ask for or the codes are not X key codes.
[[nodiscard]] std::vector<std::uint8_t> spare_key_codes(int min_code, int max_code, int per,
                                                        std::span<const unsigned long> syms);

// A poster on the X server `display_name` (empty: $DISPLAY).
[[nodiscard]] std::shared_ptr<EventPoster> make_xtest_poster(const std::string& display_name);

}  // namespace kova_host_macos::inject
