// Host and viewer statistics on the wire.
#include <gtest/gtest.h>

#include <cmath>

#include "kova/v1/hello.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/stats.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"
#include "wire_bytes.hpp"

namespace kova::v1 {
namespace {

using namespace kova_test;

// No input bytes are needed for a valid message: every field read here falls back to zero, empty
// text or false, and the four sub-messages count as absent.
TEST(StatsWire, EmptyHostStats) {
  expect_wire(HostStats{}, "");
  const HostStats s = from_hex<HostStats>("");
  EXPECT_EQ(s.capture_fps(), 0u);
  EXPECT_TRUE(s.encoder().empty());
  EXPECT_TRUE(s.path().empty());
  EXPECT_FALSE(s.hardware());
  EXPECT_FALSE(s.direct());
  EXPECT_FALSE(s.has_device());
  EXPECT_FALSE(s.has_resources());
  EXPECT_FALSE(s.has_video());
  EXPECT_FALSE(s.has_rate());
}

// Separates an empty sub-message from a missing one. Both read as defaults, so only the has_
// methods, equality and the bytes tell them apart.
TEST(StatsWire, SubMessagePresence) {
  HostStats with_rate;
  with_rate.mutable_rate();
  expect_wire(with_rate, "b2 01 00");
  const HostStats back = from_hex<HostStats>("b2 01 00");
  EXPECT_TRUE(back.has_rate());
  EXPECT_TRUE(back.rate().mode().empty());
  EXPECT_FALSE(back == HostStats{});

  // Reading through an absent sub-message gives default values and needs no check beforehand. The
  // last line makes sure that reading did not create it.
  const HostStats without;
  EXPECT_EQ(without.video().width(), 0u);
  EXPECT_TRUE(without.video().rate_control().empty());
  EXPECT_EQ(without.video().chroma(), Chroma::CHROMA_UNSPECIFIED);
  EXPECT_FALSE(without.has_video());

  HostStats all;
  all.mutable_device();
  all.mutable_resources();
  all.mutable_video();
  all.mutable_rate();
  // The four tags are fields 19 to 22, each two bytes long, followed by a zero length.
  expect_wire(all, "9a 01 00 a2 01 00 aa 01 00 b2 01 00");
}

// Negative zero equals zero but has its sign bit set. The preserving profile writes it, while the
// strict profile, whose bytes are the last argument, treats it as the default and leaves it out.
TEST(StatsWire, LossZeroSign) {
  HostStats neg;
  neg.set_loss_pct(-0.0f);
  expect_wire(neg, "3d 00 00 00 80", "");
  HostStats pos;
  pos.set_loss_pct(0.0f);
  expect_wire(pos, "");
  EXPECT_TRUE(neg == pos);
  // Since the two compare equal, their hashes have to match too, or hashed containers would break.
  EXPECT_EQ(neg.hash(), pos.hash());
  // Comparing with == cannot see the sign of a zero, so the bit is read directly.
  EXPECT_TRUE(std::signbit(from_hex<HostStats>("3d 00 00 00 80").loss_pct()));
}

// Fixes the layout of scalars, floats, text and sub-messages together. Floats are four bytes with
// the lowest first, so 1.0 is 00 00 80 3f; integers are varints, so 8000 is c0 3e (64 plus 62
// times 128).
TEST(StatsWire, FullHostStats) {
  HostStats s;
  s.set_capture_fps(60);
  s.set_encode_ms_p50(1.0f);
  s.set_encode_ms_p95(2.0f);
  s.set_target_kbps(8000);
  s.set_sent_kbps(7000);
  s.set_fec_kbps(500);
  s.set_loss_pct(0.5f);
  s.set_rtt_ms(2.0f);
  s.set_queue_delay_ms(1.0f);
  s.set_frames_skipped(3);
  s.set_encoder("vt");
  s.set_hardware(true);
  s.set_cpu_pct(0.5f);
  s.set_direct(true);
  s.set_path("direct-udp");
  s.set_cpu_budget_pct(1.0f);
  s.set_steal_pct(0.5f);
  s.set_governor_level(2);
  // Each sub-message gets one field, enough to show its length and contents. The memory size, 2 to
  // the power 34, takes five varint bytes and would be lost in 32 bits.
  s.mutable_device()->set_logical_cpus(8);
  s.mutable_resources()->set_memory_total_bytes(1ull << 34);
  s.mutable_video()->set_chroma(Chroma::CHROMA_420);
  s.mutable_rate()->set_limiter("competitive");
  s.set_capture_restarts(1);
  expect_wire(s,
              "08 3c 15 00 00 80 3f 1d 00 00 00 40 20 c0 3e 28 d8 36 30 f4 03"
              " 3d 00 00 00 3f 45 00 00 00 40 4d 00 00 80 3f 50 03 5a 02 76 74 60 01"
              " 6d 00 00 00 3f 70 01 7a 0a 64 69 72 65 63 74 2d 75 64 70"
              " 85 01 00 00 80 3f 8d 01 00 00 00 3f 90 01 02"
              " 9a 01 02 08 08 a2 01 06 18 80 80 80 80 40 aa 01 03 88 01 01"
              " b2 01 0d 12 0b 63 6f 6d 70 65 74 69 74 69 76 65 b8 01 01");
}

TEST(StatsWire, PipelineAndResources) {
  // An unlisted chroma number is kept and written back as it came.
  const HostVideoPipeline p = from_hex<HostVideoPipeline>("88 01 07");
  EXPECT_EQ(kova_wire::enum_number(p.chroma()), 7);
  expect_wire(p, "88 01 07");

  HostVideoPipeline full;
  full.set_captured_fps(1.0f);
  // Set second but written last, because the output follows field numbers (this is field 27) and
  // not the order of the calls.
  full.set_capture_delay_ms_max(-2.0f);
  full.set_native_height(1080);
  full.set_rate_control("cbr");
  expect_wire(full, "0d 00 00 80 3f 9a 01 03 63 62 72 c0 01 b8 08 dd 01 00 00 00 c0");

  HostResources r;
  r.set_cpu_total_pct(50.0f);
  r.set_memory_total_bytes(1ull << 36);
  // The added 1 makes the lowest bit matter: a detour through a float would round it away. In the
  // bytes it is the 81 that opens the value.
  r.set_memory_used_bytes((1ull << 35) + 1);
  r.set_disk_kova_bytes(5);
  expect_wire(r, "0d 00 00 48 42 18 80 80 80 80 80 02 20 81 80 80 80 80 01 40 05");
  EXPECT_EQ(decoded<HostResources>(r.encode(kStrict)).memory_used_bytes(), (1ull << 35) + 1);
}

// These fields are plain strings and not enums, so words outside a fixed set must pass unchanged.
// A consumer therefore has to cope with values it does not know.
TEST(StatsWire, FreeTextIsKept) {
  HostRateControl r;
  r.set_mode("warp");
  r.set_limiter("sunspots");
  r.set_fps_limiter("viewer");
  r.set_loss_limit_hold_s(1.0f);
  r.set_random_loss_pct(0.5f);
  expect_wire(r,
              "0a 04 77 61 72 70 12 08 73 75 6e 73 70 6f 74 73 25 00 00 80 3f"
              " 3a 06 76 69 65 77 65 72 4d 00 00 00 3f");
}

TEST(StatsWire, ViewerStats) {
  expect_wire(ViewerStats{}, "");
  ViewerMessage carried;
  // The carrier records which member is set, so empty statistics still arrive as a stats message.
  carried.mutable_stats();
  expect_wire(carried, "82 01 00");
  EXPECT_EQ(from_hex<ViewerMessage>("82 01 00").msg_case(), ViewerMessage::MsgCase::kStats);

  ViewerStats zero_cap;
  // A cap of 0 is the same as no cap on the wire; a reader cannot tell the two apart.
  zero_cap.set_max_fps(0);
  expect_wire(zero_cap, "");

  ViewerStats jitter;
  // The negative zero rule again, on field 10 of the viewer's message: one profile writes it, yet
  // the message still equals an empty one.
  jitter.set_jitter_ms(-0.0f);
  expect_wire(jitter, "55 00 00 00 80", "");
  EXPECT_TRUE(jitter == ViewerStats{});

  // Sets scattered fields, so gaps in the numbering show that unset fields leave nothing behind.
  ViewerStats s;
  s.set_decode_ms_p50(1.0f);
  s.set_presented_fps(60);
  s.set_capture_to_present_ms_p95(2.0f);
  s.set_frames_unrecoverable(1);
  s.set_cpu_pct(0.5f);
  s.set_max_fps(30);
  expect_wire(s, "0d 00 00 80 3f 18 3c 35 00 00 00 40 48 01 65 00 00 00 3f 68 1e");
  // Field 14 is unknown: kept after field 13 by the preserving profile.
  expect_reencode<ViewerStats>("70 01 68 1e", "68 1e 70 01", "68 1e");
}

TEST(StatsWire, CarriersAndDeviceClass) {
  HostMessage stats;
  // One chained call creates both levels. The inner flag takes 2 bytes, the device around it 5,
  // and that 5 is the length in the outer message.
  stats.mutable_stats()->mutable_device()->set_vm(true);
  expect_wire(stats, "8a 01 05 9a 01 02 10 01");
}

TEST(StatsWire, CopiesAreIndependent) {
  HostStats a;
  a.set_encoder("x");
  a.mutable_video()->set_width(10);
  // The change is made two levels down, in a sub-message that both copies hold. It must separate
  // that level as well as the outer one.
  HostStats b = a;
  EXPECT_TRUE(a == b);
  b.mutable_video()->set_width(20);
  EXPECT_EQ(a.video().width(), 10u);
  // A sub-message copied out by value is independent of its parent, so writing to it leaves the
  // parent's height at 0.
  HostVideoPipeline p = a.video();
  p.set_height(3);
  EXPECT_EQ(a.video().height(), 0u);
}

}  // namespace
}  // namespace kova::v1
