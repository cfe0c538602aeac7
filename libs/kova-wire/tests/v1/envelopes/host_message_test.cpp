// The host-to-viewer envelope: every member at its number, later members
// replacing earlier ones, payloads merging, the scope beside the member,
// numbers the envelope does not know, and copies of its shared storage.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "kova/v1/host_message.kova.hpp"
#include "wire_bytes.hpp"

namespace kova::v1::host_envelope {
namespace {

using namespace kova_test;
using kova_wire::Profile;
using Case = HostMessage::MsgCase;

// One row drives every check on a member: its setter, its case, its wire form and its name in the
// field table. A single row therefore has to agree with the schema in four ways.
struct Member {
  std::string_view name;
  std::function<void(HostMessage&)> set;  // sets the member to its default payload
  // The numeric value of the case is also the field number, and the test relies on that to look up
  // the name.
  Case which;
  // Serves as the expected encoding and as the input to decode. An empty payload gives a tag and a
  // zero length.
  std::string_view bytes;
};

// The name is used both as text and to form the mutable_ call, so the setter and the expected
// field name cannot drift apart. The case and the bytes are given separately and can be mistyped.
#define MEMBER(name, which, bytes) \
  Member { #name, [](HostMessage& m) { m.mutable_##name(); }, Case::which, bytes }

// Tags take one byte up to field 15 (7a) and two from field 16 on: 16 * 8 + 2 is 130, written 82
// 01. Numbers run from 1 to 33 and then jump to 100 and 101, as a2 06 and aa 06.
const Member kMembers[] = {
    MEMBER(hello, kHello, "0a 00"),
    MEMBER(auth, kAuth, "12 00"),
    MEMBER(ready, kReady, "1a 00"),
    MEMBER(layout, kLayout, "22 00"),
    MEMBER(video_start, kVideoStart, "2a 00"),
    MEMBER(video_stop, kVideoStop, "32 00"),
    MEMBER(audio_start, kAudioStart, "3a 00"),
    MEMBER(audio_stop, kAudioStop, "42 00"),
    MEMBER(permissions, kPermissions, "4a 00"),
    MEMBER(clip_offer, kClipOffer, "52 00"),
    MEMBER(clip_request, kClipRequest, "5a 00"),
    MEMBER(clip_cancel, kClipCancel, "62 00"),
    MEMBER(chat, kChat, "6a 00"),
    MEMBER(screenshot, kScreenshot, "72 00"),
    MEMBER(voice, kVoice, "7a 00"),
    MEMBER(terminal, kTerminal, "82 01 00"),
    MEMBER(stats, kStats, "8a 01 00"),
    MEMBER(notice, kNotice, "92 01 00"),
    MEMBER(privacy, kPrivacy, "9a 01 00"),
    MEMBER(text_focus, kTextFocus, "a2 01 00"),
    MEMBER(user_sessions, kUserSessions, "aa 01 00"),
    MEMBER(elevation, kElevation, "b2 01 00"),
    MEMBER(command_result, kCommandResult, "ba 01 00"),
    MEMBER(goodbye, kGoodbye, "c2 01 00"),
    MEMBER(keyboard, kKeyboard, "ca 01 00"),
    MEMBER(link_limits, kLinkLimits, "d2 01 00"),
    MEMBER(input_reset, kInputReset, "da 01 00"),
    MEMBER(screen_reset, kScreenReset, "e2 01 00"),
    MEMBER(screen_retired, kScreenRetired, "ea 01 00"),
    MEMBER(media_clock, kMediaClock, "f2 01 00"),
    MEMBER(session_targets, kSessionTargets, "fa 01 00"),
    MEMBER(candidates, kCandidates, "82 02 00"),
    MEMBER(chat_history, kChatHistory, "8a 02 00"),
    MEMBER(extension, kExtension, "a2 06 00"),
    MEMBER(unsupported_feature, kUnsupportedFeature, "aa 06 00"),
};

#undef MEMBER

TEST(HostMessageWire, EveryMemberAtItsNumber) {
  for (const Member& member : kMembers) {
    SCOPED_TRACE(member.name);
    HostMessage m;
    member.set(m);
    EXPECT_EQ(m.msg_case(), member.which);
    expect_wire(m, member.bytes);
    for (Profile p : kProfiles) {
      EXPECT_EQ(decoded<HostMessage>(bytes(member.bytes), p).msg_case(), member.which);
    }
    // A member with an empty payload must still count in equality, or an empty notice would equal
    // a message with nothing in it.
    EXPECT_FALSE(m == HostMessage{});
    const kova_wire::FieldName* f = HostMessage::names_table().find(static_cast<std::int32_t>(member.which));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, member.name);
  }
  // The one extra field is scope, which stands outside the member choice. A member added to the
  // schema without a row in the table makes this count fail.
  EXPECT_EQ(HostMessage::names_table().fields.size(), std::size(kMembers) + 1);
  EXPECT_EQ(HostMessage::names_table().find(1000)->name, "scope");
  // JSON names are the field names in lower camel case, so chat_history becomes chatHistory.
  EXPECT_EQ(HostMessage::names_table().find(33)->json_name, "chatHistory");
  EXPECT_EQ(HostMessage::names_table().find(5)->json_name, "videoStart");
  EXPECT_TRUE(HostMessage::names_table().reserved_names.empty());
}

// Empty input is valid under both profiles and selects no member.
TEST(HostMessageWire, EmptyInputIsANewMessage) {
  for (Profile p : kProfiles) {
    const HostMessage m = decoded<HostMessage>("", p);
    EXPECT_EQ(m.msg_case(), Case::kNotSet);
    EXPECT_FALSE(m.has_scope());
    EXPECT_TRUE(m == HostMessage{});
  }
  expect_wire(HostMessage{}, "");
}

// What counts is the order of arrival, not the field number: hello then auth leaves auth, and the
// reverse leaves hello.
TEST(HostMessageWire, LaterMemberReplacesAndSameMemberMerges) {
  HostMessage auth;
  auth.mutable_auth();
  expect_reads_as("0a 00 12 00", auth, "12 00");
  HostMessage hello;
  hello.mutable_hello();
  expect_reads_as("12 00 0a 00", hello, "0a 00");

  // Two notices: the later level wins, the two texts merge.
  HostMessage notice;
  // The expected value combines both inputs. The level goes from 1 to 3, while the code "a" from
  // the first text and the fallback "b" from the second both stay.
  notice.mutable_notice()->set_level(NoticeLevel::NOTICE_LEVEL_ERROR);
  notice.mutable_notice()->mutable_text()->set_code("a");
  notice.mutable_notice()->mutable_text()->set_fallback("b");
  expect_reads_as("92 01 07 08 01 12 03 0a 01 61 92 01 07 08 03 12 03 1a 01 62", notice,
                  "92 01 0a 08 03 12 06 0a 01 61 1a 01 62");
}

TEST(HostMessageWire, ReadingAndWritingMembers) {
  HostMessage m;
  m.mutable_notice()->set_level(NoticeLevel::NOTICE_LEVEL_INFO);
  // Reading another member gives its default and leaves the notice.
  const Goodbye& goodbye = m.goodbye();
  EXPECT_EQ(goodbye.reason(), CloseReason::CLOSE_REASON_NORMAL);
  EXPECT_FALSE(goodbye.has_text());
  EXPECT_FALSE(goodbye.retry());
  EXPECT_EQ(m.msg_case(), Case::kNotice);

  // Storing a ready payload replaces the hello, so the host name reads as empty and no field 1 is
  // written.
  HostMessage written;
  written.mutable_hello()->set_hostname("h");
  SessionReady ready;
  ready.set_input_epoch(3);
  written.set_ready(ready);
  EXPECT_EQ(written.msg_case(), Case::kReady);
  EXPECT_EQ(written.hello().hostname(), "");
  expect_wire(written, "1a 02 48 03");

  // Here the same switch is made through mutable_ready(). The result must equal the one from
  // set_ready(), with no trace of the old hello.
  HostMessage changed;
  changed.mutable_hello()->set_hostname("h");
  changed.mutable_ready()->set_input_epoch(3);
  EXPECT_TRUE(changed == written);

  // Clearing the member brings the message back to its default value, equal to a new one.
  changed.clear_msg();
  EXPECT_EQ(changed.msg_case(), Case::kNotSet);
  EXPECT_TRUE(changed == HostMessage{});
}

// Scope is field 1000, so its tag is 1000 * 8 + 2 = 8002, written c2 3e. An empty scope counts as
// present, under the strict profile too.
TEST(HostMessageWire, Scope) {
  HostMessage empty_scope;
  empty_scope.mutable_scope();
  expect_wire(empty_scope, "c2 3e 00");
  EXPECT_TRUE(decoded<HostMessage>(bytes("c2 3e 00"), Profile::Strict).has_scope());

  // Two scopes in one input merge field by field: the feature id from the first and the version
  // from the second.
  HostMessage merged;
  merged.mutable_scope()->set_feature_id(5);
  merged.mutable_scope()->set_version(2);
  expect_reads_as("c2 3e 02 08 05 c2 3e 02 10 02", merged, "c2 3e 04 08 05 10 02");

  // Scope arrives first but is written last, because output follows field numbers. Clearing it
  // afterwards leaves the goodbye selected, since the two are independent.
  HostMessage both;
  both.mutable_goodbye();
  both.mutable_scope();
  expect_reads_as("c2 3e 00 c2 01 00", both, "c2 01 00 c2 3e 00");
  both.clear_scope();
  EXPECT_EQ(both.msg_case(), Case::kGoodbye);
}

TEST(HostMessageWire, FreeNumbersAreUnknownFields) {
  // 34, 102 and 999 as varints, 34 length-delimited.
  const std::string_view fields[] = {"90 02 05", "b0 06 05", "b8 3e 05", "92 02 00"};
  for (std::string_view field : fields) {
    SCOPED_TRACE(field);
    // The unknown field is put first and the known ones in reverse order. The output then shows
    // both rules at once: known fields sorted by number, unknown bytes after them or, in the
    // strict profile, dropped.
    const std::string input = std::string(field) + " C2 3E 00 C2 01 00";
    expect_unknown_kept<HostMessage>(input, "C2 01 00 C2 3E 00 " + std::string(field), "c2 01 00 c2 3e 00");
    // An unknown field by itself selects no member, even when its number lies next to those of
    // real ones.
    EXPECT_EQ(decoded<HostMessage>(bytes(field), Profile::Preserving).msg_case(), Case::kNotSet);
  }
}

// A failed merge must leave the target exactly as it was. The last input shows why this needs
// care: its hello is complete, and applying it before the error is found would already have
// replaced the chat.
TEST(HostMessageWire, BrokenPayloadFailsTheWholeMessage) {
  const std::string_view cases[] = {
      "c2 01 01 08",         // goodbye: a tag without its value
      "0a 03 22 01 c0",      // hello: hostname is not UTF-8
      "92 01 02 12 04",      // notice: text longer than the input
      "0a 00 80 01",         // a second field cut short
  };
  for (std::string_view c : cases) {
    SCOPED_TRACE(c);
    for (Profile p : kProfiles) {
      // The target starts with content, so that a partial write or a reset to empty would show up
      // in the comparison with the earlier copy.
      HostMessage m;
      m.mutable_chat()->set_text("kept");
      const HostMessage before = m;
      EXPECT_FALSE(m.merge(bytes(c), p).has_value());
      EXPECT_TRUE(m == before);
    }
  }
}

// The envelope keeps member and scope in storage shared between copies; a
// change through one copy never shows through another.
TEST(HostMessageWire, CopiesAreIndependent) {
  HostMessage original;
  // This copy is taken while the original is still empty, which checks that a later write to the
  // source does not reach an older copy.
  const HostMessage before_notice = original;
  original.mutable_notice();
  EXPECT_EQ(before_notice.msg_case(), Case::kNotSet);

  HostMessage copy = original;
  EXPECT_TRUE(copy == original);
  // Here the write goes the other way, into a copy whose notice already exists. The nested payload
  // must be separated as well, not just the envelope around it.
  copy.mutable_notice()->set_level(NoticeLevel::NOTICE_LEVEL_WARNING);
  EXPECT_EQ(original.notice().level(), NoticeLevel::NOTICE_LEVEL_UNSPECIFIED);

  HostMessage decoded_into = original;
  // Decoding is a third way to write, so it has to detach from the shared storage just as the
  // setters do.
  ASSERT_TRUE(decoded_into.merge(bytes("c2 3e 00"), Profile::Preserving).has_value());
  EXPECT_FALSE(original.has_scope());
  EXPECT_TRUE(decoded_into.has_scope());
}

// A refusal during the handshake, as the host would send it.
TEST(HostMessageWire, GoodbyeFrame) {
  HostMessage m;
  // The later calls go through this pointer into the goodbye held by m, so no separate step is
  // needed to store it.
  Goodbye* goodbye = m.mutable_goodbye();
  goodbye->set_reason(CloseReason::CLOSE_REASON_DENIED);
  goodbye->mutable_text()->set_code("host.ended");
  goodbye->set_retry(true);
  // The lengths nest: the code is 10 bytes (0a), the text 12 (0c) and the goodbye 18 (12).
  expect_wire(m, "c2 01 12 08 01 12 0c 0a 0a 68 6f 73 74 2e 65 6e 64 65 64 18 01");
}

}  // namespace
}  // namespace kova::v1::host_envelope
