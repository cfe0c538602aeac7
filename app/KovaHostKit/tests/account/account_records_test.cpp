/*
 * Checks the JSON side of the account records with plain calls that need no service, clock or
 * event loop. Text goes through the decoders into value structs, and the encoders are checked
 * either against exact text or by decoding their output and comparing it with the starting value.
 * The date rules come first because the record tests build their expected moments from the same
 * fixed instant. Bad input has to come back as a result without a value, which lets the tests loop
 * over samples of it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kova_host_kit/account/account_records.hpp"

namespace kova_host_kit::account {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

AccountDate at_seconds(std::int64_t s) { return AccountDate(seconds(s)); }

constexpr std::int64_t kMay1Noon = 1714564800;  // 2024-05-01T12:00:00Z

TEST(AccountDates, NumbersAndIsoFormsFollowTheDateRule) {
  EXPECT_EQ(date_from_number(double(kMay1Noon)), at_seconds(kMay1Noon));
  // In milliseconds the same noon is 1714564800000, which is above 10^12, so the size of the
  // number alone picks the unit and both calls give one date.
  EXPECT_EQ(date_from_number(double(kMay1Noon) * 1000.0), at_seconds(kMay1Noon));
  EXPECT_EQ(date_from_number(1714564800250.0), at_seconds(kMay1Noon) + milliseconds(250));
  EXPECT_EQ(date_from_number(1714564800.5), at_seconds(kMay1Noon) + milliseconds(500));
  // exactly 10^12 still counts seconds, and so lies past the year 9999,
  // which the ISO form cannot write back; one more counts milliseconds
  EXPECT_FALSE(date_from_number(1e12));
  // 1000000000001 ms is 1000000000001000 us, a moment in 2001, so one step past the limit moves
  // the result from beyond year 9999 back into range.
  EXPECT_EQ(date_from_number(1e12 + 1), AccountDate(microseconds(1000000000001000)));
  EXPECT_EQ(date_from_number(253402300799.0), at_seconds(253402300799));  // 9999-12-31T23:59:59Z
  // One second after the last accepted moment is already year 10000, which has five digits and no
  // place in the ISO form.
  EXPECT_FALSE(date_from_number(253402300800.0));
  EXPECT_EQ(date_from_number(-62167219200.0), at_seconds(-62167219200));  // 0000-01-01T00:00:00Z
  EXPECT_FALSE(date_from_number(-62167219200.5));
  // Huge values and NaN have to be refused before any cast to an integer count, because converting
  // a double that does not fit is undefined in C++.
  EXPECT_FALSE(date_from_number(1e300));
  EXPECT_FALSE(date_from_number(std::numeric_limits<double>::quiet_NaN()));

  EXPECT_EQ(parse_iso_date("2024-05-01T12:00:00Z"), at_seconds(kMay1Noon));
  EXPECT_EQ(parse_iso_date("2024-05-01T12:00:00.250Z"), at_seconds(kMay1Noon) + milliseconds(250));
  // Seven fraction digits are accepted but cut to microseconds, not rounded: 1.9 us becomes 1 us.
  EXPECT_EQ(parse_iso_date("2024-05-01T12:00:00.0000019Z"), at_seconds(kMay1Noon) + microseconds(1));
  // These samples differ from a good date in one respect, such as a missing zone, a dot without
  // digits, a day or hour that does not exist, an offset in place of Z, a trailing character or a
  // signed year.
  for (const char* bad : {"2024-05-01", "2024-05-01T12:00:00", "2024-05-01T12:00:00.Z", "2024-02-30T00:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01 12:00:00Z", "2024-05-01T12:00:00+02:00",
                          "2024-05-01T12:00:00Zx", "+024-05-01T12:00:00Z", ""}) {
    EXPECT_FALSE(parse_iso_date(bad)) << bad;
  }
  // Both ends of the accepted range are included, so whatever the number form lets in can also be
  // written and read back.
  for (auto d : {at_seconds(kMay1Noon), at_seconds(kMay1Noon) + milliseconds(250), at_seconds(0),
                 at_seconds(253402300799), at_seconds(-62167219200)}) {
    EXPECT_EQ(parse_iso_date(format_iso_date(d)), d);
  }
  EXPECT_EQ(format_iso_date(at_seconds(kMay1Noon)), "2024-05-01T12:00:00Z");
}

TEST(AccountRecords, AuthReplyDecodesWithAllDateFormsAndIgnoresExtraMembers) {
  // The three filled dates name the same noon, as milliseconds, ISO text and seconds. The second
  // host has a null addedAt and no lastSeenAt at all, and both must end up as nullopt.
  const auto reply = decode_auth_reply(R"({"session":{"accessToken":"a","accessExpiresAt":1714564800000,
      "refreshToken":"r","extra":1},"account":{"id":"acc","hosts":[
      {"deviceKeyHash":"h1","name":"One","addedAt":"2024-05-01T12:00:00Z","lastSeenAt":1714564800},
      {"deviceKeyHash":"h2","name":"Two","addedAt":null}]},"more":{}})");
  ASSERT_TRUE(reply) << reply.error().what;
  EXPECT_EQ(reply->session, (SessionTokens{"a", at_seconds(kMay1Noon), "r"}));
  ASSERT_EQ(reply->account.hosts.size(), 2u);
  EXPECT_EQ(reply->account.hosts[0].added_at, at_seconds(kMay1Noon));
  EXPECT_EQ(reply->account.hosts[0].last_seen_at, at_seconds(kMay1Noon));
  EXPECT_EQ(reply->account.hosts[1].added_at, std::nullopt);
  EXPECT_EQ(reply->account.hosts[1].last_seen_at, std::nullopt);
  EXPECT_EQ(reply->account.hosts[1].id(), "h2");
}

TEST(AccountRecords, DecodingFailsOnMissingNullOrMistypedRequiredMembers) {
  // This session is valid by itself, so where it is used the failure can only come from the
  // account part.
  const std::string session = R"("session":{"accessToken":"a","accessExpiresAt":1,"refreshToken":"r"})";
  // The last sample shows that an optional date may be absent or null but not of a wrong type: an
  // object as addedAt fails the whole reply.
  for (const std::string& bad : std::vector<std::string>{
           R"({)" + session + "}",                                                     // no account
           R"({)" + session + R"(,"account":null})",                                   // null account
           R"({)" + session + R"(,"account":{"hosts":[]}})",                           // no id
           R"({)" + session + R"(,"account":{"id":"x","hosts":[{"deviceKeyHash":"h"}]}})",  // host without name
           R"({)" + session + R"(,"account":{"id":"x","hosts":{}}})",                  // hosts not an array
           R"({)" + session + R"(,"account":{"id":7}})",                               // id not a string
           std::string(R"({"session":{"accessToken":"a","accessExpiresAt":"2024-05-01","refreshToken":"r"},)") +
               R"("account":{"id":"x"}})",
           std::string(R"({"session":{"accessToken":"a","accessExpiresAt":null,"refreshToken":"r"},)") +
               R"("account":{"id":"x"}})",
           std::string(R"({"session":{"accessToken":"a","accessExpiresAt":true,"refreshToken":"r"},)") +
               R"("account":{"id":"x"}})",
           std::string("[]"), std::string("not json"), R"({)" + session + R"(,"account":{"id":"x","hosts":[{"deviceKeyHash":"h","name":"n","addedAt":{}}]}})",
       }) {
    EXPECT_FALSE(decode_auth_reply(bad)) << bad;
  }
  // A missing or null host list reads as no hosts, while the wrong type, as in the {} sample
  // above, is an error.
  EXPECT_EQ(decode_account_info(R"({"id":"a"})"), (AccountInfo{"a", {}}));
  EXPECT_EQ(decode_account_info(R"({"id":"a","hosts":null})"), (AccountInfo{"a", {}}));
}

TEST(AccountRecords, EncodingWritesFieldOrderOmitsAbsentDatesAndAlwaysHosts) {
  AccountHost host{"h", "n", std::nullopt, std::nullopt};
  // Comparing with literal text pins the order of the members, which a comparison of parsed
  // objects would not notice.
  EXPECT_EQ(encode(host), R"({"deviceKeyHash":"h","name":"n"})");
  EXPECT_EQ(encode(AccountInfo{"a", {}}), R"({"id":"a","hosts":[]})");
  AccountInfo info{"a", {host, {"h2", "m", at_seconds(kMay1Noon) + milliseconds(250), at_seconds(kMay1Noon)}}};
  // The 250 ms in this date makes the round trip fail if the encoder drops fractions.
  EXPECT_EQ(decode_account_info(encode(info)), info);
  AuthReply reply{{"acc", at_seconds(kMay1Noon), "ref"}, info};
  EXPECT_EQ(decode_auth_reply(encode(reply)), reply);
}

TEST(AccountRecords, RequestBodiesCarryExactlyTheirKeys) {
  // ordered_json keeps the members as they stand in the text. The plain json type would sort them
  // by name and hide a change of order.
  const auto without = nlohmann::ordered_json::parse(sign_in_body({"id", std::nullopt, "n"}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : without.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"identityToken", "nonce", "client"}));
  EXPECT_EQ(without["client"], "host");
  // With a code present, authorizationCode goes between nonce and client; without one the key is
  // left out instead of being written as null.
  EXPECT_EQ(sign_in_body({"id", "code", "n"}),
            R"({"identityToken":"id","nonce":"n","authorizationCode":"code","client":"host"})");
  EXPECT_EQ(refresh_token_body("r\"1"), R"({"refreshToken":"r\"1"})");
}

TEST(AccountRecords, ErrorCodesAndEquality) {
  EXPECT_EQ(decode_error_code(R"({"error":{"code":"x"}})"), "x");
  // An error body may be anything, even HTML from a proxy, so a missing code, a code that is not a
  // string and text that is not JSON all count as no code.
  for (const char* none : {R"({"error":{}})", R"({"error":{"code":5}})", "<html>", R"({"error":"x"})", ""}) {
    EXPECT_EQ(decode_error_code(none), std::nullopt) << none;
  }
  EXPECT_NE(AccountAPIError::server(500, std::nullopt), AccountAPIError::server(500, "x"));
  EXPECT_EQ(AccountAPIError::network(), AccountAPIError::network());
  EXPECT_NE(AccountAPIError::network(), AccountAPIError::unauthorized());
  EXPECT_NE((AppleCredential{"t", "c", "n"}), (AppleCredential{"t", std::nullopt, "n"}));
  AccountHost a{"1", "a", std::nullopt, std::nullopt}, b{"2", "b", std::nullopt, std::nullopt};
  // Equality of accounts depends on the order of the hosts, so the same two hosts swapped make a
  // different value.
  EXPECT_NE((AccountInfo{"x", {a, b}}), (AccountInfo{"x", {b, a}}));
}

}  // namespace
}  // namespace kova_host_kit::account
