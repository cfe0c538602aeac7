#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/v1/viewer_message.kova.hpp"
#include "kova_session/control/control_frames.hpp"

namespace kova_session {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes varint(std::uint64_t v) {
  Bytes out;
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// `len` bytes (at least 3) holding one unknown length-delimited field 2000,
// which every message skips.
Bytes filler(std::size_t len) {
  for (std::size_t k = len; k + 1 > 0; --k) {
    if (2 + varint(k).size() + k == len) return cat({{0x82, 0x7d}, varint(k), Bytes(k, 0)});
  }
  return {};
}

// A length-delimited field whose body is `len` bytes of filler.
Bytes len_field(std::uint32_t field, std::size_t len) {
  return cat({varint(field << 3 | 2), varint(len), filler(len)});
}

// A field whose length makes the whole field exactly `total` bytes.
Bytes sized_field(std::uint32_t field, std::size_t total) {
  for (std::size_t len = total; len > 0; --len) {
    Bytes f = len_field(field, len);
    if (f.size() == total) return f;
  }
  return {};
}

std::string decode_error(const Bytes& payload) {
  auto r = decode_control_frame(payload);
  if (r) return "ok";
  EXPECT_EQ(r.error().variant(), ErrorKind::Variant::Protocol);
  return r.error().text();
}

TEST(CheckEnvelope, RefusalsAndAcceptances) {
  const std::string two_arms = "more than one payload arm in one envelope";
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint32_t lowest;
    std::optional<EnvelopeScan> ok;  // none: refused with `text`
    std::string text;
  };
  const Case cases[] = {
      {"empty", {}, 1, EnvelopeScan{false, 0}, ""},
      {"one arm", {0x0a, 0x00}, 1, EnvelopeScan{true, 1}, ""},
      {"arm and scope", {0x12, 0x00, 0xc2, 0x3e, 0x00}, 1, EnvelopeScan{true, 2}, ""},
      {"unknown arm 50", cat({varint(50 << 3), {0x01}}), 1, EnvelopeScan{true, 50}, ""},
      {"999 is an arm", cat({varint(999 << 3), {0x01}}), 1, EnvelopeScan{true, 999}, ""},
      {"1000 is not", cat({varint(1000 << 3), {0x01}}), 1, EnvelopeScan{false, 0}, ""},
      {"below L is not", {0x08, 0x01, 0x50, 0x01}, 10, EnvelopeScan{true, 10}, ""},
      {"two arms", {0x0a, 0x00, 0x12, 0x00}, 1, std::nullopt, two_arms},
      {"same arm twice", {0x0a, 0x00, 0x0a, 0x00}, 1, std::nullopt, two_arms},
      {"field 0", {0x00, 0x01}, 1, std::nullopt, "malformed protobuf framing: field 0"},
      {"key 7", {0x07}, 1, std::nullopt, "malformed protobuf framing: field 0"},
      {"start group", {0x0b}, 1, std::nullopt, "malformed protobuf framing: wire type"},
      {"end group", {0x0c}, 1, std::nullopt, "malformed protobuf framing: wire type"},
      {"wire type 6", {0x0e}, 1, std::nullopt, "malformed protobuf framing: wire type"},
      {"wire type 7", {0x0f}, 1, std::nullopt, "malformed protobuf framing: wire type"},
      {"key cut short", {0x80}, 1, std::nullopt, "malformed protobuf framing: varint"},
      {"value cut short", {0x08, 0x80}, 1, std::nullopt, "malformed protobuf framing: varint"},
      {"length cut short", {0x0a}, 1, std::nullopt, "malformed protobuf framing: varint"},
      {"11-byte varint", cat({{0x08}, Bytes(10, 0xff), {0x01}}), 1, std::nullopt, "malformed protobuf framing: varint"},
      {"tenth byte 2", cat({{0x08}, Bytes(9, 0xff), {0x02}}), 1, std::nullopt, "malformed protobuf framing: varint"},
      {"key of 2^35", cat({Bytes(5, 0x80), {0x01}}), 1, std::nullopt, "malformed protobuf framing: field number"},
      {"length past end", {0x0a, 0x05, 0x00}, 1, std::nullopt, "malformed protobuf framing: truncated field"},
      {"fixed64 short", {0x09, 1, 2, 3}, 1, std::nullopt, "malformed protobuf framing: truncated field"},
      {"fixed32 short", {0x0d, 1, 2, 3}, 1, std::nullopt, "malformed protobuf framing: truncated field"},
      {"huge length", cat({{0x0a}, Bytes(9, 0xff), {0x01}}), 1, std::nullopt,
       "malformed protobuf framing: truncated field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_envelope(c.bytes, c.lowest);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.ok);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
  // Two arms are told apart from a framing failure by the missing text.
  EXPECT_EQ(check_envelope(Bytes{0x0a, 0x00, 0x12, 0x00}, 1).error(), EnvelopeError{std::nullopt});
}

TEST(DecodeControlFrame, Errors) {
  const Bytes hello_and_auth = {0x0a, 0x00, 0x12, 0x00};
  EXPECT_EQ(decode_error(hello_and_auth), "more than one payload arm in one envelope");
  EXPECT_EQ(decode_error({0x0b}), "malformed protobuf framing: wire type");
  EXPECT_EQ(decode_error(Bytes(65'537, 0)), "control frame too large");
  // A well-framed envelope whose arm does not decode.
  const std::string bad_inner = decode_error({0x12, 0x02, 0x08, 0x80});
  EXPECT_TRUE(bad_inner.starts_with("failed to decode Protobuf message: ")) << bad_inner;
  EXPECT_TRUE(bad_inner.ends_with("invalid varint") || bad_inner.ends_with("buffer underflow")) << bad_inner;
  // Text that is not UTF-8 in the hello's display name (field 7).
  const std::string utf8 = decode_error({0x0a, 0x03, 0x3a, 0x01, 0xff});
  EXPECT_TRUE(utf8.ends_with("invalid string value: data is not UTF-8 encoded")) << utf8;
}

TEST(DecodeControlFrame, DecodeErrorTextsNameEveryEnclosingField) {
  const std::string prefix = "failed to decode Protobuf message: ";
  struct Case {
    const char* name;
    Bytes payload;
    std::string text;  // after the prefix
  };
  const Case cases[] = {
      // ViewerHello.display_name (field 7) holding ff fe.
      {"display name not UTF-8", {0x0a, 0x04, 0x3a, 0x02, 0xff, 0xfe},
       "ViewerHello.display_name: ViewerMessage.msg: invalid string value: data is not UTF-8 encoded"},
      // A hello with a purpose, then the scope (field 1000) holding 08 ff ff.
      {"scope cut inside its varint", {0x0a, 0x02, 0x20, 0x01, 0xc2, 0x3e, 0x03, 0x08, 0xff, 0xff},
       "MessageScope.feature_id: ViewerMessage.scope: buffer underflow"},
      // Two levels down: one of the hello's features with its version cut.
      {"feature version cut", {0x0a, 0x04, 0x2a, 0x02, 0x10, 0x80},
       "FeatureVersion.version: ViewerHello.features: ViewerMessage.msg: buffer underflow"},
      // A key cut short between fields names no field of its own message.
      {"key cut inside a feature", {0x0a, 0x03, 0x2a, 0x01, 0x80},
       "ViewerHello.features: ViewerMessage.msg: buffer underflow"},
      // A oneof member other than the first is named by its oneof too.
      {"auth reply cut", {0x12, 0x02, 0x38, 0x80}, "AuthReply.step: ViewerMessage.msg: buffer underflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(c.payload), prefix + c.text);
  }
}

TEST(DecodeControlFrame, Acceptances) {
  // Empty frame: no arm, no scope.
  auto empty = decode_control_frame({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->msg_case(), kova::v1::ViewerMessage::MsgCase::kNotSet);
  EXPECT_FALSE(empty->has_scope());

  // One arm plus the scope.
  auto scoped = decode_control_frame(Bytes{0x12, 0x02, 0x38, 0x01, 0xc2, 0x3e, 0x00});
  ASSERT_TRUE(scoped) << scoped.error().message();
  EXPECT_TRUE(scoped->has_auth());
  EXPECT_TRUE(scoped->auth().cancel());
  EXPECT_TRUE(scoped->has_scope());

  // An unknown field in the payload range decodes to no arm alone, and is a
  // second arm next to a known one.
  auto unknown = decode_control_frame(cat({varint(40 << 3), {0x01}}));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->msg_case(), kova::v1::ViewerMessage::MsgCase::kNotSet);
  EXPECT_FALSE(decode_control_frame(cat({varint(40 << 3), {0x01}, {0x12, 0x00}})));
  EXPECT_FALSE(decode_control_frame(cat({varint(500 << 3), {0x01}, {0x12, 0x00}})));

  // 65,536 bytes pass the length checks (one unknown field above 999).
  auto largest = decode_control_frame(sized_field(2000, 65'536));
  ASSERT_TRUE(largest) << largest.error().message();
}

TEST(DecodeControlFrame, HelloSizeLimitAfterDecoding) {
  const Bytes at_limit = sized_field(1, 16'384);
  ASSERT_EQ(at_limit.size(), 16'384u);
  auto ok = decode_control_frame(at_limit);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->has_hello());
  EXPECT_EQ(decode_error(sized_field(1, 16'385)), "ViewerHello exceeds 16 KiB");
  // Other arms may be larger.
  EXPECT_EQ(decode_error(sized_field(2, 16'385)), "ok");
}

TEST(StreamFrameReader, CutsFramesAcrossArbitrarySplits) {
  const Bytes stream = cat({varint(3), {1, 2, 3}, varint(0), varint(200), Bytes(200, 7), varint(1), {9}});
  for (std::size_t step : {1u, 2u, 5u, 64u, 1000u}) {
    SCOPED_TRACE(step);
    StreamFrameReader reader(65'536);
    std::vector<Bytes> frames;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      const std::size_t n = std::min(step, stream.size() - at);
      reader.append(std::span(stream).subspan(at, n));
      while (true) {
        auto f = reader.next_frame();
        ASSERT_TRUE(f);
        if (!*f) break;
        frames.emplace_back((*f)->begin(), (*f)->end());
      }
    }
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], (Bytes{1, 2, 3}));
    EXPECT_TRUE(frames[1].empty());
    EXPECT_EQ(frames[2], Bytes(200, 7));
    EXPECT_EQ(frames[3], Bytes{9});
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(StreamFrameReader, LimitAndMalformedPrefixStickForever) {
  const StreamCodecError earlier{StreamCodecError::Kind::Failed};
  {
    // The limit is decided on the prefix alone, before any body byte.
    StreamFrameReader reader(65'536);
    reader.append(varint(65'537));
    auto f = reader.next_frame();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "frame of 65537 bytes exceeds the 65536-byte limit");
    reader.append(Bytes{0x00});
    EXPECT_EQ(reader.next_frame().error(), earlier);
    EXPECT_EQ(earlier.message(), "decoder failed earlier; the stream must be reset");
  }
  {
    StreamFrameReader reader(65'536);
    reader.append(cat({varint(65'536), Bytes(65'536, 0)}));
    auto f = reader.next_frame();
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->size(), 65'536u);
  }
  {
    StreamFrameReader reader(65'536);
    reader.append(Bytes(4, 0x80));  // four continuation bytes: wait for more
    EXPECT_TRUE(reader.next_frame() && !*reader.next_frame());
    reader.append(Bytes{0x80});
    auto f = reader.next_frame();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "malformed varint");
    EXPECT_EQ(reader.next_frame().error(), earlier);
  }
  {
    // A frame that failed to decode marks the reader failed.
    StreamFrameReader reader(16);
    reader.append(cat({varint(1), {0x0b}, varint(0)}));
    ASSERT_TRUE(reader.next_frame());
    reader.set_failed();
    EXPECT_EQ(reader.next_frame().error(), earlier);
  }
}

// The five kinds in their order, each with its fixed text.
TEST(StreamCodecError, TextsInOrder) {
  using K = StreamCodecError::Kind;
  const std::pair<StreamCodecError, const char*> cases[] = {
      {StreamCodecError::too_large(70'000, 65'536), "frame of 70000 bytes exceeds the 65536-byte limit"},
      {StreamCodecError{K::MalformedVarint}, "malformed varint"},
      {StreamCodecError::decode_error("failed to decode Protobuf message: buffer underflow"),
       "protobuf decode: failed to decode Protobuf message: buffer underflow"},
      {StreamCodecError{K::EndedInsideFrame}, "stream ended inside a frame"},
      {StreamCodecError{K::Failed}, "decoder failed earlier; the stream must be reset"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind), i);
    EXPECT_EQ(cases[i].first.message(), cases[i].second);
  }
}

}  // namespace
}  // namespace kova_session
