// The key map: a viewer's key, sent as a USB HID usage (page and id), in the
// keyboard code systems the host posts with.
//
// The injector reads the macOS virtual key code; the X11 stand-in posts the
// XKB key code of the same row (found through the macOS code). The table is
// fixed data: 235 rows on the pages 0, 1, 7 (keyboard) and 12 (consumer).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kova_host_macos::inject {

// A row's macOS code when the key has none.
inline constexpr std::uint16_t kNoMacCode = 0xFFFF;

// One row of the table.
struct KeyMapEntry {
  // For the eight modifier keys: their bit in the HID boot-keyboard modifier
  // byte (0xE0 left control 0x01 ... 0xE7 right GUI 0x80).
  std::optional<std::uint8_t> modifier;
  std::uint16_t usage = 0;  // the HID usage id of the row
  std::uint16_t evdev = 0;  // Linux input key code; 0 where there is none
  std::uint16_t xkb = 0;    // evdev + 8 where evdev is not 0, else 0
  std::uint16_t mac = kNoMacCode;  // macOS virtual key code

  bool operator==(const KeyMapEntry&) const = default;
};

// A row with its usage page.
struct KeyMapRow {
  std::uint16_t page = 0;
  KeyMapEntry entry;
};

// The row of (page, usage id), exact match; none for a pair without a row.
// The caller treats none and a mac of kNoMacCode alike.
[[nodiscard]] std::optional<KeyMapEntry> keymap_from_usage(std::uint16_t page, std::uint16_t usage);

// Every row, ordered by page, then usage id.
[[nodiscard]] std::span<const KeyMapRow> keymap_rows();

}  // namespace kova_host_macos::inject
