// Window keys as USB HID usages, as the host's key table reads them.
#include <cstdint>

#include <gtest/gtest.h>

#include <QtCore/qnamespace.h>

#include "key_usage.hpp"
#include "kova_host_macos/inject/keymap.hpp"

namespace kova_viewer {
namespace {

// Every key code the window maps names the key the host's table posts with
// that code; the keys people type are all there.
TEST(KeyUsage, KeyCodesAgreeWithTheHostsKeyTable) {
  int mapped = 0;
  for (std::uint32_t code = 0; code < 256; ++code) {
    const std::uint32_t usage = usage_for_x11_keycode(code);
    if (usage == 0) continue;
    ++mapped;
    ASSERT_EQ(usage >> 16, 7u) << code;
    const auto row = kova_host_macos::inject::keymap_from_usage(7, static_cast<std::uint16_t>(usage & 0xFFFF));
    ASSERT_TRUE(row.has_value()) << code;
    EXPECT_EQ(row->xkb, code) << std::hex << usage;
  }
  // Letters, digits, F1 to F12, the arrows, the modifiers and the editing keys.
  EXPECT_GE(mapped, 100);
  for (const auto& row : kova_host_macos::inject::keymap_rows()) {
    if (row.page != 7 || row.entry.xkb == 0) continue;
    const std::uint16_t u = row.entry.usage;
    const bool common = (u >= 0x04 && u <= 0x52) || (u >= 0xE0 && u <= 0xE7);
    if (common && u != 0x32) {
      EXPECT_EQ(usage_for_x11_keycode(row.entry.xkb), 0x0007'0000u | u) << std::hex << u;
    }
  }
}

// Without a key code (synthetic events) the key value is read as a US
// keyboard: a shifted symbol is the key that types it.
TEST(KeyUsage, KeyValuesWithoutAKeyCode) {
  struct Case {
    int key;
    std::uint32_t usage;
  };
  for (const Case& c : {Case{Qt::Key_A, 0x70004}, Case{Qt::Key_Z, 0x7001D}, Case{Qt::Key_1, 0x7001E},
                        Case{Qt::Key_0, 0x70027}, Case{Qt::Key_Exclam, 0x7001E}, Case{Qt::Key_Return, 0x70028},
                        Case{Qt::Key_Escape, 0x70029}, Case{Qt::Key_Question, 0x70038}, Case{Qt::Key_Left, 0x70050},
                        Case{Qt::Key_F12, 0x70045}, Case{Qt::Key_Shift, 0x700E1}, Case{Qt::Key_Meta, 0x700E3},
                        Case{Qt::Key_unknown, 0}}) {
    EXPECT_EQ(usage_for_key(c.key, 0), c.usage) << std::hex << c.key;
  }
  // The key code wins: "a" on a layout whose key value says otherwise.
  EXPECT_EQ(usage_for_key(Qt::Key_Q, 38), 0x70004u);
}

}  // namespace
}  // namespace kova_viewer
