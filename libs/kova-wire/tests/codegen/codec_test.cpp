// The generated codec against exact bytes: what each field kind writes in
// each profile, what decoding accepts, keeps, merges and refuses.
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kova/test/v1/all_kinds.kova.hpp"
#include "test_support.hpp"

namespace {

using kova::test::v1::AllKinds;
using kova::test::v1::Color;
using kova::test::v1::Inner;
using kova::test::v1::Interleaved;
using kova::test::v1::Node;
using kova_wire::DecodeErrorKind;
using kova_wire::Profile;
using kova_wire_test::hex;
using kova_wire_test::unhex;

// For tests in which the two profiles must give the same result.
constexpr Profile kBoth[] = {Profile::Preserving, Profile::Strict};

TEST(Codec, DefaultMessageIsZeroBytes) {
  for (Profile p : kBoth) {
    EXPECT_EQ(AllKinds{}.encode(p), "");
    auto m = AllKinds::decode("", p);
    ASSERT_TRUE(m);
    EXPECT_TRUE(*m == AllKinds{});
  }
}

// One field setting and the whole message it must encode to, as hex.
struct EncodeCase {
  const char* name;
  std::function<void(AllKinds&)> set;
  const char* preserving;
  const char* strict;  // nullptr: same as preserving
};

// A key is the varint of number * 8 + wire type: 18 is field 3 as a varint, and 80 01 is 128,
// field 16 as a varint. Negative int32 and enum values are widened to 64 bits first, hence their
// ten bytes, while zigzag turns -1 into 1 and 1 into 2. Outside a oneof, a scalar at its default
// writes nothing; inside one it is written, since its presence is what selects the member. The
// profiles differ in two places: a plain -0.0, and an empty key or value in a map entry.
TEST(Codec, EncodesEachFieldKind) {
  // The expected bytes 00 00 c0 7f are the bit pattern 0x7fc00000, low byte first, so the case
  // also fixes which NaN is written.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const EncodeCase cases[] = {
      {"int32 negative takes ten bytes", [](AllKinds& m) { m.set_i32(-1); }, "08 ff ff ff ff ff ff ff ff ff 01", nullptr},
      {"int64", [](AllKinds& m) { m.set_i64(-2); }, "10 fe ff ff ff ff ff ff ff ff 01", nullptr},
      {"uint32 multi-byte", [](AllKinds& m) { m.set_u32(300); }, "18 ac 02", nullptr},
      {"uint64 max", [](AllKinds& m) { m.set_u64(~0ull); }, "20 ff ff ff ff ff ff ff ff ff 01", nullptr},
      {"sint32 zigzag", [](AllKinds& m) { m.set_s32(-1); }, "28 01", nullptr},
      {"sint64 zigzag", [](AllKinds& m) { m.set_s64(1); }, "30 02", nullptr},
      {"fixed32", [](AllKinds& m) { m.set_fx32(1); }, "3d 01 00 00 00", nullptr},
      {"fixed64", [](AllKinds& m) { m.set_fx64(2); }, "41 02 00 00 00 00 00 00 00", nullptr},
      {"sfixed32", [](AllKinds& m) { m.set_sfx32(-1); }, "4d ff ff ff ff", nullptr},
      {"sfixed64", [](AllKinds& m) { m.set_sfx64(-1); }, "51 ff ff ff ff ff ff ff ff", nullptr},
      {"bool", [](AllKinds& m) { m.set_flag(true); }, "58 01", nullptr},
      {"float +0.0 is not written", [](AllKinds& m) { m.set_fl(0.0f); }, "", nullptr},
      {"float -0.0 only in preserving", [](AllKinds& m) { m.set_fl(-0.0f); }, "65 00 00 00 80", ""},
      {"float NaN in both", [nan](AllKinds& m) { m.set_fl(nan); }, "65 00 00 c0 7f", nullptr},
      {"double -0.0 only in preserving", [](AllKinds& m) { m.set_db(-0.0); }, "69 00 00 00 00 00 00 00 80", ""},
      {"string", [](AllKinds& m) { m.set_str("hi"); }, "72 02 68 69", nullptr},
      {"bytes", [](AllKinds& m) { m.set_blob(std::string("\0\xff", 2)); }, "7a 02 00 ff", nullptr},
      {"unlisted enum number", [](AllKinds& m) { m.set_color(static_cast<Color>(99)); }, "80 01 63", nullptr},
      {"negative enum number", [](AllKinds& m) { m.set_color(static_cast<Color>(-1)); },
       "80 01 ff ff ff ff ff ff ff ff ff 01", nullptr},
      {"present empty message", [](AllKinds& m) { m.mutable_inner(); }, "8a 01 00", nullptr},
      {"packed int32", [](AllKinds& m) { m.set_packed_i32({1, 2, 300}); }, "92 01 04 01 02 ac 02", nullptr},
      {"packed double", [](AllKinds& m) { m.set_packed_db({1.0}); }, "9a 01 08 00 00 00 00 00 00 f0 3f", nullptr},
      {"packed bool", [](AllKinds& m) { m.set_flags({true, false}); }, "aa 01 02 01 00", nullptr},
      {"packed sint64", [](AllKinds& m) { m.set_packed_s64({-1, 1}); }, "b2 01 02 01 02", nullptr},
      {"packed fixed32", [](AllKinds& m) { m.set_packed_fx32({1}); }, "ba 01 04 01 00 00 00", nullptr},
      {"repeated strings, empty ones too", [](AllKinds& m) { m.set_names({"a", ""}); }, "c2 01 01 61 c2 01 00", nullptr},
      {"repeated messages", [](AllKinds& m) { m.set_inners({Inner{}, Inner{}}); }, "d2 01 00 d2 01 00", nullptr},
      {"map entry with empty key and value", [](AllKinds& m) { (*m.mutable_labels())[""] = ""; },
       "da 01 04 0a 00 12 00", "da 01 00"},
      {"map entry with empty value", [](AllKinds& m) { (*m.mutable_labels())["k"] = ""; },
       "da 01 05 0a 01 6b 12 00", "da 01 03 0a 01 6b"},
      {"map entries in key order", [](AllKinds& m) { m.set_labels({{"b", "2"}, {"a", "1"}}); },
       "da 01 06 0a 01 61 12 01 31 da 01 06 0a 01 62 12 01 32", nullptr},
      {"oneof scalar set to 0", [](AllKinds& m) { m.set_choice_u32(0); }, "f0 01 00", nullptr},
      {"oneof bool set to false", [](AllKinds& m) { m.set_choice_flag(false); }, "f8 01 00", nullptr},
      {"oneof empty string", [](AllKinds& m) { m.set_choice_str(""); }, "82 02 00", nullptr},
      {"oneof default message", [](AllKinds& m) { m.set_choice_inner(Inner{}); }, "8a 02 00", nullptr},
      {"oneof enum 0", [](AllKinds& m) { m.set_choice_color(Color::COLOR_UNSPECIFIED); }, "90 02 00", nullptr},
      {"oneof double -0.0 in both", [](AllKinds& m) { m.set_choice_db(-0.0); }, "99 02 00 00 00 00 00 00 00 80",
       nullptr},
      {"fields in number order, unknown bytes last",
       [](AllKinds& m) {
         // Set in the reverse of the written order, so the output can't be right by following the
         // calls: u32 is field 3, choice_u32 is 30, node is 50, and the unknown field 100 comes
         // last.
         m.set_unknown_fields(unhex("a0 06 01"));
         m.mutable_node();
         m.set_choice_u32(1);
         m.set_u32(1);
       },
       "18 01 f0 01 01 92 03 00 a0 06 01", nullptr},
      {"keyword field name", [](AllKinds& m) { m.set_delete_(3); }, "f0 03 03", nullptr},
  };
  for (const EncodeCase& c : cases) {
    AllKinds m;
    c.set(m);
    // Both sides go through hex, so a mismatch prints as readable bytes.
    EXPECT_EQ(hex(m.encode(Profile::Preserving)), hex(unhex(c.preserving))) << c.name;
    EXPECT_EQ(hex(m.encode(Profile::Strict)), hex(unhex(c.strict ? c.strict : c.preserving))) << c.name;
    // The size is computed apart from the bytes, and the two must agree.
    EXPECT_EQ(m.encoded_size(Profile::Preserving), unhex(c.preserving).size()) << c.name;
  }
}

// The place of a oneof in the output depends on the member that is set. hi is field 5 (key 28) and
// follows middle, field 3 (key 18). Setting lo, field 1 (key 08), replaces hi and moves the oneof
// to the front.
TEST(Codec, OneofWrittenAtItsMemberNumber) {
  Interleaved m;
  m.set_hi(1);
  m.set_middle(2);
  EXPECT_EQ(hex(m.encode(Profile::Preserving)), "18 02 28 01");
  m.set_lo(1);
  EXPECT_EQ(hex(m.encode(Profile::Preserving)), "08 01 18 02");
}

TEST(Codec, RoundTripsNegativeZeroAndNaNInPreserving) {
  AllKinds m;
  m.set_fl(-0.0f);
  m.set_db(std::numeric_limits<double>::quiet_NaN());
  auto back = AllKinds::decode(m.encode(Profile::Preserving), Profile::Preserving);
  ASSERT_TRUE(back);
  // -0.0 == 0.0 holds and NaN equals nothing, itself included, so the sign bit and isnan are
  // tested instead of the values.
  EXPECT_TRUE(std::signbit(back->fl()));
  EXPECT_TRUE(std::isnan(back->db()));
  auto strict = AllKinds::decode(m.encode(Profile::Strict), Profile::Strict);
  ASSERT_TRUE(strict);
  // The strict encoder left the field out, so decoding gives the default, +0.0.
  EXPECT_FALSE(std::signbit(strict->fl()));
}

// An accepted input, what the decoded message must hold, and how it is written back.
struct DecodeCase {
  const char* name;
  const char* input;
  std::function<void(const AllKinds&)> check;  // for accepted inputs
  const char* reencoded;                       // preserving re-encoding, nullptr: the input
};

// Many of these inputs are valid but not in the form our encoder writes, so the re-encoding shows
// how they are normalised. The u32 input 81 80 80 80 10 is 1 + (0x10 << 28) = 2^32 + 1 and is cut
// to 1. The length 81 00 is a two-byte spelling of 1 and comes back as 01. A map entry without a
// value is written back with an explicit empty one, 12 00.
TEST(Codec, DecodesInBothProfiles) {
  const DecodeCase cases[] = {
      {"scalar twice keeps the second", "08 01 08 02", [](const AllKinds& m) { EXPECT_EQ(m.i32(), 2); }, "08 02"},
      {"message twice merges", "8a 01 02 08 01 8a 01 03 12 01 78",
       [](const AllKinds& m) {
         // a comes from the first occurrence and s from the second, so a repeated message field is
         // merged rather than replaced. The bodies of 2 and 3 bytes come back as one of 5.
         EXPECT_EQ(m.inner().a(), 1);
         EXPECT_EQ(m.inner().s(), "x");
       },
       "8a 01 05 08 01 12 01 78"},
      {"present empty message", "8a 01 00", [](const AllKinds& m) { EXPECT_TRUE(m.has_inner()); }, nullptr},
      {"later oneof member wins", "f0 01 05 82 02 01 61",
       [](const AllKinds& m) {
         // The 5 sent for choice_u32 is gone once choice_str arrives, and its getter gives the
         // default.
         EXPECT_EQ(m.choice_case(), AllKinds::ChoiceCase::kChoiceStr);
         EXPECT_EQ(m.choice_str(), "a");
         EXPECT_EQ(m.choice_u32(), 0u);
       },
       "82 02 01 61"},
      {"oneof message member twice merges", "8a 02 02 08 01 8a 02 03 12 01 78",
       [](const AllKinds& m) {
         // Repeating the same message member merges, unlike the switch to another member above.
         EXPECT_EQ(m.choice_inner().a(), 1);
         EXPECT_EQ(m.choice_inner().s(), "x");
       },
       "8a 02 05 08 01 12 01 78"},
      {"oneof member set to zero", "f0 01 00",
       [](const AllKinds& m) { EXPECT_EQ(m.choice_case(), AllKinds::ChoiceCase::kChoiceU32); }, nullptr},
      {"uint32 keeps the low 32 bits", "18 81 80 80 80 10", [](const AllKinds& m) { EXPECT_EQ(m.u32(), 1u); },
       "18 01"},
      {"int32 keeps the low 32 bits", "08 ff ff ff ff 0f", [](const AllKinds& m) { EXPECT_EQ(m.i32(), -1); },
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"bool from varint 2", "58 02", [](const AllKinds& m) { EXPECT_TRUE(m.flag()); }, "58 01"},
      {"unlisted enum number", "80 01 63",
       [](const AllKinds& m) {
         // A number the schema does not list stays in the field itself and is not moved to the
         // unknown fields.
         EXPECT_EQ(kova_wire::enum_number(m.color()), 99);
         EXPECT_FALSE(kova_wire::enum_is_listed(m.color()));
       },
       nullptr},
      {"unpacked repeated numbers are written back packed", "90 01 01 90 01 02 92 01 01 03",
       [](const AllKinds& m) { EXPECT_EQ(m.packed_i32(), (std::vector<std::int32_t>{1, 2, 3})); },
       "92 01 03 01 02 03"},
      {"map entry without value, unknown field inside dropped", "da 01 05 0a 01 6b 18 01",
       [](const AllKinds& m) { EXPECT_EQ(m.labels().at("k"), ""); }, "da 01 05 0a 01 6b 12 00"},
      {"map entry value before key", "da 01 06 12 01 76 0a 01 6b",
       [](const AllKinds& m) { EXPECT_EQ(m.labels().at("k"), "v"); }, "da 01 06 0a 01 6b 12 01 76"},
      {"map duplicate key: later value", "da 01 06 0a 01 6b 12 01 31 da 01 06 0a 01 6b 12 01 32",
       [](const AllKinds& m) { EXPECT_EQ(m.labels().at("k"), "2"); }, "da 01 06 0a 01 6b 12 01 32"},
      {"bytes need not be UTF-8", "7a 02 c0 80", [](const AllKinds& m) { EXPECT_EQ(m.blob().size(), 2u); }, nullptr},
      {"non-minimal length prefix", "72 81 00 61", [](const AllKinds& m) { EXPECT_EQ(m.str(), "a"); }, "72 01 61"},
  };
  for (const DecodeCase& c : cases) {
    for (Profile p : kBoth) {
      auto m = AllKinds::decode(unhex(c.input), p);
      // Stops the test at the first refused input, since the checks below dereference m.
      ASSERT_TRUE(m) << c.name << ": " << m.error().text();
      c.check(*m);
      // The preserving encoder is used whichever profile decoded the input, so one expected string
      // serves both passes.
      EXPECT_EQ(hex(m->encode(Profile::Preserving)), hex(unhex(c.reencoded ? c.reencoded : c.input))) << c.name;
    }
  }
}

TEST(Codec, UnknownFieldsKeptInPreservingDroppedInStrict) {
  // Known field 3, unknown varint 100, unknown group 101 holding a field,
  // reserved number 40; the unknown ones come back after the known one.
  const std::string in = unhex("a0 06 01 18 05 ab 06 08 01 ac 06 c0 02 07");
  auto kept = AllKinds::decode(in, Profile::Preserving);
  ASSERT_TRUE(kept);
  // The known field is cut out and the others keep their order of arrival. The group is kept from
  // its start tag ab 06 to its end tag ac 06.
  EXPECT_EQ(hex(kept->unknown_fields()), "a0 06 01 ab 06 08 01 ac 06 c0 02 07");
  EXPECT_EQ(hex(kept->encode(Profile::Preserving)), "18 05 a0 06 01 ab 06 08 01 ac 06 c0 02 07");

  auto dropped = AllKinds::decode(in, Profile::Strict);
  // An unknown field is no error in the strict profile; its bytes are dropped.
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->unknown_fields(), "");
  EXPECT_EQ(hex(dropped->encode(Profile::Strict)), "18 05");

  // Several decodes into one message append.
  AllKinds m;
  // Fields 100 and 101, both varints, arrive in separate calls.
  ASSERT_TRUE(m.merge(unhex("a0 06 01"), Profile::Preserving));
  ASSERT_TRUE(m.merge(unhex("a8 06 02"), Profile::Preserving));
  EXPECT_EQ(hex(m.unknown_fields()), "a0 06 01 a8 06 02");
}

// The last input first sets choice_color (field 34) to 5, then sends choice_u32 (field 30) as a
// fixed64. The misfit must not clear or replace the oneof member already set, or the re-encoding
// would lose it.
TEST(Codec, KnownFieldWithWrongWireType) {
  // i32 (field 1) sent as fixed32; inner (17) sent as a varint; a nested one.
  const struct {
    const char* input;
    const char* message;
    const char* field;
  } cases[] = {
      {"0d 01 00 00 00", "kova.test.v1.AllKinds", "i32"},
      {"88 01 01", "kova.test.v1.AllKinds", "inner"},
      {"8a 01 02 10 01", "kova.test.v1.Inner", "s"},
      {"90 02 05 f1 01 01 00 00 00 00 00 00 00", "kova.test.v1.AllKinds", "choice_u32"},
  };
  for (const auto& c : cases) {
    auto kept = AllKinds::decode(unhex(c.input), Profile::Preserving);
    ASSERT_TRUE(kept) << c.input;
    // The field travels as unknown bytes of the message that declares it, so even the nested case
    // comes back unchanged.
    EXPECT_EQ(hex(kept->encode(Profile::Preserving)), hex(unhex(c.input))) << c.input;
    // In the first input the payload is 1, and it must not leak into i32.
    EXPECT_EQ(kept->i32(), 0);

    auto refused = AllKinds::decode(unhex(c.input), Profile::Strict);
    ASSERT_FALSE(refused) << c.input;
    EXPECT_EQ(refused.error().kind, DecodeErrorKind::WrongWireType);
    // The error names the innermost message holding the field: Inner for the third input, not
    // AllKinds.
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(refused.error().field, c.field);
  }
  // Inside a map entry: the preserving profile skips a key or value of the
  // wrong type (the entry reads it as empty); the strict one refuses it rather
  // than invent an entry.
  const struct {
    const char* name;
    const char* input;
    const char* kept;  // the entry as the preserving profile writes it back
  } entries[] = {
      {"key as a varint", "da 01 05 08 01 12 01 76", "da 01 05 0a 00 12 01 76"},
      {"key as fixed32", "da 01 08 0d 01 00 00 00 12 01 76", "da 01 05 0a 00 12 01 76"},
      {"value as a varint", "da 01 05 0a 01 6b 10 07", "da 01 05 0a 01 6b 12 00"},
  };
  for (const auto& c : entries) {
    auto kept = AllKinds::decode(unhex(c.input), Profile::Preserving);
    ASSERT_TRUE(kept) << c.name;
    // Unlike a message, a map entry has nowhere to keep the skipped bytes. The key sent as 08 01
    // is lost and the entry is written with an empty key, 0a 00.
    EXPECT_EQ(hex(kept->encode(Profile::Preserving)), c.kept) << c.name;
    auto refused = AllKinds::decode(unhex(c.input), Profile::Strict);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind, DecodeErrorKind::WrongWireType) << c.name;
    // An entry is not reported as a message of its own; the error points at the map field of the
    // message around it.
    EXPECT_EQ(refused.error().message, "kova.test.v1.AllKinds") << c.name;
    EXPECT_EQ(refused.error().field, "labels") << c.name;
  }
  // Stray field numbers inside an entry stay skipped in both profiles.
  EXPECT_TRUE(AllKinds::decode(unhex("da 01 05 0a 01 6b 18 01"), Profile::Strict));

  auto e = AllKinds::decode(unhex("0d 01 00 00 00"), Profile::Strict);
  EXPECT_EQ(e.error().text(), "field has the wrong wire type: kova.test.v1.AllKinds.i32");
}

// The error kind matters as much as the refusal. Ten continuation bytes make a varint malformed
// before an eleventh is looked at, while one cut off earlier is truncated. The length 80 80 80 80
// 08 is 8 << 28 = 2^31, well formed but too large, and counts as truncated. Key 0e is the declared
// field 1 with wire type 6, and even the strict profile must call that an invalid wire type, not a
// wrong one.
TEST(Codec, RefusesMalformedInputInBothProfiles) {
  const struct {
    const char* name;
    const char* input;
    DecodeErrorKind kind;
  } cases[] = {
      {"truncated varint", "08", DecodeErrorKind::Truncated},
      {"truncated varint continuation", "08 80", DecodeErrorKind::Truncated},
      {"truncated length", "72 05 61", DecodeErrorKind::Truncated},
      {"truncated fixed32", "3d 01 00", DecodeErrorKind::Truncated},
      {"truncated nested message", "8a 01 05 08", DecodeErrorKind::Truncated},
      {"eleven-byte varint", "08 ff ff ff ff ff ff ff ff ff ff 01", DecodeErrorKind::MalformedVarint},
      {"six-byte tag", "80 80 80 80 80 01", DecodeErrorKind::MalformedVarint},
      // Field numbers above 2^29 - 1 do not fit a 32-bit tag; cut to 32 bits
      // they would land on a declared field (u32, choice_u32, Inner.a, the
      // map key) or merge into a oneof.
      {"field number 2^29 + 3", "98 80 80 80 10 05", DecodeErrorKind::MalformedVarint},
      {"field number 2^29 + 30 (a oneof member)", "f0 81 80 80 10 05", DecodeErrorKind::MalformedVarint},
      {"field number 2^32 - 1", "fa ff ff ff 7f 00", DecodeErrorKind::MalformedVarint},
      {"field number 2^29 + 1 in a nested message", "8a 01 06 88 80 80 80 10 05", DecodeErrorKind::MalformedVarint},
      {"field number 2^29 + 1 in a map entry", "da 01 07 8a 80 80 80 10 01 6b", DecodeErrorKind::MalformedVarint},
      {"field number 2^29 + 3 in an unknown group", "ab 06 98 80 80 80 10 05 ac 06", DecodeErrorKind::MalformedVarint},
      {"field number 0", "00 01", DecodeErrorKind::FieldNumberZero},
      {"field number 0, length-delimited", "02 00", DecodeErrorKind::FieldNumberZero},
      {"wire type 6", "0e", DecodeErrorKind::InvalidWireType},
      {"wire type 7", "0f 00", DecodeErrorKind::InvalidWireType},
      {"stray end group", "0c", DecodeErrorKind::UnexpectedEndGroup},
      {"group closed by another number", "ab 06 ac 07", DecodeErrorKind::UnexpectedEndGroup},
      {"unterminated group", "ab 06 08 01", DecodeErrorKind::Truncated},
      {"invalid UTF-8 (overlong)", "72 02 c0 80", DecodeErrorKind::InvalidUtf8},
      {"invalid UTF-8 (surrogate)", "72 03 ed a0 80", DecodeErrorKind::InvalidUtf8},
      {"invalid UTF-8 (above U+10FFFF)", "72 04 f4 90 80 80", DecodeErrorKind::InvalidUtf8},
      {"invalid UTF-8 in a repeated string", "c2 01 01 ff", DecodeErrorKind::InvalidUtf8},
      {"invalid UTF-8 in a map key", "da 01 03 0a 01 ff", DecodeErrorKind::InvalidUtf8},
      {"invalid UTF-8 in a oneof member", "82 02 01 80", DecodeErrorKind::InvalidUtf8},
      {"invalid UTF-8 in a nested message", "8a 01 03 12 01 ff", DecodeErrorKind::InvalidUtf8},
      {"packed fixed32 of 3 bytes", "ba 01 03 01 02 03", DecodeErrorKind::Truncated},
      {"packed varint cut inside", "92 01 01 80", DecodeErrorKind::Truncated},
      {"length of 2 GiB", "72 80 80 80 80 08", DecodeErrorKind::Truncated},
  };
  for (const auto& c : cases) {
    for (Profile p : kBoth) {
      auto m = AllKinds::decode(unhex(c.input), p);
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().kind, c.kind) << c.name << ": " << m.error().text();
    }
  }
  // The highest field number, 2^29 - 1, is an ordinary unknown field.
  auto highest = AllKinds::decode(unhex("f8 ff ff ff 0f 05"), Profile::Preserving);
  ASSERT_TRUE(highest);
  EXPECT_EQ(hex(highest->unknown_fields()), "f8 ff ff ff 0f 05");
  // The value 5 must not have landed in a declared field.
  EXPECT_EQ(highest->u32(), 0u);
  EXPECT_TRUE(AllKinds::decode(unhex("f8 ff ff ff 0f 05"), Profile::Strict));
}

// message, field and oneof describe the innermost failure, and enclosing lists the way out from
// there, nearest message first. In "three levels down" the bytes nest as node, child, child, and
// the varint of value is cut, so the list reads child, child, node. A oneof is named at the level
// that declares it: below choice_inner it appears in the enclosing entry, while the failing
// field's own oneof is empty.
TEST(Codec, DecodeErrorsNameTheFieldsAroundTheFailure) {
  using Enclosing = kova_wire::DecodeError::Enclosing;
  const struct {
    const char* name;
    const char* input;
    const char* message;
    const char* field;
    const char* oneof;
    std::vector<Enclosing> enclosing;
  } cases[] = {
      {"top level", "72 01 ff", "kova.test.v1.AllKinds", "str", "", {}},
      {"in a nested message", "8a 01 03 12 01 ff", "kova.test.v1.Inner", "s", "",
       {{"kova.test.v1.AllKinds", "inner", ""}}},
      {"in a oneof member", "82 02 01 80", "kova.test.v1.AllKinds", "choice_str", "choice", {}},
      {"below a oneof member", "8a 02 03 12 01 ff", "kova.test.v1.Inner", "s", "",
       {{"kova.test.v1.AllKinds", "choice_inner", "choice"}}},
      {"three levels down", "92 03 06 0a 04 0a 02 10 80", "kova.test.v1.Node", "value", "",
       {{"kova.test.v1.Node", "child", ""}, {"kova.test.v1.Node", "child", ""}, {"kova.test.v1.AllKinds", "node", ""}}},
      // A key cut short belongs to no field of its message.
      {"between fields of a nested message", "8a 01 01 80", "kova.test.v1.Inner", "", "",
       {{"kova.test.v1.AllKinds", "inner", ""}}},
  };
  for (const auto& c : cases) {
    // Names the case in failures below, whose messages would otherwise not tell which input was
    // read.
    SCOPED_TRACE(c.name);
    auto m = AllKinds::decode(unhex(c.input), Profile::Strict);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, c.message);
    EXPECT_EQ(m.error().field, c.field);
    EXPECT_EQ(m.error().oneof, c.oneof);
    EXPECT_EQ(m.error().enclosing, c.enclosing);
  }
  // A oneof member of the wrong wire type names its oneof as well.
  auto wrong = AllKinds::decode(unhex("f2 01 00"), Profile::Strict);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().field, "choice_u32");
  EXPECT_EQ(wrong.error().oneof, "choice");
}

// Node chains: the outermost message and `levels` nested ones below it.
std::string node_chain(int levels) {
  std::string inner;
  // Built from the inside out, because a length prefix can be written once the body's size is
  // known. One level gives 0a 00, two give 0a 02 0a 00, and zero levels give the empty string.
  for (int i = 0; i < levels; ++i) {
    std::string outer = "\x0a";
    std::size_t n = inner.size();
    // The body runs at least once, so an empty inner message still gets its length byte 00.
    do {
      // The high bit marks that more length bytes follow. It comes into play at the 65th level,
      // where the inner size reaches 128 and is written 80 01.
      outer += static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
      n >>= 7;
    } while (n);
    inner = outer + inner;
  }
  return inner;
}

// All groups are opened before the first is closed, so the nesting is as deep as `levels`. The
// number 101 is not declared in AllKinds, which sends the chain through skipping.
std::string group_chain(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "\xab\x06";  // start group 101
  for (int i = 0; i < levels; ++i) s += "\xac\x06";  // end group 101
  return s;
}

// Tests both sides of the limit, 100 accepted and 101 refused, for nested messages and for skipped
// groups, which recurse by separate paths but stop at the same depth.
TEST(Codec, NestingLimitIsOneHundredBelowTheOutermost) {
  for (Profile p : kBoth) {
    EXPECT_TRUE(Node::decode(node_chain(100), p)) << "100 nested levels";
    auto deep = Node::decode(node_chain(101), p);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind, DecodeErrorKind::TooDeep);

    EXPECT_TRUE(AllKinds::decode(group_chain(100), p));
    auto groups = AllKinds::decode(group_chain(101), p);
    ASSERT_FALSE(groups);
    EXPECT_EQ(groups.error().kind, DecodeErrorKind::TooDeep);
  }
  auto m = Node::decode(node_chain(100), Profile::Preserving);
  ASSERT_TRUE(m);
  // The chain is long enough to hold one- and two-byte lengths, so this also checks nested sizes
  // byte for byte.
  EXPECT_EQ(m->encode(Profile::Preserving), node_chain(100));
}

TEST(Codec, MergeIsAllOrNothing) {
  AllKinds m;
  m.set_i32(7);
  m.set_str("keep");
  // A valid field, then a string that is not UTF-8.
  auto r = m.merge(unhex("08 09 a0 06 01 72 02 c0 80"), Profile::Preserving);
  ASSERT_FALSE(r);
  EXPECT_EQ(m.i32(), 7);
  EXPECT_EQ(m.str(), "keep");
  EXPECT_EQ(m.unknown_fields(), "");

  // On success a field in the input replaces or merges, and one that is not, such as str, keeps
  // its value.
  ASSERT_TRUE(m.merge(unhex("08 09 8a 01 02 08 01"), Profile::Preserving));
  EXPECT_EQ(m.i32(), 9);
  EXPECT_EQ(m.str(), "keep");
  EXPECT_EQ(m.inner().a(), 1);
}

TEST(Codec, AccessorsFollowPresenceRules) {
  AllKinds m;
  // Reading an absent message field gives defaults and leaves it absent.
  EXPECT_EQ(m.inner().a(), 0);
  EXPECT_FALSE(m.has_inner());
  // mutable_inner() creates the message when it is absent, so taking the pointer makes the field
  // present.
  m.mutable_inner()->set_a(4);
  EXPECT_TRUE(m.has_inner());
  m.clear_inner();
  EXPECT_FALSE(m.has_inner());

  // Oneof: reading another member gives its default; setting replaces.
  EXPECT_EQ(m.choice_case(), AllKinds::ChoiceCase::kNotSet);
  // Asking for the mutable member selects it, dropping whatever the oneof held.
  m.mutable_choice_inner()->set_a(5);
  EXPECT_EQ(m.choice_case(), AllKinds::ChoiceCase::kChoiceInner);
  // Reading a member that is not set gives its default and leaves the selection alone.
  EXPECT_EQ(m.choice_str(), "");
  EXPECT_EQ(m.choice_u32(), 0u);
  m.set_choice_str("x");
  EXPECT_EQ(m.choice_case(), AllKinds::ChoiceCase::kChoiceStr);
  // The 5 stored earlier went away with the switch to choice_str.
  EXPECT_EQ(m.choice_inner().a(), 0);
  m.set_choice_inner(Inner{});
  EXPECT_EQ(m.choice_str(), "");
  m.clear_choice();
  EXPECT_EQ(m.choice_case(), AllKinds::ChoiceCase::kNotSet);
  // The enumerators carry the field numbers of their members; choice_db is field 35.
  EXPECT_EQ(static_cast<std::uint32_t>(AllKinds::ChoiceCase::kChoiceDb), 35u);

  // The oneof as one value.
  AllKinds a;
  a.set_choice_u32(3);
  AllKinds b;
  // Carries the selected member along with its value.
  b.set_choice(a.choice());
  EXPECT_EQ(b.choice_u32(), 3u);
  EXPECT_TRUE(a.choice() == b.choice());

  // Copies are independent.
  AllKinds c = a;
  // One change replaces a value the copy shares in content, the other creates a message that a
  // lacks. Neither may show through in a.
  c.set_choice_u32(4);
  c.mutable_inner()->set_a(1);
  EXPECT_EQ(a.choice_u32(), 3u);
  EXPECT_FALSE(a.has_inner());
}

TEST(Codec, ByteSpansAndTheCommonInterface) {
  const std::string bytes = unhex("18 05");
  const std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
  // Views the vector's bytes as characters, so a byte buffer can be decoded without building a
  // string.
  auto m = AllKinds::decode(kova_wire::as_chars(v), Profile::Strict);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->u32(), 5u);

  // Through the base class the concrete type is known just at run time, yet merging, encoding and
  // comparing must work as they do on AllKinds.
  std::unique_ptr<kova_wire::Message> any = std::make_unique<AllKinds>();
  EXPECT_EQ(any->full_name(), "kova.test.v1.AllKinds");
  ASSERT_TRUE(any->merge(bytes, Profile::Preserving));
  EXPECT_EQ(any->encode(Profile::Preserving), bytes);
  // The two were decoded in different profiles, which makes no difference here because the input
  // has no unknown fields.
  EXPECT_TRUE(kova_wire::equal(*any, *m));
}

}  // namespace
