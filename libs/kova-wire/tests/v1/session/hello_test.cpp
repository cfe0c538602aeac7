// The hellos and their capability messages: two-byte keys from field 16 on,
// packed lists in both forms, float rules, reserved entries, copies of the
// shared-storage hellos and the fields that never show in diagnostics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kova/v1/hello.kova.hpp"
#include "wire_bytes.hpp"

namespace kova::v1 {
namespace {

using namespace kova_test;
using kova_wire::Profile;

// Hello and capability messages are built through setters and compared with exact bytes, or read
// from hand-written bytes in forms a peer may send. Default messages come first, then field
// numbers, merging, floats, lists and reserved numbers, followed by copies, redaction and JSON
// names. Presence matters throughout: a submessage that was only touched is written with length
// 00, and so is an empty list element. Where the two profiles differ, as for negative zero, the
// test encodes under each one separately.
TEST(HelloWire, DefaultsAreEmpty) {
  expect_defaults_empty<ViewerHello, DeviceClass, ViewerScreen, DecoderCaps, LinkLimits, AudioCaps, HostHello>();
}

TEST(HelloWire, ViewerHelloFields) {
  ViewerHello view_only;
  view_only.set_view_only(true);
  // Field 16 gives key 128, which no longer fits in seven bits and is written as 80 01. The last
  // 01 is the value.
  expect_wire(view_only, "80 01 01");

  ViewerHello join;
  join.set_kova_session(bytes("ab cd"));
  // Field 24 with a length gives 24 * 8 + 2 = 194, written c2 01, followed by length 02 and the
  // two bytes.
  expect_wire(join, "c2 01 02 ab cd");

  ViewerHello features;
  FeatureVersion fv;
  fv.set_feature(Feature::FEATURE_VIDEO);
  fv.set_version(2);
  features.add_features(fv);
  features.add_features(FeatureVersion{});  // an all-default element is still written
  expect_wire(features, "2a 04 08 01 10 02 2a 00");

  ViewerHello screen;
  // Touching the submessage is enough to make it present, and that alone makes the hello unequal
  // to a default one.
  screen.mutable_screen();
  expect_wire(screen, "4a 00");
  EXPECT_TRUE(decoded<ViewerHello>(bytes("4a 00"), Profile::Strict).has_screen());
  EXPECT_FALSE(screen == ViewerHello{});

  // Every field at once, in number order.
  ViewerHello all;
  all.set_protocol_minor(3);
  all.set_app_version("1");
  all.set_platform(Platform::PLATFORM_IOS);
  all.set_purpose(SessionPurpose::SESSION_PURPOSE_FILES);
  all.add_features(fv);
  all.set_device_cert(bytes("30"));
  all.set_display_name("d");
  all.set_locale("l");
  all.mutable_screen()->set_hdr(true);
  // Like the other parts left at their defaults below, this is written as a key and length 00.
  all.add_decoders(DecoderCaps{});
  all.mutable_audio()->set_playback(true);
  all.set_resume_token(bytes("01"));
  all.mutable_trace();
  all.mutable_settings()->set_audio(true);
  all.set_terminal_service_id(bytes("02"));
  all.set_view_only(true);
  all.set_sealed_identity_proof(bytes("03"));
  all.mutable_screen_caps();
  // 1200 is 9 * 128 + 48, so it is written b0 09. With its key 08 the submessage is three bytes
  // long, after the two-byte key 9a 01 of field 19.
  all.mutable_link_limits()->set_max_datagram_bytes(1200);
  all.add_extensions(ExtensionOffer{});
  all.set_defer_target_selection(true);
  all.mutable_av_sync();
  all.mutable_device()->set_vm(true);
  all.set_kova_session(bytes("04"));
  expect_wire(all,
              "08 03 12 01 31 18 04 20 02 2A 04 08 01 10 02 32 01 30 3A 01 64 42 01 6C 4A 02 20 01 52 00 "
              "5A 02 08 01 62 01 01 6A 00 72 02 28 01 7A 01 02 80 01 01 8A 01 01 03 92 01 00 "
              "9a 01 03 08 b0 09 a2 01 00 a8 01 01 b2 01 00 ba 01 02 10 01 c2 01 01 04");
}

// A submessage that occurs twice is merged field by field and not replaced, so hdr from the first
// entry survives the second. It is written back as one entry of four bytes.
TEST(HelloWire, SecondScreenEntryMergesIntoTheFirst) {
  ViewerHello merged;
  merged.mutable_screen()->set_hdr(true);
  merged.mutable_screen()->set_touch_only(true);
  expect_reads_as("4a 02 20 01 4a 02 28 01", merged, "4a 04 20 01 28 01");
}

TEST(HelloWire, ViewerScreenFloats) {
  ViewerScreen negative;
  // Negative zero has its sign bit set, so preserving writes it, with the sign in the last byte
  // because floats are little-endian. Strict treats it as zero and writes nothing.
  negative.set_scale(-0.0f);
  EXPECT_EQ(hex(negative.encode(Profile::Preserving)), "15 00 00 00 80");
  EXPECT_EQ(negative.encode(Profile::Strict), "");
  ViewerScreen positive;
  positive.set_scale(0.0f);
  expect_wire(positive, "");
  EXPECT_TRUE(negative == positive);
  // The two zeros compare equal, so they must hash alike although preserving encodes them
  // differently.
  EXPECT_EQ(negative.hash(), positive.hash());

  ViewerScreen nan;
  nan.set_refresh_hz(std::numeric_limits<float>::quiet_NaN());
  // Only the encoding is checked, because a NaN never equals itself and a comparison after
  // decoding would fail. The next lines show the same for a plain copy.
  for (Profile p : kProfiles) EXPECT_EQ(hex(nan.encode(p)), "1d 00 00 c0 7f");
  const ViewerScreen copy = nan;
  EXPECT_FALSE(copy == nan);

  ViewerScreen screen;
  screen.mutable_pixels()->set_width(2);
  // 2.0 is 40000000 and 120.0 is 42f00000 as bit patterns, each written with the lowest byte
  // first.
  screen.set_scale(2.0f);
  screen.set_refresh_hz(120.0f);
  expect_wire(screen, "0a 02 08 02 15 00 00 00 40 1d 00 00 f0 42");
}

TEST(HelloWire, PackedListsAcceptBothForms) {
  AudioCaps rates;
  // 48000 is 2 * 16384 + 119 * 128, written 80 f7 02. 44100 also takes three bytes, which gives
  // the packed length 06.
  rates.set_sample_rates({48000, 44100});
  expect_wire(rates, "1a 06 80 f7 02 c4 d8 02");
  expect_reads_as("18 80 f7 02 18 c4 d8 02", rates, "1a 06 80 f7 02 c4 d8 02");
  // A packed run under key 1a followed by a single element under key 18: both belong to field 3
  // and are appended in the order they arrive.
  expect_reads_as("1a 03 80 f7 02 18 c4 d8 02", rates, "1a 06 80 f7 02 c4 d8 02");
  AudioCaps reversed;
  reversed.set_sample_rates({44100, 48000});
  // Lists compare in order, so the same rates the other way round are a different value.
  EXPECT_FALSE(rates == reversed);
  expect_reads_as("18 c4 d8 02 1a 03 80 f7 02", reversed, "1a 06 c4 d8 02 80 f7 02");

  DecoderCaps chroma;
  chroma.set_chroma({Chroma::CHROMA_420, Chroma::CHROMA_444});
  expect_wire(chroma, "12 02 01 02");
  DecoderCaps odd;
  // An enum number without a name stays in the list as it is, even when it arrives unpacked, and
  // strict keeps it too.
  odd.set_chroma({kova_wire::enum_from_number<Chroma>(7)});
  expect_reads_as("10 07", odd, "12 01 07");
  EXPECT_EQ(kova_wire::enum_number(decoded<DecoderCaps>(bytes("12 01 07"), Profile::Strict).chroma()[0]), 7);

  HostHello methods;
  // Two single entries under key 48 are written back as one packed field with key 4a and length
  // 02.
  methods.set_auth_methods({AuthMethod::AUTH_METHOD_PASSWORD, AuthMethod::AUTH_METHOD_DEVICE_GRANT});
  expect_reads_as("48 02 48 04", methods, "4a 02 02 04");
}

TEST(HelloWire, DecoderCapsReservedNumber) {
  const auto& names = DecoderCaps::names_table();
  // The number and the old name are both reserved, while a lookup by that number finds no field.
  EXPECT_TRUE(names.is_reserved(8));
  EXPECT_TRUE(names.is_reserved("tile_cache_kib"));
  EXPECT_EQ(names.find(8), nullptr);
  // Number 8 on the wire is an unknown field like any other.
  expect_unknown_kept<DecoderCaps>("40 05 08 01", "08 01 40 05", "08 01");

  DecoderCaps all;
  all.set_codec(Codec::CODEC_H265);
  // A list of one is still packed, so it carries a length: 12 01 01 and not 10 01.
  all.set_chroma({Chroma::CHROMA_420});
  all.set_max_bit_depth(10);
  all.set_hardware(true);
  all.mutable_max_size()->set_width(1);
  all.set_max_fps(60);
  all.set_max_instances(2);
  expect_wire(all, "08 02 12 01 01 18 0a 20 01 2a 02 08 01 30 3c 38 02");
}

// Covers messages made of plain fields only; those left at zero are missing from the bytes.
TEST(HelloWire, SmallMessages) {
  DeviceClass device;
  device.set_logical_cpus(8);
  device.set_vm(true);
  device.set_hardware_video_decode(true);
  device.set_hardware_video_encode(true);
  expect_wire(device, "08 08 10 01 18 01 20 01");

  LinkLimits limits;
  limits.set_max_datagram_bytes(1200);
  limits.set_generation(3);
  expect_wire(limits, "08 b0 09 10 03");

  // No sample rates are set, and an empty list writes nothing, so the bytes go from field 2
  // straight to field 4.
  AudioCaps audio;
  audio.set_playback(true);
  audio.set_microphone(true);
  audio.set_opus_inband_fec(true);
  expect_wire(audio, "08 01 10 01 20 01");
}

TEST(HelloWire, HostHelloFields) {
  HostHello all;
  all.set_protocol_minor(1);
  all.set_app_version("a");
  all.set_platform(Platform::PLATFORM_MACOS);
  all.set_hostname("h");
  all.set_os_version("o");
  FeatureVersion fv;
  // The version stays at zero and is left out, so the element is two bytes long, 08 0E.
  fv.set_feature(Feature::FEATURE_CHAT);
  all.add_features(fv);
  all.set_device_cert(bytes("30"));
  all.set_session_id(bytes("EE"));
  all.set_auth_methods({AuthMethod::AUTH_METHOD_APPROVAL});
  all.mutable_trace();
  all.mutable_link_limits();
  all.set_opaque_suite(1);
  all.mutable_screen_caps();
  all.add_extensions(ExtensionOffer{});
  expect_wire(all,
              "08 01 12 01 61 18 01 22 01 68 2A 01 6F 32 02 08 0E 3A 01 30 42 01 EE 4A 01 01 52 00 5A 00 60 01 "
              "6a 00 72 00");

  HostHello cleared = all;
  // Sets a value before clearing, so the reads below would show a stale 4 if clearing only dropped
  // the presence flag.
  cleared.mutable_link_limits()->set_generation(4);
  cleared.clear_link_limits();
  EXPECT_FALSE(cleared.has_link_limits());
  EXPECT_EQ(cleared.link_limits().max_datagram_bytes(), 0u);
  EXPECT_EQ(cleared.link_limits().generation(), 0u);
  // The original keeps its link_limits: clearing them in the copy must not reach it.
  EXPECT_TRUE(all.has_link_limits());
}

// The hellos share their storage between copies; a change through one copy
// never shows through another.
TEST(HelloWire, CopiesAreIndependent) {
  ViewerHello original;
  original.set_app_version("1.0");
  ViewerHello copy = original;
  EXPECT_TRUE(copy == original);
  // The first write through a copy has to separate it from the original before anything changes.
  copy.set_view_only(true);
  EXPECT_FALSE(original.view_only());
  EXPECT_FALSE(copy == original);

  HostHello host;
  HostHello host_copy = host;
  // The same rule for merge, which writes without going through a setter. 22 01 68 sets the
  // hostname to "h".
  ASSERT_TRUE(host_copy.merge(bytes("22 01 68"), Profile::Preserving).has_value());
  EXPECT_EQ(host.hostname(), "");
  EXPECT_EQ(host_copy.hostname(), "h");
  // A fresh hello must still equal the untouched one, so the merge cannot have altered a default
  // state that both might share.
  EXPECT_TRUE(HostHello{} == host);
}

TEST(HelloWire, SecretsNeverShowInText) {
  const std::pair<const kova_wire::MessageNames*, std::string_view> secrets[] = {
      {&ViewerHello::names_table(), "resume_token"},
      {&ViewerHello::names_table(), "sealed_identity_proof"},
      {&ViewerHello::names_table(), "kova_session"},
  };
  for (const auto& [names, field] : secrets) {
    const kova_wire::FieldName* f = names->find(field);
    ASSERT_NE(f, nullptr) << field;
    EXPECT_TRUE(f->redacted) << field;
  }
  // The certificate is not marked, which shows that the flag is set field by field.
  EXPECT_FALSE(ViewerHello::names_table().find("device_cert")->redacted);

  ViewerHello hello;
  // Recognisable words as values, so that a plain search of the text finds any that slip through.
  hello.set_resume_token("RESUMESECRET");
  hello.set_sealed_identity_proof("PROOFSECRET");
  hello.set_kova_session("HANDLESECRET");
  hello.set_display_name("Ada's iPad");
  const std::string text = hello.to_text();
  EXPECT_EQ(text.find("RESUMESECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("PROOFSECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("HANDLESECRET"), std::string::npos) << text;
  // Searching for the first three letters avoids depending on how the apostrophe is rendered, and
  // shows that ordinary fields still appear.
  EXPECT_NE(text.find("Ada"), std::string::npos) << text;
}

TEST(HelloWire, JsonNames) {
  // JSON names drop the underscores and capitalise the letter after each one, so kova_session
  // becomes kovaSession, while a single word such as vm stays as it is.
  EXPECT_EQ(ViewerHello::names_table().find(24)->json_name, "kovaSession");
  EXPECT_EQ(ViewerHello::names_table().find(21)->json_name, "deferTargetSelection");
  EXPECT_EQ(HostHello::names_table().find(9)->json_name, "authMethods");
  EXPECT_EQ(ViewerScreen::names_table().find(3)->json_name, "refreshHz");
  EXPECT_EQ(DeviceClass::names_table().find(2)->json_name, "vm");
  EXPECT_EQ(ViewerHello::names_table().full_name, "kova.v1.ViewerHello");
}

}  // namespace
}  // namespace kova::v1
