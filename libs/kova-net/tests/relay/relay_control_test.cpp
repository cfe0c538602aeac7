// Relay control messages: builders, both encodings, the frame reader and the
// judgement of bind answers.
#include <gtest/gtest.h>

#include "kova_net/relay/relay_control.hpp"

namespace kova_net {
namespace {

namespace pb = kova::signal::v1;
using Bytes = std::vector<std::uint8_t>;

Bytes alloc16() {
  Bytes a(16);
  for (std::size_t i = 0; i < 16; ++i) a[i] = static_cast<std::uint8_t>(i);
  return a;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RelayControl, RefreshEncodesWithBothLayoutsAndFrames) {
  const Bytes a = alloc16();
  const RelayControl m = relay_control_refresh(a, 1, 7, 1);
  // The allocation goes out twice: inside the refresh as field 4 and on the envelope as field 1001
  // (tag bytes CA 3E), with field 1002 (D0 3E) after it. The inner length 0x18 is 2 + 2 + 2 + 16 +
  // 2 = 24; the envelope adds 2 in front and 19 + 3 behind, 48 in all.
  const Bytes expect = cat({{0x1A, 0x18, 0x08, 0x07, 0x10, 0x01, 0x22, 0x10}, a, {0x28, 0x01, 0xCA, 0x3E, 0x10}, a,
                            {0xD0, 0x3E, 0x01}});
  EXPECT_EQ(expect.size(), 48u);
  EXPECT_EQ(encode_relay_control_plain(m), expect);
  // The second argument goes in front as one bare byte. The frame form below puts the message
  // length there instead, 0x30 for 48.
  EXPECT_EQ(encode_relay_control_plain(m, 0x00), cat({{0x00}, expect}));
  auto frame = encode_relay_control(m);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, cat({{0x30}, expect}));
  auto back = decode_relay_control(expect);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
}

TEST(RelayControl, CloseCarriesAllOnesAndEmptyArmsAreWritten) {
  const RelayControl c = relay_control_close(alloc16(), 0, 3);
  const Bytes enc = encode_relay_control_plain(c);
  // Field 5 as a ten-byte varint: nine bytes with seven set bits each give 63, and the final 0x01
  // is the 64th, so the counter is the largest 64-bit value.
  const Bytes ones = {0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  EXPECT_NE(std::search(enc.begin(), enc.end(), ones.begin(), ones.end()), enc.end());
  EXPECT_EQ(decode_relay_control(enc)->close().counter(), kRelayCloseCounter);

  RelayControl ready;
  // An arm with nothing set is still written as its tag and a zero length; without those two bytes
  // the message would read as an envelope with no arm.
  ready.set_peer_ready(pb::RelayPeerReady{});
  EXPECT_EQ(encode_relay_control_plain(ready), (Bytes{0x32, 0x00}));
  const RelayControl bind = relay_control_bind({}, 0);
  EXPECT_EQ(encode_relay_control_plain(bind), (Bytes{0x0A, 0x00}));
  const Bytes ticket = {1, 2, 3};
  const RelayControl b2 = make_relay_bind(ticket);
  EXPECT_EQ(b2.bind().ticket(), "\x01\x02\x03");
  EXPECT_TRUE(b2.allocation().empty());
  EXPECT_EQ(b2.side(), 0u);
  EXPECT_FALSE(b2.has_scope());
}

TEST(RelayControl, FrameLimitIsTheMessageLength) {
  // A bind whose ticket fills the message to exactly the limit: tag, 2-byte
  // length, then tag, 2-byte length and the ticket.
  auto with_ticket = [](std::size_t n) { return relay_control_bind(Bytes(n, 0xAB), 0); };
  // These 6 bytes leave room for a ticket of 16378, which makes the message exactly 16384 bytes
  // long.
  const std::size_t overhead = 1 + 2 + 1 + 2;
  auto ok = encode_relay_control(with_ticket(kMaxRelayControlFrame - overhead));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 3 + kMaxRelayControlFrame);
  // The length prefix does not count towards the limit. Its bytes carry seven bits each, lowest
  // first, so 0x80 0x80 0x01 is 1 shifted left by 14, or 16384.
  EXPECT_EQ((Bytes(ok->begin(), ok->begin() + 3)), (Bytes{0x80, 0x80, 0x01}));
  auto over = encode_relay_control(with_ticket(kMaxRelayControlFrame - overhead + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "frame of 16385 bytes exceeds the 16384-byte limit");
}

TEST(RelayControl, DecodeRules) {
  // Arm 1 then arm 2: the later arm replaces; arm 2 twice merges.
  auto b1 = decode_relay_control(Bytes{0x0A, 0x02, 0x10, 0x05, 0x12, 0x02, 0x08, 0x09});
  ASSERT_TRUE(b1.has_value());
  EXPECT_TRUE(b1->has_bound());
  EXPECT_EQ(b1->bound().channel(), 9u);
  // The first part sets only the channel (field 1) and the second only max_kbps (field 10, tag
  // 0x50). Merging keeps both; replacing would lose channel 9.
  auto b2 = decode_relay_control(Bytes{0x12, 0x02, 0x08, 0x09, 0x12, 0x02, 0x50, 0x07});
  ASSERT_TRUE(b2.has_value());
  EXPECT_EQ(b2->bound().channel(), 9u);
  EXPECT_EQ(b2->bound().max_kbps(), 7u);
  // Reserved numbers are unknown fields and skipped: bound 4, refresh 3, close 2.
  EXPECT_TRUE(decode_relay_control(Bytes{0x12, 0x02, 0x20, 0x01}).has_value());
  EXPECT_TRUE(decode_relay_control(Bytes{0x1A, 0x02, 0x18, 0x01}).has_value());
  EXPECT_TRUE(decode_relay_control(Bytes{0x22, 0x02, 0x10, 0x01}).has_value());
  // Empty input is an envelope without arm.
  auto empty = decode_relay_control({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->msg_case(), RelayControl::MsgCase::kNotSet);
  // Undecodable: bad UTF-8 in observed_addr, a truncated length, field 0,
  // a known field with the wrong wire type.
  for (const Bytes& bad : {Bytes{0x12, 0x03, 0x1A, 0x01, 0xFF}, Bytes{0x12, 0x05, 0x08}, Bytes{0x00, 0x01},
                           Bytes{0x12, 0x02, 0x0A, 0x00}}) {
    EXPECT_FALSE(decode_relay_control(bad).has_value());
  }
}

TEST(RelayFrameReader, CutsFramesAndStaysFailed) {
  RelayFrameReader r;
  // Length 2 with a single body byte so far. That is neither a frame nor an error, and the reader
  // has to keep both bytes for the next append.
  r.append(Bytes{0x02, 0x32});
  auto n = r.next_frame();
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->has_value());
  // The first zero completes the waiting frame and the second is the length of the next one, so a
  // single append can yield two frames.
  r.append(Bytes{0x00, 0x00});
  auto f = r.next_frame();
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_EQ((Bytes((*f)->begin(), (*f)->end())), (Bytes{0x32, 0x00}));
  auto e = r.next_frame();  // body length 0: an empty frame
  ASSERT_TRUE(e.has_value() && e->has_value());
  EXPECT_TRUE((*e)->empty());

  struct Case {
    Bytes input;
    std::optional<RelayFrameError::Kind> error;
  };
  // Four bytes that all announce another may still become a length, so the reader waits; a fifth
  // such byte makes the varint malformed. 0x81 0x80 0x01 is 1 + 16384 = 16385, refused from the
  // length alone, before any body byte has come.
  for (const Case& c : {Case{{0x80, 0x80, 0x80, 0x80}, std::nullopt},
                        Case{{0x80, 0x80, 0x80, 0x80, 0x80}, RelayFrameError::Kind::MalformedVarint},
                        Case{{0x81, 0x80, 0x01}, RelayFrameError::Kind::TooLarge}}) {
    RelayFrameReader rr;
    rr.append(c.input);
    auto got = rr.next_frame();
    if (!c.error) {
      ASSERT_TRUE(got.has_value());
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, *c.error);
    if (*c.error == RelayFrameError::Kind::TooLarge) {
      EXPECT_EQ(got.error().message(), "frame of 16385 bytes exceeds the 16384-byte limit");
    }
    // A zero byte would be an empty frame to a fresh reader. After an error the frame boundaries
    // are lost, so the reader must refuse it.
    rr.append(Bytes{0x00});
    EXPECT_EQ(rr.next_frame().error().message(), "decoder failed earlier; the stream must be reset");
  }
}

// Builds a bound answer without checking it, so that a case can break one rule at a time: channel
// range, allocation length or side.
RelayControl bound(std::uint32_t channel, std::size_t alloc_len, std::uint32_t side, std::string observed = {},
                   std::uint32_t max_kbps = 0) {
  pb::RelayBound b;
  b.set_channel(channel);
  b.set_observed_addr(std::move(observed));
  b.set_max_kbps(max_kbps);
  RelayControl m;
  m.set_bound(std::move(b));
  m.set_allocation(std::string(alloc_len, 'a'));
  m.set_side(side);
  return m;
}

TEST(CheckRelayBound, AnswersAndTheirTexts) {
  RelayControl err;
  pb::RelayError e;
  e.set_code(403);
  e.set_detail("denied");
  err.set_error(std::move(e));
  struct Case {
    RelayControl answer;
    std::string text;
  };
  // The channel is judged before the rest: the row with 65536 also lacks an allocation, yet gets
  // the channel text. 65535 is the highest channel let through, an allocation of 15 or 17 bytes
  // fails where 16 passes, and side 2 is refused where 0 and 1 are taken.
  std::vector<Case> cases = {
      {RelayControl{}, "relay: unexpected relay control message"},
      {relay_control_refresh(alloc16(), 0, 1, 1), "relay: unexpected relay control message"},
      {relay_control_bind({}, 1), "relay: unexpected relay control message"},
      {err, "relay: relay error 403: denied"},
      {bound(65536, 0, 0), "relay: channel out of range"},
      {bound(65535, 15, 0), "relay: bound without allocation/side"},
      {bound(65535, 17, 0), "relay: bound without allocation/side"},
      {bound(65535, 16, 2), "relay: bound without allocation/side"},
  };
  for (const auto& c : cases) {
    auto r = check_relay_bound(c.answer);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }

  auto ok = check_relay_bound(bound(65535, 16, 1, "192.0.2.7:4000", 0));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->channel, 65535);
  EXPECT_EQ(ok->side, 1u);
  EXPECT_EQ(ok->allocation.size(), 16u);
  // A rate of 0 in the answer comes back as no value, not as a limit of 0; 800 below comes back
  // unchanged.
  EXPECT_FALSE(ok->max_kbps.has_value());
  EXPECT_EQ(ok->observed_addr, SocketAddr::v4(192, 0, 2, 7, 4000));
  EXPECT_EQ(check_relay_bound(bound(1, 16, 0, {}, 800))->max_kbps, std::optional<std::uint32_t>(800));
  // An observed address that is unspecified, has port 0 or does not parse is left out of the
  // result, but the bind itself still succeeds.
  for (const char* none : {"0.0.0.0:4000", "[::]:4000", "192.0.2.7:0", "relay.example", ""}) {
    auto r = check_relay_bound(bound(1, 16, 0, none));
    ASSERT_TRUE(r.has_value()) << none;
    EXPECT_FALSE(r->observed_addr.has_value()) << none;
  }
  EXPECT_TRUE(check_relay_bound(bound(1, 16, 0, "[2001:db8::1]:9"))->observed_addr.has_value());
}

}  // namespace
}  // namespace kova_net
