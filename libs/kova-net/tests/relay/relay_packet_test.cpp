#include "kova_net/relay_packet.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

namespace kova_net {
namespace {

TEST(ReplayWindow, Edges) {
  ReplayWindow w;
  EXPECT_TRUE(w.accept(5000));
  EXPECT_FALSE(w.accept(5000));
  EXPECT_FALSE(w.accept(5000 - 1024));  // just outside the window
  EXPECT_TRUE(w.accept(5000 - 1023));   // the oldest counter inside
  EXPECT_FALSE(w.accept(5000 - 1023));
  EXPECT_TRUE(w.accept(4999));
  EXPECT_TRUE(w.accept(5001));           // shift by one keeps the map
  EXPECT_FALSE(w.accept(4999));
  EXPECT_FALSE(w.accept(5000));
  EXPECT_TRUE(w.accept(5001 + 64));      // word-sized shift
  EXPECT_FALSE(w.accept(5001));
  EXPECT_FALSE(w.accept(5000));
  EXPECT_TRUE(w.accept(5002));
  EXPECT_TRUE(w.accept(5001 + 64 + 1024));  // shift of the whole window clears it
  EXPECT_TRUE(w.accept(5001 + 64 + 1));
  EXPECT_FALSE(w.accept(5001 + 64));        // now too old
}

TEST(ReplayWindow, FirstPacketMayBeZeroAndStartsTheWindow) {
  ReplayWindow w;
  EXPECT_TRUE(w.accept(0));
  EXPECT_FALSE(w.accept(0));
  EXPECT_TRUE(w.accept(3));
  EXPECT_TRUE(w.accept(1));
  EXPECT_TRUE(w.accept(2));
  EXPECT_FALSE(w.accept(1));
}

TEST(ReplayWindow, BitsSurviveShiftsAcrossWords) {
  ReplayWindow w;
  ASSERT_TRUE(w.accept(100));
  for (std::uint64_t x = 101; x < 1100; x += 7) ASSERT_TRUE(w.accept(x));
  for (std::uint64_t x = 101; x < 1100; x += 7) EXPECT_FALSE(w.accept(x)) << x;
  EXPECT_TRUE(w.accept(102));
}

struct Legs {
  std::array<std::uint8_t, 32> a{}, b{};
  SocketAddr relay = SocketAddr::v4(127, 0, 0, 1, 3478);
  Legs() {
    a.fill(0xA1);
    b.fill(0xB2);
  }
};

TEST(UdpRelayLeg, SealOpenAndRefusals) {
  Legs k;
  UdpRelayLeg host(k.a, k.b, k.relay, 7);
  UdpRelayLeg peer(k.b, k.a, k.relay, 7);
  UdpRelayLeg other_channel(k.b, k.a, k.relay, 8);
  std::vector<std::uint8_t> payload(100, 0x42);
  std::vector<std::uint8_t> buf(payload.size() + kRelayOverhead);
  ASSERT_EQ(host.seal(payload, buf), 127u);
  EXPECT_EQ(buf[0], 0x3F);
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(buf[2], 7);
  EXPECT_EQ(buf[10], 0);  // first counter is 0

  auto forged = buf;
  forged[50] ^= 1;
  EXPECT_EQ(peer.open(forged).error(), OpenError::Forged);
  auto bad_tag = buf;
  bad_tag.back() ^= 0x80;
  EXPECT_EQ(peer.open(bad_tag).error(), OpenError::Forged);
  EXPECT_EQ(peer.open(std::span(buf).first(26)).error(), OpenError::Malformed);
  auto wrong_type = buf;
  wrong_type[0] = 0x3E;
  EXPECT_EQ(peer.open(wrong_type).error(), OpenError::Malformed);
  // Opened with the sender's own key: the tag does not match.
  EXPECT_EQ(host.open(buf).error(), OpenError::Forged);
  EXPECT_EQ(other_channel.open(buf).error(), OpenError::WrongChannel);

  auto got = peer.open(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), payload);
  EXPECT_EQ(peer.open(buf).error(), OpenError::Replayed);

  // A refused packet does not consume its counter: forged, then genuine.
  std::vector<std::uint8_t> next(payload.size() + kRelayOverhead);
  host.seal(payload, next);
  auto next_forged = next;
  next_forged[20] ^= 1;
  EXPECT_FALSE(peer.open(next_forged));
  EXPECT_TRUE(peer.open(next));
}

// The tag is HMAC-SHA256 of header and payload, truncated to 16 bytes, as
// another implementation computes it; the sizes put the message around the
// digest's 64-byte block and its 55-byte padding limit.
TEST(UdpRelayLeg, TagIsTruncatedHmacSha256) {
  Legs k;
  UdpRelayLeg host(k.a, k.b, k.relay, 7);
  for (std::size_t size : {0, 1, 44, 45, 53, 54, 117, 1200}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
    std::vector<std::uint8_t> buf(size + kRelayOverhead);
    ASSERT_EQ(host.seal(payload, buf), buf.size());
    std::uint8_t want[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, k.a.data(), k.a.size());
    crypto_auth_hmacsha256_update(&st, buf.data(), buf.size() - kRelayTagLen);
    crypto_auth_hmacsha256_final(&st, want);
    EXPECT_EQ(std::vector<std::uint8_t>(buf.end() - kRelayTagLen, buf.end()),
              std::vector<std::uint8_t>(want, want + kRelayTagLen));
  }
}

TEST(UdpRelayLeg, EmptyPayloadIsTwentySevenBytes) {
  Legs k;
  UdpRelayLeg host(k.a, k.b, k.relay, 1);
  UdpRelayLeg peer(k.b, k.a, k.relay, 1);
  std::vector<std::uint8_t> buf(kRelayOverhead);
  ASSERT_EQ(host.seal({}, buf), 27u);
  auto got = peer.open(buf);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(peer.open(buf).error(), OpenError::Replayed);
}

}  // namespace
}  // namespace kova_net
