// Schema-level behaviour of the compact encoding on composite types of its
// own: variant tags, text, claimed counts and refusals. The worked layouts of
// the child IPC messages are checked on the real records, in
// ipc_messages_test.cpp.
#include <array>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kova_wire/compact/codec.hpp"
#include "byte_list.hpp"

namespace kova_wire::compact::test {
namespace {

using ::testing::ElementsAreArray;

using fixtures::hex;

using M = std::monostate;  // alternatives without fields

TEST(CompactCodec, Refusals) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Variant tags: 23 alternatives take a byte, a tag at the count is refused.
  using Wide = std::variant<M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M>;
  static_assert(std::variant_size_v<Wide> == 23);
  const Case wide[] = {
      {"tag at the variant count", hex({0x17})},
      {"trailing byte", hex({0x0F, 0x00})},
      {"empty input", {}},
  };
  for (const Case& c : wide) EXPECT_FALSE(decode<Wide>(c.bytes)) << c.what;
  EXPECT_TRUE(decode<Wide>(hex({0x16})));
  // A tag whose record column is missing.
  using Tagged = std::variant<M, M, std::uint64_t>;
  EXPECT_FALSE(decode<Tagged>(hex({0x02, 0x06})));
  EXPECT_EQ(decode<Tagged>(hex({0x02, 0x06, 0x07})), (Tagged(std::in_place_index<2>, 7)));
  // A five-alternative tag uses base 6: the digit 5 names no alternative.
  using Five = std::variant<M, M, M, M, M>;
  EXPECT_TRUE(decode<Five>(hex({0x04})));
  EXPECT_FALSE(decode<Five>(hex({0x05})));
  // Sixteen-state tags of a seven-alternative enum: nibble 7 is refused.
  using Seven = std::variant<M, M, M, M, M, M, M>;
  EXPECT_TRUE(decode<Seven>(hex({0x06})));
  EXPECT_FALSE(decode<Seven>(hex({0x07})));

  // Every proper prefix of a complete value is refused.
  using Composite = std::vector<std::variant<M, std::string, std::optional<std::uint32_t>>>;
  const Composite value = {M{}, std::string("ab"), std::optional<std::uint32_t>(300), std::nullopt};
  const Bytes whole = encode(value);
  ASSERT_EQ(decode<Composite>(whole), value);
  for (std::size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(decode<Composite>(std::span(whole.data(), n))) << n;
  }
}

TEST(CompactCodec, TextMustBeUtf8AndSplitBetweenCharacters) {
  using Texts = std::vector<std::string>;
  EXPECT_EQ(decode<Texts>(hex({0x02, 0x00, 0x02, 0xC3, 0xA9})), (Texts{"", "\xC3\xA9"}));
  EXPECT_FALSE(decode<Texts>(hex({0x02, 0x01, 0x01, 0xC3, 0xA9})));  // boundary inside é
  EXPECT_FALSE(decode<std::string>(hex({0x02, 0xC3, 0x28})));
  EXPECT_FALSE(decode<std::string>(hex({0x03, 0xED, 0xA0, 0x80})));  // a surrogate
  // A column of empty texts is only its length bytes.
  EXPECT_THAT(encode(Texts{"", ""}), ElementsAreArray(hex({0x02, 0x00, 0x00})));
}

TEST(CompactCodec, ClaimedCountsBeyondTheInputAreRefused) {
  // Lengths near 2^64 and 2^60 in a few bytes: refused before anything is built.
  EXPECT_FALSE(decode<Bytes>(hex({0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})));
  EXPECT_FALSE(decode<std::vector<std::string>>(hex({0xFF, 0x00, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x0A})));
  EXPECT_FALSE((decode<std::vector<std::array<std::uint8_t, 32>>>(hex({0xFF, 0x00, 0, 0, 0, 0, 0, 0, 0, 0x10}))));
  // A sequence whose saturated length times the element width wraps to a
  // small number of bytes: the product is checked, so these are refused
  // instead of sizing a vector from the claimed count.
  const auto wrapping = [](std::uint64_t count, std::size_t tail) {
    Bytes b = hex({0xFF, 0x00});
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
    b.resize(b.size() + tail, 0x01);
    return b;
  };
  const Bytes u64 = wrapping(std::uint64_t{1} << 61, 8);
  EXPECT_EQ(u64.size(), 18u);
  EXPECT_EQ(decode<std::vector<std::uint64_t>>(u64).error(), DecodeError::Malformed);
  EXPECT_EQ(decode<std::vector<std::int16_t>>(wrapping(std::uint64_t{1} << 63, 2)).error(), DecodeError::Malformed);
  EXPECT_EQ(decode<std::vector<std::uint32_t>>(wrapping(std::uint64_t{1} << 62, 4)).error(), DecodeError::Malformed);
  EXPECT_EQ(decode<std::vector<float>>(wrapping(std::uint64_t{1} << 62, 4)).error(), DecodeError::Malformed);
  EXPECT_EQ((decode<std::vector<std::array<std::uint8_t, 32>>>(wrapping(std::uint64_t{1} << 59, 0)).error()),
            DecodeError::Malformed);

  // Packed columns may hold more entries than bytes: 64 zero bytes in 8.
  const Bytes zeros = encode(Bytes(64, 0));
  EXPECT_THAT(zeros, ElementsAreArray(hex({0x40, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(decode<Bytes>(zeros), Bytes(64, 0));
}

}  // namespace
}  // namespace kova_wire::compact::test
