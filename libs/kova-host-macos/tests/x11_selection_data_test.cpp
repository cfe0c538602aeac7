// Selection data of another X client, decoded without a display: properties
// of each format, INCR pieces against the read limit, and TARGETS names.
#include <gtest/gtest.h>

#include "kova_host_macos/clipboard.hpp"
#include "kova_host_macos/linux/x11_selection_data.hpp"

namespace kova_host_macos::clipboard::x11 {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(X11SelectionData, PropertiesOfEachFormatAndTheLimit) {
  const unsigned char chars[] = {'h', 'i', 0xff};
  const short shorts[] = {0x0102, -1};
  // Xlib hands format 32 items over as longs, 8 bytes each on 64-bit Linux, yet each one yields 4
  // bytes, low byte first: 0x11223344 becomes 44 33 22 11.
  const unsigned long longs[] = {0x11223344ul, 7};
  struct Row {
    const char* name;
    int format;
    const void* data;
    // Counted in items of the format, not in bytes: two 16-bit items make 4 bytes, two 32-bit
    // items make 8.
    unsigned long count;
    std::size_t limit;
    std::optional<Bytes> bytes;  // none: refused
    // Stays empty in the rows of formats 8 and 16; only format 32 yields items.
    std::vector<unsigned long> items;
  };
  const Row rows[] = {
      {"format 8", 8, chars, 3, 3, Bytes{'h', 'i', 0xff}, {}},
      {"format 16", 16, shorts, 2, 4, Bytes{0x02, 0x01, 0xff, 0xff}, {}},
      {"format 32", 32, longs, 2, 8, Bytes{0x44, 0x33, 0x22, 0x11, 7, 0, 0, 0}, {0x11223344ul, 7}},
      {"format 8 over the limit", 8, chars, 3, 2, std::nullopt, {}},
      {"format 32 over the limit", 32, longs, 2, 7, std::nullopt, {}},
      {"format 24", 24, chars, 1, 100, std::nullopt, {}},
      {"nothing", 8, nullptr, 0, 0, Bytes{}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = decode_property(r.format, r.data, r.count, r.limit);
    ASSERT_EQ(got.has_value(), r.bytes.has_value());
    if (!got) continue;
    EXPECT_EQ(got->bytes, *r.bytes);
    EXPECT_EQ(got->items, r.items);
  }
}

TEST(X11SelectionData, IncrPiecesUpToTheLimit) {
  // 2 + 3 bytes reach the limit of 5 exactly and are still accepted; the empty piece is what ends
  // the transfer.
  IncrAssembly fits(5);
  EXPECT_EQ(fits.add(Bytes{1, 2}), IncrAssembly::Step::More);
  EXPECT_EQ(fits.add(Bytes{3, 4, 5}), IncrAssembly::Step::More);
  EXPECT_EQ(fits.add(Bytes{}), IncrAssembly::Step::Done);
  EXPECT_EQ(fits.take(), (Bytes{1, 2, 3, 4, 5}));

  IncrAssembly over(5);
  EXPECT_EQ(over.add(Bytes{1, 2, 3}), IncrAssembly::Step::More);
  // 3 + 3 = 6 passes the limit of 5.
  EXPECT_EQ(over.add(Bytes{4, 5, 6}), IncrAssembly::Step::TooLarge);
  // Once over, the transfer stays refused, even at its closing piece.
  EXPECT_EQ(over.add(Bytes{}), IncrAssembly::Step::TooLarge);
  EXPECT_TRUE(over.take().empty());
}

TEST(X11SelectionData, TargetsBecomeTypesOnce) {
  const std::vector<std::string> targets = {"TIMESTAMP",  "UTF8_STRING", "text/plain;charset=utf-8", "image/png",
                                            "text/html",  "STRING",      "text/uri-list",            "image/png",
                                            std::string(kMarkerType)};
  // The three text targets collapse into one type and the repeated image/png into another, in
  // order of first appearance. TIMESTAMP yields no type and is left out.
  EXPECT_EQ(types_of_targets(targets),
            (std::vector<std::string>{"public.utf8-plain-text", "public.png", "public.html", "public.file-url",
                                      std::string(kMarkerType)}));
  EXPECT_FALSE(type_of_target(""));
  // The explicit length 12 takes in the NUL after the 11 characters, so the name must match in
  // full and not as a C string.
  EXPECT_FALSE(type_of_target(std::string_view("UTF8_STRING\0", 12)));
}

}  // namespace
}  // namespace kova_host_macos::clipboard::x11
