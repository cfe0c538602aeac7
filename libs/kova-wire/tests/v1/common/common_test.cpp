// The common kova.v1 types: geometry, scopes, extension points, localised
// text, stream opening, blob headers and cursor shapes, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "kova/v1/common.kova.hpp"
#include "kova/v1/stream_open.kova.hpp"
#include "wire_bytes.hpp"

namespace kova::v1 {
namespace {

using namespace kova_test;
using kova_wire::Profile;

TEST(CommonWire, WorkedEncodings) {
  Rect rect;
  rect.set_x(-1);
  rect.set_y(2);
  rect.set_width(3);
  expect_wire(rect, "08 ff ff ff ff ff ff ff ff ff 01 10 02 18 03");
  expect_wire(Rect{}, "");

  Rect negative;
  negative.set_x(-300);
  negative.set_y(std::numeric_limits<std::int32_t>::min());
  negative.set_width(std::numeric_limits<std::uint32_t>::max());
  negative.set_height(1);
  expect_wire(negative, "08 d4 fd ff ff ff ff ff ff ff 01 10 80 80 80 80 f8 ff ff ff ff 01 18 ff ff ff ff 0f 20 01");

  Size size;
  size.set_width(1920);
  size.set_height(1080);
  expect_wire(size, "08 80 0f 10 b8 08");

  MessageScope scope;
  scope.set_feature_id(5);
  scope.set_version(1);
  scope.set_critical(true);
  expect_wire(scope, "08 05 10 01 18 01");

  FeatureVersion fv;
  fv.set_feature(Feature::FEATURE_VIDEO);
  fv.set_version(2);
  expect_wire(fv, "08 01 10 02");

  ExtensionOffer offer;
  offer.set_namespace_("io.x");
  offer.set_type(3);
  offer.set_version(1);
  expect_wire(offer, "0a 04 69 6f 2e 78 10 03 18 01");

  ExtensionEnvelope critical;
  critical.set_critical(true);
  expect_wire(critical, "20 01");
  ExtensionEnvelope envelope;
  envelope.set_namespace_("n");
  envelope.set_type(1);
  envelope.set_version(2);
  envelope.set_payload(std::string("\x00\xFF", 2));
  expect_wire(envelope, "0a 01 6e 10 01 18 02 2a 02 00 ff");

  TraceContext trace;
  trace.set_traceparent("p");
  trace.set_tracestate("s");
  expect_wire(trace, "0a 01 70 12 01 73");

  LocalizedText text;
  text.set_code("a");
  (*text.mutable_args())["k"] = "v";
  expect_wire(text, "0a 01 61 12 06 0a 01 6b 12 01 76");

  UnsupportedFeature unsupported;
  unsupported.set_feature_id(7);
  unsupported.mutable_reason()->set_code("session.unsupported");
  expect_wire(unsupported,
              "08 07 22 15 0a 13 73 65 73 73 69 6f 6e 2e 75 6e 73 75 70 70 6f 72 74 65 64");

  BlobHeader blob;
  blob.set_request_id(9);
  blob.set_mime("image/png");
  blob.set_size(300);
  blob.mutable_image_size()->set_width(2);
  expect_wire(blob, "08 09 12 09 69 6d 61 67 65 2f 70 6e 67 18 ac 02 22 02 08 02");

  CursorShape cursor;
  cursor.set_id(1);
  cursor.set_hot_x(4);
  cursor.set_hot_y(5);
  cursor.set_rgba(std::string("\xAA", 1));
  cursor.set_png(std::string("\xBB", 1));
  cursor.set_scale(2.0f);
  // rgba (5) is written before png (6) when both are set.
  expect_wire(cursor, "08 01 10 04 18 05 2a 01 aa 32 01 bb 3d 00 00 00 40");
}

// A present message field with nothing in it is written as its tag and a
// zero length and reads back present; it never equals the absent field.
TEST(CommonWire, PresentButEmptyDiffersFromAbsent) {
  auto check = [](auto absent, auto present, std::string_view present_hex, auto has) {
    expect_wire(absent, "");
    expect_wire(present, present_hex);
    EXPECT_FALSE(absent == present);
    for (Profile p : kProfiles) {
      EXPECT_TRUE(has(decoded<decltype(present)>(bytes(present_hex), p)));
      EXPECT_FALSE(has(decoded<decltype(present)>("", p)));
    }
  };
  {
    UnsupportedFeature present;
    present.mutable_extension();
    check(UnsupportedFeature{}, present, "1a 00", [](const UnsupportedFeature& m) { return m.has_extension(); });
  }
  {
    UnsupportedFeature present;
    present.set_reason(LocalizedText{});
    check(UnsupportedFeature{}, present, "22 00", [](const UnsupportedFeature& m) { return m.has_reason(); });
  }
  {
    StreamOpen present;
    present.mutable_scope();
    check(StreamOpen{}, present, "12 00", [](const StreamOpen& m) { return m.has_scope(); });
  }
  {
    BlobHeader present;
    present.mutable_image_size();
    check(BlobHeader{}, present, "22 00", [](const BlobHeader& m) { return m.has_image_size(); });
  }
  {
    CursorShape present;
    present.mutable_size();
    check(CursorShape{}, present, "22 00", [](const CursorShape& m) { return m.has_size(); });
  }
  // Clearing makes the field absent again; reading it then gives zeros.
  BlobHeader blob;
  blob.mutable_image_size()->set_width(5);
  blob.clear_image_size();
  EXPECT_FALSE(blob.has_image_size());
  EXPECT_EQ(blob.image_size().width(), 0u);
  EXPECT_TRUE(blob == BlobHeader{});
}

TEST(CommonWire, StreamOpenDetail) {
  StreamOpen blob;
  blob.set_kind(StreamKind::STREAM_KIND_BLOB);
  blob.mutable_blob();
  expect_wire(blob, "08 02 52 00");
  EXPECT_EQ(blob.detail_case(), StreamOpen::DetailCase::kBlob);

  // Every member, at its number, written even when empty.
  const std::pair<std::function<void(StreamOpen&)>, std::string_view> members[] = {
      {[](StreamOpen& m) { m.mutable_file_data(); }, "5a 00"},
      {[](StreamOpen& m) { m.mutable_terminal(); }, "62 00"},
      {[](StreamOpen& m) { m.mutable_tunnel(); }, "6a 00"},
      {[](StreamOpen& m) { m.mutable_screen_update(); }, "72 00"},
      {[](StreamOpen& m) { m.mutable_extension(); }, "a2 06 00"},
  };
  for (const auto& [set, bytes] : members) {
    StreamOpen m;
    set(m);
    expect_wire(m, bytes);
  }

  // The later of two members wins; the same member twice merges.
  StreamOpen later = decoded<StreamOpen>(bytes("52 02 08 07 72 00"), Profile::Strict);
  EXPECT_EQ(later.detail_case(), StreamOpen::DetailCase::kScreenUpdate);
  EXPECT_FALSE(later.has_blob());
  EXPECT_EQ(later.blob().request_id(), 0u);
  EXPECT_EQ(later.detail_case(), StreamOpen::DetailCase::kScreenUpdate);

  StreamOpen merged;
  merged.mutable_blob()->set_request_id(7);
  merged.mutable_blob()->set_mime("a");
  expect_reads_as("52 02 08 07 52 03 12 01 61", merged, "52 05 08 07 12 01 61");

  // Nothing ties the kind to the member.
  StreamOpen cursor_with_blob;
  cursor_with_blob.set_kind(StreamKind::STREAM_KIND_CURSOR);
  cursor_with_blob.mutable_blob();
  expect_wire(cursor_with_blob, "08 01 52 00");
  StreamOpen unlisted;
  unlisted.set_kind(kova_wire::enum_from_number<StreamKind>(99));
  unlisted.mutable_tunnel();
  expect_wire(unlisted, "08 63 6a 00");

  // Scope and detail after an unrelated change of the other.
  StreamOpen both;
  both.mutable_scope()->set_feature_id(36);
  both.mutable_screen_update();
  both.clear_detail();
  EXPECT_EQ(both.detail_case(), StreamOpen::DetailCase::kNotSet);
  EXPECT_TRUE(both.has_scope());
  expect_wire(both, "12 02 08 24");
}

TEST(CommonWire, CursorScaleFloatRules) {
  CursorShape negative_zero;
  negative_zero.set_scale(-0.0f);
  EXPECT_EQ(hex(negative_zero.encode(Profile::Preserving)), "3d 00 00 00 80");
  EXPECT_EQ(negative_zero.encode(Profile::Strict), "");
  EXPECT_TRUE(std::signbit(decoded<CursorShape>(bytes("3d 00 00 00 80"), Profile::Preserving).scale()));
  // -0.0 equals +0.0 and hashes alike, although only one is written.
  EXPECT_TRUE(negative_zero == CursorShape{});
  EXPECT_EQ(negative_zero.hash(), CursorShape{}.hash());

  CursorShape nan;
  nan.set_scale(std::numeric_limits<float>::quiet_NaN());
  for (Profile p : kProfiles) {
    EXPECT_EQ(hex(nan.encode(p)), "3d 00 00 c0 7f");
  }
  const CursorShape copy = nan;
  EXPECT_FALSE(copy == nan);
  EXPECT_TRUE(std::isnan(decoded<CursorShape>(bytes("3d 00 00 c0 7f"), Profile::Strict).scale()));
}

// An empty key or value keeps its pair: the preserving profile writes both
// fields of the entry, the strict profile leaves the empty one out, and both
// read the same pair back.
TEST(CommonWire, LocalizedTextEmptyKeysAndValues) {
  struct Case {
    std::string key, value;
    std::string_view preserving, strict;
  };
  const Case cases[] = {
      {"", "v", "12 05 0a 00 12 01 76", "12 03 12 01 76"},
      {"k", "", "12 05 0a 01 6b 12 00", "12 03 0a 01 6b"},
      {"", "", "12 04 0a 00 12 00", "12 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preserving);
    LocalizedText text;
    (*text.mutable_args())[c.key] = c.value;
    EXPECT_EQ(hex(text.encode(Profile::Preserving)), hex(bytes(c.preserving)));
    EXPECT_EQ(hex(text.encode(Profile::Strict)), hex(bytes(c.strict)));
    for (Profile p : kProfiles) {
      for (std::string_view wire : {c.preserving, c.strict}) {
        EXPECT_TRUE(decoded<LocalizedText>(bytes(wire), p) == text);
      }
    }
  }

  // Insertion order plays no part, and a later entry with the same key wins.
  LocalizedText ab, ba;
  (*ab.mutable_args())["a"] = "1";
  (*ab.mutable_args())["b"] = "2";
  (*ba.mutable_args())["b"] = "2";
  (*ba.mutable_args())["a"] = "1";
  EXPECT_TRUE(ab == ba);
  EXPECT_EQ(ab.hash(), ba.hash());
  EXPECT_TRUE(decoded<LocalizedText>(bytes("12 06 0a 01 62 12 01 32 12 06 0a 01 61 12 01 31"), Profile::Strict) == ab);
  LocalizedText replaced;
  (*replaced.mutable_args())["a"] = "2";
  EXPECT_TRUE(decoded<LocalizedText>(bytes("12 06 0a 01 61 12 01 31 12 06 0a 01 61 12 01 32"), Profile::Strict) ==
              replaced);
}

TEST(CommonWire, ExtensionEnvelopeWritesOnlyWhatIsSet) {
  ExtensionEnvelope empty_payload;
  empty_payload.set_payload("");
  expect_wire(empty_payload, "");
}

// The profiles part on a known field sent with the wrong wire type: the
// preserving profile keeps it aside, the strict one refuses the message and
// names the field.
TEST(CommonWire, WrongWireTypeOfAKnownField) {
  const std::string wire = bytes("0a 01 05 10 02");  // feature_id as length-delimited, then version 2
  MessageScope kept = decoded<MessageScope>(wire, Profile::Preserving);
  EXPECT_EQ(kept.feature_id(), 0u);
  EXPECT_EQ(kept.version(), 2u);
  EXPECT_EQ(hex(kept.unknown_fields()), "0a 01 05");
  EXPECT_EQ(hex(kept.encode(Profile::Preserving)), "10 02 0a 01 05");

  auto refused = MessageScope::decode(wire, Profile::Strict);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, kova_wire::DecodeErrorKind::WrongWireType);
  EXPECT_EQ(refused.error().message, "kova.v1.MessageScope");
  EXPECT_EQ(refused.error().field, "feature_id");
}

TEST(CommonWire, MalformedInputFailsAsAWhole) {
  const std::string_view cases[] = {
      "0a 02 61",        // LocalizedText.code cut short
      "0a 01 ff",        // code is not UTF-8
      "12 03 0a 01 c0",  // args key is not UTF-8
      "08",              // tag without value
      "00 00",           // field number 0
  };
  for (std::string_view c : cases) {
    for (Profile p : kProfiles) {
      EXPECT_FALSE(LocalizedText::decode(bytes(c), p).has_value()) << c;
    }
  }
  // A failed merge leaves the message as it was.
  StreamOpen open;
  open.mutable_blob()->set_request_id(1);
  const StreamOpen before = open;
  EXPECT_FALSE(open.merge(bytes("72 03 0a 01"), Profile::Preserving).has_value());
  EXPECT_TRUE(open == before);
}

}  // namespace
}  // namespace kova::v1
