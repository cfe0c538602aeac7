// The viewer-to-host envelope: every member at its number, the bool member
// that is set even when false, later members replacing earlier ones, the
// scope beside the member, and numbers the envelope does not know.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "kova/v1/viewer_message.kova.hpp"
#include "wire_bytes.hpp"

namespace kova::v1::viewer_envelope {
namespace {

using namespace kova_test;
using kova_wire::Profile;
using ViewerCase = ViewerMessage::MsgCase;

struct ViewerMember {
  std::string_view name;
  std::function<void(ViewerMessage&)> set;  // sets the member to its default payload
  ViewerCase which;
  std::string_view bytes;
};

#define MEMBER(name, which, bytes) \
  ViewerMember { #name, [](ViewerMessage& m) { m.mutable_##name(); }, ViewerCase::which, bytes }

const ViewerMember kViewerMembers[] = {
    MEMBER(hello, kHello, "0a 00"),
    MEMBER(auth, kAuth, "12 00"),
    MEMBER(settings, kSettings, "1a 00"),
    MEMBER(select_displays, kSelectDisplays, "22 00"),
    MEMBER(set_display_mode, kSetDisplayMode, "2a 00"),
    MEMBER(video, kVideo, "32 00"),
    MEMBER(command, kCommand, "3a 00"),
    MEMBER(clip_offer, kClipOffer, "42 00"),
    MEMBER(clip_request, kClipRequest, "4a 00"),
    MEMBER(clip_cancel, kClipCancel, "52 00"),
    MEMBER(chat, kChat, "5a 00"),
    MEMBER(screenshot, kScreenshot, "62 00"),
    MEMBER(recording, kRecording, "6a 00"),
    MEMBER(voice, kVoice, "72 00"),
    MEMBER(terminal, kTerminal, "7a 00"),
    MEMBER(stats, kStats, "82 01 00"),
    MEMBER(goodbye, kGoodbye, "8a 01 00"),
    MEMBER(wake, kWake, "92 01 00"),
    MEMBER(link_limits, kLinkLimits, "9a 01 00"),
    MEMBER(input_reset, kInputReset, "a2 01 00"),
    MEMBER(screen_ack, kScreenAck, "aa 01 00"),
    MEMBER(screen_reset, kScreenReset, "b2 01 00"),
    MEMBER(screen_credit, kScreenCredit, "ba 01 00"),
    MEMBER(media_clock, kMediaClock, "c2 01 00"),
    MEMBER(av_sync_stats, kAvSyncStats, "ca 01 00"),
    MEMBER(candidates, kCandidates, "d2 01 00"),
    MEMBER(viewports, kViewports, "da 01 00"),
    ViewerMember{"end_session", [](ViewerMessage& m) { m.set_end_session(false); }, ViewerCase::kEndSession, "e0 01 00"},
    MEMBER(extension, kExtension, "a2 06 00"),
    MEMBER(unsupported_feature, kUnsupportedFeature, "aa 06 00"),
};

#undef MEMBER

// Each member, holding a default payload, is written as its key and a zero
// length (a zero for end_session), reads back as that member, and is known
// by that name at that number.
TEST(ViewerMessageWire, EveryMemberAtItsNumber) {
  for (const ViewerMember& member : kViewerMembers) {
    SCOPED_TRACE(member.name);
    ViewerMessage m;
    member.set(m);
    EXPECT_EQ(m.msg_case(), member.which);
    expect_wire(m, member.bytes);
    for (Profile p : kProfiles) {
      EXPECT_EQ(decoded<ViewerMessage>(bytes(member.bytes), p).msg_case(), member.which);
    }
    EXPECT_FALSE(m == ViewerMessage{});
    const kova_wire::FieldName* f = ViewerMessage::names_table().find(static_cast<std::int32_t>(member.which));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, member.name);
  }
  // Thirty members and the scope; nothing else.
  EXPECT_EQ(ViewerMessage::names_table().fields.size(), std::size(kViewerMembers) + 1);
  EXPECT_EQ(ViewerMessage::names_table().find(1000)->name, "scope");
  EXPECT_EQ(ViewerMessage::names_table().find(28)->json_name, "endSession");
  EXPECT_EQ(ViewerMessage::names_table().find(101)->json_name, "unsupportedFeature");
  EXPECT_TRUE(ViewerMessage::names_table().reserved_names.empty());
  EXPECT_TRUE(ViewerMessage::names_table().reserved_numbers.empty());
}

TEST(ViewerMessageWire, EmptyInputIsANewMessage) {
  for (Profile p : kProfiles) {
    const ViewerMessage m = decoded<ViewerMessage>("", p);
    EXPECT_EQ(m.msg_case(), ViewerCase::kNotSet);
    EXPECT_FALSE(m.has_scope());
    EXPECT_TRUE(m == ViewerMessage{});
  }
  expect_wire(ViewerMessage{}, "");
}

TEST(ViewerMessageWire, EndSession) {
  ViewerMessage keep;
  keep.set_end_session(false);
  expect_wire(keep, "e0 01 00");
  EXPECT_TRUE(keep.has_end_session());
  EXPECT_FALSE(keep == ViewerMessage{});
  ViewerMessage keep_too;
  keep_too.set_end_session(false);
  EXPECT_TRUE(keep == keep_too);
  EXPECT_EQ(keep.hash(), keep_too.hash());

  ViewerMessage end;
  end.set_end_session(true);
  expect_wire(end, "e0 01 01");
  EXPECT_FALSE(end == keep);

  // The last occurrence wins, also when it is false; any non-zero is true.
  expect_reads_as("e0 01 01 e0 01 00", keep, "e0 01 00");
  expect_reads_as("e0 01 02", end, "e0 01 01");

  // Reading it while another member is set gives false and changes nothing.
  ViewerMessage goodbye;
  goodbye.mutable_goodbye();
  EXPECT_FALSE(goodbye.end_session());
  EXPECT_EQ(goodbye.msg_case(), ViewerCase::kGoodbye);
}

TEST(ViewerMessageWire, LaterMemberReplacesAndSameMemberMerges) {
  ViewerMessage auth;
  auth.mutable_auth();
  expect_reads_as("0a 00 12 00", auth, "12 00");
  ViewerMessage hello;
  hello.mutable_hello();
  expect_reads_as("12 00 0a 00", hello, "0a 00");
  ViewerMessage end;
  end.set_end_session(true);
  expect_reads_as("8a 01 02 18 01 e0 01 01", end, "e0 01 01");

  ViewerMessage goodbye;
  goodbye.mutable_goodbye()->set_reason(CloseReason::CLOSE_REASON_IDLE);
  goodbye.mutable_goodbye()->set_retry(true);
  expect_reads_as("8a 01 02 08 07 8a 01 02 18 01", goodbye, "8a 01 04 08 07 18 01");

  // Setting a member drops the old payload; changing one in place starts
  // from the default when another member was set.
  ViewerMessage m;
  m.mutable_goodbye()->set_retry(true);
  m.mutable_hello()->set_view_only(true);
  EXPECT_EQ(m.msg_case(), ViewerCase::kHello);
  EXPECT_FALSE(m.mutable_goodbye()->retry());
  m.clear_msg();
  EXPECT_EQ(m.msg_case(), ViewerCase::kNotSet);
  EXPECT_TRUE(m == ViewerMessage{});
}

TEST(ViewerMessageWire, Scope) {
  ViewerMessage empty_scope;
  empty_scope.mutable_scope();
  expect_wire(empty_scope, "c2 3e 00");
  EXPECT_TRUE(decoded<ViewerMessage>(bytes("c2 3e 00"), Profile::Strict).has_scope());
  EXPECT_FALSE(empty_scope == ViewerMessage{});

  ViewerMessage merged;
  merged.mutable_scope()->set_feature_id(5);
  merged.mutable_scope()->set_critical(true);
  expect_reads_as("c2 3e 02 08 05 c2 3e 02 18 01", merged, "c2 3e 04 08 05 18 01");

  // The member is written first whatever the order it came in.
  ViewerMessage both;
  both.mutable_goodbye();
  both.mutable_scope();
  expect_reads_as("c2 3e 00 8a 01 00", both, "8a 01 00 c2 3e 00");

  // Scope and member are independent of each other.
  both.clear_msg();
  EXPECT_TRUE(both.has_scope());
  both.set_end_session(true);
  both.clear_scope();
  EXPECT_EQ(both.msg_case(), ViewerCase::kEndSession);
  EXPECT_FALSE(both.has_scope());
  EXPECT_EQ(both.scope().feature_id(), 0u);
}

// Numbers outside the members and the scope belong to nobody: kept after the
// member and the scope in the preserving profile, dropped in the strict one.
TEST(ViewerMessageWire, FreeNumbersAreUnknownFields) {
  const std::string_view fields[] = {"e8 01 05", "b0 06 05", "b8 3e 05", "c8 3e 05", "ea 01 00"};
  for (std::string_view field : fields) {
    SCOPED_TRACE(field);
    const std::string input = std::string(field) + " C2 3E 00 8A 01 00";
    expect_unknown_kept<ViewerMessage>(input, "8A 01 00 C2 3E 00 " + std::string(field), "8a 01 00 c2 3e 00");
    EXPECT_EQ(decoded<ViewerMessage>(bytes(field), Profile::Preserving).msg_case(), ViewerCase::kNotSet);
  }
}

TEST(ViewerMessageWire, WrongWireTypeOfAMember) {
  // end_session as length-delimited, hello as a varint.
  for (std::string_view wire : {"e2 01 00", "08 00"}) {
    SCOPED_TRACE(wire);
    ViewerMessage kept = decoded<ViewerMessage>(bytes(wire), Profile::Preserving);
    EXPECT_EQ(kept.msg_case(), ViewerCase::kNotSet);
    EXPECT_EQ(hex(kept.unknown_fields()), hex(bytes(wire)));
    auto refused = ViewerMessage::decode(bytes(wire), Profile::Strict);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, kova_wire::DecodeErrorKind::WrongWireType);
    EXPECT_EQ(refused.error().message, "kova.v1.ViewerMessage");
  }
  EXPECT_EQ(ViewerMessage::decode(bytes("e2 01 00"), Profile::Strict).error().field, "end_session");
}

TEST(ViewerMessageWire, BrokenPayloadFailsTheWholeMessage) {
  const std::string_view cases[] = {
      "8a 01 01 08",           // goodbye: a tag without its value
      "0a 03 12 01 ff",        // hello: app_version is not UTF-8
      "0a 02 4a 05",           // hello: screen longer than the input
      "c2 3e 02 08 80",        // scope: varint cut short
  };
  for (std::string_view c : cases) {
    SCOPED_TRACE(c);
    for (Profile p : kProfiles) {
      EXPECT_FALSE(ViewerMessage::decode(bytes(c), p).has_value());
      ViewerMessage m;
      m.mutable_chat()->set_text("kept");
      const ViewerMessage before = m;
      EXPECT_FALSE(m.merge(bytes(c), p).has_value());
      EXPECT_TRUE(m == before);
    }
  }
}

TEST(ViewerMessageWire, CopiesAreIndependent) {
  ViewerMessage original;
  original.mutable_hello()->set_app_version("1");
  ViewerMessage copy = original;
  copy.mutable_hello()->set_app_version("2");
  copy.mutable_scope();
  EXPECT_EQ(original.hello().app_version(), "1");
  EXPECT_FALSE(original.has_scope());
  ViewerMessage decoded_into = original;
  ASSERT_TRUE(decoded_into.merge(bytes("8a 01 00"), Profile::Preserving).has_value());
  EXPECT_EQ(original.msg_case(), ViewerCase::kHello);
}

// A first frame as a viewer would send it.
TEST(ViewerMessageWire, HelloFrame) {
  ViewerMessage m;
  ViewerHello* hello = m.mutable_hello();
  hello->set_protocol_minor(1);
  hello->set_app_version("1.0");
  hello->set_platform(Platform::PLATFORM_MACOS);
  hello->set_purpose(SessionPurpose::SESSION_PURPOSE_DESKTOP);
  FeatureVersion video;
  video.set_feature(Feature::FEATURE_VIDEO);
  video.set_version(1);
  hello->add_features(video);
  hello->mutable_settings()->set_max_fps(60);
  expect_wire(m, "0a 15 08 01 12 03 31 2e 30 18 01 20 01 2a 04 08 01 10 01 72 02 10 3c");
}

}  // namespace
}  // namespace kova::v1::viewer_envelope
