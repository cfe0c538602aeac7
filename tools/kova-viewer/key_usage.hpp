// The key of a window's key event as the USB HID usage the host expects
// (page 0x07 in the upper 16 bits, the usage id below).
#pragma once

#include <cstdint>

namespace kova_viewer {

// The key's place on the keyboard from its X11 key code (the Linux input
// code + 8, as Qt's xcb platform reports it); 0 for a code without one.
std::uint32_t usage_for_x11_keycode(std::uint32_t keycode);

// From Qt's key value, read as a US keyboard (shifted symbols on the key
// that types them); 0 for a key without one.
std::uint32_t usage_for_qt_key(int key);

// The key code first (it names the physical key, whatever the layout),
// then the key value for events without one (synthetic events).
std::uint32_t usage_for_key(int qt_key, std::uint32_t native_scan_code);

}  // namespace kova_viewer
