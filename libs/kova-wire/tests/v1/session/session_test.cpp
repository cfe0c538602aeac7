// The session messages: ready and join, settings with two-byte keys and a
// reserved name, chat history, goodbyes, notices and path candidates.
#include <gtest/gtest.h>

#include <limits>

#include "kova/v1/chat.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "wire_bytes.hpp"

namespace kova::v1 {
namespace {

using namespace kova_test;
using kova_wire::Profile;

// Scalar fields here follow the protobuf rule that a zero value is left off the wire, so a message
// that was never touched encodes to no bytes at all. A new message type in the session set belongs
// in this list.
TEST(SessionWire, DefaultsAreEmpty) {
  expect_defaults_empty<SessionReady, SessionJoin, ChatHistory, ChatEntry, SessionSettings, Goodbye,
                        PathCandidates, PathIce, PathCandidate, Notice>();
  // An empty goodbye is a normal end.
  Goodbye normal;
  // Both setters store the value the field already has when unset, so neither leaves a trace. This
  // holds only while CLOSE_REASON_NORMAL is number 0; under another number the reason would take
  // two bytes and a plain goodbye would stop being empty.
  normal.set_reason(CloseReason::CLOSE_REASON_NORMAL);
  normal.set_retry(false);
  expect_wire(normal, "");
}

// Each expected string reads as a tag and then a value, where the tag is the field number times 8
// plus the wire type. 0x18 is field 3 as a varint, 0x08 is field 1 as a varint, and 0x12 is field
// 2 with a length.
TEST(SessionWire, Goodbye) {
  Goodbye retry;
  retry.set_retry(true);
  expect_wire(retry, "18 01");
  Goodbye idle;
  idle.set_reason(CloseReason::CLOSE_REASON_IDLE);
  expect_wire(idle, "08 07");
  Goodbye text;
  // Calling the mutable accessor is enough to make the sub-message present, even though nothing is
  // put in it. The result is a tag with length 0.
  text.mutable_text();
  expect_wire(text, "12 00");
  EXPECT_TRUE(decoded<Goodbye>(bytes("12 00"), Profile::Strict).has_text());
  // Presence counts for equality: a goodbye with an empty text differs from one with no text.
  EXPECT_FALSE(text == Goodbye{});
}

// Checks presence for the first and the last sub-message alone, then fixes the number and order of
// the fields in one full message.
TEST(SessionWire, SessionReady) {
  SessionReady permissions;
  permissions.mutable_permissions();
  expect_wire(permissions, "0a 00");
  EXPECT_TRUE(decoded<SessionReady>(bytes("0a 00"), Profile::Strict).has_permissions());
  SessionReady join;
  join.mutable_join();
  expect_wire(join, "72 00");
  EXPECT_FALSE(join.join().resumed());

  // Empty sub-messages and list elements are used on purpose, since each must still take its two
  // bytes. A field that changed its number or was dropped by the encoder would shift the string
  // below.
  SessionReady all;
  all.mutable_permissions()->set_view(true);
  all.add_features(FeatureVersion{});
  all.mutable_layout();
  all.set_resume_token(bytes("01"));
  all.set_resume_window_s(60);
  all.mutable_keyboard();
  all.add_mac_addresses("");  // an empty element is still written
  all.add_mac_addresses("m");
  all.set_os_username("u");
  all.set_input_epoch(2);
  all.add_extensions(ExtensionOffer{});
  all.mutable_target();
  all.set_hostname("h");
  all.set_os_version("o");
  // Field 14 is the highest one here and its tag 0x72 still fits in one byte. Inside it, resumed
  // is field 2, hence 10 01.
  all.mutable_join()->set_resumed(true);
  expect_wire(all,
              "0A 02 08 01 12 00 1A 00 22 01 01 28 3C 32 00 3A 00 3A 01 6D 42 01 75 48 02 52 00 5A 00 "
              "62 01 68 6a 01 6f 72 02 10 01");
}

TEST(SessionWire, SessionJoin) {
  SessionJoin kept;
  // Repeated numbers are written packed: one tag, one byte length, then the bare varints. 300
  // needs two bytes, ac 02 (44 plus 2 times 128), so three values give a length of 4.
  kept.set_kept_terminals({1, 2, 300});
  expect_wire(kept, "2a 04 01 02 ac 02");
  // A reader must also take the unpacked form, where tag 28 (field 5 as a varint) stands before
  // each value, and a mix of both forms in one message. Values are appended in arrival order and
  // come out packed again.
  expect_reads_as("28 01 28 02 28 ac 02", kept, "2a 04 01 02 ac 02");
  expect_reads_as("28 01 2a 03 02 ac 02", kept, "2a 04 01 02 ac 02");

  SessionJoin all;
  all.set_kova_session(bytes("AB"));
  all.set_resumed(true);
  all.set_reattached(true);
  // 600 is 88 plus 4 times 128, so it is written as d8 04.
  all.set_keep_s(600);
  all.set_kept_terminals({7});
  all.mutable_granted();
  expect_wire(all, "0a 01 ab 10 01 18 01 20 d8 04 2a 01 07 32 00");
}

// Tags are varints too, so from field 16 on they take two bytes. Field 19 gives 19 times 8 = 152,
// written as 98 01; fields 16 and 18 give 80 01 and 90 01 in the same way.
TEST(SessionWire, SessionSettings) {
  SessionSettings low_latency;
  low_latency.set_low_latency(true);
  expect_wire(low_latency, "98 01 01");
  SessionSettings cpu;
  cpu.set_max_host_cpu_pct(50);
  expect_wire(cpu, "90 01 32");
  SessionSettings media;
  media.set_av_sync(AvSyncPreference::AV_SYNC_PREFERENCE_MEDIA);
  expect_wire(media, "80 01 02");

  // Covers the step from one-byte to two-byte tags: field 15 is still 78, field 16 is already 80
  // 01. The value 20000 for max_kbps shows a three-byte varint, A0 9C 01.
  SessionSettings all;
  all.set_quality(QualityPreset::QUALITY_PRESET_BEST);
  all.set_max_fps(60);
  all.set_codec_preference(Codec::CODEC_H265);
  all.set_chroma_444(true);
  all.set_audio(true);
  all.set_sync_clipboard(true);
  all.set_lock_on_end(true);
  all.set_follow_remote_cursor(true);
  all.set_follow_remote_window(true);
  all.set_show_viewer_cursor(true);
  all.set_max_kbps(20000);
  all.set_low_latency_audio(true);
  all.set_relative_pointer(true);
  all.set_low_cpu(true);
  all.set_audio_playout_mode(AudioPlayoutMode::AUDIO_PLAYOUT_MODE_RESILIENT);
  all.set_av_sync(AvSyncPreference::AV_SYNC_PREFERENCE_INTERACTIVE);
  all.set_sharp_text(true);
  all.set_max_host_cpu_pct(80);
  all.set_low_latency(true);
  expect_wire(all,
              "08 03 10 3C 18 02 20 01 28 01 30 01 38 01 40 01 48 01 50 01 58 A0 9C 01 60 01 68 01 70 01 "
              "78 03 80 01 01 88 01 01 90 01 50 98 01 01");

  // A reserved name is known to the table but belongs to no field, so the lookup gives null while
  // is_reserved is true.
  EXPECT_TRUE(SessionSettings::names_table().is_reserved("smooth_audio"));
  EXPECT_EQ(SessionSettings::names_table().find("smooth_audio"), nullptr);

  // Field 20 is unknown: kept after field 19, and it counts for equality.
  expect_unknown_kept<SessionSettings>("a0 01 01 98 01 01", "98 01 01 a0 01 01", "98 01 01");
  // Both inputs hold nothing but field 20, with the values 1 and 2. The preserving profile keeps
  // those bytes, and they are the only thing that can make the two messages differ.
  auto a = decoded<SessionSettings>(bytes("a0 01 01"), Profile::Preserving);
  auto b = decoded<SessionSettings>(bytes("a0 01 02"), Profile::Preserving);
  EXPECT_FALSE(a == b);
}

// SessionReady and SessionSettings share storage between copies.
TEST(SessionWire, CopiesAreIndependent) {
  SessionSettings settings;
  settings.set_max_fps(30);
  // The copy is compared before either side is written, then changed through a setter. The write
  // has to separate the copy from the shared storage first, or the original would read 120 as
  // well.
  SessionSettings settings_copy = settings;
  EXPECT_TRUE(settings_copy == settings);
  settings_copy.set_max_fps(120);
  EXPECT_EQ(settings.max_fps(), 30u);
  EXPECT_FALSE(settings_copy == settings);

  SessionReady ready;
  ready.add_mac_addresses("a");
  SessionReady ready_copy = ready;
  // Here the writes go through mutable pointers instead of setters, so handing out such a pointer
  // must also separate the storage. One write changes a list and the other creates a sub-message
  // that the original must not gain.
  ready_copy.mutable_mac_addresses()->push_back("b");
  ready_copy.mutable_permissions()->set_files(true);
  EXPECT_EQ(ready.mac_addresses_size(), 1u);
  EXPECT_FALSE(ready.has_permissions());
  // Taken after the other copy was changed, so it also shows that the original still has its first
  // content.
  SessionReady untouched = ready;
  EXPECT_TRUE(untouched == ready);
}

// The two types are filled with the same values and held to one byte string, so a changed field
// number or type in either of them fails here.
TEST(SessionWire, ChatEntryAndChatMessageShareTheirEncoding) {
  ChatEntry entry;
  entry.set_id(5);
  entry.set_text("hi");
  // A negative number is sign-extended to 64 bits before it is written as a varint, so -1 takes
  // ten bytes: nine of ff and a last 01.
  entry.set_sent_ms(-1);
  entry.set_from_viewer(true);
  // This local hides the bytes() helper for the rest of the test.
  const std::string_view bytes = "08 05 12 02 68 69 18 ff ff ff ff ff ff ff ff ff 01 20 01";
  expect_wire(entry, bytes);

  ChatMessage message;
  message.set_id(5);
  message.set_text("hi");
  message.set_sent_ms(-1);
  message.set_from_viewer(true);
  expect_wire(message, bytes);
  // Same content, different types: never equal through the common interface.
  EXPECT_FALSE(kova_wire::equal(entry, message));

  // The first entry is prefixed with its length, 0x13 or 19 bytes: 2 for the id, 4 for the text,
  // 11 for the time and 2 for the flag. The empty second entry stays in the list as 0a 00.
  ChatHistory history;
  history.add_entries(entry);
  history.add_entries(ChatEntry{});
  expect_wire(history, "0a 13 08 05 12 02 68 69 18 ff ff ff ff ff ff ff ff ff 01 20 01 0a 00");
}

TEST(SessionWire, PathCandidates) {
  PathIce ice;
  ice.set_ufrag("u");
  ice.set_pwd("p");
  // The largest unsigned value fills all 64 bits and so has the same ten bytes as a signed -1.
  ice.set_tie_breaker(std::numeric_limits<std::uint64_t>::max());
  ice.set_lite(true);
  expect_wire(ice, "0a 01 75 12 01 70 18 ff ff ff ff ff ff ff ff ff 01 20 01");

  PathCandidate odd;
  // The kind is built from a bare number to show that a value passes through encoding and strict
  // decoding unchanged, without being replaced by a default.
  odd.set_kind(kova_wire::enum_from_number<PathCandidateKind>(9));
  expect_wire(odd, "08 09");
  EXPECT_EQ(kova_wire::enum_number(decoded<PathCandidate>(bytes("08 09"), Profile::Strict).kind()), 9);

  PathCandidate candidate;
  candidate.set_kind(PathCandidateKind::PATH_CANDIDATE_KIND_SERVER_REFLEXIVE);
  // The address travels as plain text of 14 characters, which is the length byte 0e.
  candidate.set_addr("192.0.2.1:4433");
  candidate.set_priority(100);
  candidate.set_foundation("f");
  candidate.set_network_id(2);
  candidate.set_tcp(true);
  expect_wire(candidate,
              "08 03 12 0e 31 39 32 2e 30 2e 32 2e 31 3a 34 34 33 33 18 64 22 01 66 28 02 30 01");

  PathCandidates list;
  // An empty ice and an empty candidate must both survive beside a filled one, so the list keeps
  // two elements in the order they were added.
  list.mutable_ice();
  list.add_candidates(PathCandidate{});
  list.add_candidates(odd);
  list.set_done(true);
  list.set_generation(4);
  expect_wire(list, "0a 00 12 00 12 02 08 09 18 01 20 04");
}

TEST(SessionWire, Notice) {
  Notice notice;
  notice.set_level(NoticeLevel::NOTICE_LEVEL_WARNING);
  // Lengths nest: the code has 11 characters (0b), and with its own tag and length byte the text
  // around it comes to 13 (0d).
  notice.mutable_text()->set_code("host.locked");
  expect_wire(notice, "08 02 12 0d 0a 0b 68 6f 73 74 2e 6c 6f 63 6b 65 64");
  // A second text merges into the first.
  Notice merged;
  merged.mutable_text()->set_code("a");
  merged.mutable_text()->set_fallback("b");
  // The input holds field 2 twice, each with a different inner field. The reader joins them into
  // one text of 6 bytes instead of letting the second replace the first.
  expect_reads_as("12 03 0a 01 61 12 03 1a 01 62", merged, "12 06 0a 01 61 1a 01 62");
}

TEST(SessionWire, SecretsNeverShowInText) {
  // Pairs each name table with a field that must carry the redacted mark. The rendering checks
  // further down depend on such marks, so a new secret field should be added here too.
  const std::pair<const kova_wire::MessageNames*, std::string_view> secrets[] = {
      {&SessionReady::names_table(), "resume_token"},
      {&SessionJoin::names_table(), "kova_session"},
      {&PathIce::names_table(), "pwd"},
  };
  for (const auto& [names, field] : secrets) {
    const kova_wire::FieldName* f = names->find(field);
    // An assertion rather than an expectation, because the next line dereferences the pointer.
    ASSERT_NE(f, nullptr) << field;
    EXPECT_TRUE(f->redacted) << names->full_name << "." << field;
  }
  SessionReady ready;
  ready.set_resume_token("TOKENSECRET");
  // This secret sits one level down, so redaction has to reach into sub-messages as well.
  ready.mutable_join()->set_kova_session("HANDLESECRET");
  ready.set_hostname("studio-mac");
  const std::string text = ready.to_text();
  EXPECT_EQ(text.find("TOKENSECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("HANDLESECRET"), std::string::npos) << text;
  // An ordinary field must stay readable; otherwise an empty text would pass the two checks above.
  EXPECT_NE(text.find("studio-mac"), std::string::npos) << text;
  PathIce ice;
  ice.set_pwd("ICEPASSWORD");
  EXPECT_EQ(ice.to_text().find("ICEPASSWORD"), std::string::npos);
}

}  // namespace
}  // namespace kova::v1
