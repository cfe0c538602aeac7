/*
 * Checks the signalling wire format byte by byte, along with the helpers that clean device names,
 * build the transcript and judge granted features. Nothing here opens a connection. Input and
 * expected frames are mostly written out as raw bytes, with small helpers adding the length prefix
 * and joining parts, so the encoder and the decoder are each held to the format itself and not
 * just to each other.
 */
#include <gtest/gtest.h>

#include "kova_signal/conn.hpp"
#include "kova_signal/messages.hpp"

namespace kova_signal {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Puts the body's length in front as a varint, lowest seven bits first. A body of 65536 bytes gets
// the prefix 0x80 0x80 0x04.
Bytes framed(const Bytes& body) {
  Bytes out;
  std::uint64_t n = body.size();
  while (n >= 0x80) {
    // The cast keeps the low eight bits, and the top one is set to say that another length byte
    // follows.
    out.push_back(static_cast<std::uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An unknown length-delimited field 50 holding `n` bytes, to pad envelopes.
Bytes padding(std::size_t total) {
  // key 50/2 is 0x92 0x03; the length takes 3 bytes for these sizes.
  const std::size_t n = total - 5;
  // The 5 bytes taken off are the key and the length, so total counts the whole field. For 65536,
  // n is 65531 and its length bytes are 0xFB 0xFF 0x03.
  Bytes out{0x92, 0x03, static_cast<std::uint8_t>(n | 0x80), static_cast<std::uint8_t>((n >> 7) | 0x80),
            static_cast<std::uint8_t>(n >> 14)};
  out.resize(total, 'x');
  return out;
}

TEST(SignalFrame, DecodesAndRefusesByTheFrameAndEnvelopeRules) {
  const Bytes challenge{0x12, 0x02, 0x0A, 0x00};
  const Bytes registered{0x1A, 0x00};
  const Bytes server_info{0x62, 0x00};
  const Bytes unknown50{0x92, 0x03, 0x01, 0x41};
  // The key 0x82 0x7D is 16002, which is field 2000 with wire type 2.
  const Bytes unknown2000{0x82, 0x7D, 0x00};
  struct Case {
    const char* name;
    Bytes message;
    bool ok;
  };
  // The size limit counts the body without its prefix. A plain protobuf parser lets the last arm
  // win, but here a second arm is refused, even a repeat of the first. Unknown field 50 counts as
  // an arm, while field 2000 does not and may stand beside one.
  const Case cases[] = {
      {"empty message", {}, false},
      {"zero length", {0x00}, true},
      {"id 7 and no arm", framed({0x08, 0x07}), true},
      {"challenge", framed(challenge), true},
      {"65536 bytes", framed(padding(65536)), true},
      {"65537 bytes", framed(padding(65537)), false},
      {"trailing byte", cat({framed(challenge), {0x00}}), false},
      {"short body", Bytes{0x05, 0x12, 0x02, 0x0A, 0x00}, false},
      {"prefix cut off", {0x80}, false},
      {"prefix of 6 bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false},
      {"two arms", framed(cat({challenge, registered})), false},
      {"same arm twice", framed(cat({challenge, challenge})), false},
      {"undefined arm 50 alone", framed(unknown50), true},
      {"arm 50 and challenge", framed(cat({unknown50, challenge})), false},
      {"field 2000 and ServerInfo", framed(cat({unknown2000, server_info})), true},
      {"group at the top", framed({0x0B, 0x0C}), false},
      {"field 0", framed({0x00, 0x00}), false},
      {"wrong wire type of a known field", framed({0x12, 0x00, 0x09, 0, 0, 0, 0, 0, 0, 0, 0}), false},
      {"invalid UTF-8 in a relay's ws", framed({0x62, 0x05, 0x0A, 0x03, 0x2A, 0x01, 0xFF}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_signal_to_client(c.message).has_value(), c.ok) << c.name;
  }
}

TEST(SignalFrame, FieldValues) {
  auto id7 = decode_signal_to_client(framed({0x08, 0x07}));
  ASSERT_TRUE(id7);
  EXPECT_EQ(id7->id(), 7u);
  EXPECT_EQ(id7->msg_case(), pb::SignalToClient::MsgCase::kNotSet);
  EXPECT_FALSE(id7->has_scope());

  // PresenceResult: "a" -> true, then "a" -> false.
  const Bytes entry_true{0x0A, 0x05, 0x0A, 0x01, 'a', 0x10, 0x01};
  const Bytes entry_false{0x0A, 0x05, 0x0A, 0x01, 'a', 0x10, 0x00};
  // 0x0E is 14, two map entries of 7 bytes each. For a repeated key the later entry wins.
  auto presence = decode_signal_to_client(framed(cat({{0x42, 0x0E}, entry_true, entry_false})));
  ASSERT_TRUE(presence);
  EXPECT_EQ(presence->presence_result().online().at("a"), false);

  // Candidate.kind -1 as a 10-byte varint inside an offer.
  const Bytes candidate{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  // The candidate takes 11 bytes, a key and ten varint bytes; its own key and length make the
  // offer 13, or 0x0D.
  auto offer = decode_signal_to_client(framed(cat({{0x2A, 0x0D, 0x2A, 0x0B}, candidate})));
  ASSERT_TRUE(offer);
  ASSERT_EQ(offer->incoming_offer().candidates().size(), 1u);
  EXPECT_EQ(offer->incoming_offer().candidates()[0].kind(), -1);
}

TEST(ClientFrame, EncodesByteExactly) {
  pb::ClientToSignal usage;
  usage.set_id(5);
  usage.mutable_usage_query();
  // The empty usage query is still written as 0x72 0x00, since its presence alone says which
  // request this is.
  EXPECT_EQ(encode_client_frame(usage), (Bytes{0x04, 0x08, 0x05, 0x72, 0x00}));

  pb::ClientToSignal prove;
  prove.mutable_prove()->set_signature(std::string(64, '\x07'));
  Bytes expected{0x44, 0x1A, 0x42, 0x0A, 0x40};
  expected.resize(expected.size() + 64, 0x07);
  EXPECT_EQ(encode_client_frame(prove), expected);
  // The envelope length leaves out the frame's prefix: 0x44 is 68, while the whole frame has 69
  // bytes.
  EXPECT_EQ(signal_envelope_encoded_len(prove), 0x44u);

  // Negative int32 in 10 bytes, the largest uint32 in 5; empty ice written.
  pb::ClientToSignal answer;
  pb::Candidate c;
  c.set_kind(-1);
  c.set_priority(4294967295u);
  answer.mutable_answer()->add_candidates(c);
  answer.mutable_answer()->mutable_ice();
  const Bytes cand{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  // Fields go out in number order, so ice (0x12) precedes the candidate (0x1A) although it was set
  // later. The 17 candidate bytes and two 2-byte headers give 21, or 0x15.
  EXPECT_EQ(encode_client_frame(answer), framed(cat({{0x32, 0x15, 0x12, 0x00, 0x1A, 0x11}, cand})));

  // An empty viewer name is still written.
  pb::ClientToSignal viewers;
  viewers.mutable_trusted_viewers()->set_viewers({"v", ""});
  EXPECT_EQ(encode_client_frame(viewers), framed({0x6A, 0x05, 0x0A, 0x01, 'v', 0x0A, 0x00}));
}

TEST(ClientFrame, RegisterLeavesEmptyFieldsOut) {
  pb::Register reg;
  reg.set_version("0.1.0");
  reg.set_reg_kind(1);
  reg.set_nonce(std::string(32, 'n'));
  const std::string bytes = encode_register(reg);
  // There is no frame prefix here, only the fields. The literal is split after \x05 because the
  // hex escape would otherwise swallow the 0 of "0.1.0".
  std::string expected = "\x1A\x05" "0.1.0" "\x20\x01" "\x42\x20" + std::string(32, 'n');
  EXPECT_EQ(bytes, expected);
}

TEST(DeviceName, Sanitised) {
  const std::string two_byte(35, 'x');
  std::string e_acute;
  for (int i = 0; i < 35; ++i) e_acute += "\xC3\xA9";  // 70 bytes
  struct Case {
    std::string in, out;
  };
  // The limit is 64 bytes and never splits a character: 63 letters plus a two-byte one shrink to
  // 63. Control characters and outer spaces go too, including the non-ASCII ones.
  const Case cases[] = {
      {"\x01\x02  \t\x7F \xC2\x85", ""},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(63, 'a') + "\xC3\xA9", std::string(63, 'a')},
      {e_acute, e_acute.substr(0, 64)},
      {"  Kova\x07 Mac\xE3\x80\x80", "Kova Mac"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_device_name(c.in), c.out) << c.in;
}

TEST(Transcript, LengthPrefixedFields) {
  std::array<std::uint8_t, 32> digest{}, exporter{};
  digest.fill(0xD1);
  exporter.fill(0xE2);
  const std::uint8_t nonce[] = {9, 8};
  const auto t = signal_transcript("wss://a", nonce, digest, exporter);
  // Each field follows its length as four big-endian bytes, so bytes cannot move from one field to
  // the next without changing the transcript.
  Bytes expected{0, 0, 0, 7, 'w', 's', 's', ':', '/', '/', 'a', 0, 0, 0, 2, 9, 8, 0, 0, 0, 32};
  expected.insert(expected.end(), 32, 0xD1);
  expected.insert(expected.end(), {0, 0, 0, 32});
  expected.insert(expected.end(), 32, 0xE2);
  EXPECT_EQ(t, expected);
}

TEST(Features, GrantedAgainstOffered) {
  const auto f = [](std::int32_t id, std::uint32_t v) {
    pb::SignalFeatureVersion x;
    x.set_feature(id);
    x.set_version(v);
    return x;
  };
  using L = std::vector<pb::SignalFeatureVersion>;
  EXPECT_TRUE(features_accepted({}, {}, {}));
  // The granted version 2 is within both offers, 3 and 2. The refusals below cover version 0, a
  // repeated id, an id missing from one list and a version above an offer.
  EXPECT_TRUE(features_accepted(L{f(1, 2)}, L{f(1, 3)}, L{f(1, 2)}));
  EXPECT_FALSE(features_accepted(L{f(1, 0)}, L{f(1, 3)}, L{f(1, 3)}));
  EXPECT_FALSE(features_accepted(L{f(1, 1), f(1, 1)}, L{f(1, 3)}, L{f(1, 3)}));
  EXPECT_FALSE(features_accepted(L{f(1, 2)}, L{}, L{f(1, 3)}));
  EXPECT_FALSE(features_accepted(L{f(1, 2)}, L{f(1, 3)}, L{f(1, 1)}));
  // Only the first entry of an id counts on each offered list.
  EXPECT_FALSE(features_accepted(L{f(1, 2)}, L{f(1, 1), f(1, 5)}, L{f(1, 3)}));
}

}  // namespace
}  // namespace kova_signal
