// Value semantics of kova.v1 messages: equality, hashing and copies.
#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

#include "kova/v1/auth.kova.hpp"
#include "kova/v1/common.kova.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova/v1/stats.kova.hpp"
#include "kova/v1/terminal.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"
#include "wire_bytes.hpp"

namespace kova::v1 {
namespace {

using namespace kova_test;

TEST(MessageValues, ListOrderMatters) {
  SelectDisplays a;
  a.set_ids({1, 2});
  SelectDisplays b;
  b.set_ids({2, 1});
  EXPECT_FALSE(a == b);
  // Tag 08 is field 1 as a varint. Two such entries append in wire order and give {1, 2}, which
  // differs from {2, 1} because lists compare position by position.
  EXPECT_TRUE(a == from_hex<SelectDisplays>("08 01 08 02"));
}

// A number without a name must stay as it is. If 77 were folded into a listed value, the loop
// would find a named message equal to it, so 77 also has to stay unlisted in ColorSpace.
TEST(MessageValues, UnlistedEnumNumberEqualsOnlyItself) {
  DisplayInfo a;
  a.set_color_space(kova_wire::enum_from_number<ColorSpace>(77));
  DisplayInfo b;
  b.set_color_space(kova_wire::enum_from_number<ColorSpace>(77));
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.hash(), b.hash());
  for (const auto& v : kova_wire::enum_names<ColorSpace>().values) {
    DisplayInfo named;
    named.set_color_space(kova_wire::enum_from_number<ColorSpace>(v.number));
    EXPECT_FALSE(named == a) << v.name;
  }
}

// Comparison follows float ==, not the bits: NaN differs even from NaN, and 0.0 equals -0.0, so
// those two need the same hash.
TEST(MessageValues, FloatsCompareByValue) {
  HostResources nan;
  nan.set_cpu_total_pct(std::numeric_limits<float>::quiet_NaN());
  HostResources other_nan;
  other_nan.set_cpu_total_pct(std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(nan == other_nan);

  HostResources pos;
  pos.set_cpu_kova_pct(0.0f);
  HostResources neg;
  neg.set_cpu_kova_pct(-0.0f);
  EXPECT_TRUE(pos == neg);
  EXPECT_EQ(pos.hash(), neg.hash());
  // Equal values may encode differently. Positive zero is the default and is left out, while -0.0
  // is written as tag 15 (field 2, four fixed bytes) and 0x80000000 in little-endian order.
  EXPECT_EQ(hex(pos.encode(kPreserving)), "");
  EXPECT_EQ(hex(neg.encode(kPreserving)), "15 00 00 00 80");
}

// Field 3 is known here, fields 4 (20 01) and 5 (28 01) are not. Unknown bytes compare in the
// order received, so swapping them gives another value.
TEST(MessageValues, UnknownBytesTakePart) {
  const DisplayMode plain = from_hex<DisplayMode>("18 01");
  const DisplayMode extra = from_hex<DisplayMode>("18 01 20 01");
  const DisplayMode other_order = from_hex<DisplayMode>("18 01 28 01 20 01");
  const DisplayMode both = from_hex<DisplayMode>("18 01 20 01 28 01");
  EXPECT_FALSE(plain == extra);
  EXPECT_FALSE(other_order == both);
  // Strict decoding drops field 4, leaving just what plain holds.
  EXPECT_TRUE(from_hex<DisplayMode>("18 01 20 01", kStrict) == plain);
}

TEST(MessageValues, EqualValuesHashAlike) {
  // Pairs that are equal although built or encoded differently.
  const std::pair<std::string, std::string> same[] = {
      {"0a 03 01 02 03", "08 01 08 02 08 03"},  // packed and unpacked ids
  };
  for (const auto& [a, b] : same) {
    const SelectDisplays x = from_hex<SelectDisplays>(a);
    const SelectDisplays y = from_hex<SelectDisplays>(b);
    EXPECT_TRUE(x == y);
    EXPECT_EQ(x.hash(), y.hash());
  }
  TerminalOpen ab;
  (*ab.mutable_env())["A"] = "1";
  (*ab.mutable_env())["B"] = "2";
  TerminalOpen ba;
  (*ba.mutable_env())["B"] = "2";
  (*ba.mutable_env())["A"] = "1";
  EXPECT_TRUE(ab == ba);
  EXPECT_EQ(std::hash<TerminalOpen>{}(ab), std::hash<TerminalOpen>{}(ba));

  std::unordered_set<HostStats> set;
  HostStats s;
  s.set_path("relay-ws");
  set.insert(s);
  HostStats copy = s;
  EXPECT_EQ(set.count(copy), 1u);
  // An unset loss_pct reads as 0.0, which equals -0.0, so the lookup must still find the stored
  // element.
  copy.set_loss_pct(-0.0f);
  EXPECT_EQ(set.count(copy), 1u);
  // This call alone makes the sub-message present, though empty, and so changes the value.
  copy.mutable_rate();
  EXPECT_EQ(set.count(copy), 0u);
}

// A setter or merge on c must first give it fields of its own, or a and b would change as well.
TEST(MessageValues, SharedStorageCopiesStayIndependent) {
  HostVideoPipeline a;
  a.set_width(1920);
  HostVideoPipeline b = a;
  HostVideoPipeline c = b;
  c.set_width(1280);
  // 80 01 is the tag of field 16 as a varint, and d0 05 is 0x50 + 5 * 128 = 720, the height.
  ASSERT_TRUE(c.merge(bytes("80 01 d0 05"), kStrict).has_value());
  EXPECT_EQ(a.width(), 1920u);
  EXPECT_EQ(b.width(), 1920u);
  EXPECT_EQ(c.height(), 720u);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);

  // A failed merge leaves the value and its copies untouched.
  HostVideoPipeline d = a;
  // The last byte, d0, has its continuation bit set, so the varint is cut short and the merge
  // fails.
  EXPECT_FALSE(d.merge(bytes("80 01 d0"), kStrict).has_value());
  EXPECT_TRUE(d == a);

  // Unknown bytes live beside the shared fields.
  DisplayInfo e = from_hex<DisplayInfo>("08 01 f8 01 02");
  DisplayInfo f = e;
  // f8 01 02 is field 31 with value 2, which stays in e when f drops it.
  f.set_unknown_fields("");
  EXPECT_EQ(hex(e.encode(kPreserving)), "08 01 f8 01 02");
  EXPECT_FALSE(e == f);
}

TEST(SchemaValues, PresenceTakesPart) {
  Goodbye bare;
  bare.set_retry(true);
  Goodbye with_text = bare;
  with_text.mutable_text();
  EXPECT_FALSE(bare == with_text);
  Goodbye other;
  other.set_retry(true);
  EXPECT_TRUE(bare == other);

  ViewerMessage end;
  // Setting end_session to false still marks it as set, so the message differs from a new one.
  end.set_end_session(false);
  EXPECT_FALSE(end == ViewerMessage{});
  ViewerMessage end_too;
  end_too.set_end_session(false);
  EXPECT_TRUE(end == end_too);
  EXPECT_EQ(end.hash(), end_too.hash());
}

TEST(SchemaValues, PermissionsCompareByFlagsAndUnknownBytes) {
  Permissions all_false;
  for (auto set : {&Permissions::set_view, &Permissions::set_control, &Permissions::set_clipboard,
                   &Permissions::set_files, &Permissions::set_audio, &Permissions::set_microphone,
                   &Permissions::set_terminal, &Permissions::set_tunnel, &Permissions::set_power,
                   &Permissions::set_privacy, &Permissions::set_record}) {
    (all_false.*set)(false);
  }
  EXPECT_TRUE(all_false == Permissions{});

  // Field 12 is not a flag of this version.
  const Permissions extra = from_hex<Permissions>("60 01 08 01");
  const Permissions plain = from_hex<Permissions>("08 01");
  EXPECT_FALSE(extra == plain);
  // Known fields are written ahead of unknown ones, so field 12 (tag 60), first in the input,
  // comes out last.
  EXPECT_EQ(hex(extra.encode(kPreserving)), "08 01 60 01");
}

TEST(SchemaValues, MapOrderPlaysNoPart) {
  LocalizedText a;
  (*a.mutable_args())["name"] = "Ann";
  (*a.mutable_args())["count"] = "2";
  // b lists count before name, c the reverse. Each entry is field 2 with its length, 0a = 10 bytes
  // for count.
  const LocalizedText b = from_hex<LocalizedText>(
      "12 0a 0a 05 63 6f 75 6e 74 12 01 32 12 0b 0a 04 6e 61 6d 65 12 03 41 6e 6e");
  const LocalizedText c = from_hex<LocalizedText>(
      "12 0b 0a 04 6e 61 6d 65 12 03 41 6e 6e 12 0a 0a 05 63 6f 75 6e 74 12 01 32");
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(b == c);
  EXPECT_EQ(b.hash(), c.hash());
}

TEST(SchemaValues, EnvelopeCopiesAreIndependent) {
  HostMessage a;
  a.mutable_stats()->set_path("relay-udp");
  const HostMessage b = a;
  EXPECT_TRUE(a == b);
  HostMessage c = b;
  // Changing the nested stats must first separate them from those that a and b read.
  c.mutable_stats()->set_path("gateway");
  c.mutable_scope()->set_critical(true);
  EXPECT_EQ(a.stats().path(), "relay-udp");
  EXPECT_EQ(b.stats().path(), "relay-udp");
  EXPECT_FALSE(b.has_scope());
  EXPECT_FALSE(c == a);
}

}  // namespace
}  // namespace kova::v1
