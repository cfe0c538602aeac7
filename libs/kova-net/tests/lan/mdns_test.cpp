// The advertised records as values; nothing here touches the network (the
// responder itself runs only inside the namespace tests).
#include "kova_net/lan/mdns.hpp"

#include <gtest/gtest.h>

#include "kova_trust/crypto/digests.hpp"

namespace kova_net {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Each character carries five bits. "f" is 0x66, 01100110: 01100 is 12, "m", and the remaining 110
// filled with zeros is 11000, 24, "y". Inputs of one to five bytes cover every possible remainder.
TEST(MdnsBase32, Rfc4648VectorsLowercaseWithoutFill) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},           {"f", "my"},         {"fo", "mzxq"},          {"foo", "mzxw6"},
               {"foob", "mzxw6yq"}, {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi"}};
  for (const auto& c : cases) EXPECT_EQ(base32_lower(bytes(c.in)), c.out) << c.in;
}

TEST(MdnsService, RecordsOfTheAdvertisement) {
  std::vector<std::uint8_t> spki(91, 0x42);
  // The first address is listed twice. The advertisement must keep one copy of it and leave the
  // order of first appearance unchanged.
  const std::vector<IpAddr> addrs = {IpAddr::v4(192, 168, 1, 7), IpAddr::v4(10, 0, 0, 3), IpAddr::v4(192, 168, 1, 7)};
  auto s = mdns_service("123456789", 4433, addrs, spki, std::nullopt);
  EXPECT_EQ(s.instance, "123456789");
  EXPECT_EQ(s.host_label, "kova-123456789");
  EXPECT_EQ(s.port, 4433);
  EXPECT_EQ(s.addrs, (std::vector<IpAddr>{IpAddr::v4(192, 168, 1, 7), IpAddr::v4(10, 0, 0, 3)}));
  const auto fp = kova_trust::crypto::key_fingerprint(spki);
  ASSERT_EQ(s.txt.size(), 3u);
  EXPECT_EQ(s.txt[0], (std::pair<std::string, std::string>{"v", "1"}));
  EXPECT_EQ(s.txt[1], (std::pair<std::string, std::string>{"id", "123456789"}));
  EXPECT_EQ(s.txt[2].first, "fp");
  EXPECT_EQ(s.txt[2].second, base32_lower(fp));
  // Sixteen characters of five bits are 80 bits, a 10-byte fingerprint.
  EXPECT_EQ(s.txt[2].second.size(), 16u);

  // A display name adds a fourth property at the end; without one there is no empty "name" entry.
  auto named = mdns_service("123456789", 4433, addrs, spki, std::string("Studio"));
  ASSERT_EQ(named.txt.size(), 4u);
  EXPECT_EQ(named.txt[3], (std::pair<std::string, std::string>{"name", "Studio"}));
}

TEST(MdnsService, OverlongTxtPropertyIsRefusedBeforeAnyResponderStarts) {
  std::vector<std::uint8_t> spki(91, 1);
  // "name=" plus 250 bytes is 255: the limit itself is fine; 300 is not.
  auto s = mdns_service("1", 4433, {}, spki, std::string(300, 'n'));
  auto r = MdnsAdvertiser::start(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MdnsError::TxtTooLong);
}

}  // namespace
}  // namespace kova_net
