// Record codecs: the grants file's list of records and the broker link.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kova_wire/compact/broker.hpp"
#include "kova_wire/compact/grant_record.hpp"
#include "byte_list.hpp"

namespace kova_wire::compact {
namespace {

using ::testing::ElementsAreArray;

using fixtures::hex;

// Leaves detail, user and expires_unix_s absent and permissions empty; the layout test below
// spells out what each of these costs.
GrantRecord bare_record() {
  GrantRecord r;
  r.key = {0xAA, 0xBB};
  r.name = "";
  r.created_unix_s = 5;
  return r;
}

TEST(GrantRecords, EmptyListIsOneZeroByte) {
  EXPECT_THAT(encode_grant_records({}), ElementsAreArray(hex({0x00})));
  const auto decoded = decode_grant_records(hex({0x00}));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->empty());
}

TEST(GrantRecords, LayoutOfOneRecordWithoutOptionals) {
  // Fields 2, 5 and 7 absent: each adds one zero bit to its presence column.
  EXPECT_THAT(encode_grant_records(std::vector{bare_record()}),
              ElementsAreArray(hex({0x01,              // one record
                                    0x02, 0xAA, 0xBB,  // key: length, bytes
                                    0x00,              // detail absent
                                    0x00,              // name: empty
                                    0x00,              // permissions: empty
                                    0x00,              // user absent
                                    0x06, 0x05,        // created
                                    0x00})));          // expires absent
}

TEST(GrantRecords, RoundTripAndLongLists) {
  std::vector<GrantRecord> records;
  // The divisors 2, 3, 5 and 7 share no factor, so within the first 210 records every mix of empty
  // or filled name and present or absent optionals occurs.
  for (std::uint32_t i = 0; i < 300; ++i) {
    GrantRecord r;
    // The cast wraps at 256, so records 256 to 299 repeat the keys of 0 to 43. The codec has to
    // keep such duplicates as they are.
    r.key = Bytes(65, static_cast<std::uint8_t>(i));
    if (i % 3 == 0) r.detail = "detail " + std::to_string(i);
    r.name = i % 2 ? "Ana’s iPad" : "";
    r.permissions = {0x08, 0x01, 0x10, 0x01};
    if (i % 5 != 0) r.user = 500 + i;
    r.created_unix_s = 1'700'000'000ull + i;
    if (i % 7 == 0) r.expires_unix_s = 1'800'000'000ull;
    records.push_back(std::move(r));
  }
  // 300 is 0x012C: FF comes first, then the header 04 for two bytes of an eight-byte count, then
  // 2C 01.
  const Bytes bytes = encode_grant_records(records);
  // 255 or more records: the count byte saturates and the full count follows.
  EXPECT_THAT(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4), ElementsAreArray(hex({0xFF, 0x04, 0x2C, 0x01})));
  EXPECT_EQ(decode_grant_records(bytes), records);
  // The list is an ordinary encoded sequence of records.
  EXPECT_EQ(encode(records), bytes);
}

TEST(GrantRecords, MalformedFilesAreRejectedWhole) {
  GrantRecord r = bare_record();
  r.detail = "d";
  // Two records, one with a detail and one without, so the presence column holds both cases before
  // any byte is damaged.
  const Bytes good = encode_grant_records(std::vector{r, bare_record()});
  ASSERT_TRUE(decode_grant_records(good));

  Bytes extra = good;
  extra.push_back(0x00);
  EXPECT_FALSE(decode_grant_records(extra));
  // The last byte belongs to the presence of expires_unix_s. Without it neither record is
  // returned, though all earlier fields are intact.
  EXPECT_FALSE(decode_grant_records(std::span(good.data(), good.size() - 1)));

  // Bad UTF-8 in the detail text.
  Bytes bad_detail = encode_grant_records(std::vector{r});
  // Before the detail stand only the count, the key AA BB, a presence byte and a length, so the
  // first 0x64 is the letter of the detail.
  const auto at = std::find(bad_detail.begin(), bad_detail.end(), static_cast<std::uint8_t>('d'));
  ASSERT_NE(at, bad_detail.end());
  *at = 0xFF;
  EXPECT_FALSE(decode_grant_records(bad_detail));
}

// Requests and replies are separate variants with tags of their own: 00 is BrokerHello in one
// direction and BrokerAccepted in the other. The layouts of requests are checked by encoding,
// those of replies by decoding.
TEST(BrokerMessages, Layouts) {
  EXPECT_THAT(encode_broker_request(BrokerHello{}), ElementsAreArray(hex({0x00, 0x04, 0x07})));
  EXPECT_THAT(encode_broker_request(BrokerEmpty{}), ElementsAreArray(hex({0x01})));
  EXPECT_THAT(encode_broker_request(BrokerSession{}), ElementsAreArray(hex({0x02, 0x00})));
  EXPECT_THAT(encode_broker_request(BrokerSession{ConsoleIdentity{501, 100017, "ana"}}),
              ElementsAreArray(hex({0x02, 0x01, 0x02, 0xF5, 0x01, 0x00, 0xB1, 0x86, 0x01, 0x00, 0x03, 'a', 'n', 'a'})));
  EXPECT_THAT(encode_broker_request(BrokerNumbers{-1, 2}),
              ElementsAreArray(hex({0x04, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x02})));

  EXPECT_EQ(decode_broker_reply(hex({0x00})), BrokerReply(BrokerAccepted{}));
  EXPECT_EQ(decode_broker_reply(hex({0x01, 0x00})), BrokerReply(ConsoleOwner{}));
  EXPECT_EQ(decode_broker_reply(hex({0x03, 0x02, 'n', 'o'})), BrokerReply(BrokerMessage{"no"}));
  EXPECT_EQ(decode_broker_reply(hex({0x02, 0x04, 0x09, 0x00})), BrokerReply(BrokerCode{9, ""}));
  // BrokerAccepted ends with its tag, so a second byte is one too many. ConsoleOwner needs a
  // presence byte behind its tag even when it is empty.
  EXPECT_FALSE(decode_broker_reply(hex({0x00, 0x00})));
  EXPECT_FALSE(decode_broker_reply(hex({0x01})));

  const BrokerRequest texts = BrokerTexts{3, "a", "b", {"c", "d"}};
  EXPECT_EQ(decode<BrokerRequest>(encode_broker_request(texts)), texts);
}

}  // namespace
}  // namespace kova_wire::compact
