// Video stream announcements, stops and video control on the wire.
#include <gtest/gtest.h>

#include <algorithm>

#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/video.kova.hpp"
#include "wire_bytes.hpp"

namespace kova::v1 {
namespace {

using namespace kova_test;

TEST(VideoWire, ControlMembersAreWrittenAtAnyValue) {
  // In each row, wire is both the expected encoding and the input decoded afterwards, so one
  // string checks both directions.
  struct Case {
    const char* name;
    VideoControl msg;
    const char* wire;
    VideoControl::OpCase op;
  };
  // Builds a filled message inside an expression, so that each table row can hold its own finished
  // value.
  auto make = [](auto&& fill) {
    VideoControl c;
    fill(c);
    return c;
  };
  // Row positions matter: the comparisons after the loop use rows 0, 1 and 4, so a new row belongs
  // at the end.
  const Case cases[] = {
      {"none", VideoControl{}, "", VideoControl::OpCase::kNotSet},
      {"pause false", make([](VideoControl& c) { c.set_pause(false); }), "18 00", VideoControl::OpCase::kPause},
      {"max_fps 0", make([](VideoControl& c) { c.set_max_fps(0); }), "28 00", VideoControl::OpCase::kMaxFps},
      {"key frame", make([](VideoControl& c) { c.set_stream(2);
                    c.set_key_frame(true); }), "08 02 10 01",
       VideoControl::OpCase::kKeyFrame},
      {"resume false", make([](VideoControl& c) { c.set_resume(false); }), "20 00", VideoControl::OpCase::kResume},
      {"max_fps 30", make([](VideoControl& c) { c.set_stream(1);
                    c.set_max_fps(30); }), "08 01 28 1e",
       VideoControl::OpCase::kMaxFps},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.msg.op_case(), c.op);
    expect_wire(c.msg, c.wire);
    EXPECT_EQ(from_hex<VideoControl>(c.wire).op_case(), c.op);
  }
  // The member is part of the value, also at its zero value.
  EXPECT_FALSE(cases[0].msg == cases[1].msg);
  // Pause false and resume false hold the same value and differ in the member alone, yet they are
  // different commands.
  EXPECT_FALSE(cases[1].msg == cases[4].msg);
}

// The key frame request comes first and the rate limit of 30 (1e) second, so the limit is what
// remains. Re-encoding writes the winner only, in both profiles.
TEST(VideoWire, LastOpOnTheWireWins) {
  const VideoControl c = from_hex<VideoControl>("10 01 28 1e");
  EXPECT_EQ(c.op_case(), VideoControl::OpCase::kMaxFps);
  EXPECT_EQ(c.max_fps(), 30u);
  EXPECT_FALSE(c.key_frame());
  expect_reencode<VideoControl>("10 01 28 1e", "28 1e", "28 1e");
}

// Setting resume discards the earlier limit, so max_fps() reads 0 again and no field 5 is written.
TEST(VideoWire, SettingAnotherOpDropsThePrevious) {
  VideoControl c;
  c.set_max_fps(15);
  c.set_resume(true);
  EXPECT_EQ(c.op_case(), VideoControl::OpCase::kResume);
  EXPECT_EQ(c.max_fps(), 0u);
  expect_wire(c, "20 01");
  // Clearing the op is the way back to no member at all. Setting one to false or 0 would still
  // select it.
  c.clear_op();
  EXPECT_EQ(c.op_case(), VideoControl::OpCase::kNotSet);
  expect_wire(c, "");
}

TEST(VideoWire, StreamStartFields) {
  VideoStreamStart s;
  s.set_stream(1);
  // This id needs four varint bytes: 6 + 34 * 128 + 32 * 16384 + 33 * 2097152 is 69734662, written
  // 86 a2 a0 21.
  s.set_display(69734662);
  s.set_codec(Codec::CODEC_H265);
  s.set_profile("main");
  s.set_chroma(Chroma::CHROMA_444);
  s.set_bit_depth(10);
  s.mutable_size()->set_width(1920);
  s.mutable_size()->set_height(1080);
  // A single -1 takes ten varint bytes, which with its tag makes the source 11 bytes (0b) long.
  s.mutable_source()->set_x(-1);
  s.set_color_space(ColorSpace::COLOR_SPACE_BT2020_PQ);
  s.set_full_range(true);
  s.set_ltr(true);
  s.set_intra_refresh(true);
  s.set_epoch(4);
  s.set_screen_epoch(5);
  // The explicit length 2 is needed because the text starts with a zero byte. Built from the
  // literal alone, the string would be empty and the field would disappear.
  s.set_media_clock_id(std::string("\x00\xff", 2));
  // Field 16 is the first number whose tag needs two bytes: 16 * 8 is 128, written 80 01.
  s.set_sync_group(6);
  expect_wire(s,
              "08 01 10 86 a2 a0 21 18 02 22 04 6d 61 69 6e 28 02 30 0a"
              " 3a 06 08 80 0f 10 b8 08 42 0b 08 ff ff ff ff ff ff ff ff ff 01"
              " 48 04 50 01 58 01 60 01 68 04 70 05 7a 02 00 ff 80 01 06");
}

// A bytes field has no presence of its own here, so setting it to an empty string is the same as
// leaving it unset.
TEST(VideoWire, StreamStartPresenceAndBytes) {
  VideoStreamStart s;
  s.set_media_clock_id("");
  expect_wire(s, "");
  s.set_media_clock_id("\x01");
  expect_wire(s, "7a 01 01");

  // A message field does have presence. An empty size is written, read back as present, and makes
  // the two messages unequal although both sizes read as 0 by 0.
  VideoStreamStart sized;
  sized.mutable_size();
  expect_wire(sized, "3a 00");
  EXPECT_TRUE(from_hex<VideoStreamStart>("3a 00").has_size());
  const VideoStreamStart unsized = from_hex<VideoStreamStart>("");
  EXPECT_FALSE(unsized.has_size());
  EXPECT_EQ(unsized.size().width(), 0u);
  EXPECT_EQ(unsized.size().height(), 0u);
  EXPECT_FALSE(sized == unsized);
}

// Codec number 9 is passed through unchanged instead of being reset to the default.
TEST(VideoWire, UnlistedCodecIsKept) {
  const VideoStreamStart s = from_hex<VideoStreamStart>("18 09");
  EXPECT_EQ(kova_wire::enum_number(s.codec()), 9);
  expect_wire(s, "18 09");
}

// Stream 0 is the default value, so a stop for it is an empty message and a reader cannot tell it
// from a stop with no stream set.
TEST(VideoWire, StopOfStreamZero) {
  expect_wire(VideoStreamStop{}, "");
  EXPECT_EQ(from_hex<VideoStreamStop>("").stream(), 0u);
  VideoStreamStop s;
  s.set_stream(3);
  expect_wire(s, "08 03");
}

// A reserved name is not a field, so find() returns null for it. is_reserved() is what separates a
// retired name from one that was never known.
TEST(VideoWire, StartReservesRetiredNames) {
  const auto& names = VideoStreamStart::names_table();
  EXPECT_TRUE(names.is_reserved(std::string_view("layer")));
  EXPECT_TRUE(names.is_reserved(std::string_view("parent_stream")));
  EXPECT_EQ(names.find(std::string_view("layer")), nullptr);
  EXPECT_EQ(VideoStreamStart::kFullName, "kova.v1.VideoStreamStart");
}

TEST(VideoWire, EnvelopeCases) {
  HostMessage start;
  start.mutable_video_start();
  expect_wire(start, "2a 00");
  HostMessage stop;
  // The stop is two bytes long, and the envelope puts its tag 32 and that length in front.
  stop.mutable_video_stop()->set_stream(1);
  expect_wire(stop, "32 02 08 01");
}

TEST(VideoWire, CopiesOfStreamStartAreIndependent) {
  VideoStreamStart a;
  a.set_profile("high");
  VideoStreamStart b = a;
  EXPECT_TRUE(a == b);
  // Making the size present in b must not make it present in a, even though b began as a copy.
  b.mutable_size()->set_width(4);
  EXPECT_FALSE(a.has_size());
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace kova::v1
