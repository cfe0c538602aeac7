/*
 * Checks the texts and numbers derived from a host's monthly relay usage, and the account model
 * with no service behind it. The usage tests build a HostUsage message with figures and pass it to
 * UsageSummary::make or to the fair-use reader. The fair-use count goes in as raw protobuf bytes
 * because it travels as an unknown field. The locale is an argument, while the time zone is
 * process-wide state that one test changes and then puts back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "account_fakes.hpp"
#include "account_test_support.hpp"
#include "kova/local/v1/local.kova.hpp"
#include "kova_host_kit/account/usage_summary.hpp"

namespace kova_host_kit::account {
namespace {

const QLocale kEnglish(QLocale::English, QLocale::UnitedStates);

HostUsage figures(std::uint64_t used, std::uint64_t fair, std::uint32_t kbps, std::int64_t resets) {
  HostUsage u;
  u.set_month_bytes(used);
  u.set_relay_kbps(kbps);
  u.set_month_resets_unix_s(resets);
  if (fair) {
    // field 7, varint
    std::string field(1, char(7 << 3));
    // A varint carries seven bits per byte, lowest first, with the top bit set while more bytes
    // follow. 300 becomes 0xAC 0x02: the low bits 0x2C with 0x80 added, then the remaining 2.
    for (auto v = fair;; v >>= 7) {
      field += char((v & 0x7F) | (v >= 0x80 ? 0x80 : 0));
      if (v < 0x80) break;
    }
    u.set_unknown_fields(field);
  }
  return u;
}

TEST(UsageSummary, MonthFractionSpeedAndResetTexts) {
  testing::test_app();
  const auto with_fair = UsageSummary::make(figures(1'500'000'000, 100'000'000'000, 1500, 0), kEnglish);
  EXPECT_EQ(with_fair.month, "1.5 GB of 100 GB");
  EXPECT_DOUBLE_EQ(*with_fair.fraction, 0.015);
  EXPECT_EQ(with_fair.speed, "1.5 Mbps");
  EXPECT_EQ(with_fair.resets, std::nullopt);

  const auto no_fair = UsageSummary::make(figures(523'400'000, 0, 2000, 0), kEnglish);
  EXPECT_EQ(no_fair.month, "523 MB");
  EXPECT_EQ(no_fair.fraction, std::nullopt);
  EXPECT_EQ(no_fair.speed, "2 Mbps");

  // Use above the fair amount is capped: 300 of 200 gives 1.0, not 1.5. Zero use gives 0.0, which
  // is distinct from the empty fraction of a host with no fair amount.
  EXPECT_EQ(UsageSummary::make(figures(300, 200, 12345, 0), kEnglish).fraction, 1.0);
  EXPECT_EQ(UsageSummary::make(figures(0, 200, 0, 0), kEnglish).fraction, 0.0);
  EXPECT_EQ(UsageSummary::make(figures(0, 200, 12345, 0), kEnglish).speed, "12.3 Mbps");

  // 2024-06-01T00:30:00Z: the first of June also where it is still May 31
  const char* tz = std::getenv("TZ");
  // Copied before setenv runs, since the pointer from getenv may not survive a change to the
  // environment.
  const std::string saved = tz ? tz : "";
  ::setenv("TZ", "America/Los_Angeles", 1);
  ::tzset();
  // Los Angeles is seven hours behind UTC in June, so local time here is 17:30 on May 31. Jun 1
  // comes out only when the date is taken in UTC.
  EXPECT_EQ(UsageSummary::make(figures(0, 0, 0, 1717201800), kEnglish).resets, QString("Resets on Jun 1"));
  EXPECT_EQ(UsageSummary::make(figures(0, 0, 0, 1717201800), QLocale(QLocale::German, QLocale::Germany)).resets,
            QString("Resets on 1. Juni"));
  // An unset TZ is removed again rather than set to an empty string, which the C library treats
  // differently.
  if (tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(UsageSummary, ByteCountsInDecimalUnits) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 MB"},
      {499'999, "0 MB"},
      {1'000'000, "1 MB"},
      {999'000'000, "999 MB"},
      {1'000'000'000, "1 GB"},
      {12'345'678'901, "12.35 GB"},
      {2'500'000'000'000, "2.5 TB"},
      {~std::uint64_t{0}, "9,223,372.04 TB"},  // clamped to the largest signed 64-bit count
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_relay_bytes(bytes, kEnglish), text) << bytes;
  EXPECT_EQ(format_relay_bytes(1'500'000'000, QLocale(QLocale::German, QLocale::Germany)), "1,5 GB");
}

TEST(UsageSummary, FairUseIsReadFromFieldSevenAndGarbageReadsAsNone) {
  EXPECT_EQ(month_bytes_fair_use(figures(0, 300, 0, 0)), 300u);
  HostUsage u;
  // 0x3a is field 7 with the length-delimited wire type, so its single byte x is stepped over and
  // reading goes on. Of the two varints the later one wins.
  u.set_unknown_fields(std::string("\x38\x05\x3a\x01x\x38\x07", 7));  // 7=5, field 7 as bytes (skipped), 7=7
  EXPECT_EQ(month_bytes_fair_use(u), 7u);
  u.set_unknown_fields(std::string("\x38\xff", 2));  // cut short
  EXPECT_EQ(month_bytes_fair_use(u), 0u);
  // 0xff 0x01 decodes to 127 + 128 = 255, and none of those bytes follow.
  u.set_unknown_fields(std::string("\x3a\xff\x01", 3));  // length past the end
  EXPECT_EQ(month_bytes_fair_use(u), 0u);
}

TEST(OfflineAccount, OnlySignOutSucceedsAndThePreviewFollowsTheAccount) {
  testing::test_app();
  OfflineAccountService offline;
  EXPECT_TRUE(QCoro::waitFor(offline.sign_out("t")));
  EXPECT_EQ(QCoro::waitFor(offline.sign_in({"t", std::nullopt, "n"})).error(), AccountAPIError::network());
  EXPECT_EQ(QCoro::waitFor(offline.refresh("t")).error(), AccountAPIError::network());
  EXPECT_EQ(QCoro::waitFor(offline.account("t")).error(), AccountAPIError::network());
  EXPECT_EQ(QCoro::waitFor(offline.remove_host("t", "h")).error(), AccountAPIError::network());

  auto link = std::make_shared<testing::FakeLink>();
  auto signed_out = HostAccount::preview(link, std::nullopt, std::nullopt);
  EXPECT_EQ(signed_out->phase(), HostAccount::Phase::SignedOut);
  const AccountInfo info{"acct", {{"h", "Mac", std::nullopt, std::nullopt}}};
  auto signed_in = HostAccount::preview(link, info, figures(5, 0, 0, 0));
  EXPECT_EQ(signed_in->phase(), HostAccount::Phase::SignedIn);
  EXPECT_EQ(signed_in->account(), info);
  ASSERT_NE(signed_in->usage(), nullptr);
  EXPECT_EQ(signed_in->usage()->month_bytes(), 5u);
}

}  // namespace
}  // namespace kova_host_kit::account
