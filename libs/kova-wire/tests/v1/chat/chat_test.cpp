// Chat messages, screenshots and recording notices on the wire.
#include <gtest/gtest.h>

#include "kova/v1/chat.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"
#include "wire_bytes.hpp"

namespace kova::v1 {
namespace {

using namespace kova_test;

TEST(ChatWire, RecordingFalseIsTheEmptyMessage) {
  RecordingNotice off;
  off.set_recording(false);
  // False is the default and costs no bytes, so a reader takes an empty payload as recording being
  // off.
  expect_wire(off, "");
  EXPECT_TRUE(off == RecordingNotice{});
  RecordingNotice on;
  on.set_recording(true);
  expect_wire(on, "08 01");
}

TEST(ChatWire, Messages) {
  ChatMessage from_mac;
  from_mac.set_sent_ms(1700000000000);
  expect_wire(from_mac, "18 80 d0 95 ff bc 31");

  ChatMessage m;
  m.set_id(2);
  m.set_text("hi");
  // A negative time is sign-extended to 64 bits, which is why the field takes ten bytes after its
  // tag 18.
  m.set_sent_ms(-1);
  m.set_from_viewer(true);
  expect_wire(m, "08 02 12 02 68 69 18 ff ff ff ff ff ff ff ff ff 01 20 01");
}

TEST(ChatWire, ChatEntryReadsTheSameBytes) {
  ChatMessage m;
  m.set_id(2);
  m.set_text("hi");
  m.set_sent_ms(5);
  m.set_from_viewer(true);
  const std::string wire = m.encode(kStrict);
  // This works because both types give the four fields the same numbers and wire types;
  // renumbering one in either type would break it.
  const ChatEntry e = decoded<ChatEntry>(wire);
  EXPECT_EQ(e.id(), 2u);
  EXPECT_EQ(e.text(), "hi");
  EXPECT_EQ(e.sent_ms(), 5);
  EXPECT_TRUE(e.from_viewer());
  EXPECT_EQ(e.encode(kStrict), wire);
  EXPECT_TRUE(decoded<ChatMessage>(e.encode(kPreserving)) == m);
  // Same content, different types: never equal.
  EXPECT_FALSE(kova_wire::equal(m, e));
  // The same call accepts two messages of one type with equal content, so the refusal above comes
  // from the type.
  EXPECT_TRUE(kova_wire::equal(m, ChatMessage(m)));
}

TEST(ChatWire, Screenshots) {
  ScreenshotRequest r;
  r.set_id(1);
  // Display 0 is the default and leaves no trace on the wire, unlike display 3, which adds 10 03.
  r.set_display(0);
  expect_wire(r, "08 01");
  r.set_display(3);
  expect_wire(r, "08 01 10 03");

  ScreenshotResult failed;
  failed.set_ok(false);
  expect_wire(failed, "");
  failed.set_id(4);
  expect_wire(failed, "08 04");
  // Merely asking for the mutable error makes it present, so it is written as tag 1a with length
  // zero, and has_error() can tell it from a result without one.
  failed.mutable_error();
  expect_wire(failed, "08 04 1a 00");
  EXPECT_TRUE(from_hex<ScreenshotResult>("08 04 1a 00").has_error());
  EXPECT_FALSE(from_hex<ScreenshotResult>("08 04").has_error());
}

// Each direction numbers its members separately. Tag 6a is field 13, which carries chat in a
// HostMessage but a recording notice in a ViewerMessage, so bytes must be decoded as the right
// carrier.
TEST(ChatWire, Carriers) {
  ViewerMessage chat;
  chat.mutable_chat()->set_id(1);
  expect_wire(chat, "5a 02 08 01");
  HostMessage host_chat;
  host_chat.mutable_chat()->set_id(1);
  expect_wire(host_chat, "6a 02 08 01");
  ViewerMessage shot;
  shot.mutable_screenshot();
  expect_wire(shot, "62 00");
  HostMessage shot_result;
  shot_result.mutable_screenshot();
  expect_wire(shot_result, "72 00");
  ViewerMessage rec;
  rec.mutable_recording();
  expect_wire(rec, "6a 00");
}

}  // namespace
}  // namespace kova::v1
