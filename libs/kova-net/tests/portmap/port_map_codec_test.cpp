/*
 * Checks the PCP and NAT-PMP wire formats byte by byte, then the rule that decides from a
 * gateway's epoch whether it lost its mappings. Requests are encoded and compared with literal
 * bytes, and answers are parsed from literal bytes into fields. A well-formed PCP answer from one
 * helper is the base that the malformed cases damage. Fields wider than a byte are big-endian
 * throughout.
 */
#include "kova_net/portmap/port_map_codec.hpp"

#include <gtest/gtest.h>

namespace kova_net::portmap {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Builds a complete 60-byte MAP success: a 24-byte header, then 36 bytes of mapping data. Bytes
// left at zero are reserved or the high parts of wider fields.
Bytes pcp_answer(std::uint8_t result = 0) {
  Bytes b(60, 0);
  b[0] = 2;
  // The top bit marks a response and the low bits carry opcode 1, MAP.
  b[1] = 0x81;
  b[3] = result;
  b[7] = 100;                          // lifetime 100
  b[11] = 7;                           // epoch 7
  for (int i = 0; i < 12; ++i) b[24 + i] = static_cast<std::uint8_t>(i + 1);
  // Protocol number 17 is UDP.
  b[36] = 17;
  b[40] = 0x11, b[41] = 0x5C;          // internal 4444
  b[42] = 0xEE, b[43] = 0x48;          // external 61000
  // The external address takes 16 bytes even for IPv4, which is written in mapped form: ten zeros,
  // two 0xFF, then the four address bytes.
  b[54] = b[55] = 0xFF;
  b[56] = 203, b[57] = 0, b[58] = 113, b[59] = 9;
  return b;
}

TEST(PcpCodec, MapRequestLayout) {
  PcpMapRequest r;
  r.client = IpAddr::v4(192, 168, 1, 7);
  r.internal_port = 4444;
  r.suggested_port = 4444;
  r.lifetime_s = 7200;
  for (std::size_t i = 0; i < r.nonce.size(); ++i) r.nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  const Bytes b = encode_pcp_map(r);
  ASSERT_EQ(b.size(), kPcpMapSize);
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(b[1], 1);
  // 7200 is 0x1C20, as 0x1C * 256 + 0x20 = 7168 + 32.
  EXPECT_EQ((Bytes{b.begin() + 4, b.begin() + 8}), (Bytes{0, 0, 0x1C, 0x20}));
  EXPECT_EQ((Bytes{b.begin() + 8, b.begin() + 24}),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 7}));
  EXPECT_EQ(b[24], 0xA0);
  EXPECT_EQ(b[35], 0xAB);
  EXPECT_EQ(b[36], 17);
  EXPECT_EQ((Bytes{b.begin() + 40, b.begin() + 44}), (Bytes{0x11, 0x5C, 0x11, 0x5C}));
  EXPECT_EQ((Bytes{b.begin() + 44, b.end()}), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}));
}

TEST(PcpCodec, ParsesAnswers) {
  auto r = parse_pcp_map_response(pcp_answer());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, 0);
  EXPECT_EQ(r->lifetime_s, 100u);
  EXPECT_EQ(r->epoch, 7u);
  EXPECT_EQ(r->nonce[11], 12);
  EXPECT_EQ(r->internal_port, 4444);
  EXPECT_EQ(r->external_port, 61000);
  EXPECT_EQ(r->external_ip, IpAddr::v4(203, 0, 113, 9));

  Bytes with_option = pcp_answer();
  // An option with an empty body is just its 4-byte header; the answer grows to 64 bytes, still a
  // multiple of 4, and must be accepted.
  with_option.insert(with_option.end(), {1, 0, 0, 0});
  EXPECT_TRUE(parse_pcp_map_response(with_option));

  // A gateway that speaks only NAT-PMP answers a PCP request with version 0 and result 1. These 8
  // bytes must parse as a version refusal, not as garbage, so that a caller can move on to
  // NAT-PMP.
  auto natpmp_refusal = parse_pcp_map_response(Bytes{0, 129, 0, 1, 0, 0, 0, 9});
  ASSERT_TRUE(natpmp_refusal);
  EXPECT_EQ(natpmp_refusal->result, static_cast<std::uint8_t>(PcpResult::UnsuppVersion));
}

TEST(PcpCodec, RefusesMalformed) {
  auto with = [](auto f) {
    Bytes b = pcp_answer();
    f(b);
    return b;
  };
  // Each row breaks one rule where it can: 1104 bytes is a multiple of 4, so only the size limit
  // can refuse it. Version 0 with result 3 is refused because only the unsupported-version error
  // is let through in that form.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"header only", with([](Bytes& b) { b.resize(24); })},
      {"one byte short", with([](Bytes& b) { b.pop_back(); })},
      {"not a multiple of 4", with([](Bytes& b) { b.push_back(0); })},
      {"over 1100 bytes", with([](Bytes& b) { b.resize(1104); })},
      {"version 1", with([](Bytes& b) { b[0] = 1; })},
      {"a request", with([](Bytes& b) { b[1] = 1; })},
      {"PEER opcode", with([](Bytes& b) { b[1] = 0x82; })},
      {"version 0 request", Bytes{0, 1, 0, 1}},
      {"version 0 other error", Bytes{0, 129, 0, 3, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_pcp_map_response(c.bytes)) << c.name;
}

TEST(NatPmpCodec, RequestsAndAnswers) {
  EXPECT_EQ(encode_natpmp_address_request(), (Bytes{0, 0}));
  EXPECT_EQ(encode_natpmp_map_udp(4444, 5555, 7200), (Bytes{0, 1, 0, 0, 0x11, 0x5C, 0x15, 0xB3, 0, 0, 0x1C, 0x20}));

  // The opcode is reported without its response bit, so 128 gives op 0 and 129 gives op 1; epoch
  // bytes 0, 0, 1, 0 make 256.
  auto a = parse_natpmp_response(Bytes{0, 128, 0, 0, 0, 0, 1, 0, 198, 51, 100, 2});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->op, 0);
  EXPECT_EQ(a->epoch, 256u);
  EXPECT_EQ(a->external_ip, IpAddr::v4(198, 51, 100, 2));

  auto m = parse_natpmp_response(Bytes{0, 129, 0, 0, 0, 0, 0, 5, 0x11, 0x5C, 0xEE, 0x48, 0, 0, 0x0E, 0x10});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->op, 1);
  EXPECT_EQ(m->internal_port, 4444);
  EXPECT_EQ(m->external_port, 61000);
  EXPECT_EQ(m->lifetime_s, 3600u);

  // An error may stop after the epoch, at 8 bytes. The same length with result 0 is refused in the
  // table below, since a success has to carry its data.
  auto refused = parse_natpmp_response(Bytes{0, 129, 0, 3, 0, 0, 0, 5});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result, 3);

  const struct {
    const char* name;
    Bytes bytes;
  } bad[] = {
      {"short", Bytes{0, 128, 0, 0, 0, 0, 0}},
      {"version 1", Bytes{1, 128, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
      {"a request", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
      {"success cut after the epoch", Bytes{0, 128, 0, 0, 0, 0, 0, 0}},
      {"mapping success cut short", Bytes{0, 129, 0, 0, 0, 0, 0, 0, 0x11, 0x5C, 0xEE, 0x48}},
      {"unknown opcode", Bytes{0, 131, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : bad) EXPECT_FALSE(parse_natpmp_response(c.bytes)) << c.name;
}

// The gateway's epoch should advance about as fast as our clock. After 600 s a drift of 1/16
// allows 37.5 s, so a gain of 570 passes and a gain of 100 means lost state. Without an earlier
// mark there is nothing to compare, so even epoch 0 is not a loss.
TEST(GatewayEpoch, Table) {
  const Instant t0 = Instant{} + 1000s;
  const EpochMark prev{.epoch = 1000, .at = t0};
  const struct {
    const char* name;
    std::optional<EpochMark> prev;
    std::uint32_t epoch;
    Instant now;
    bool lost;
  } cases[] = {
      {"first answer", std::nullopt, 0, t0, false},
      {"in step", prev, 1600, t0 + 600s, false},
      {"one second back is tolerated", prev, 999, t0, false},
      {"went back", prev, 998, t0, true},
      {"restarted to zero", prev, 3, t0 + 600s, true},
      {"gateway clock far behind ours", prev, 1100, t0 + 600s, true},
      {"gateway clock far ahead of ours", prev, 2000, t0 + 100s, true},
      {"within the 1/16 drift", prev, 1000 + 570, t0 + 600s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(epoch_lost(c.prev, c.epoch, c.now), c.lost) << c.name;
}

}  // namespace
}  // namespace kova_net::portmap
