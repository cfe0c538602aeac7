// Session targets, their lists and the viewer's choice on the wire.
#include <gtest/gtest.h>

#include "kova/v1/auth.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova/v1/targets.kova.hpp"
#include "wire_bytes.hpp"

namespace kova::v1 {
namespace {

using namespace kova_test;

// A list element has no presence flag of its own; its tag and zero length are what make it count.
// If empty elements were skipped, the reader would get a shorter list and later positions would
// shift.
TEST(TargetsWire, EmptyTargetStillTakesItsPlace) {
  expect_wire(SessionTarget{}, "");
  SessionTargets list;
  list.add_targets(SessionTarget{});
  expect_wire(list, "0a 00");
  const SessionTargets back = from_hex<SessionTargets>("0a 00");
  ASSERT_EQ(back.targets_size(), 1u);
  EXPECT_TRUE(back.targets()[0] == SessionTarget{});
  EXPECT_TRUE(back.current().empty());
}

TEST(TargetsWire, FullTarget) {
  SessionTarget t;
  // The id is raw bytes, not text. The explicit length of 3 is needed because the literal holds a
  // zero byte, at which a plain conversion would stop after one byte.
  t.set_id(std::string("\xff\x00\xfe", 3));
  t.set_generation(2);
  t.set_kind(SessionTargetKind::SESSION_TARGET_KIND_CONSOLE);
  t.set_os_user_id("501");
  t.set_seat("s0");
  t.set_label("Ann");
  // The value needs more than 32 bits, so a narrowing anywhere would lose it. It is written as
  // four bytes of 80 and a final 20.
  t.set_lease_epoch(1ull << 33);
  expect_wire(t, "0a 03 ff 00 fe 10 02 18 01 22 03 35 30 31 2a 02 73 30 32 03 41 6e 6e 38 80 80 80 80 20");
  EXPECT_EQ(decoded<SessionTarget>(t.encode(kStrict)).id(), std::string("\xff\x00\xfe", 3));

  SessionTargets list;
  list.add_targets(t);
  list.set_current(t.id());
  const std::string wire = list.encode(kPreserving);
  expect_wire(list, hex(wire));
  // The expected bytes above come from the list's own encoding, so this literal tail is what fixes
  // current as field 2, written after the targets.
  EXPECT_TRUE(hex(wire).ends_with("12 03 ff 00 fe")) << hex(wire);
}

TEST(TargetsWire, Selection) {
  SelectSessionTarget s;
  s.set_target("\x01");
  // Generation 0 is the default and leaves no bytes; only the later 7 adds 10 07.
  s.set_generation(0);
  expect_wire(s, "0a 01 01");
  s.set_generation(7);
  expect_wire(s, "0a 01 01 10 07");
}

// The number 7 must survive decoding and be written back, so a peer's newer kinds are not lost on
// the way through.
TEST(TargetsWire, UnlistedKindIsKept) {
  const SessionTarget t = from_hex<SessionTarget>("18 07");
  EXPECT_EQ(kova_wire::enum_number(t.kind()), 7);
  expect_wire(t, "18 07");
}

// Each sub-message is left empty, so the bytes show just its field number in the carrier. fa 01 is
// 250, which is field 31 with a length.
TEST(TargetsWire, Carriers) {
  HostMessage offer;
  offer.mutable_session_targets();
  expect_wire(offer, "fa 01 00");
  AuthPrompt prompt;
  prompt.mutable_targets();
  expect_wire(prompt, "3a 00");
  AuthReply reply;
  reply.mutable_select_target();
  expect_wire(reply, "42 00");
  SessionReady ready;
  ready.mutable_target();
  expect_wire(ready, "5a 00");
  EXPECT_TRUE(from_hex<SessionReady>("5a 00").has_target());

  // Field 6 has a different type in each direction: an empty message in the prompt (tag 32) and a
  // number in the reply (tag 30). The reply's number is written even when it is 0, so choosing
  // entry 0 differs from no choice.
  AuthPrompt pick;
  pick.mutable_pick_session();
  expect_wire(pick, "32 00");
  AuthReply picked;
  picked.set_pick_session(0);
  expect_wire(picked, "30 00");
}

}  // namespace
}  // namespace kova::v1
