// Column rules of the compact encoding, checked through single-column types:
// worked byte sequences, the edges between packings, and refusals.
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kova_wire/compact/codec.hpp"
#include "byte_list.hpp"

namespace kova_wire::compact {
namespace {

using ::testing::ElementsAreArray;

using fixtures::hex;

// A record with one field of type T, encoded as a column set of many entries:
// the top-level columns then hold exactly the entries of `values`.
template <class T>
Bytes column_of(const std::vector<T>& values) {
  ColumnSet<T> set;
  for (const T& v : values) set.add(v);
  Bytes out;
  set.write(out);
  return out;
}

template <class T>
std::optional<std::vector<T>> read_column(const Bytes& bytes, std::size_t n) {
  auto r = decode_column_set<T>(bytes, n);
  if (!r) return std::nullopt;
  return *r;
}

TEST(CompactColumns, WorkedIntegerValues) {
  EXPECT_THAT(encode(std::uint32_t{7}), ElementsAreArray(hex({0x04, 0x07})));
  EXPECT_THAT(encode(std::uint64_t{7}), ElementsAreArray(hex({0x06, 0x07})));
  EXPECT_THAT(encode(std::uint64_t{300}), ElementsAreArray(hex({0x04, 0x2C, 0x01})));
  EXPECT_THAT(encode(std::uint32_t{70000}), ElementsAreArray(hex({0x00, 0x70, 0x11, 0x01, 0x00})));
  EXPECT_THAT(encode(std::uint16_t{300}), ElementsAreArray(hex({0x2C, 0x01})));
  // A 16-bit column of two entries has a header.
  EXPECT_THAT(column_of<std::uint16_t>({300, 1}), ElementsAreArray(hex({0x00, 0x2C, 0x01, 0x01, 0x00})));
  // Signed: a negative value takes the full width; 100 narrows to a byte.
  EXPECT_THAT(encode(std::int32_t{-2}), ElementsAreArray(hex({0x00, 0xFE, 0xFF, 0xFF, 0xFF})));
  EXPECT_THAT(encode(std::int32_t{100}), ElementsAreArray(hex({0x04, 0x64})));
}

TEST(CompactColumns, WorkedByteColumns) {
  EXPECT_THAT(column_of<std::uint8_t>({1, 2, 3}), ElementsAreArray(hex({0x06, 0x39})));
  EXPECT_THAT(column_of<std::uint8_t>({200, 201, 202, 203, 204, 205}),
              ElementsAreArray(hex({0x03, 0xC8, 0x4E, 0xCF})));
  // One and two entries have no header; three always have one.
  EXPECT_THAT(column_of<std::uint8_t>({9}), ElementsAreArray(hex({0x09})));
  EXPECT_THAT(column_of<std::uint8_t>({9, 250}), ElementsAreArray(hex({0x09, 0xFA})));
  EXPECT_THAT(column_of<std::uint8_t>({0, 0, 0}), ElementsAreArray(hex({0x0A, 0x00})));
  // Five entries never use the offset form, six may.
  EXPECT_THAT(column_of<std::uint8_t>({200, 201, 202, 203, 204}),
              ElementsAreArray(hex({0x00, 200, 201, 202, 203, 204})));
}

TEST(CompactColumns, ByteClassesAtTheirEdges) {
  struct Case {
    std::vector<std::uint8_t> entries;
    Bytes expected;
  };
  const Case cases[] = {
      {{1, 0, 1, 1, 0, 0, 0, 0, 1}, hex({0x0A, 0x0D, 0x01})},  // two states, 8 per byte
      {{2, 0, 1}, hex({0x08, 2 + 0 * 3 + 1 * 9})},              // three states
      {{5, 4, 3}, hex({0x04, 5 + 4 * 6 + 3 * 36})},             // six states
      {{15, 6, 1}, hex({0x02, 0x6F, 0x01})},                    // sixteen states, odd count: last byte alone
      {{16, 0, 0}, hex({0x00, 16, 0, 0})},                      // unpacked
      // Offset into sixteen states: 100..115 spread 15.
      {{100, 115, 100, 100, 100, 101}, hex({0x01, 100, 0xF0, 0x00, 0x10})},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(column_of<std::uint8_t>(c.entries), ElementsAreArray(c.expected));
    EXPECT_EQ(read_column<std::uint8_t>(c.expected, c.entries.size()), c.entries);
  }
}

TEST(CompactColumns, IntegerOffsetForm) {
  // Six 32-bit entries 70000..70005: offset header 2*2-1 = 3, min as 4 bytes,
  // then the differences as a byte column (six states).
  const std::vector<std::uint32_t> v{70000, 70001, 70002, 70003, 70004, 70005};
  EXPECT_THAT(column_of(v), ElementsAreArray(hex({0x03, 0x70, 0x11, 0x01, 0x00, 0x04, 0x4E, 0xCF})));
  EXPECT_EQ(read_column<std::uint32_t>(column_of(v), 6), v);
  // Five of them do not take the offset form.
  const std::vector<std::uint32_t> five(v.begin(), v.begin() + 5);
  EXPECT_EQ(column_of(five)[0], 0x00);
  // Signed 16-bit with a negative entry and a spread within a byte: offset from the minimum.
  const std::vector<std::int16_t> samples{-3, -2, -1, 0, 1, 2};
  EXPECT_THAT(column_of(samples), ElementsAreArray(hex({0x01, 0xFD, 0xFF, 0x04, 0x00 + 1 * 6 + 2 * 36, 3 + 4 * 6 + 5 * 36})));
  EXPECT_EQ(read_column<std::int16_t>(column_of(samples), 6), samples);
  // Fewer than six: full width.
  EXPECT_THAT(column_of<std::int16_t>({-1, 1}), ElementsAreArray(hex({0x00, 0xFF, 0xFF, 0x01, 0x00})));
}

TEST(CompactColumns, TagPackingByAlternativeCount) {
  EXPECT_THAT(column_of<bool>({true, false, true}), ElementsAreArray(hex({0x05})));
  EXPECT_THAT(column_of<bool>({true, true, true, true, true, true, true, true, true}),
              ElementsAreArray(hex({0xFF, 0x01})));
  // The bit decoder ignores bits beyond the last entry.
  EXPECT_EQ(read_column<bool>(hex({0xFD}), 1), std::vector<bool>{true});
}

TEST(CompactColumns, LengthColumnEscapes) {
  EXPECT_THAT(encode(std::string(5, 'a')).front(), 0x05);
  const Bytes b254 = encode(std::string(254, 'a'));
  EXPECT_EQ(b254.size(), 1u + 254);
  EXPECT_EQ(b254[0], 254);
  // 255 and 256 take the escape: byte 255, then the full length in a 64-bit column.
  const Bytes b255 = encode(std::string(255, 'a'));
  EXPECT_THAT(std::vector<std::uint8_t>(b255.begin(), b255.begin() + 4), ElementsAreArray(hex({0xFF, 0x06, 0xFF, 'a'})));
  const Bytes b300 = encode(std::string(300, 'a'));
  EXPECT_THAT(std::vector<std::uint8_t>(b300.begin(), b300.begin() + 4), ElementsAreArray(hex({0xFF, 0x04, 0x2C, 0x01})));
  for (std::size_t len : {254u, 255u, 256u, 300u, 70000u}) {
    EXPECT_EQ(decode<std::string>(encode(std::string(len, 'x'))), std::string(len, 'x')) << len;
  }
}

TEST(CompactColumns, LengthsThatOverflowAreRefused) {
  // Two lengths, both escaped, whose sum passes 2^64.
  const Bytes bad = hex({0x02, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_FALSE((decode<std::vector<std::string>>(bad)));
}

TEST(CompactColumns, FloatLayout) {
  const std::vector<float> v{1.0f, -2.5f};  // 0x3F800000, 0xC0200000
  EXPECT_THAT(column_of(v), ElementsAreArray(hex({0x00, 0x00, 0x80, 0x00, 0x00, 0x20, 0x3F, 0xC0})));
  EXPECT_EQ(read_column<float>(column_of(v), 2), v);
}

TEST(CompactColumns, HeadersAboveTheLimitAreRefused) {
  // Three entries so that every column carries a header.
  EXPECT_FALSE(read_column<std::uint8_t>(hex({11, 0}), 3));
  EXPECT_TRUE(read_column<std::uint8_t>(hex({10, 0}), 3));
  EXPECT_FALSE(read_column<std::uint64_t>(hex({7, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 3));
  EXPECT_FALSE(read_column<std::uint32_t>(hex({5, 0, 0, 0, 0, 0}), 3));
  EXPECT_FALSE(read_column<std::uint16_t>(hex({3, 0, 0, 0}), 3));
  EXPECT_TRUE(read_column<std::uint16_t>(hex({1, 5, 0, 10, 0}), 3));
}

TEST(CompactColumns, PackedDigitsAreTakenModuloTheBase) {
  // 250 in a three-state column (header 8): 250 = 1 + 2*3 + 0*9 + 0*27 + 3*81 -> digits 1,2,0,0,0 (3 mod 3).
  EXPECT_EQ(read_column<std::uint8_t>(hex({0x08, 250}), 5), (std::vector<std::uint8_t>{1, 2, 0, 0, 0}));
  // Six-state: 255 = 3 + 0*6 + 7*36 -> digits 3, 0, 7 mod 6 = 1.
  EXPECT_EQ(read_column<std::uint8_t>(hex({0x04, 255}), 3), (std::vector<std::uint8_t>{3, 0, 1}));
}

// Random columns of every integer width survive the round trip; the values are
// drawn so that every width, the offset form and the small-count cases occur.
template <class T>
void round_trip_random(std::mt19937_64& rng) {
  using U = std::make_unsigned_t<T>;
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = rng() % 20;
    const unsigned bits = 1 + rng() % (8 * sizeof(T));
    const U base = static_cast<U>(rng());
    std::vector<T> v(n);
    for (T& x : v) {
      const U spread = static_cast<U>(rng() >> (64 - bits));
      x = static_cast<T>(round % 2 == 0 ? spread : static_cast<U>(base + (spread >> (bits / 2))));
    }
    const Bytes bytes = column_of(v);
    ASSERT_EQ(read_column<T>(bytes, n), v) << "n=" << n << " bits=" << bits;
  }
}

TEST(CompactColumns, RandomRoundTrips) {
  std::mt19937_64 rng(20261213);
  round_trip_random<std::uint8_t>(rng);
  round_trip_random<std::uint16_t>(rng);
  round_trip_random<std::uint32_t>(rng);
  round_trip_random<std::uint64_t>(rng);
  round_trip_random<std::int16_t>(rng);
  round_trip_random<std::int32_t>(rng);
}

}  // namespace
}  // namespace kova_wire::compact
