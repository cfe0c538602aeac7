// The value rules on the session protocol's own messages: the equality,
// hashing and storage cases that its messages are known for.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kova/v1/auth.kova.hpp"
#include "kova/v1/chat.kova.hpp"
#include "kova/v1/common.kova.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova/v1/stats.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"

namespace {

using kova_wire::Profile;

// Two things count beyond field contents: whether a sub-message is present, even an empty one, and
// whether a oneof member was chosen, even with its default value.
TEST(V1Values, PresenceAndOneofsTakePartInEquality) {
  kova::v1::Goodbye without;
  kova::v1::Goodbye with_empty_text;
  with_empty_text.mutable_text();
  EXPECT_FALSE(without == with_empty_text);
  kova::v1::Goodbye other_without;
  EXPECT_TRUE(without == other_without);

  kova::v1::ViewerMessage ended;
  ended.set_end_session(false);
  EXPECT_FALSE(ended == kova::v1::ViewerMessage{});
  kova::v1::ViewerMessage ended_too;
  ended_too.set_end_session(false);
  EXPECT_TRUE(ended == ended_too);
  EXPECT_EQ(ended.hash(), ended_too.hash());
}

TEST(V1Values, FlagsMapsAndLists) {
  kova::v1::Permissions all_false;
  // The flags have no presence, so false written and false never written are the same value.
  for (auto set : {&kova::v1::Permissions::set_view, &kova::v1::Permissions::set_control,
                   &kova::v1::Permissions::set_clipboard, &kova::v1::Permissions::set_files,
                   &kova::v1::Permissions::set_audio, &kova::v1::Permissions::set_microphone,
                   &kova::v1::Permissions::set_terminal, &kova::v1::Permissions::set_tunnel,
                   &kova::v1::Permissions::set_power, &kova::v1::Permissions::set_privacy,
                   &kova::v1::Permissions::set_record}) {
    (all_false.*set)(false);
  }
  EXPECT_TRUE(kova::v1::Permissions{} == all_false);

  // a and b get the same entries in opposite order, which must affect neither equality nor the
  // hash. The id lists below do depend on order.
  kova::v1::LocalizedText a;
  (*a.mutable_args())["name"] = "Mac";
  (*a.mutable_args())["count"] = "2";
  kova::v1::LocalizedText b;
  (*b.mutable_args())["count"] = "2";
  (*b.mutable_args())["name"] = "Mac";
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.hash(), b.hash());

  kova::v1::SelectDisplays ids12;
  ids12.set_ids({1, 2});
  kova::v1::SelectDisplays ids21;
  ids21.set_ids({2, 1});
  EXPECT_FALSE(ids12 == ids21);
}

// ChatEntry and ChatMessage give the same bytes for the same contents, so bytes alone cannot tell
// them apart; kova_wire::equal also takes the type into account.
TEST(V1Values, TwinTypesAndUnknownFields) {
  kova::v1::ChatEntry entry;
  kova::v1::ChatMessage message;
  entry.set_id(1);
  message.set_id(1);
  entry.set_text("hi");
  message.set_text("hi");
  entry.set_sent_ms(5);
  message.set_sent_ms(5);
  entry.set_from_viewer(true);
  message.set_from_viewer(true);
  EXPECT_EQ(entry.encode(Profile::Preserving), message.encode(Profile::Preserving));
  EXPECT_FALSE(kova_wire::equal(entry, message));

  // view and files true, then an unknown field 12.
  const std::string plain("\x08\x01\x20\x01", 4);
  const std::string extra = plain + std::string("\x60\x01", 2);
  auto p = kova::v1::Permissions::decode(plain, Profile::Preserving);
  auto q = kova::v1::Permissions::decode(extra, Profile::Preserving);
  // Both results are dereferenced below, so a failed decode must end the test here.
  ASSERT_TRUE(p && q);
  EXPECT_FALSE(*p == *q);
  // Field 12 already stands after the known fields, where the encoder puts unknown bytes, so the
  // output matches the input byte for byte.
  EXPECT_EQ(q->encode(Profile::Preserving), extra);
}

TEST(V1Values, FloatsAndEnumNumbers) {
  kova::v1::HostResources nan_a;
  nan_a.set_cpu_total_pct(std::numeric_limits<float>::quiet_NaN());
  kova::v1::HostResources nan_b;
  nan_b.set_cpu_total_pct(std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(nan_a == nan_b);

  kova::v1::HostResources plus;
  plus.set_cpu_kova_pct(0.0f);
  kova::v1::HostResources minus;
  minus.set_cpu_kova_pct(-0.0f);
  EXPECT_TRUE(plus == minus);
  EXPECT_EQ(plus.hash(), minus.hash());
  EXPECT_EQ(plus.encode(Profile::Preserving), "");
  // The length 5 is needed: the bytes include zeros, and a string built from the bare literal
  // would end after 15.
  EXPECT_EQ(minus.encode(Profile::Preserving), std::string("\x15\x00\x00\x00\x80", 5));

  kova::v1::Goodbye g77;
  g77.set_reason(static_cast<kova::v1::CloseReason>(77));
  kova::v1::Goodbye g77b;
  g77b.set_reason(static_cast<kova::v1::CloseReason>(77));
  EXPECT_TRUE(g77 == g77b);
  // 77 must not turn into a listed reason, which also requires that CloseReason keeps it unlisted.
  for (const auto& v : kova_wire::enum_names<kova::v1::CloseReason>().values) {
    kova::v1::Goodbye named;
    named.set_reason(static_cast<kova::v1::CloseReason>(v.number));
    EXPECT_FALSE(g77 == named) << v.name;
  }
}

TEST(V1Values, DisplayInfoCopiesShareUntilChanged) {
  kova::v1::DisplayInfo source;
  source.set_id(1);
  source.set_name("Built-in");
  // NaN makes a field-by-field comparison come out false, so equality right after the copy can
  // hold only through shared storage.
  source.set_scale(std::numeric_limits<float>::quiet_NaN());
  kova::v1::DisplayInfo copy = source;
  EXPECT_TRUE(copy == source);  // same storage: no field is compared, not even the NaN
  // The setter must give copy its own storage first, or source would be renamed too.
  copy.set_name("External");
  EXPECT_EQ(source.name(), "Built-in");
  // With the storage split the fields are compared, and both the name and the NaN scale differ.
  EXPECT_FALSE(copy == source);
}

}  // namespace
