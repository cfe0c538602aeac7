// The wire primitives on their own: varint sizes and limits, the length and
// tag rules, the copy-on-write holder.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "kova_wire/codec.hpp"
#include "kova_wire/message.hpp"
#include "kova_wire/value.hpp"
#include "kova_wire/wire.hpp"

namespace {

using kova_wire::Decoder;
using kova_wire::DecodeErrorKind;
using kova_wire::Profile;

std::string put(std::uint64_t v) {
  // Ten bytes hold the longest varint, since 64 bits at 7 bits per byte need ten groups.
  std::uint8_t buf[10];
  // The writer returns the position after its last byte, so the difference from buf is the encoded
  // length.
  const std::uint8_t* end = kova_wire::put_varint(buf, v);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(end - buf));
}

TEST(Wire, VarintSizeMatchesWriter) {
  // The values sit at the steps in size: 127 takes one byte and 128 two, 16383 takes two and 16384
  // three, and the last two values fill all ten.
  for (std::uint64_t v : {0ull, 1ull, 127ull, 128ull, 16383ull, 16384ull, (1ull << 35) - 1, 1ull << 63, ~0ull}) {
    EXPECT_EQ(kova_wire::varint_size(v), put(v).size()) << v;
  }
  // A negative 32-bit value is sign-extended to 64 bits before it is written, hence ten bytes and
  // not five.
  EXPECT_EQ(kova_wire::varint_size_i32(-1), 10u);
  // The minimum has no positive counterpart, so a mapping that negated it would overflow.
  EXPECT_EQ(kova_wire::unzigzag32(kova_wire::zigzag32(INT32_MIN)), INT32_MIN);
  EXPECT_EQ(kova_wire::unzigzag64(kova_wire::zigzag64(INT64_MIN)), INT64_MIN);
}

TEST(Wire, ReadersStopAtTheGivenEnd) {
  // In the second row the tenth byte has room for bit 63 alone, so 0x7f adds just its lowest bit.
  // In the third the tenth byte still announces another one, which is malformed even though more
  // input follows.
  const struct {
    std::string bytes;
    bool ok;
    std::uint64_t value;
    DecodeErrorKind kind;
  } cases[] = {
      {put(~0ull), true, ~0ull, {}},
      {std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x7f", 10), true, 0x8000000000000000ull, {}},  // excess bits dropped
      {std::string(10, '\xff') + "\x01", false, 0, DecodeErrorKind::MalformedVarint},
      {"\x80", false, 0, DecodeErrorKind::Truncated},
  };
  for (const auto& c : cases) {
    Decoder d(kova_wire::bytes_of(c.bytes), Profile::Preserving);
    std::uint64_t v = 0;
    const bool ok = d.varint(d.p + c.bytes.size(), v);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(v, c.value);
    } else {
      EXPECT_EQ(d.error.kind, c.kind);
    }
  }
  // A length never reaches past the bytes that remain.
  const std::string len = "\x05\x61";
  // The prefix announces 5 bytes and a single one follows, so the length itself is refused before
  // anything is read through it.
  Decoder d(kova_wire::bytes_of(len), Profile::Preserving);
  std::size_t n;
  EXPECT_FALSE(d.length(d.p + len.size(), n));
  EXPECT_EQ(d.error.kind, DecodeErrorKind::Truncated);
}

TEST(Wire, CowSharesUntilChanged) {
  kova_wire::Cow<std::string> a;
  EXPECT_EQ(a.get(), "");
  a.mutate() = "x";
  kova_wire::Cow<std::string> b = a;
  EXPECT_TRUE(a.same(b));
  // The string is shared with a at this point, so b must take its own copy before the append;
  // otherwise a would read "xy" too.
  b.mutate() += "y";
  EXPECT_FALSE(a.same(b));
  EXPECT_EQ(a.get(), "x");
  EXPECT_EQ(b.get(), "xy");
  kova_wire::Cow<std::string> c = std::move(b);
  EXPECT_EQ(c.get(), "xy");
  c.mutate() = "z";  // only holder: changed in place
  EXPECT_EQ(c.get(), "z");
}

TEST(Wire, HasherTreatsSignedZerosAlike) {
  kova_wire::Hasher a;
  kova_wire::Hasher b;
  // 0.0 and -0.0 compare equal but differ in their sign bit, so hashing the raw bits would give
  // equal values different hashes.
  a.add_double(0.0);
  b.add_double(-0.0);
  EXPECT_EQ(a.value(), b.value());
  kova_wire::Hasher c;
  c.add_bytes("ab");
  kova_wire::Hasher d;
  d.add_bytes("ba");
  EXPECT_NE(c.value(), d.value());
}

TEST(Wire, ErrorTextsNameMessageAndField) {
  kova_wire::DecodeError e{DecodeErrorKind::WrongWireType, "kova.v1.MessageScope", "feature_id"};
  EXPECT_EQ(e.text(), "field has the wrong wire type: kova.v1.MessageScope.feature_id");
  // With no message and no field the colon and the dot are left out as well.
  EXPECT_EQ((kova_wire::DecodeError{DecodeErrorKind::Truncated, "", ""}).text(), "field is truncated");
}

}  // namespace
