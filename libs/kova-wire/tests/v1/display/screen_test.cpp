// The screen path on the wire: capabilities, update headers with their
// operations, tiles and regions, and the flow-control messages.
#include <gtest/gtest.h>

#include <cmath>

#include "kova/v1/hello.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/screen.kova.hpp"
#include "kova/v1/stream_open.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"
#include "wire_bytes.hpp"

namespace kova::v1 {
namespace {

using namespace kova_test;

// A member of the op choice is written even at zero, because its tag is what tells the reader
// which operation was picked. Dropping it as a default would turn a fill with 0 into no operation.
TEST(ScreenWire, OpMembersAtZeroValue) {
  ScreenOp fill;
  fill.set_fill_bgra(0);
  expect_wire(fill, "2d 00 00 00 00");
  const ScreenOp fill_back = from_hex<ScreenOp>("2d 00 00 00 00");
  EXPECT_EQ(fill_back.op_case(), ScreenOp::OpCase::kFillBgra);
  EXPECT_EQ(fill_back.fill_bgra(), 0u);

  // An empty reference still selects its member: tag 1a, length 0.
  ScreenOp ref;
  ref.set_tile_ref("");
  expect_wire(ref, "1a 00");
  EXPECT_EQ(from_hex<ScreenOp>("1a 00").op_case(), ScreenOp::OpCase::kTileRef);

  // The bytes 12 00 belong to the op that holds the tile. A default tile encoded by itself is
  // empty.
  ScreenOp tile;
  tile.mutable_tile();
  expect_wire(tile, "12 00");
  expect_wire(ScreenTile{}, "");

  // Both copy and tile hold default payloads here, so they differ in nothing but the chosen
  // member, and equality has to look at that too.
  ScreenOp copy;
  copy.mutable_copy_source();
  expect_wire(copy, "22 00");
  EXPECT_FALSE(copy == ScreenOp{});
  EXPECT_FALSE(copy == tile);
}

// Getters of members that are not selected return defaults and leave the selection alone. A
// default result therefore proves nothing, and callers have to check op_case() first.
TEST(ScreenWire, ReadingAnotherMemberGivesItsDefault) {
  ScreenOp fill;
  fill.set_fill_bgra(7);
  EXPECT_TRUE(fill.tile() == ScreenTile{});
  EXPECT_EQ(fill.tile().compression(), TileCompression::TILE_COMPRESSION_RAW);
  EXPECT_TRUE(fill.copy_source() == Rect{});
  EXPECT_TRUE(fill.tile_ref().empty());
  EXPECT_EQ(fill.op_case(), ScreenOp::OpCase::kFillBgra);

  // The same holds the other way round, for a scalar read while a message member is selected.
  ScreenOp tile;
  tile.mutable_tile()->set_cache(true);
  EXPECT_EQ(tile.fill_bgra(), 0u);
}

// A different member later in the input replaces the earlier one, so the tile reference aa is gone
// from the value and from both encodings. A lone aa is not valid UTF-8, so tile_ref takes raw
// bytes.
TEST(ScreenWire, LastOpWinsAndSameMessageMemberMerges) {
  const ScreenOp op = from_hex<ScreenOp>("1a 01 aa 22 02 18 04");
  EXPECT_EQ(op.op_case(), ScreenOp::OpCase::kCopySource);
  EXPECT_TRUE(op.tile_ref().empty());
  EXPECT_EQ(op.copy_source().width(), 4u);
  expect_reencode<ScreenOp>("1a 01 aa 22 02 18 04", "22 02 18 04", "22 02 18 04");

  // The same message member twice is merged instead: width 4 comes from the first occurrence and
  // height 5 from the second.
  const ScreenOp merged = from_hex<ScreenOp>("22 02 18 04 22 02 20 05");
  EXPECT_EQ(merged.copy_source().width(), 4u);
  EXPECT_EQ(merged.copy_source().height(), 5u);
  // The tile member follows the same rule, with payload_bytes from the first part and cache from
  // the second.
  const ScreenOp tiles = from_hex<ScreenOp>("12 02 18 09 12 02 28 01");
  EXPECT_EQ(tiles.tile().payload_bytes(), 9u);
  EXPECT_TRUE(tiles.tile().cache());
}

TEST(ScreenWire, OpaqueRedFill) {
  ScreenOp op;
  op.mutable_dest()->set_width(2);
  op.mutable_dest()->set_height(2);
  op.set_fill_bgra(0xFFFF0000u);  // blue 0, green 0, red 255, alpha 255
  // The value is written as four bytes, low byte first, so 0xFFFF0000 becomes 00 00 ff ff: blue,
  // green, red, alpha in stream order.
  EXPECT_EQ(op.fill_bgra(), 4294901760u);
  // dest (field 1) comes before the member.
  expect_wire(op, "0a 04 18 02 20 02 2d 00 00 ff ff");
}

TEST(ScreenWire, UpdateHeader) {
  ScreenUpdateHeader h;
  h.set_stream(1);
  h.set_display(2);
  h.set_epoch(3);
  // The ull suffix matters, as shifting a 32-bit int by 33 is undefined. The value has no bits in
  // its low 32, so a field cut to 32 bits would read 0 and vanish from the wire.
  h.set_update(1ull << 33);
  h.set_base_update(4);
  h.mutable_size()->set_width(64);
  h.mutable_size()->set_height(32);
  h.set_capture_us(5);
  ScreenOp op;
  op.mutable_dest()->set_width(64);
  ScreenTile* tile = op.mutable_tile();
  // The id is 16 raw bytes, written after the length 10 in hex. With the 9 bytes of the other tile
  // fields this gives the tile length 1b, which is 27.
  tile->set_id(std::string(16, '\x11'));
  tile->set_compression(TileCompression::TILE_COMPRESSION_ZSTD);
  tile->set_payload_bytes(100);
  tile->set_decoded_bytes(1024);
  tile->set_cache(true);
  h.add_ops(op);
  ScreenRegion region;
  region.mutable_rect()->set_x(8);
  region.set_video_stream(6);
  region.set_video_epoch(7);
  h.add_regions(region);
  // Touching source without setting anything in it adds the final 52 00, a present but empty
  // message.
  h.mutable_source();
  expect_wire(h,
              "08 01 10 02 18 03 20 80 80 80 80 20 28 04 32 04 08 40 10 20 38 05"
              " 42 21 0a 02 18 40 12 1b 0a 10 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11"
              " 10 02 18 64 20 80 08 28 01"
              " 4a 08 0a 02 08 08 10 06 18 07 52 00");
}

// Presence lets a reader tell a header with no size from one whose size is zero by zero. The first
// is zero bytes long, the second 32 00.
TEST(ScreenWire, UpdateHeaderSizePresence) {
  ScreenUpdateHeader h;
  h.mutable_size();
  expect_wire(h, "32 00");
  EXPECT_TRUE(from_hex<ScreenUpdateHeader>("32 00").has_size());
  EXPECT_FALSE(from_hex<ScreenUpdateHeader>("").has_size());
}

// The kind in field 1 and the header in field 14 are separate values, and the test sets both. An
// empty header still selects its member, as 72 00.
TEST(ScreenWire, StreamOpenCarriesTheHeader) {
  StreamOpen open;
  open.set_kind(StreamKind::STREAM_KIND_SCREEN_UPDATE);
  open.mutable_screen_update();
  expect_wire(open, "08 07 72 00");
  // The header's four bytes hold stream 1 and epoch 2, and the test reads the epoch back through
  // the envelope.
  const StreamOpen back = from_hex<StreamOpen>("08 07 72 04 08 01 18 02");
  EXPECT_EQ(back.detail_case(), StreamOpen::DetailCase::kScreenUpdate);
  EXPECT_EQ(back.screen_update().epoch(), 2u);
}

// The limits are mostly powers of two, which give long varints with a single set bit: 1 << 20 is
// 80 80 40, since 0x40 shifted left by 14 is 2 to the power 20.
TEST(ScreenWire, Caps) {
  ScreenCaps c;
  c.mutable_max_size()->set_width(8192);
  c.set_max_update_bytes(1 << 20);
  c.set_cache_bytes(64 << 20);
  c.set_max_updates_per_second(60);
  c.set_cpu_renderer(true);
  c.set_max_inflight_updates(4);
  c.set_max_inflight_bytes(8 << 20);
  c.set_profile_version(1);
  // This pixel limit does not fit in 32 bits, so it checks that the field is 64 bits wide.
  c.set_max_pixels(1ull << 34);
  c.set_max_tiles(4096);
  expect_wire(c,
              "0a 03 08 80 40 10 80 80 40 18 80 80 80 20 20 3c 28 01 30 04 38 80 80 80 04 40 01"
              " 48 80 80 80 80 40 50 80 20");
  // Both hello messages carry the same type under different numbers, 18 for the viewer and 13 for
  // the host, so the tags are not interchangeable.
  ViewerHello hello;
  hello.mutable_screen_caps();
  expect_wire(hello, "92 01 00");
  HostHello host;
  host.mutable_screen_caps();
  expect_wire(host, "6a 00");
}

// Field 10 is unknown to a region. The preserving profile moves it behind field 3 and the strict
// one drops it.
TEST(ScreenWire, RegionUnknownFieldComesLast) {
  expect_reencode<ScreenRegion>("50 07 18 04", "18 04 50 07", "18 04");
}

// Byte strings cannot be packed as numbers can, so each admitted tile gets its own tag 22 and
// length. The empty second id is kept as 22 00, which preserves the count and the order.
TEST(ScreenWire, Ack) {
  ScreenAck a;
  a.set_stream(1);
  a.set_epoch(2);
  a.set_update(3);
  a.set_admitted_tiles({std::string(16, '\x22'), ""});
  a.set_committed(true);
  expect_wire(a,
              "08 01 10 02 18 03 22 10 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22"
              " 22 00 28 01");
  // A list that holds one empty id is not an empty list, so it may not encode to nothing.
  ScreenAck empty_id;
  empty_id.add_admitted_tiles("");
  expect_wire(empty_id, "22 00");
}

TEST(ScreenWire, CreditAndReleases) {
  ScreenCredit c;
  c.set_stream(1);
  c.set_epoch(2);
  c.set_credit_sequence(3);
  c.set_total_updates_granted(12);
  // 1500000 splits into the seven-bit groups 96, 70 and 91, lowest first: 96 + 70 * 128 + 91 *
  // 16384. With the continuation bit on the first two, that is e0 c6 5b.
  c.set_total_bytes_granted(1500000);
  c.set_max_updates_per_second(30);
  c.set_paused(true);
  c.set_presented_update(9);
  c.set_processing_ms_p95(2.0f);
  ScreenRelease r;
  r.set_update(7);
  r.set_charged_bytes(300000);
  r.set_presented(true);
  c.add_released(r);
  // A default release is empty by itself, but as a list element it still shows up as 52 00.
  c.add_released(ScreenRelease{});
  expect_wire(c,
              "08 01 10 02 18 03 20 0c 28 e0 c6 5b 30 1e 38 01 40 09 4d 00 00 00 40"
              " 52 08 08 07 10 e0 a7 12 18 01 52 00");
  expect_wire(ScreenRelease{}, "");
}

// Negative zero is handled as for any float field: the preserving profile writes its sign bit, and
// the strict profile writes nothing.
TEST(ScreenWire, CreditProcessingTimeZeroSign) {
  ScreenCredit neg;
  neg.set_processing_ms_p95(-0.0f);
  expect_wire(neg, "4d 00 00 00 80", "");
  EXPECT_TRUE(std::signbit(from_hex<ScreenCredit>("4d 00 00 00 80").processing_ms_p95()));
  ScreenCredit pos;
  pos.set_processing_ms_p95(0.0f);
  expect_wire(pos, "");
}

// One encoded reset of 30 bytes (1e) is placed behind the tag of each envelope, field 22 for the
// viewer and field 28 for the host. Both must decode to the same value, so the payload does not
// depend on its direction.
TEST(ScreenWire, ResetInBothEnvelopes) {
  ScreenReset r;
  r.set_stream(1);
  r.set_epoch(2);
  r.mutable_reason()->set_code("screen.resized");
  r.set_display(3);
  r.mutable_size()->set_width(10);
  r.mutable_source();
  const char* reset_hex = "08 01 10 02 1a 10 0a 0e 73 63 72 65 65 6e 2e 72 65 73 69 7a 65 64 20 03 2a 02 08 0a 32 00";
  expect_wire(r, reset_hex);

  const ViewerMessage v = from_hex<ViewerMessage>(std::string("b2 01 1e ") + reset_hex);
  // The member is asserted first, because reading screen_reset() while another member is selected
  // would give a default and a misleading mismatch.
  ASSERT_EQ(v.msg_case(), ViewerMessage::MsgCase::kScreenReset);
  EXPECT_TRUE(v.screen_reset() == r);
  const HostMessage h = from_hex<HostMessage>(std::string("e2 01 1e ") + reset_hex);
  ASSERT_EQ(h.msg_case(), HostMessage::MsgCase::kScreenReset);
  EXPECT_TRUE(h.screen_reset() == r);

  // A reset with just a stream leaves its three message fields absent, and reading the reason
  // still yields an empty text.
  const ScreenReset bare = from_hex<ScreenReset>("08 01");
  EXPECT_FALSE(bare.has_reason());
  EXPECT_FALSE(bare.has_size());
  EXPECT_FALSE(bare.has_source());
  EXPECT_TRUE(bare.reason() == LocalizedText{});
}

TEST(ScreenWire, RetiredAndEnvelopeCases) {
  ScreenRetired r;
  r.set_stream(1);
  r.set_epoch(2);
  r.set_update(3);
  // 1 << 40 needs six varint bytes, the last being 20: 0x20 shifted left by 35.
  r.set_transport_stream(1ull << 40);
  r.set_charged_bytes(5);
  expect_wire(r, "08 01 10 02 18 03 20 80 80 80 80 80 20 28 05");
  HostMessage retired;
  retired.mutable_screen_retired();
  expect_wire(retired, "ea 01 00");
  ViewerMessage ack;
  ack.mutable_screen_ack();
  expect_wire(ack, "aa 01 00");
  ViewerMessage credit;
  credit.mutable_screen_credit();
  expect_wire(credit, "ba 01 00");
}

// fill_bgra is a four-byte field, so even the value 0 is refused when it arrives as a varint. A
// varint is likewise no valid entry in the list of tile ids.
TEST(ScreenWire, StrictRefusesWrongWireType) {
  expect_wrong_wire_type<ScreenOp>("28 00", "fill_bgra");
  expect_wrong_wire_type<ScreenAck>("20 01", "admitted_tiles");
}

}  // namespace
}  // namespace kova::v1
