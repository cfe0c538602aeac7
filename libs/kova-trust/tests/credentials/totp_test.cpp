/*
 * Checks six-digit time-based codes and the store of remembered devices. Codes are built for
 * chosen 30-second steps from one shared secret and handed to a TotpState, which carries the last
 * accepted step from one verify to the next, so the order of calls within a test matters. The
 * times are plain second counts passed in by the tests, so no real clock is read.
 */
#include "kova_trust/credentials/totp.hpp"
#include "kova_trust/credentials/trusted_devices.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kova_trust {
namespace {

const std::string kSecret = "12345678901234567890";

crypto::SecretBytes secret() { return crypto::SecretBytes(crypto::as_bytes(kSecret)); }

// Pads to six digits because compute_totp returns a number: 5924 must become "005924", or verify
// would refuse it for its length.
std::string code_at(std::uint64_t step) { return fmt::format("{:06}", compute_totp(crypto::as_bytes(kSecret), step)); }

TEST(Totp, PublishedVectors) {
  std::ifstream in(std::string(KOVA_TEST_DATA) + "/totp-sha1.json");
  ASSERT_TRUE(in) << "totp-sha1.json missing";
  const auto doc = nlohmann::json::parse(in);
  const std::string ascii = doc.at("secret_ascii");
  ASSERT_FALSE(doc.at("vectors").empty());
  for (const auto& v : doc.at("vectors")) {
    const std::uint64_t time = v.at("time");
    const std::uint32_t want = std::stoul(v.at("totp_6_digits").get<std::string>());
    EXPECT_EQ(compute_totp(crypto::as_bytes(ascii), time / 30), want) << time;
  }
}

TEST(Totp, AcceptsOnlySixDigits) {
  const std::uint64_t now = 1'000'000'000;
  const std::string good = code_at(now / 30);
  for (const std::string& bad : {good.substr(0, 5), good + "0", " " + good.substr(0, 5), good.substr(0, 5) + "a",
                                std::string("12 456"), std::string("")}) {
    TotpState t(secret());
    EXPECT_FALSE(t.verify(bad, now)) << "'" << bad << "'";
  }
  TotpState off;
  EXPECT_FALSE(off.enabled());
  EXPECT_FALSE(off.verify(good, now));
}

TEST(Totp, StepsAndReplay) {
  // 15 seconds into step 33333333, which starts at 33333333 * 30 = 999999990.
  const std::uint64_t now = 1'000'000'005;
  const std::uint64_t t = now / 30;
  TotpState totp(secret());
  EXPECT_TRUE(totp.enabled());
  EXPECT_TRUE(totp.verify(code_at(t - 1), now));   // previous step while last_step is older
  EXPECT_TRUE(totp.verify(code_at(t), now));
  EXPECT_FALSE(totp.verify(code_at(t), now));      // replay within the step
  EXPECT_FALSE(totp.verify(code_at(t - 1), now));  // older than the last accepted
  EXPECT_TRUE(totp.verify(code_at(t + 1), now));
  EXPECT_FALSE(totp.verify(code_at(t), now));      // after T+1, T is refused for everyone
  EXPECT_FALSE(totp.verify(code_at(t + 2), now));  // outside the window

  // Below 30 s only T and T+1 are tried.
  TotpState early(secret());
  // At time 10 the step is 0, and 0 - 1 in unsigned arithmetic wraps to UINT64_MAX; a code for
  // that step must not pass as the previous one.
  const std::uint64_t max = UINT64_MAX;
  EXPECT_FALSE(early.verify(code_at(max), 10));
  EXPECT_TRUE(early.verify(code_at(1), 10));
}

TEST(TrustedDevices, RememberReplacesSameTargetAndExpires) {
  const std::vector<std::uint8_t> device{1, 2, 3};
  TrustedDevices trusted;
  trusted.remember(device, 7, 1000);
  trusted.remember(device, 7, 2000);
  // No target is a key of its own: this entry neither replaces the one for 7 nor stretches to
  // target 8 below.
  trusted.remember(device, std::nullopt, 1500);
  EXPECT_TRUE(trusted.is_trusted(device, 7, 1999));
  EXPECT_FALSE(trusted.is_trusted(device, 7, 2000));  // expiry equal to the time does not count
  EXPECT_TRUE(trusted.is_trusted(device, std::nullopt, 1000));
  EXPECT_FALSE(trusted.is_trusted(device, 8, 10));
  EXPECT_FALSE(trusted.is_trusted(std::vector<std::uint8_t>{1, 2, 4}, 7, 10));

  const std::vector<std::uint8_t> empty;
  // An empty device value is not trusted, even long before the expiry given here.
  trusted.remember(empty, std::nullopt, 5000);
  EXPECT_FALSE(trusted.is_trusted(empty, std::nullopt, 10));
}

}  // namespace
}  // namespace kova_trust
