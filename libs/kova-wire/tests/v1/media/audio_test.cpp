// Audio stream announcements, voice-call signalling and audio/video
// synchronisation on the wire.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kova/v1/audio.kova.hpp"
#include "kova/v1/avsync.kova.hpp"
#include "kova/v1/hello.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"
#include "wire_bytes.hpp"

namespace kova::v1 {
namespace {

using namespace kova_test;

TEST(AudioWire, StreamStart) {
  AudioStreamStart s;
  s.set_stream(1);
  // 48000 is 80 f7 02 as a varint: 0x77 * 128 + 2 * 16384 = 15232 + 32768.
  s.set_sample_rate(48000);
  s.set_channels(2);
  s.set_frame_ms(10);
  s.set_voice(false);
  expect_wire(s, "08 01 10 80 f7 02 18 02 20 0a");

  // Continues from the shorter message, where voice = false was left out; the added fields follow
  // the first four by number. The clock holds just its sample index, 960 = c0 07, and so is three
  // bytes long.
  AudioStreamStart full = s;
  full.set_voice(true);
  full.set_epoch(3);
  full.mutable_clock()->set_sample_index(960);
  full.set_sync_group(4);
  full.set_pre_skip_samples(312);
  expect_wire(full, "08 01 10 80 f7 02 18 02 20 0a 28 01 30 03 3a 03 20 c0 07 40 04 48 b8 02");
}

// An anchor with nothing set is still present. Reading an absent clock gives an equal, default
// anchor, so the two cases differ in has_clock() and in message equality, not in the values read.
TEST(AudioWire, ClockPresence) {
  AudioStreamStart with_clock;
  with_clock.mutable_clock();
  expect_wire(with_clock, "3a 00");
  EXPECT_TRUE(from_hex<AudioStreamStart>("3a 00").has_clock());
  const AudioStreamStart without = from_hex<AudioStreamStart>("");
  EXPECT_FALSE(without.has_clock());
  EXPECT_TRUE(without.clock() == AudioClockAnchor{});
  EXPECT_FALSE(with_clock == without);
  // A second clock merges into the first.
  const AudioStreamStart merged = from_hex<AudioStreamStart>("3a 02 08 05 3a 02 10 06");
  EXPECT_EQ(merged.clock().stream(), 5u);
  EXPECT_EQ(merged.clock().epoch(), 6u);
}

// Stream 0 is the default, so stopping it is an empty payload, and the reader must take an empty
// payload as stream 0.
TEST(AudioWire, StopOfStreamZero) {
  expect_wire(AudioStreamStop{}, "");
  EXPECT_EQ(from_hex<AudioStreamStop>("").stream(), 0u);
}

// A step is a bool inside a oneof, and which member is set matters more than its value: accept =
// false is still an accept, written as 10 00.
TEST(AudioWire, VoiceCallSteps) {
  struct Case {
    const char* name;
    // Points to the setter under test, so one loop can drive the four steps; it is called on a
    // fresh VoiceCall for each row.
    void (VoiceCall::*set)(bool);
    bool value;
    VoiceCall::OpCase op;
    const char* wire;
  };
  const Case cases[] = {
      {"request", &VoiceCall::set_request, true, VoiceCall::OpCase::kRequest, "08 01"},
      {"accept false", &VoiceCall::set_accept, false, VoiceCall::OpCase::kAccept, "10 00"},
      {"decline false", &VoiceCall::set_decline, false, VoiceCall::OpCase::kDecline, "18 00"},
      {"hang up", &VoiceCall::set_hang_up, true, VoiceCall::OpCase::kHangUp, "20 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceCall v;
    (v.*c.set)(c.value);
    EXPECT_EQ(v.op_case(), c.op);
    expect_wire(v, c.wire);
    EXPECT_EQ(from_hex<VoiceCall>(c.wire).op_case(), c.op);
    EXPECT_FALSE(v == VoiceCall{});
  }
  // Both hold false, yet they are different steps and must not compare equal.
  VoiceCall accept_false;
  accept_false.set_accept(false);
  VoiceCall decline_false;
  decline_false.set_decline(false);
  EXPECT_FALSE(accept_false == decline_false);

  expect_wire(VoiceCall{}, "");
  const VoiceCall none = from_hex<VoiceCall>("");
  EXPECT_EQ(none.op_case(), VoiceCall::OpCase::kNotSet);
  // With no step set the four getters read false, the same as a step set to false, so op_case() is
  // what tells them apart.
  EXPECT_FALSE(none.request() || none.accept() || none.decline() || none.hang_up());
}

// The later step replaces the earlier one both when read from the wire and when set in code;
// request() then falls back to false.
TEST(AudioWire, VoiceCallLastStepWins) {
  const VoiceCall v = from_hex<VoiceCall>("08 01 20 01");
  EXPECT_EQ(v.op_case(), VoiceCall::OpCase::kHangUp);
  EXPECT_FALSE(v.request());
  VoiceCall set;
  set.set_request(true);
  set.set_accept(true);
  EXPECT_EQ(set.op_case(), VoiceCall::OpCase::kAccept);
  EXPECT_FALSE(set.request());
  expect_wire(set, "10 01");
}

TEST(AudioWire, EnvelopeCases) {
  HostMessage start;
  start.mutable_audio_start();
  expect_wire(start, "3a 00");
  HostMessage stop;
  stop.mutable_audio_stop();
  expect_wire(stop, "42 00");
  ViewerMessage voice;
  // The selected step makes the payload two bytes, 18 00, even though its value is false. The
  // host's voice member below has no step chosen and stays empty.
  voice.mutable_voice()->set_decline(false);
  expect_wire(voice, "72 02 18 00");
  HostMessage host_voice;
  host_voice.mutable_voice();
  expect_wire(host_voice, "7a 00");
}

TEST(AvSyncWire, Anchor) {
  expect_wire(AudioClockAnchor{}, "");
  AudioClockAnchor zero;
  // A positive zero drift equals the default, so it is left out.
  zero.set_sample_rate_ppm(0.0);
  expect_wire(zero, "");

  AudioClockAnchor a;
  a.set_stream(1);
  a.set_epoch(2);
  a.set_media_clock_id("\x07");
  // 2^35 is the first value to need six varint bytes: five 80 bytes for the low 35 bits, then 01.
  a.set_sample_index(1ull << 35);
  a.set_origin_us(5);
  // A double is eight fixed bytes, lowest first: -12.5 is c029000000000000, so the sign and
  // exponent come last, as 29 c0.
  a.set_sample_rate_ppm(-12.5);
  expect_wire(a, "08 01 10 02 1a 01 07 20 80 80 80 80 80 01 28 05 31 00 00 00 00 00 00 29 c0");

  AudioClockAnchor neg;
  // Negative zero is written by the preserving profile and left out by the strict one, as for
  // floats, though it compares equal to the default.
  neg.set_sample_rate_ppm(-0.0);
  expect_wire(neg, "31 00 00 00 00 00 00 00 80", "");
  EXPECT_TRUE(std::signbit(from_hex<AudioClockAnchor>("31 00 00 00 00 00 00 00 80").sample_rate_ppm()));
}

TEST(AvSyncWire, MediaClock) {
  MediaClock c;
  c.set_origin_now_us(1000);
  expect_wire(c, "10 e8 07");

  MediaClock with_anchor;
  // A default anchor in the list is written as 1a 00 and counts as one element when read back; it
  // is not skipped.
  with_anchor.add_audio(AudioClockAnchor{});
  expect_wire(with_anchor, "1a 00");
  const MediaClock back = from_hex<MediaClock>("1a 00");
  ASSERT_EQ(back.audio_size(), 1u);
  EXPECT_TRUE(back.audio()[0] == AudioClockAnchor{});

  MediaClock full;
  full.set_id("ck");
  AvSyncGroup g;
  g.set_id(1);
  g.set_audio_stream(2);
  // The order 3, 1, 2 is kept as given; the numbers are not sorted.
  g.set_video_streams({3, 1, 2});
  g.set_video_region_playing(true);
  full.add_groups(g);
  expect_wire(full, "0a 02 63 6b 22 0b 08 01 10 02 1a 03 03 01 02 20 01");
}

// One key per stream number is accepted as well as the packed form. Both give equal messages, and
// encoding uses the packed one.
TEST(AvSyncWire, GroupStreamsPackedOrNot) {
  AvSyncGroup g;
  g.set_video_streams({3, 1, 2});
  expect_wire(g, "1a 03 03 01 02");
  expect_reencode<AvSyncGroup>("18 03 18 01 18 02", "1a 03 03 01 02", "1a 03 03 01 02");
  EXPECT_TRUE(from_hex<AvSyncGroup>("18 03 18 01 18 02") == g);
}

// Sending empty capabilities differs from sending none: in the hello they are field 22, b2 01 00,
// while an empty hello has no av_sync.
TEST(AvSyncWire, CapsPresenceInHello) {
  expect_wire(AvSyncCaps{}, "");
  ViewerHello hello;
  hello.mutable_av_sync();
  expect_wire(hello, "b2 01 00");
  EXPECT_TRUE(from_hex<ViewerHello>("b2 01 00").has_av_sync());
  EXPECT_FALSE(from_hex<ViewerHello>("").has_av_sync());

  AvSyncCaps c;
  c.set_max_video_delay_ms(250);
  c.set_max_queued_frames(8);
  // 2^21 takes four varint bytes, 80 80 80 01, because three bytes hold just 21 bits.
  c.set_max_queued_bytes(1 << 21);
  c.set_measured_presentation_timing(true);
  expect_wire(c, "08 fa 01 10 08 18 80 80 80 01 20 01");
}

TEST(AvSyncWire, Stats) {
  AvSyncStats s;
  s.set_group(1);
  s.set_mode(AvSyncMode::AV_SYNC_MODE_MEDIA);
  s.set_state(AvSyncState::AV_SYNC_STATE_TRACKING);
  // The times set as floats have the four-byte wire type, so -1.0 is 00 00 80 bf behind key 25;
  // the counters after them are varints.
  s.set_error_ms(-1.0f);
  s.set_error_abs_p95_ms(2.0f);
  s.set_audio_delay_ms(0.5f);
  s.set_video_sync_hold_ms(1.0f);
  s.set_timing_uncertainty_ms(2.0f);
  s.set_matched_markers(3);
  s.set_sync_gated_ms(4);
  s.set_concealed_ms(5);
  s.set_verified(true);
  s.set_hold_capped_ms(6);
  expect_wire(s,
              "08 01 10 02 18 02 25 00 00 80 bf 2d 00 00 00 40 35 00 00 00 3f 3d 00 00 80 3f"
              " 45 00 00 00 40 48 03 50 04 58 05 60 01 68 06");

  // The sign of a zero error decides whether it is written: -0.0 goes out in the preserving
  // profile, while +0.0 is the default in both.
  AvSyncStats neg;
  neg.set_error_ms(-0.0f);
  expect_wire(neg, "25 00 00 00 80", "");
  AvSyncStats pos;
  pos.set_error_ms(0.0f);
  expect_wire(pos, "");

  AvSyncStats nan;
  // NaN differs from zero, so both profiles write it, as one key byte and four value bytes.
  // Checking the size leaves the exact NaN bit pattern open.
  nan.set_error_ms(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nan.encode(kStrict).size(), 5u) << "NaN is written by both profiles";
  EXPECT_EQ(nan.encode(kPreserving).size(), 5u);
  const AvSyncStats copy = nan;
  // NaN is not equal to itself, so even an exact copy compares unequal; equality cannot be used to
  // check such a message.
  EXPECT_FALSE(copy == nan);

  // Mode 9 and state 0x63 = 99 have no names here, but both are kept and written back unchanged.
  const AvSyncStats unlisted = from_hex<AvSyncStats>("10 09 18 63");
  EXPECT_EQ(kova_wire::enum_number(unlisted.mode()), 9);
  EXPECT_EQ(kova_wire::enum_number(unlisted.state()), 99);
  expect_wire(unlisted, "10 09 18 63");
}

// The media clock is field 24 from the viewer and field 30 from the host, so the bytes of one
// envelope do not fit the other.
TEST(AvSyncWire, EnvelopeCases) {
  ViewerMessage clock;
  clock.mutable_media_clock();
  expect_wire(clock, "c2 01 00");
  HostMessage host_clock;
  host_clock.mutable_media_clock();
  expect_wire(host_clock, "f2 01 00");
  ViewerMessage stats;
  stats.mutable_av_sync_stats();
  expect_wire(stats, "ca 01 00");
}

}  // namespace
}  // namespace kova::v1
