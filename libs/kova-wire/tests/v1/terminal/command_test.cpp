// Host commands, their results and the host's state reports on the wire.
#include <gtest/gtest.h>

#include "kova/v1/command.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"
#include "wire_bytes.hpp"

namespace kova::v1 {
namespace {

using namespace kova_test;

// Members of a oneof are written even at their zero value, unlike ordinary fields, since the
// member's tag is what says which command was sent. Without this, switching privacy off would look
// like no command at all.
TEST(CommandWire, MembersAtZeroValue) {
  struct Case {
    const char* name;
    HostCommand cmd;
    const char* wire;
    HostCommand::OpCase op;
  };
  // Builds a filled command in one expression, so each table row can hold its own value.
  auto make = [](auto&& fill) {
    HostCommand c;
    fill(c);
    return c;
  };
  // The id lies outside the oneof, so a command with only an id still reports kNotSet. The other
  // rows mostly carry false, 0 or empty content: privacy off is 18 00 and an empty password is 2a
  // 00.
  const Case cases[] = {
      {"none", HostCommand{}, "", HostCommand::OpCase::kNotSet},
      {"id only", make([](HostCommand& c) { c.set_id(4); }), "08 04", HostCommand::OpCase::kNotSet},
      {"privacy off", make([](HostCommand& c) { c.set_privacy_mode(false); }), "18 00",
       HostCommand::OpCase::kPrivacyMode},
      {"unblock input", make([](HostCommand& c) { c.set_block_input(false); }), "20 00",
       HostCommand::OpCase::kBlockInput},
      {"unspecified power",
       make([](HostCommand& c) { c.set_power(PowerAction::POWER_ACTION_UNSPECIFIED); }), "10 00",
       HostCommand::OpCase::kPower},
      {"restart", make([](HostCommand& c) { c.set_power(PowerAction::POWER_ACTION_RESTART); }), "10 03",
       HostCommand::OpCase::kPower},
      {"empty password", make([](HostCommand& c) { c.set_type_os_password(""); }), "2a 00",
       HostCommand::OpCase::kTypeOsPassword},
      {"empty elevation", make([](HostCommand& c) { c.mutable_elevate(); }), "32 00", HostCommand::OpCase::kElevate},
      {"session 0", make([](HostCommand& c) { c.set_switch_user_session(0); }), "38 00",
       HostCommand::OpCase::kSwitchUserSession},
  };
  // Every row is checked three ways: the case set by the setter, the bytes, and the case after
  // reading those bytes. The trace names the row when one fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cmd.op_case(), c.op);
    expect_wire(c.cmd, c.wire);
    EXPECT_EQ(from_hex<HostCommand>(c.wire).op_case(), c.op);
  }
}

TEST(CommandWire, LastMemberWinsAndElevationsMerge) {
  // Two different members arrive in one message. The password comes last and wins, and the privacy
  // flag reads false again although it was sent as true.
  const HostCommand c = from_hex<HostCommand>("18 01 2a 02 70 77");
  EXPECT_EQ(c.op_case(), HostCommand::OpCase::kTypeOsPassword);
  EXPECT_FALSE(c.privacy_mode());
  EXPECT_EQ(c.type_os_password(), "pw");

  // When the same message member arrives twice, the parts are merged instead: the first brings the
  // username and the second the password.
  const HostCommand e = from_hex<HostCommand>("32 03 0a 01 75 32 03 12 01 70");
  ASSERT_EQ(e.op_case(), HostCommand::OpCase::kElevate);
  EXPECT_EQ(e.elevate().username(), "u");
  EXPECT_EQ(e.elevate().password(), "p");
}

// The plain accessors return a default for a member that is not set and leave the current one
// alone. Only the mutable accessors and the setters switch the member, so code may probe any of
// them before acting.
TEST(CommandWire, ReadingAnotherMemberChangesNothing) {
  HostCommand c;
  c.set_power(PowerAction::POWER_ACTION_LOCK);
  EXPECT_TRUE(c.elevate() == ElevationRequest{});
  EXPECT_EQ(c.switch_user_session(), 0u);
  EXPECT_EQ(c.op_case(), HostCommand::OpCase::kPower);
  EXPECT_EQ(c.power(), PowerAction::POWER_ACTION_LOCK);
}

// An unknown action keeps its number, so code that switches on power() must expect values outside
// the named ones.
TEST(CommandWire, UnlistedPowerActionIsKept) {
  const HostCommand c = from_hex<HostCommand>("10 09");
  EXPECT_EQ(kova_wire::enum_number(c.power()), 9);
  expect_wire(c, "10 09");
}

// Covers a secret held directly in the oneof, one inside a sub-message, and the same one a level
// deeper in its carrier.
TEST(CommandWire, SecretsAreNotRendered) {
  HostCommand typed;
  typed.set_type_os_password("s3cret-lock");
  HostCommand elevate;
  elevate.mutable_elevate()->set_username("admin");
  elevate.mutable_elevate()->set_password("s3cret-admin");
  ViewerMessage wrapped;
  *wrapped.mutable_command() = elevate;
  // Both passwords start with the same characters, so one search covers all three texts. The
  // placeholder must also appear, which shows that the field was masked and not merely left out.
  for (const std::string& text : {typed.to_text(), elevate.to_text(), wrapped.to_text()}) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
  }
  // The username in the same sub-message stays readable, so redaction works per field.
  EXPECT_NE(elevate.to_text().find("admin"), std::string::npos);
}

TEST(CommandWire, ResultsAndErrorPresence) {
  CommandResult r;
  r.set_id(5);
  r.set_ok(true);
  expect_wire(r, "08 05 10 01");
  CommandResult with_error = r;
  // An empty error is still an error by presence, even next to ok being true. It adds 1a 00 and
  // makes the two results unequal.
  with_error.mutable_error();
  expect_wire(with_error, "08 05 10 01 1a 00");
  EXPECT_TRUE(from_hex<CommandResult>("08 05 10 01 1a 00").has_error());
  EXPECT_FALSE(r == with_error);

  PrivacyState p;
  p.set_privacy_mode(true);
  p.set_input_blocked(true);
  // The fallback is field 3 of the note, giving 1a 02 4f 6e, and the note itself is field 3 of the
  // state, giving 1a 04 around it.
  p.mutable_note()->set_fallback("On");
  expect_wire(p, "08 01 10 01 1a 04 1a 02 4f 6e");
  EXPECT_FALSE(from_hex<PrivacyState>("08 01").has_note());
}

// The two sessions set different flags, so each flag's field number shows up. 501 is written as f5
// 03 (117 plus 3 times 128); the first entry is 12 bytes long and the second 5, as its empty
// username is left out.
TEST(CommandWire, UserSessions) {
  UserSessions s;
  UserSession a;
  a.set_id(501);
  a.set_username("ann");
  a.set_console(true);
  a.set_locked(true);
  s.add_sessions(a);
  UserSession b;
  b.set_id(502);
  b.set_remote(true);
  s.add_sessions(b);
  s.set_current(501);
  expect_wire(s, "0a 0c 08 f5 03 12 03 61 6e 6e 18 01 28 01 0a 05 08 f6 03 20 01 10 f5 03");
  expect_wire(UserSessions{}, "");
}

TEST(CommandWire, ElevationStatus) {
  ElevationStatus s;
  // Idle is number 0 and so adds nothing to the message.
  s.set_progress(ElevationProgress::ELEVATION_PROGRESS_IDLE);
  expect_wire(s, "");
  s.set_prompt_showing(true);
  s.set_elevated_window(true);
  s.set_can_request(true);
  // Replaces the idle value set earlier on the same object; a plain field keeps just its last
  // value, here 4.
  s.set_progress(ElevationProgress::ELEVATION_PROGRESS_FAILED);
  s.set_error("no");
  expect_wire(s, "08 01 10 01 18 01 20 04 2a 02 6e 6f");
}

TEST(CommandWire, TextFocus) {
  expect_wire(TextFocus{}, "");
  const TextFocus none = from_hex<TextFocus>("");
  // Checked before and after the read, because field() on an absent rectangle must return a
  // default one without making it present.
  EXPECT_FALSE(none.has_field());
  EXPECT_TRUE(none.field() == Rect{});
  EXPECT_FALSE(none.has_field());
  EXPECT_EQ(none.kind(), TextFieldKind::TEXT_FIELD_KIND_NONE);

  TextFocus f;
  f.set_seq(1);
  f.set_kind(TextFieldKind::TEXT_FIELD_KIND_PASSWORD);
  f.set_display(2);
  // A rectangle with only a width and an empty caret: both are present, but the caret has no
  // content and is written as 2a 00.
  f.mutable_field()->set_width(100);
  f.mutable_caret();
  f.set_multiline(true);
  f.set_secure(true);
  expect_wire(f, "08 01 10 02 18 02 22 02 18 64 2a 00 30 01 38 01");
}

// Text is prefixed with its length in bytes: the layout name has 22 characters, hence 16 in hex,
// and the address of 8 characters gets 08.
TEST(CommandWire, KeyboardAndWake) {
  KeyboardInfo k;
  k.set_layout("com.apple.keylayout.US");
  k.set_caps_lock(true);
  k.set_num_lock(true);
  expect_wire(k,
              "0a 16 63 6f 6d 2e 61 70 70 6c 65 2e 6b 65 79 6c 61 79 6f 75 74 2e 55 53"
              " 10 01 18 01");
  WakeRequest w;
  w.set_mac("aa:bb");
  w.set_last_ip("10.0.0.2");
  expect_wire(w, "0a 05 61 61 3a 62 62 12 08 31 30 2e 30 2e 30 2e 32");
}

TEST(CommandWire, Carriers) {
  ViewerMessage cmd;
  // A oneof member at its zero value must stay visible inside a carrier too, so the command has
  // length 2 and not 0.
  cmd.mutable_command()->set_block_input(false);
  expect_wire(cmd, "3a 02 20 00");
  ViewerMessage wake;
  wake.mutable_wake();
  expect_wire(wake, "92 01 00");

  struct Case {
    const char* name;
    HostMessage msg;
    const char* wire;
  };
  // The messages are filled before the table is built, since its rows take copies of them. Each
  // holds one empty member, so its bytes are the two-byte tag and a zero length.
  HostMessage privacy, focus, sessions, elevation, result, keyboard;
  privacy.mutable_privacy();
  focus.mutable_text_focus();
  sessions.mutable_user_sessions();
  elevation.mutable_elevation();
  result.mutable_command_result();
  keyboard.mutable_keyboard();
  const Case cases[] = {
      {"privacy", privacy, "9a 01 00"},     {"text_focus", focus, "a2 01 00"},
      {"user_sessions", sessions, "aa 01 00"}, {"elevation", elevation, "b2 01 00"},
      {"command_result", result, "ba 01 00"},  {"keyboard", keyboard, "ca 01 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_wire(c.msg, c.wire);
  }

  SessionReady ready;
  // The same keyboard type is also carried when a session starts, there as field 6 with a one-byte
  // tag.
  ready.mutable_keyboard();
  expect_wire(ready, "32 00");
  EXPECT_TRUE(from_hex<SessionReady>("32 00").has_keyboard());
}

}  // namespace
}  // namespace kova::v1
