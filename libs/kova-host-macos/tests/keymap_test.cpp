// The key map: the reference rows and cases, the counts per page,
// and every macOS code the injector can post has a key on X11.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "kova_host_macos/inject.hpp"
#include "kova_host_macos/inject/keymap.hpp"
#include "kova_host_macos/linux/xtest_poster.hpp"

namespace kova_host_macos::inject {
namespace {

// One expected row: page and usage are the lookup key, the rest is what the lookup must return.
// 0xFFFF in mac is the value the map gives for a key with no Mac code, since 0x00 is a real one.
struct RowCase {
  std::uint16_t page, usage, evdev, xkb, mac;
  std::optional<std::uint8_t> modifier;
};

TEST(KeyMap, ThePartsFullRows) {
  const RowCase rows[] = {
      {7, 0x04, 0x1E, 0x26, 0x00, std::nullopt}, {7, 0x28, 0x1C, 0x24, 0x24, std::nullopt},
      {7, 0x53, 0x45, 0x4D, 0x47, std::nullopt}, {7, 0x64, 0x56, 0x5E, 0x0A, std::nullopt},
      {7, 0x87, 0x59, 0x61, 0x5E, std::nullopt}, {7, 0x47, 0x46, 0x4E, 0xFFFF, std::nullopt},
      {7, 0xE3, 0x7D, 0x85, 0x37, 0x08},          {7, 0xE4, 0x61, 0x69, 0x3E, 0x10},
      {7, 0x00, 0, 0, 0xFFFF, std::nullopt},      {1, 0x82, 0x8E, 0x96, 0xFFFF, std::nullopt},
      {12, 0xCD, 0xA4, 0xAC, 0xFFFF, std::nullopt},
  };
  for (const RowCase& r : rows) {
    SCOPED_TRACE(testing::Message() << r.page << ":" << r.usage);
    const auto e = keymap_from_usage(r.page, r.usage);
    // ASSERT, not EXPECT, because the lines below dereference e; a missing row ends the whole
    // test, not just this round.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->usage, r.usage);
    EXPECT_EQ(e->evdev, r.evdev);
    // xkb is evdev plus 8, as in 0x1E + 8 = 0x26. Usage 0x00 has a row but no key, and there both
    // stay 0.
    EXPECT_EQ(e->xkb, r.xkb);
    EXPECT_EQ(e->mac, r.mac);
    EXPECT_EQ(e->modifier, r.modifier);
  }
}

TEST(KeyMap, EdgeCasesOfThePart) {
  EXPECT_EQ(keymap_from_usage(7, 0x04)->mac, 0x00);  // a real code, not a missing one
  EXPECT_EQ(keymap_from_usage(7, 0x39)->mac, 0x39);
  for (std::uint16_t id : {0x32, 0x46, 0x66}) EXPECT_EQ(keymap_from_usage(7, id)->mac, kNoMacCode) << id;
  // 0xE8 is one past the last modifier, 0xE7, so it must have no row at all, unlike the three
  // usages above, which have a row without a Mac code.
  EXPECT_FALSE(keymap_from_usage(7, 0xE8));
  EXPECT_FALSE(keymap_from_usage(7, 0x76));
  EXPECT_FALSE(keymap_from_usage(2, 0x04));
  EXPECT_FALSE(keymap_from_usage(12, 0xE2));
  EXPECT_EQ(keymap_from_usage(7, 0x7F)->mac, 0x4A);
  // Both halves count: a high byte set is another key.
  EXPECT_FALSE(keymap_from_usage(0x0107, 0x04));
  EXPECT_FALSE(keymap_from_usage(7, 0x0104));
  EXPECT_FALSE(keymap_from_usage(0xFFFF, 0xFFFF));
}

TEST(KeyMap, RowCountsPerPageAndModifierBits) {
  std::map<std::uint16_t, int> per_page;
  int page7_with_mac = 0, page7_without = 0;
  std::set<std::uint16_t> mac_codes;
  for (std::uint32_t page = 0; page <= 0xFFFF; page += (page < 16 ? 1 : 0xFFFF - 15)) {
    // The counter is 32 bits wide because a 16-bit one would wrap from 0xFFFF to 0 and never end
    // the loop.
    for (std::uint32_t id = 0; id <= 0xFFFF; ++id) {
      const auto e = keymap_from_usage(std::uint16_t(page), std::uint16_t(id));
      if (!e) continue;
      ++per_page[std::uint16_t(page)];
      EXPECT_EQ(e->usage, id);
      EXPECT_EQ(e->xkb, e->evdev == 0 ? 0 : e->evdev + 8) << page << ":" << id;
      if (page == 7) {
        if (e->mac == kNoMacCode) {
          ++page7_without;
        } else {
          ++page7_with_mac;
          // insert() reports false for a code already in the set, so no two page 7 usages may
          // share a Mac code. Without that a Mac code could not be led back to a single key.
          EXPECT_TRUE(mac_codes.insert(e->mac).second) << "mac code twice: " << e->mac;
        }
      } else {
        EXPECT_EQ(e->mac, kNoMacCode) << page << ":" << id;
      }
      if (page == 7 && id >= 0xE0 && id <= 0xE7) {
        // Modifier bits follow the usage order from 0xE0: 0xE3 gives 1 << 3 = 0x08 and 0xE7 gives
        // 0x80.
        EXPECT_EQ(e->modifier, std::uint8_t(1u << (id - 0xE0)));
      } else {
        EXPECT_FALSE(e->modifier);
      }
    }
  }
  EXPECT_EQ(per_page[0], 8);
  EXPECT_EQ(per_page[1], 3);
  EXPECT_EQ(per_page[7], 160);
  EXPECT_EQ(per_page[12], 64);
  // The reads above create an entry for a page that had none, so this size can only fail when some
  // other page also has rows.
  EXPECT_EQ(per_page.size(), 4u);
  EXPECT_EQ(page7_with_mac, 118);
  EXPECT_EQ(page7_without, 42);
  // The counts must agree with each other: 8 + 3 + 160 + 64 = 235 rows, and 118 + 42 = 160 on page
  // 7. A row added to the table changes its page's count and this total.
  EXPECT_EQ(keymap_rows().size(), 235u);
}

TEST(KeyMap, EveryMacCodeTheInjectorPostsHasAnXkbKey) {
  std::set<std::uint16_t> posted;
  for (const KeyMapRow& row : keymap_rows()) {
    // A usage travels as one number, page in the high 16 bits and id in the low ones: page 7, id
    // 0x04 is 0x00070004.
    if (auto code = key_code_for_usage((std::uint32_t(row.page) << 16) | row.entry.usage)) posted.insert(*code);
  }
  // These come from key_code_for_usage itself: the table gives page 12 no Mac codes, and 0xE2 has
  // no row there, so the loop above cannot find them.
  for (std::uint32_t consumer : {0xE2u, 0xE9u, 0xEAu})
    if (auto code = key_code_for_usage((12u << 16) | consumer)) posted.insert(*code);
  EXPECT_EQ(posted.size(), 119u);  // the 118 of the table (0x68 among them) and 0x66
  EXPECT_TRUE(posted.contains(0x66));
  std::set<std::uint16_t> keys;
  for (std::uint16_t mac : posted) {
    const auto xkb = xkb_for_mac(mac);
    ASSERT_TRUE(xkb) << "mac " << mac;
    // X11 keycodes run from 8 to 255.
    EXPECT_GE(*xkb, 8);
    EXPECT_LE(*xkb, 255);
    keys.insert(*xkb);
  }
  // Every code has a key of its own.
  EXPECT_EQ(keys.size(), posted.size());
  EXPECT_EQ(xkb_for_mac(0x00), 38);  // A
  EXPECT_EQ(xkb_for_mac(56), 50);    // left shift
  EXPECT_FALSE(xkb_for_mac(0x7F));
}

TEST(KeyMap, UsageToKeyCodeSpecialCases) {
  EXPECT_EQ(key_code_for_usage(0x0007'0004), 0x00);
  EXPECT_EQ(key_code_for_usage(0x000C'00E9), 0x48);  // consumer volume up via keyboard 0x80
  EXPECT_EQ(key_code_for_usage(0x000C'00E2), 0x4A);
  EXPECT_EQ(key_code_for_usage(0x000C'00EA), 0x49);
  EXPECT_FALSE(key_code_for_usage(0x000C'00CD));  // play/pause has no key on the Mac
  EXPECT_EQ(key_code_for_usage(0x0007'0090), 0x68);
  EXPECT_EQ(key_code_for_usage(0x0007'0091), 0x66);
  // Two ways to the same empty answer: 0x32 has a row without a Mac code, 0xE8 has no row.
  EXPECT_FALSE(key_code_for_usage(0x0007'0032));
  EXPECT_FALSE(key_code_for_usage(0x0007'00E8));
  EXPECT_FALSE(key_code_for_usage(0));
}

}  // namespace
}  // namespace kova_host_macos::inject
