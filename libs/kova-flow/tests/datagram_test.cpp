/*
 * Tests the datagram builders, the parser and the sequence stamp against hand-written bytes.
 * Builders are compared with byte tables and then read back through parse_datagram; the parser is
 * also fed truncated and malformed input. Most parser tests are tables of cases with the expected
 * outcome: success, a short read with the width of the missing field, or an error text. Small
 * helpers assemble the input, and several of them can make datagrams that contradict themselves on
 * purpose.
 */
#include "kova_flow/datagram.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace kova_flow {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes ints so that expressions such as count >> 8 fit in the braces without a narrowing error.
// Each value is cut to its low 8 bits.
Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// ---- Builders against byte tables ---------------------------------------

TEST(DatagramBuild, LayoutsMatchByteTables) {
  struct Case {
    const char* name;
    Bytes built;
    Bytes expected;
  };
  const std::uint8_t opus[] = {0xAA, 0xBB, 0xCC};
  const std::uint8_t old1[] = {0x11};
  const std::uint8_t old2[] = {0x21, 0x22};
  // The two blocks differ in every field and in length, so a swapped order or a wrong offset
  // between them shows up in the bytes.
  const RedBlock red[] = {{0x01020304, 0x05060708, 20, old1}, {0x0A0B0C0D, 0x0E0F1011, 10, old2}};
  const std::uint8_t shard[] = {0xDE, 0xAD};
  // The values make the header bytes after the stream and version run from 1 to 32, so a misplaced
  // field breaks the run. The builder does not check them against each other: the parser would
  // refuse a frame length this large.
  VideoFields vf;
  vf.stream = 3;
  vf.shard_index = 0x0102;
  vf.epoch = 0x03040506;
  vf.frame_number = 0x0708090A;
  vf.block_index = 0x0B0C;
  vf.block_count = 0x0D0E;
  vf.data_shards = 0x0F10;
  vf.parity_shards = 0x1112;
  vf.reference = 0x13141516;
  vf.frame_length = 0x1718191A;
  vf.stamp = 0x1B1C1D1E;
  vf.shard_length = 0x1F20;
  // All fields of more than one byte are big-endian. Bytes 2 and 3 of each datagram are the
  // sequence, which the builders leave at 0 for stamp_sequence to fill in.
  const Case cases[] = {
      {"cursor", build_cursor_pos(0x03, 0x01020304, 0x05060708, 0x1112131415161718, 0xA1A2, 0xB1B2B3B4),
       bytes({2, 3, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
              0xA1, 0xA2, 0xB1, 0xB2, 0xB3, 0xB4})},
      {"input_ack", build_input_ack(0x01020304, 0x05060708, 0x090A0B0C, 0xFFFF),
       bytes({8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xFF, 0xFF})},
      {"ping", build_ping(0xCAFEBABE, 0x0102030405060708),
       bytes({9, 0, 0, 0, 0xCA, 0xFE, 0xBA, 0xBE, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"pong", build_pong(7, 0x0102030405060708, 0x1112131415161718, 0x2122232425262728),
       bytes({10, 0, 0, 0, 0, 0, 0, 7, 1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16,
              0x17, 0x18, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28})},
      {"padding", build_padding(7), bytes({11, 0, 0, 0, 0, 0, 0})},
      {"audio_red",
       build_audio(0x02, {64, 20, 0x01000000, 0x00020000, 0x00000300, 0x40000004}, opus, red),
       bytes({3, 2, 0, 0, 64, 20, 0, 3, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0, 0x40, 0, 0, 4,
              0xAA, 0xBB, 0xCC,
              1, 2, 3, 4, 5, 6, 7, 8, 20, 0, 1, 0x11,
              0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 10, 0, 2, 0x21, 0x22})},
      {"audio_silence", build_audio(0x01, {0, 200, 5, 6, 7, 8}, {}, {}),
       bytes({3, 1, 0, 0, 0, 200, 0, 0, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 8})},
      {"video", build_video(0x45, false, vf, shard),
       bytes({4, 0x45, 0, 0, 3, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
              19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 0, 0, 0xDE, 0xAD})},
      {"video_parity", build_video(0x01, true, vf, {}),
       bytes({5, 0x01, 0, 0, 3, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
              19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 0, 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
}

// Each field of a datagram gets a value of its own, so two fields swapped in both the builder and
// the parser's result would still be noticed here by name.
TEST(DatagramBuild, BuiltDatagramsParseBackToTheirFields) {
  auto cursor = build_cursor_pos(0x02, 10, 20, 30, 40, 50);
  auto c = parse_datagram(cursor);
  ASSERT_TRUE(c);
  const auto& cp = std::get<CursorPos>(*c);
  EXPECT_EQ(cp.flags, 0x02);
  EXPECT_EQ(cp.x, 10u);
  EXPECT_EQ(cp.y, 20u);
  EXPECT_EQ(cp.timestamp, 30u);
  EXPECT_EQ(cp.cursor_seq, 40);
  EXPECT_EQ(cp.layout_generation, 50u);

  auto pong = build_pong(1, 2, 3, 4);
  auto p = parse_datagram(pong);
  ASSERT_TRUE(p);
  const auto& pg = std::get<Pong>(*p);
  EXPECT_EQ(pg.ping_id, 1u);
  EXPECT_EQ(pg.ping_sent_us, 2u);
  EXPECT_EQ(pg.received_us, 3u);
  EXPECT_EQ(pg.replied_us, 4u);

  const std::uint8_t opus[] = {1, 2, 3};
  const std::uint8_t old[] = {9, 9};
  const RedBlock red[] = {{7, 960, 20, old}};
  auto audio = build_audio(0x02, {64, 20, 8, 1920, 3, 99}, opus, red);
  // The parsed payload and RED data are views, so the built datagram is kept in a variable that
  // outlives them.
  auto a = parse_datagram(audio);
  ASSERT_TRUE(a);
  const auto& au = std::get<Audio>(*a);
  EXPECT_EQ(au.stream, 64);
  EXPECT_EQ(au.counter, 8u);
  EXPECT_EQ(au.sample_pos, 1920u);
  EXPECT_EQ(au.epoch, 3u);
  EXPECT_EQ(au.capture_us, 99u);
  EXPECT_EQ(Bytes(au.payload.begin(), au.payload.end()), bytes({1, 2, 3}));
  ASSERT_EQ(au.red_count, 1);
  EXPECT_EQ(au.red[0].counter, 7u);
  EXPECT_EQ(au.red[0].sample_pos, 960u);
  EXPECT_EQ(Bytes(au.red[0].data.begin(), au.red[0].data.end()), bytes({9, 9}));
}

// ---- Parser: kinds without content checks --------------------------------

TEST(DatagramParse, HeaderLengthsAndOpaqueKinds) {
  struct Case {
    Bytes in;
    // The width of the field that could not be read, not the number of bytes missing: {4, 0, 0}
    // lacks one byte of the two-byte sequence and reports 2.
    std::uint32_t short_of;  // 0: parses
  };
  // Kind 127 has a longer header and reports 7 even at 27 bytes, one less than the 28 that parse
  // in the next test. Kinds 0, 13 and 200 show that an unfamiliar kind is not an error as long as
  // the four header bytes are there.
  const Case cases[] = {
      {{}, 1},
      {bytes({1}), 1},
      {bytes({1, 0}), 2},
      {bytes({4, 0, 0}), 2},
      {bytes({127}), 7},
      {cat(bytes({127}), zeros(26)), 7},
      {bytes({1, 0, 0, 0}), 0},
      {bytes({11, 0, 0, 0}), 0},
      {bytes({12, 0, 0, 0}), 0},
      {bytes({0, 0, 0, 0}), 0},
      {bytes({13, 0, 0, 0}), 0},
      {bytes({200, 0x80, 0, 0, 1, 2}), 0},
  };
  for (const auto& c : cases) {
    auto r = parse_datagram(c.in);
    if (c.short_of == 0) {
      EXPECT_TRUE(r) << "size " << c.in.size();
    } else {
      ASSERT_FALSE(r) << "size " << c.in.size();
      EXPECT_EQ(r.error(), DatagramError::short_of(c.short_of)) << "size " << c.in.size();
    }
  }
}

TEST(DatagramParse, BodiesOfOpaqueKindsAndUnknownKinds) {
  // Four bytes are just the header, so the body is empty and the sequence is read big-endian from
  // bytes 2 and 3.
  auto input = bytes({1, 0, 0x12, 0x34});
  auto r = parse_datagram(input);
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<Input>(*r));
  EXPECT_TRUE(std::get<Input>(*r).body.empty());
  EXPECT_EQ(std::get<Input>(*r).sequence, 0x1234);

  auto reserved = bytes({12, 5, 0, 1, 7, 8});
  r = parse_datagram(reserved);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Reserved>(*r).body.size(), 2u);
  EXPECT_EQ(std::get<Reserved>(*r).flags, 5);

  auto unknown = bytes({200, 0x80, 0xAB, 0xCD, 1, 2, 3});
  r = parse_datagram(unknown);
  ASSERT_TRUE(r);
  const auto& u = std::get<Unknown>(*r);
  EXPECT_EQ(u.kind, 200);
  EXPECT_EQ(u.flags, 0x80);
  EXPECT_EQ(u.sequence, 0xABCD);

  // Each byte equals its index, except for the kind in front. 28 bytes split into the kind, 7 of
  // header, 4 of body and 16 of trailer.
  Bytes ext(28);
  for (std::size_t i = 0; i < ext.size(); ++i) ext[i] = static_cast<std::uint8_t>(i);
  ext[0] = 127;
  r = parse_datagram(ext);
  ASSERT_TRUE(r);
  const auto& e = std::get<Extension>(*r);
  // Comparing addresses proves that the parser returns views into the input and not copies, so the
  // input must outlive the result.
  EXPECT_EQ(e.header.data(), ext.data() + 1);
  EXPECT_EQ(e.header.size(), 7u);
  EXPECT_EQ(e.body.data(), ext.data() + 8);
  EXPECT_EQ(e.body.size(), 4u);
  EXPECT_EQ(e.trailer.data(), ext.data() + 12);
  EXPECT_EQ(e.trailer.size(), 16u);
}

// ---- Parser: fixed-size kinds --------------------------------------------

TEST(DatagramParse, FixedSizeKindsAtEveryLength) {
  // For each kind and each total length up to one past its size: the
  // expected Short width, 0 for success, or the invalid text.
  struct Case {
    // text is checked first, so a case with a text is an error although its short_of is 0. With
    // neither set, the datagram must parse.
    std::uint8_t kind;
    std::size_t size;
    std::uint32_t short_of;
    const char* text;
  };
  std::vector<Case> cases;
  // Both ends are included. Sizes count the whole datagram, so they are 4 more than the body sizes
  // in the comments below.
  auto add_range = [&](std::uint8_t kind, std::size_t from, std::size_t to, std::uint32_t s) {
    for (std::size_t n = from; n <= to; ++n) cases.push_back({kind, n, s, nullptr});
  };
  // CURSOR_POS: body <8 -> 4, <16 -> 8, <18 -> 2, <22 -> 4.
  add_range(2, 4, 11, 4);
  // From 12 bytes on, both 4-byte coordinates are present and the 8-byte timestamp is the field
  // cut off. It stays that way up to 19, one byte before it is complete.
  add_range(2, 12, 19, 8);
  add_range(2, 20, 21, 2);
  add_range(2, 22, 25, 4);
  cases.push_back({2, 26, 0, nullptr});
  // One byte too many is an error as well: a fixed-size kind must match its length exactly.
  cases.push_back({2, 27, 0, "CURSOR_POS length"});
  // INPUT_ACK: body <12 -> 4, <14 -> 2.
  add_range(8, 4, 15, 4);
  add_range(8, 16, 17, 2);
  cases.push_back({8, 18, 0, nullptr});
  cases.push_back({8, 19, 0, "INPUT_ACK length"});
  // PING: datagram <8 -> 4, <16 -> 8.
  add_range(9, 4, 7, 4);
  add_range(9, 8, 15, 8);
  cases.push_back({9, 16, 0, nullptr});
  cases.push_back({9, 17, 0, "PING length"});
  // PONG: body <4 -> 4, <28 -> 8.
  add_range(10, 4, 7, 4);
  add_range(10, 8, 31, 8);
  cases.push_back({10, 32, 0, nullptr});
  cases.push_back({10, 33, 0, "PONG length"});
  for (const auto& c : cases) {
    // All bytes but the kind are 0, so the length alone decides the outcome.
    Bytes d(c.size, 0);
    d[0] = c.kind;
    auto r = parse_datagram(d);
    const std::string where = "kind " + std::to_string(c.kind) + " size " + std::to_string(c.size);
    if (c.text) {
      ASSERT_FALSE(r) << where;
      EXPECT_EQ(r.error().kind, DatagramError::Kind::Invalid) << where;
      EXPECT_EQ(r.error().text(), c.text) << where;
    } else if (c.short_of) {
      ASSERT_FALSE(r) << where;
      EXPECT_EQ(r.error(), DatagramError::short_of(c.short_of)) << where;
    } else {
      EXPECT_TRUE(r) << where;
    }
  }
}

// ---- AUDIO ---------------------------------------------------------------

Bytes audio_head(std::uint8_t flags, std::uint8_t duration, std::uint16_t payload_len) {
  // 24 bytes are the full audio header: 4 common bytes, then stream, duration and the 16-bit
  // payload length, and four 4-byte fields left at 0. payload_len is only what the header claims;
  // the caller appends the actual bytes.
  Bytes d = zeros(24);
  d[0] = 3;
  d[1] = flags;
  d[4] = 0;
  d[5] = duration;
  d[6] = static_cast<std::uint8_t>(payload_len >> 8);
  d[7] = static_cast<std::uint8_t>(payload_len);
  return d;
}

Bytes red_block(std::uint8_t duration, std::uint16_t len, std::size_t data_bytes) {
  // The 11 bytes are counter, position, duration and length. len and data_bytes are separate so
  // that a block can claim more data than it has.
  Bytes b = zeros(11);
  b[8] = duration;
  b[9] = static_cast<std::uint8_t>(len >> 8);
  b[10] = static_cast<std::uint8_t>(len);
  return cat(b, Bytes(data_bytes, 0x55));
}

TEST(DatagramParse, AudioChecks) {
  struct Case {
    const char* name;
    Bytes in;
    std::uint32_t short_of;
    const char* text;
  };
  // "body" and "red tail" give the bytes present after the 4-byte header and after the payload.
  // For variable data the reported width is the whole claimed length: a payload of 300 with 299
  // bytes there reports 300, and a block claiming 9 with 8 there reports 9.
  const Case cases[] = {
      {"body 0", zeros(4), 1, nullptr},
      {"body 1", zeros(5), 1, nullptr},
      {"body 2", zeros(6), 2, nullptr},
      {"body 3", zeros(7), 2, nullptr},
      {"body 19", zeros(23), 4, nullptr},
      {"payload past end", cat(audio_head(0, 20, 300), zeros(299)), 300, nullptr},
      {"primary only", cat(audio_head(0, 20, 2), zeros(2)), 0, nullptr},
      {"red tail 1", cat(audio_head(0, 20, 2), zeros(3)), 4, nullptr},
      {"red tail 7", cat(audio_head(0, 20, 2), zeros(9)), 4, nullptr},
      {"red tail 8", cat(audio_head(0, 20, 2), zeros(10)), 1, nullptr},
      {"red tail 9", cat(audio_head(0, 20, 2), zeros(11)), 2, nullptr},
      {"red tail 10", cat(audio_head(0, 20, 2), zeros(12)), 2, nullptr},
      {"red len past end", cat(cat(audio_head(0, 20, 2), zeros(2)), red_block(20, 9, 8)), 9, nullptr},
      {"two red", cat(cat(cat(audio_head(0, 20, 1), zeros(1)), red_block(20, 2, 2)), red_block(10, 1, 1)),
       0, nullptr},
      {"three red",
       cat(cat(cat(cat(audio_head(0, 20, 1), zeros(1)), red_block(20, 2, 2)), red_block(10, 1, 1)),
           red_block(10, 1, 1)),
       0, "AUDIO trailing bytes or more than two RED blocks"},
      {"silence 200", audio_head(0x01, 200, 0), 0, nullptr},
      {"silence 0", audio_head(0x01, 0, 0), 0, "AUDIO silence duration"},
      {"silence payload", cat(audio_head(0x01, 200, 1), zeros(1)), 0, "AUDIO silence with payload"},
      {"silence red", cat(audio_head(0x01, 200, 0), red_block(20, 1, 1)), 0,
       "AUDIO silence with payload"},
      {"duration 15", cat(audio_head(0x02, 15, 1), zeros(1)), 0, "AUDIO frame duration"},
      {"empty primary", audio_head(0, 10, 0), 0, "AUDIO empty primary"},
      {"red len 0", cat(cat(audio_head(0, 10, 1), zeros(1)), red_block(10, 0, 0)), 0, "AUDIO RED block"},
      {"red duration 40", cat(cat(audio_head(0, 10, 1), zeros(1)), red_block(40, 1, 1)), 0,
       "AUDIO RED block"},
  };
  for (const auto& c : cases) {
    Bytes d = c.in;
    // The zeros-only cases start with kind 0, so the audio kind has to be set here.
    d[0] = 3;
    auto r = parse_datagram(d);
    // Content errors must be tested first, because their short_of is 0 and would otherwise read as
    // a success.
    if (c.text) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    } else if (c.short_of) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), DatagramError::short_of(c.short_of)) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

// ---- VIDEO ---------------------------------------------------------------

struct VideoCase {
  const char* name;
  bool parity = false;
  std::uint8_t flags = 0;
  VideoFields f;
  std::size_t payload = 0;
  const char* text = nullptr;  // nullptr: valid
};

// Fills in the block count that fits the frame, rounded up at 32 shards a block: 1,000 bytes at L
// = 400 need 1 block, 100,000 at L = 1,150 need 3. L must not be 0 here, as it is part of the
// divisor; the case with a zero L changes the field afterwards.
VideoFields frame_fields(std::uint32_t frame_length, std::uint16_t L, std::uint16_t block_index,
                         std::uint16_t shard_index, std::uint16_t k, std::uint16_t m) {
  VideoFields f;
  f.frame_length = frame_length;
  f.shard_length = L;
  f.block_count = static_cast<std::uint16_t>((frame_length + 32u * L - 1) / (32u * L));
  f.block_index = block_index;
  f.shard_index = shard_index;
  f.data_shards = k;
  f.parity_shards = m;
  return f;
}

TEST(DatagramParse, VideoGeometryChecks) {
  std::vector<VideoCase> cases;
  // Takes the fields by value, so base itself stays valid for the next case.
  auto with = [](VideoFields f, auto change) {
    change(f);
    return f;
  };
  const VideoFields base = frame_fields(1000, 400, 0, 0, 3, 1);
  // A 1,000-byte frame with L = 400: three data shards, the last one 200 bytes.
  cases.push_back({"data 0", false, 0, base, 400});
  cases.push_back({"data 2 short", false, 0x40, with(base, [](auto& f) { f.shard_index = 2; }), 200});
  // The last shard must have exactly the bytes that remain, 1,000 - 2 * 400 = 200. A full 400 is
  // refused as well.
  cases.push_back({"data 2 full", false, 0, with(base, [](auto& f) { f.shard_index = 2; }), 400,
                   "VIDEO shard length"});
  // Parity shards are always L bytes long, even though the last data shard is short, since that
  // one is padded with zeros for encoding. With k = 3 and m = 1 the only parity index is 3.
  cases.push_back({"parity", true, 0, with(base, [](auto& f) { f.shard_index = 3; }), 400});
  cases.push_back({"parity short", true, 0, with(base, [](auto& f) { f.shard_index = 3; }), 200,
                   "VIDEO shard length"});
  cases.push_back({"parity index k-1", true, 0, with(base, [](auto& f) { f.shard_index = 2; }), 400,
                   "VIDEO shard index"});
  cases.push_back({"parity index k+m", true, 0, with(base, [](auto& f) { f.shard_index = 4; }), 400,
                   "VIDEO shard index"});
  // The payload length does not fit either, so the expected text also shows that the index is
  // checked before the length.
  cases.push_back({"data index k", false, 0, with(base, [](auto& f) { f.shard_index = 3; }), 0,
                   "VIDEO shard index"});
  cases.push_back({"reserved flag", false, 0x20, base, 400, "VIDEO reserved flag"});
  cases.push_back({"odd L", false, 0, with(base, [](auto& f) { f.shard_length = 401; }), 400,
                   "VIDEO shard size"});
  cases.push_back({"zero L", false, 0, with(base, [](auto& f) { f.shard_length = 0; }), 0,
                   "VIDEO shard size"});
  cases.push_back({"zero length", false, 0, with(base, [](auto& f) { f.frame_length = 0; }), 0,
                   "VIDEO frame length"});
  // 8,388,608 bytes make 256 full blocks of 32 * 1,024. The next case is a single byte longer and
  // must fail.
  cases.push_back({"largest frame", false, 0, frame_fields(8'388'608, 1024, 0, 0, 32, 0), 1024});
  cases.push_back({"frame too long", false, 0, frame_fields(8'388'609, 1024, 0, 0, 32, 0), 1024,
                   "VIDEO frame length"});
  // The count must match the one derived from the frame length and L, which is 1 here, so a larger
  // value is refused too.
  cases.push_back({"block count wrong", false, 0, with(base, [](auto& f) { f.block_count = 2; }), 400,
                   "VIDEO block count"});
  cases.push_back({"block count over 512", false, 0, frame_fields(8'388'608, 2, 0, 0, 32, 0), 2,
                   "VIDEO block count"});
  // Indexes start at 0, so with one block index 1 is already past the end.
  cases.push_back({"block index", false, 0, with(base, [](auto& f) { f.block_index = 1; }), 400,
                   "VIDEO block index"});
  // data_shards is also derived and not free to choose: 1,000 bytes at L = 400 are three shards.
  cases.push_back({"data shards", false, 0, with(base, [](auto& f) { f.data_shards = 4; }), 400,
                   "VIDEO data shards in block"});
  // Parity has two limits, the block's own data shards and 16. Here 4 is more than the 3 data
  // shards; the next case has 17, which is under its 32 data shards but over 16.
  cases.push_back({"parity over k", false, 0, with(base, [](auto& f) { f.parity_shards = 4; }), 400,
                   "VIDEO parity shards"});
  cases.push_back({"parity over 16", false, 0, frame_fields(100'000, 1150, 0, 0, 32, 17), 1150,
                   "VIDEO parity shards"});
  // The third block of a 100,000-byte frame at L = 1,150 holds 23 shards; its
  // last one carries 100,000 - 86 * 1,150 = 1,100 bytes.
  cases.push_back({"last block", false, 0x40, frame_fields(100'000, 1150, 2, 22, 23, 2), 1100});
  // The first two blocks take 64 of the 87 shards, so a full 32 is wrong for the last one.
  cases.push_back({"last block k", false, 0, frame_fields(100'000, 1150, 2, 0, 32, 2), 1150,
                   "VIDEO data shards in block"});
  for (const auto& c : cases) {
    // build_video writes the fields as given, which is how the malformed cases can be made at all.
    auto d = build_video(c.flags, c.parity, c.f, Bytes(c.payload, 0));
    auto r = parse_datagram(d);
    if (c.text) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      const auto& v = std::get<Video>(*r);
      EXPECT_EQ(v.parity, c.parity) << c.name;
      EXPECT_EQ(v.payload.size(), c.payload) << c.name;
    }
  }
}

TEST(DatagramParse, VideoHeaderVersionAndTruncation) {
  const VideoFields f = frame_fields(1000, 400, 0, 0, 3, 1);
  const Bytes full = build_video(0, false, f, Bytes(400, 0));
  struct Case {
    std::size_t size;
    std::uint32_t short_of;
  };
  // The width changes at each field: 1 for stream and version, 2 for the shard index, 4 for epoch
  // and frame number, 2 for the four block fields, 4 for reference, length and stamp, 2 for the
  // shard length and the reserved field. The header is complete at 40 bytes.
  const Case cases[] = {{4, 1}, {5, 1}, {6, 2}, {7, 2}, {8, 4}, {15, 4}, {16, 2},
                        {23, 2}, {24, 4}, {35, 4}, {36, 2}, {39, 2}};
  for (const auto& c : cases) {
    Bytes d(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.size));
    auto r = parse_datagram(d);
    ASSERT_FALSE(r) << c.size;
    EXPECT_EQ(r.error(), DatagramError::short_of(c.short_of)) << c.size;
  }
  // The version is judged as soon as it is read. Six bytes with version 2 give a version error,
  // although the header is cut off too; with version 1 the same bytes are just short of the shard
  // index.
  Bytes six = bytes({4, 0, 0, 0, 0, 2});
  auto r = parse_datagram(six);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "VIDEO header version");
  six[5] = 1;
  r = parse_datagram(six);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DatagramError::short_of(2));

  Bytes reserved = full;
  // Byte 39 is the last of the header, the low half of the reserved field, which must be 0.
  reserved[39] = 1;
  r = parse_datagram(reserved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "VIDEO reserved field");
}

// ---- RATE_FEEDBACK -------------------------------------------------------

Bytes feedback(std::uint16_t count, const Bytes& entries) {
  // After the common header come the base sequence 0x1234, the packet count, the reference time
  // 0x1000, the spare byte 0xEE and the congestion mark 1, 15 bytes in all. count is written as
  // given and need not match entries.
  Bytes d = bytes({6, 0, 0, 0, 0x12, 0x34, count >> 8, count & 0xFF, 0, 0, 0x10, 0, 0xEE, 0, 1});
  return cat(d, entries);
}

TEST(DatagramParse, RateFeedbackChecks) {
  struct Case {
    const char* name;
    Bytes in;
    std::uint32_t short_of;
    const char* text;
  };
  // An entry takes one byte, or 3 after 0xFD and 5 after 0xFE. The count may not exceed the number
  // of entry bytes: a count of 2 over 5 bytes passes even though they form a single wide entry,
  // while 6 over 5 fails. Bytes left once the count is reached are an error.
  const Case cases[] = {
      {"body 0", zeros(4), 2, nullptr},
      {"body 3", zeros(7), 2, nullptr},
      {"body 4", zeros(8), 4, nullptr},
      {"body 7", zeros(11), 4, nullptr},
      {"body 8", zeros(12), 1, nullptr},
      {"body 9", zeros(13), 2, nullptr},
      {"body 10", zeros(14), 2, nullptr},
      {"no entries", feedback(0, {}), 0, nullptr},
      {"one byte entries", feedback(3, bytes({0, 251, 0xFF})), 0, nullptr},
      {"wide entry, rest unreported", feedback(2, bytes({0xFE, 0, 0, 0, 0x10})), 0, nullptr},
      {"count over entry bytes", feedback(6, bytes({0xFE, 0, 0, 0, 0x10})), 0, "RATE_FEEDBACK count"},
      {"short 16-bit", feedback(2, bytes({0, 0xFD, 1})), 2, nullptr},
      {"short 32-bit", feedback(1, bytes({0xFE, 1, 2, 3})), 4, nullptr},
      {"trailing", feedback(1, bytes({0xFD, 0, 1, 5})), 0, "RATE_FEEDBACK trailing bytes"},
  };
  for (const auto& c : cases) {
    Bytes d = c.in;
    d[0] = 6;
    auto r = parse_datagram(d);
    if (c.text) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    } else if (c.short_of) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), DatagramError::short_of(c.short_of)) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
  auto ok = feedback(2, bytes({0xFE, 0, 0, 0, 0x10}));
  auto r = parse_datagram(ok);
  ASSERT_TRUE(r);
  const auto& fb = std::get<RateFeedback>(*r);
  EXPECT_EQ(fb.base_sequence, 0x1234);
  EXPECT_EQ(fb.packet_count, 2);
  EXPECT_EQ(fb.reference_us, 0x1000u);
  EXPECT_EQ(fb.spare, 0xEE);
  EXPECT_EQ(fb.congestion_mark, 1);
  // entries keeps the raw bytes, so the single wide entry counts as 5.
  EXPECT_EQ(fb.entries.size(), 5u);
}

// ---- VIDEO_REPORT --------------------------------------------------------

Bytes report(std::uint8_t count, const Bytes& entries) {
  // Stream 2 and epoch 9, then the entry count, which makes a 10-byte head. count need not agree
  // with the entries, so cases can claim too many or too few.
  return cat(bytes({7, 0, 0, 0, 2, 0, 0, 0, 9, count}), entries);
}

TEST(DatagramParse, VideoReportChecks) {
  struct Case {
    const char* name;
    Bytes in;
    std::uint32_t short_of;
    const char* text;
  };
  // Type 1 has a frame number, a range count and 4 bytes per range; types 2 and 3 have a 4-byte
  // number; type 4 has nothing more. Cut ranges are reported as one block, so three ranges with 3
  // bytes present give 12. The count decides where the list ends, and a further entry is trailing
  // data.
  const Case cases[] = {
      {"body 0", zeros(4), 1, nullptr},
      {"body 1", zeros(5), 4, nullptr},
      {"body 4", zeros(8), 4, nullptr},
      {"body 5", zeros(9), 1, nullptr},
      {"no entries", report(0, {}), 0, nullptr},
      {"all types", report(4, bytes({1, 0, 0, 0, 5, 1, 0, 3, 0, 4, 2, 0, 0, 0, 5, 3, 0, 0, 0, 4, 4})),
       0, nullptr},
      {"entry missing", report(2, bytes({4})), 1, nullptr},
      {"nack frame cut", report(1, bytes({1, 0, 0, 0})), 4, nullptr},
      {"nack no range count", report(1, bytes({1, 0, 0, 0, 5})), 1, nullptr},
      {"nack empty", report(1, bytes({1, 0, 0, 0, 5, 0})), 0, "VIDEO_REPORT empty NACK"},
      {"nack ranges cut", report(1, bytes({1, 0, 0, 0, 5, 3, 0, 0, 0, 1, 0, 4, 0})), 12, nullptr},
      {"loss cut", report(1, bytes({2, 0, 0, 0})), 4, nullptr},
      {"ltr ack cut", report(1, bytes({3})), 4, nullptr},
      {"bad type", report(1, bytes({9})), 0, "VIDEO_REPORT entry type"},
      {"type zero", report(1, bytes({0})), 0, "VIDEO_REPORT entry type"},
      {"trailing", report(1, bytes({4, 4})), 0, "VIDEO_REPORT trailing bytes"},
  };
  for (const auto& c : cases) {
    Bytes d = c.in;
    d[0] = 7;
    auto r = parse_datagram(d);
    if (c.text) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    } else if (c.short_of) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), DatagramError::short_of(c.short_of)) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
  // Type 4 is complete with its type byte alone, which makes this the shortest report that has an
  // entry.
  auto ok = report(1, bytes({4}));
  auto r = parse_datagram(ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<VideoReport>(*r).stream, 2);
  EXPECT_EQ(std::get<VideoReport>(*r).epoch, 9u);
  EXPECT_EQ(std::get<VideoReport>(*r).entry_count, 1);
}

// ---- Sequence stamp ------------------------------------------------------

TEST(DatagramStamp, SharedCounterSkipsUnstampedKinds) {
  // One counter serves all datagrams, and each stamp takes its next value. The ping therefore gets
  // 0 and leaves the counter at 1.
  std::atomic<std::uint64_t> counter{0};
  auto ping = build_ping(1, 2);
  EXPECT_TRUE(stamp_sequence(ping, counter, StampPath::Flow));
  EXPECT_EQ(ping[2], 0);
  EXPECT_EQ(ping[3], 0);

  Bytes fb = feedback(0, {});
  // A marker in the sequence bytes, to show that a refused datagram is left untouched.
  fb[2] = 0xAA;
  EXPECT_FALSE(stamp_sequence(fb, counter, StampPath::Flow));
  EXPECT_EQ(fb[2], 0xAA);
  // Three bytes are too few to hold the sequence field.
  Bytes tiny = bytes({9, 0, 0});
  EXPECT_FALSE(stamp_sequence(tiny, counter, StampPath::Direct));
  Bytes ext(28, 0);
  ext[0] = 127;
  // Kind 127 is refused on the direct path but stamped on the flow path below, with the next free
  // value 1.
  EXPECT_FALSE(stamp_sequence(ext, counter, StampPath::Direct));
  // The three refused datagrams have used up no number, so they leave no gaps in the sequence.
  EXPECT_EQ(counter.load(), 1u);
  EXPECT_TRUE(stamp_sequence(ext, counter, StampPath::Flow));
  EXPECT_EQ(ext[3], 1);

  // Only the low 16 bits go into the datagram: 65,535 is written as 0xFFFF and 65,536 as 0, while
  // the counter itself runs on to 65,537. Stamping the same datagram again simply overwrites the
  // old value.
  counter = 65'535;
  auto pad = build_padding(8);
  EXPECT_TRUE(stamp_sequence(pad, counter, StampPath::Direct));
  EXPECT_EQ(pad[2], 0xFF);
  EXPECT_EQ(pad[3], 0xFF);
  EXPECT_TRUE(stamp_sequence(pad, counter, StampPath::Direct));
  EXPECT_EQ(pad[2], 0);
  EXPECT_EQ(pad[3], 0);
  EXPECT_EQ(counter.load(), 65'537u);
}

}  // namespace
}  // namespace kova_flow
