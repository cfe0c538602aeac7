// The local API messages on the wire: exact bytes and the value behaviour
// both sides rely on.
#include <gtest/gtest.h>

#include "hex.hpp"
#include "kova/local/v1/local.kova.hpp"
#include "kova_wire/message.hpp"
#include "kova_wire/local/debug_text.hpp"

namespace kova::local::v1 {
namespace {

using kova_wire::Profile;
using kova_wire::local::testing::hex;
using kova_wire::local::testing::unhex;

// Checks both directions: the message must encode to exactly these bytes, and the bytes must
// decode to an equal message. A failed assertion leaves only this helper, so the calling test goes
// on with its next case.
template <class M>
void expect_bytes(const char* name, const M& message, std::string_view bytes) {
  EXPECT_EQ(hex(message.encode(Profile::Preserving)), hex(unhex(bytes))) << name;
  auto back = M::decode(unhex(bytes), Profile::Preserving);
  ASSERT_TRUE(back.has_value()) << name;
  EXPECT_EQ(*back, message) << name;
}

LocalRequest request(std::uint64_t id) {
  LocalRequest r;
  r.set_id(id);
  return r;
}

TEST(LocalSchema, EnvelopeBytes) {
  LocalRequest snapshot = request(1);
  // Calling the mutable accessor is enough to select the member; it has no content and is written
  // as 62 00.
  snapshot.mutable_get_snapshot();
  expect_bytes("get_snapshot", snapshot, "08 01 62 00");

  // Field 27 needs a two-byte key: 27 * 8 + 2 = 218, which is da 01 as a varint.
  LocalRequest usage = request(2);
  usage.mutable_get_usage();
  expect_bytes("get_usage", usage, "08 02 da 01 00");

  LocalRequest extension = request(3);
  extension.mutable_extension();
  // Scope is no member of the call oneof, so setting it leaves the extension in place and both are
  // written.
  extension.mutable_scope();
  expect_bytes("extension and scope", extension, "08 03 a2 06 00 c2 3e 00");

  LocalFrame frame;
  expect_bytes("empty frame", frame, "");
  frame.set_request(snapshot);
  expect_bytes("frame", frame, "0a 04 08 01 62 00");

  LocalResponse response;
  expect_bytes("empty response", response, "");
  response.set_id(7);
  expect_bytes("id only", response, "08 07");
  response.mutable_snapshot();
  expect_bytes("empty snapshot result", response, "08 07 5a 00");
  // Selecting usage replaces the snapshot, so 5a 00 is gone from the bytes and 8a 01 takes its
  // place.
  response.mutable_usage()->set_age_s(5);
  expect_bytes("usage result", response, "08 07 8a 01 02 58 05");

  LocalEvent event;
  event.set_sequence(1);
  event.set_daemon_boot_id("ab");
  event.set_settings_revision(5);
  expect_bytes("settings revision event", event, "08 01 12 02 61 62 78 05");
  // A scalar in a oneof is written even at its default value, since the record is what tells the
  // reader which member was chosen.
  LocalEvent zero;
  zero.set_settings_revision(0);
  expect_bytes("scalar member at 0 is written", zero, "78 00");
  LocalEvent withdrawn;
  withdrawn.set_approval_withdrawn("");
  expect_bytes("empty bytes member is written", withdrawn, "6a 00");
}

TEST(LocalSchema, PayloadBytes) {
  DeviceStatus status;
  status.set_registered(true);
  expect_bytes("registered only", status, "10 01");
  status.set_account_status("x");
  expect_bytes("account status is field 9", status, "10 01 4a 01 78");

  expect_bytes("all-default mutation result", MutationResult{}, "");

  KovaSessionSummary kept;
  // Strings cannot be packed, so each connection repeats the key 32.
  kept.add_connections("a");
  kept.add_connections("b");
  kept.add_connections("c");
  expect_bytes("connections one record each", kept, "32 01 61 32 01 62 32 01 63");

  PublicSettings settings;
  // Unlike the field of the same name in SettingsPatch, this one has no presence, so 0 looks the
  // same as never set.
  settings.set_max_viewers(0);
  expect_bytes("implicit zero not written", settings, "");
  // The three enum values share one record: key 12, length 3, then 01 03 05.
  settings.set_allowed_purposes({kova::v1::SessionPurpose::SESSION_PURPOSE_DESKTOP,
                                 kova::v1::SessionPurpose::SESSION_PURPOSE_TERMINAL,
                                 kova::v1::SessionPurpose::SESSION_PURPOSE_COMPANION});
  expect_bytes("packed purposes", settings, "12 03 01 03 05");

  LocalHelloResult hello;
  hello.set_capabilities({LocalCapability::LOCAL_CAPABILITY_STATUS,
                          LocalCapability::LOCAL_CAPABILITY_SETTINGS_READ});
  expect_bytes("packed capabilities", hello, "22 02 01 04");

  WriteSecret secret;
  secret.set_utf8_secret("pw");
  secret.set_admin_capability("t");
  secret.set_expected_revision(3);
  expect_bytes("write secret", secret, "0a 02 70 77 12 01 74 18 03");

  ApprovalDecision decision;
  decision.set_accept(true);
  // The empty permissions are written as 32 00, so a reader can tell them from permissions that
  // were never given.
  decision.mutable_permissions();
  expect_bytes("present empty permissions", decision, "28 01 32 00");

  AuditPage page;
  page.add_records(AuditRecord{});
  // The sequence is set through the list after the record was added, so this also covers changing
  // an element in place.
  page.mutable_records()->back().set_sequence(1);
  page.set_next(1);
  page.set_more(true);
  expect_bytes("audit page", page, "0a 02 08 01 10 01 18 01");

  HostUsage usage;
  usage.set_tenant(UsageTenant::USAGE_TENANT_DEVICE);
  // A negative int64 is encoded as its 64-bit two's complement, which takes ten varint bytes; it
  // is not zigzag encoded.
  usage.set_month_resets_unix_s(-1);
  expect_bytes("negative int64", usage, "10 02 50 ff ff ff ff ff ff ff ff ff 01");
}

TEST(LocalSchema, OptionalSettingsKeepTheirPresence) {
  SettingsPatch patch;
  expect_bytes("nothing set", patch, "");
  // This field is set first, yet its 20 00 comes second in the output: fields are written by
  // number, not in the order of the calls.
  patch.set_max_viewers(0);
  patch.set_low_cpu(false);
  patch.set_signal_url("");
  patch.set_access_mode(AccessMode::ACCESS_MODE_UNSPECIFIED);
  expect_bytes("set to zero values", patch, "08 00 20 00 28 00 32 00");
  // With only 20 00 on the wire, max_viewers must read as set to 0 and low_cpu as not set, and the
  // patch must differ from an empty one.
  auto back = SettingsPatch::decode(unhex("20 00"), Profile::Preserving);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->has_max_viewers());
  EXPECT_FALSE(back->has_low_cpu());
  EXPECT_NE(*back, SettingsPatch{});
}

TEST(LocalSchema, DecodingRules) {
  // Unpacked enums read like packed ones and are written back packed.
  auto unpacked = Subscribe::decode(unhex("08 01 08 02"), Profile::Preserving);
  auto packed = Subscribe::decode(unhex("0a 02 01 02"), Profile::Preserving);
  ASSERT_TRUE(unpacked && packed);
  EXPECT_EQ(*unpacked, *packed);
  EXPECT_EQ(hex(unpacked->encode(Profile::Preserving)), "0a 02 01 02");

  // Unknown fields survive after the known ones and take part in equality.
  auto with_unknown = DeviceStatus::decode(unhex("40 07 10 01"), Profile::Preserving);
  ASSERT_TRUE(with_unknown.has_value());
  EXPECT_EQ(hex(with_unknown->encode(Profile::Preserving)), "10 01 40 07");
  DeviceStatus plain;
  plain.set_registered(true);
  EXPECT_NE(*with_unknown, plain);

  // A known field with another wire type is kept as unknown.
  auto wrong_type = LocalRequest::decode(unhex("0d 01 00 00 00"), Profile::Preserving);
  ASSERT_TRUE(wrong_type.has_value());
  EXPECT_EQ(wrong_type->id(), 0u);
  EXPECT_EQ(hex(wrong_type->unknown_fields()), "0d 01 00 00 00");

  // Undeclared enum numbers are kept.
  auto odd = LocalError::decode(unhex("08 2a"), Profile::Preserving);
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(kova_wire::enum_number(odd->code()), 42);
  EXPECT_EQ(hex(odd->encode(Profile::Preserving)), "08 2a");

  // A message field that arrives twice is merged; the later scalar wins.
  auto merged = LocalError::decode(unhex("08 01 12 03 0a 01 61 08 02 12 03 1a 01 62"),
                                   Profile::Preserving);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(kova_wire::enum_number(merged->code()), 2);
  EXPECT_EQ(merged->text().code(), "a");
  EXPECT_EQ(merged->text().fallback(), "b");

  // Strings must be UTF-8.
  EXPECT_FALSE(SendChat::decode(unhex("12 02 ff fe"), Profile::Preserving).has_value());

  // A request record then a response record: the response is set.
  auto frame = LocalFrame::decode(unhex("0a 02 08 01 12 02 08 02"), Profile::Preserving);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->body_case(), LocalFrame::BodyCase::kResponse);
  EXPECT_EQ(frame->response().id(), 2u);
}

TEST(LocalSchema, ValueBehaviour) {
  SessionSummary absent;
  SessionSummary present;
  present.mutable_permissions();
  EXPECT_NE(absent, present);
  // Reading an absent message gives its default value, so the getters agree although the two
  // summaries differ. Presence has to be asked for separately.
  EXPECT_EQ(absent.permissions(), present.permissions());

  // Copies of shared-storage messages stay independent values.
  LocalSnapshot snapshot;
  snapshot.set_settings_revision(4);
  LocalSnapshot copy = snapshot;
  EXPECT_EQ(copy, snapshot);
  EXPECT_EQ(copy.hash(), snapshot.hash());
  // Writing to the copy must detach it from the storage it shares with the original, or the
  // snapshot would change as well.
  copy.set_settings_revision(5);
  EXPECT_EQ(snapshot.settings_revision(), 4u);
  EXPECT_NE(copy, snapshot);

  EXPECT_EQ(LocalFrame::kFullName, "kova.local.v1.LocalFrame");
  EXPECT_EQ(HostUsage::kFullName, "kova.local.v1.HostUsage");
}

TEST(LocalSchema, DebugTextShowsNoFieldValue) {
  LocalError error;
  // A fallback can hold words meant for one user, so the debug text must not repeat it.
  error.mutable_text()->set_fallback("sensitive words");
  EXPECT_EQ(kova_wire::local::debug_text(error), "kova.local.v1.LocalError");

  WriteSecret secret;
  secret.set_utf8_secret("hunter2-password");
  secret.set_admin_capability("token-bytes-here");
  EXPECT_EQ(kova_wire::local::debug_text(secret), "kova.local.v1.WriteSecret");

  // The text form itself is the type name, directly and through the base,
  // also for messages whose fields are no secret.
  secret.set_expected_revision(77);
  EXPECT_EQ(secret.to_text(), "kova.local.v1.WriteSecret");
  // Calling through the base class checks that a caller that only knows Message gets the same
  // form.
  EXPECT_EQ(static_cast<const kova_wire::Message&>(error).to_text(), "kova.local.v1.LocalError");
  LocalFrame frame;
  frame.mutable_request()->set_id(9);
  EXPECT_EQ(frame.to_text(), "kova.local.v1.LocalFrame");

  // The explicit dump, which tools print on request, redacts the secrets.
  const std::string dump = secret.dump_text();
  // The revision must be visible, which shows that the dump does print values; otherwise the two
  // checks after it would pass on an empty dump.
  EXPECT_NE(dump.find("expected_revision: 77"), std::string::npos) << dump;
  // Searching for a part of each secret also catches a value that was merely shortened.
  EXPECT_EQ(dump.find("hunter2"), std::string::npos);
  EXPECT_EQ(dump.find("token-bytes"), std::string::npos);
}

}  // namespace
}  // namespace kova::local::v1
