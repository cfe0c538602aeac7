// The authentication messages: the steps of AuthPrompt and AuthReply (scalar
// steps written even at zero), merging and replacing of steps, the result
// with its permissions, and the secrets that never show in diagnostics.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kova/v1/auth.kova.hpp"
#include "wire_bytes.hpp"

namespace kova::v1 {
namespace {

using namespace kova_test;
using kova_wire::Profile;

// Builds authentication messages through their setters and pins the exact bytes, then feeds
// hand-written bytes back to check which step is set, what merges and what a failed read leaves
// behind. The bytes follow the protobuf wire format: a key is the field number times eight plus
// the wire type, so 08 is field 1 as a varint and 0a is field 1 with a length. A recurring theme
// is presence: plain fields vanish at zero, while steps and submessages are written as soon as
// they are set. The last test turns to the names tables and the text rendering.
TEST(AuthWire, DefaultsAreEmpty) {
  expect_wire(AuthPrompt{}, "");
  expect_wire(AuthReply{}, "");
  EXPECT_EQ(AuthPrompt{}.step_case(), AuthPrompt::StepCase::kNotSet);
  EXPECT_EQ(decoded<AuthReply>("", Profile::Strict).step_case(), AuthReply::StepCase::kNotSet);
  // Every field at its zero value writes nothing.
  OpaqueInit init;
  // Setting a plain field to zero is the same as not touching it, unlike the steps in the next
  // test.
  init.set_secret(AuthMethod::AUTH_METHOD_UNSPECIFIED);
  init.set_suite(0);
  expect_wire(init, "");
  expect_wire(AuthResult{}, "");
  expect_wire(Permissions{}, "");
  expect_wire(PermissionsChanged{}, "");
}

// A scalar step is set whatever its value, so zero and false are steps of
// their own, unequal to each other and to no step.
TEST(AuthWire, ScalarStepsAreWrittenAtZero) {
  AuthReply method;
  method.set_method(AuthMethod::AUTH_METHOD_UNSPECIFIED);
  // Key 08 is field 1 as a varint, and 00 is the value that a plain field would have left out.
  expect_wire(method, "08 00");
  EXPECT_EQ(decoded<AuthReply>(bytes("08 00"), Profile::Strict).step_case(), AuthReply::StepCase::kMethod);

  AuthReply cancel;
  cancel.set_cancel(false);
  expect_wire(cancel, "38 00");
  AuthReply pick;
  pick.set_pick_session(0);
  expect_wire(pick, "30 00");

  const AuthReply replies[] = {AuthReply{}, method, cancel, pick};
  // Compares all sixteen pairs, the message with no step included, so a zero step that was
  // mistaken for an unset one, or for another step, would show here.
  for (std::size_t i = 0; i < std::size(replies); ++i) {
    for (std::size_t j = 0; j < std::size(replies); ++j) {
      EXPECT_EQ(replies[i] == replies[j], i == j) << i << " " << j;
    }
  }
  AuthReply password;
  password.set_method(AuthMethod::AUTH_METHOD_PASSWORD);
  expect_wire(password, "08 02");
  AuthReply picked;
  // 501 needs two varint bytes: its low seven bits are 75, written f5 with the continuation bit,
  // and the remaining 3 follows as 03.
  picked.set_pick_session(501);
  expect_wire(picked, "30 f5 03");
}

// Calling the mutable accessor is enough to select a message step. It is then written as its key
// and length 00, so an empty step can still be told from no step.
TEST(AuthWire, EveryStepAtItsNumber) {
  struct Case {
    std::function<void(AuthPrompt&)> set;
    AuthPrompt::StepCase step;
    std::string_view bytes;
  };
  // The keys run from 0a to 3a in steps of eight, which puts these steps at fields 1 to 7.
  const Case prompts[] = {
      {[](AuthPrompt& m) { m.mutable_opaque_start(); }, AuthPrompt::StepCase::kOpaqueStart, "0a 00"},
      {[](AuthPrompt& m) { m.mutable_result(); }, AuthPrompt::StepCase::kResult, "12 00"},
      {[](AuthPrompt& m) { m.mutable_second_factor(); }, AuthPrompt::StepCase::kSecondFactor, "1a 00"},
      {[](AuthPrompt& m) { m.mutable_awaiting_approval(); }, AuthPrompt::StepCase::kAwaitingApproval, "22 00"},
      {[](AuthPrompt& m) { m.mutable_os_login(); }, AuthPrompt::StepCase::kOsLogin, "2a 00"},
      {[](AuthPrompt& m) { m.mutable_pick_session(); }, AuthPrompt::StepCase::kPickSession, "32 00"},
      {[](AuthPrompt& m) { m.mutable_targets(); }, AuthPrompt::StepCase::kTargets, "3a 00"},
  };
  for (const auto& c : prompts) {
    AuthPrompt m;
    c.set(m);
    EXPECT_EQ(m.step_case(), c.step);
    expect_wire(m, c.bytes);
    EXPECT_EQ(decoded<AuthPrompt>(bytes(c.bytes), Profile::Strict).step_case(), c.step);
  }
  EXPECT_EQ(decoded<AuthPrompt>(bytes("22 00"), Profile::Strict).awaiting_approval().timeout_s(), 0u);

  struct ReplyCase {
    std::function<void(AuthReply&)> set;
    AuthReply::StepCase step;
    std::string_view bytes;
  };
  // Fields 1 and 6, method and pick_session, are not in this table because the scalar test above
  // pins them.
  const ReplyCase replies[] = {
      {[](AuthReply& m) { m.mutable_opaque_init(); }, AuthReply::StepCase::kOpaqueInit, "12 00"},
      {[](AuthReply& m) { m.mutable_opaque_finish(); }, AuthReply::StepCase::kOpaqueFinish, "1a 00"},
      {[](AuthReply& m) { m.mutable_second_factor(); }, AuthReply::StepCase::kSecondFactor, "22 00"},
      {[](AuthReply& m) { m.mutable_os_login(); }, AuthReply::StepCase::kOsLogin, "2a 00"},
      {[](AuthReply& m) { m.set_cancel(true); }, AuthReply::StepCase::kCancel, "38 01"},
      {[](AuthReply& m) { m.mutable_select_target(); }, AuthReply::StepCase::kSelectTarget, "42 00"},
  };
  for (const auto& c : replies) {
    AuthReply m;
    c.set(m);
    EXPECT_EQ(m.step_case(), c.step);
    expect_wire(m, c.bytes);
  }
}

TEST(AuthWire, LaterStepsReplaceAndSameStepsMerge) {
  // opaque_init then cancel: only cancel is left.
  AuthReply cancel;
  // In the input, 12 02 18 01 is an opaque_init holding suite 1. The 38 01 after it selects
  // cancel, and nothing of the earlier step may remain.
  cancel.set_cancel(true);
  expect_reads_as("12 02 18 01 38 01", cancel, "38 01");

  // opaque_start twice: one step holding the fields of both.
  AuthPrompt merged;
  // The second mutable call returns the step that is already set, so ke2 is still there when
  // credential_id is added. On the wire, two entries of three bytes each become one of six.
  merged.mutable_opaque_start()->set_ke2(bytes("AA"));
  merged.mutable_opaque_start()->set_credential_id(bytes("BB"));
  expect_reads_as("0a 03 0a 01 aa 0a 03 1a 01 bb", merged, "0a 06 0a 01 aa 1a 01 bb");

  // opaque_start then result: the earlier step is gone.
  AuthPrompt result;
  result.mutable_result();
  expect_reads_as("0a 03 0a 01 aa 12 00", result, "12 00");

  // A scalar step takes its last occurrence, zero included.
  AuthReply pick;
  // The value 5 comes first and 0 second. Skipping the zero as a default would wrongly leave 5.
  pick.set_pick_session(0);
  expect_reads_as("30 05 30 00", pick, "30 00");

  // Reading a step that is not set gives its default and changes nothing.
  EXPECT_TRUE(result.opaque_start() == OpaqueStart{});
  EXPECT_FALSE(result.has_opaque_start());
  // The getter must not select the step it was asked about, or result would have been replaced by
  // a mere read.
  EXPECT_EQ(result.step_case(), AuthPrompt::StepCase::kResult);
}

TEST(AuthWire, FailedStepLeavesTheMessageAsItWas) {
  AuthReply reply;
  reply.set_cancel(true);
  // An independent copy to compare with, since reply itself is the target of the merge.
  const AuthReply before = reply;
  for (Profile p : kProfiles) {
    // The outer step claims four bytes and has them. Inside it, ke1 claims five with only two
    // left, so the error appears after the new step has begun. Cancel must still be set
    // afterwards, in both profiles.
    EXPECT_FALSE(reply.merge(bytes("12 04 12 05 01 02"), p).has_value());  // ke1 longer than its step
    EXPECT_TRUE(reply == before);
  }
}

// Pins the number and wire type of each field in the small step messages. Fields are written in
// number order whatever order the setters ran in.
TEST(AuthWire, OpaqueMessages) {
  OpaqueInit init;
  init.set_secret(AuthMethod::AUTH_METHOD_ONE_TIME_CODE);
  init.set_ke1(bytes("01 02"));
  init.set_suite(1);
  expect_wire(init, "08 03 12 02 01 02 18 01");

  OpaqueStart start;
  start.set_ke2(bytes("03"));
  start.set_suite(1);
  start.set_credential_id(bytes("04"));
  expect_wire(start, "0a 01 03 10 01 1a 01 04");

  OpaqueFinish finish;
  finish.set_ke3(bytes("05"));
  expect_wire(finish, "0a 01 05");

  SecondFactorRequired required;
  required.set_wrong(true);
  required.set_can_trust_device(true);
  expect_wire(required, "08 01 10 01");

  SecondFactor code;
  // The code is text, so its leading zero is kept and each digit is written as its character, 30
  // to 35.
  code.set_totp_code("012345");
  code.set_trust_device(true);
  expect_wire(code, "0a 06 30 31 32 33 34 35 10 01");

  AwaitingApproval waiting;
  // 120 is below 128 and fits in a single varint byte, 78.
  waiting.set_timeout_s(120);
  expect_wire(waiting, "08 78");

  OsLoginRequired login_required;
  login_required.set_wrong(true);
  expect_wire(login_required, "08 01");

  OsLogin login;
  login.set_username("ada");
  login.set_password("pw");
  expect_wire(login, "0a 03 61 64 61 12 02 70 77");
}

TEST(AuthWire, ResultAndPermissions) {
  AuthResult granted;
  // An empty granted message is not the same as none: it writes 22 00 and makes the result unequal
  // to a default one.
  granted.mutable_granted();
  expect_wire(granted, "22 00");
  EXPECT_TRUE(decoded<AuthResult>(bytes("22 00"), Profile::Strict).has_granted());
  EXPECT_FALSE(granted == AuthResult{});

  AuthResult unlisted;
  // 42 is kept as a plain number through encoding and decoding, so a failure code without a name
  // is not turned into zero.
  unlisted.set_failure(kova_wire::enum_from_number<AuthFailure>(42));
  expect_wire(unlisted, "10 2a");
  EXPECT_EQ(kova_wire::enum_number(decoded<AuthResult>(bytes("10 2a"), Profile::Strict).failure()), 42);

  AuthResult all;
  all.set_ok(true);
  all.set_failure(AuthFailure::AUTH_FAILURE_LOCKED_OUT);  // the message checks no meaning
  all.set_retry_after_s(30);
  // Nested as 22 02 08 01: field 4, two bytes long, with view as field 1 inside it.
  all.mutable_granted()->set_view(true);
  all.set_grant_id(bytes("09"));
  all.set_grant_scope(GrantScope::GRANT_SCOPE_MACHINE);
  all.set_os_user_id("501");
  expect_wire(all, "08 01 10 05 18 1e 22 02 08 01 2a 01 09 30 02 3a 03 35 30 31");

  // A field past 7 is kept after the known fields and takes part in equality.
  expect_unknown_kept<AuthResult>("40 01 08 01", "08 01 40 01", "08 01");

  // record is field 11, and 11 * 8 gives key 58. Keys stay one byte long up to field 15.
  Permissions record;
  record.set_record(true);
  expect_wire(record, "58 01");
  Permissions view;
  view.set_view(true);
  expect_wire(view, "08 01");
  Permissions every;
  every.set_view(true);
  every.set_control(true);
  every.set_clipboard(true);
  every.set_files(true);
  every.set_audio(true);
  every.set_microphone(true);
  every.set_terminal(true);
  every.set_tunnel(true);
  every.set_power(true);
  every.set_privacy(true);
  every.set_record(true);
  expect_wire(every, "08 01 10 01 18 01 20 01 28 01 30 01 38 01 40 01 48 01 50 01 58 01");

  Permissions none;
  // False that was set explicitly leaves no trace, in equality or in the hash.
  none.set_view(false);
  none.set_record(false);
  EXPECT_TRUE(none == Permissions{});
  EXPECT_EQ(none.hash(), Permissions{}.hash());
}

TEST(AuthWire, PermissionsChanged) {
  // A reason can arrive without the new permissions, so the two presence flags have to be
  // independent of each other.
  PermissionsChanged reason_only;
  reason_only.mutable_reason();
  expect_wire(reason_only, "12 00");
  for (Profile p : kProfiles) {
    const auto got = decoded<PermissionsChanged>(bytes("12 00"), p);
    EXPECT_TRUE(got.has_reason());
    EXPECT_FALSE(got.has_now());
  }
  PermissionsChanged changed;
  // Each submessage carries its own length: 0a 02 wraps control as 10 01, and 12 03 wraps the code
  // "c" as 0a 01 63.
  changed.mutable_now()->set_control(true);
  changed.mutable_reason()->set_code("c");
  expect_wire(changed, "0a 02 10 01 12 03 0a 01 63");
}

// Pieces of a login never appear in a diagnostic rendering.
TEST(AuthWire, SecretsNeverShowInText) {
  // Looks at the redacted flag in the names tables first; the messages further down check that
  // rendering obeys it.
  const std::pair<const kova_wire::MessageNames*, std::string_view> secrets[] = {
      {&OpaqueInit::names_table(), "ke1"},  {&OpaqueStart::names_table(), "ke2"},   {&OpaqueFinish::names_table(), "ke3"},
      {&SecondFactor::names_table(), "totp_code"}, {&OsLogin::names_table(), "password"},
  };
  for (const auto& [names, field] : secrets) {
    const kova_wire::FieldName* f = names->find(field);
    // Has to be an ASSERT, because f is dereferenced on the next line.
    ASSERT_NE(f, nullptr) << field;
    EXPECT_TRUE(f->redacted) << names->full_name << "." << field;
  }
  // A field that is not secret keeps the flag off, so marking whole messages as redacted would
  // fail here.
  EXPECT_FALSE(OsLogin::names_table().find("username")->redacted);

  // The secrets sit one level down, inside a step of the reply, so redaction must also hold for
  // nested messages.
  AuthReply login;
  login.mutable_os_login()->set_username("ada");
  login.mutable_os_login()->set_password("hunter2-secret");
  AuthReply code;
  code.mutable_second_factor()->set_totp_code("987654");
  AuthReply finish;
  finish.mutable_opaque_finish()->set_ke3("KE3PROOF");
  // std::pair deduces const char* for the literals, which gives the three pairs one type despite
  // the different lengths and lets them share a braced list.
  for (const auto& [reply, secret] : {std::pair{login, "hunter2-secret"}, std::pair{code, "987654"},
                                     std::pair{finish, "KE3PROOF"}}) {
    const std::string text = reply.to_text();
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  // The username must still appear. Otherwise a rendering that left out the whole step would pass
  // the checks above.
  EXPECT_NE(login.to_text().find("ada"), std::string::npos);
}

}  // namespace
}  // namespace kova::v1
