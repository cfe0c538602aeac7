// The account section over a preview account and a scripted link: the
// blocks by phase, the 60-second usage refresh while on screen, the rows.
#include "kova_host_ui/account_section.hpp"

#include <gtest/gtest.h>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QProgressBar>

#include "kova/local/v1/local.kova.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/account/host_account.hpp"
#include "manual_clock.hpp"
#include "qt_loop.hpp"

namespace kova_host_ui {
namespace {

using kova_host_kit::account::HostAccount;
using kova_host_kit::account::UsageSummary;
using namespace std::chrono_literals;

// Answers usage() without suspending and counts the calls, so usage_calls tells how often the
// section has refreshed. The tests set hash before building a section that should allow signing
// in.
class ScriptedLink final : public kova_host_kit::account::HostAccountLink {
 public:
  std::string hash;
  int usage_calls = 0;
  std::string device_key_hash() const override { return hash; }
  QCoro::Task<std::expected<kova::local::v1::HostUsage, QString>> usage() override {
    ++usage_calls;
    kova::local::v1::HostUsage u;
    co_return u;
  }
};

TEST(AccountSectionTest, SignedOutTheButtonWaitsForTheDaemonsKey) {
  kova_host_kit::testing::ManualClock clock;
  auto link = std::make_shared<ScriptedLink>();
  auto account = HostAccount::preview(link, std::nullopt, std::nullopt);
  ASSERT_EQ(account->phase(), HostAccount::Phase::SignedOut);
  {
    AccountSection section(account, [] {}, clock);
    EXPECT_FALSE(section.sign_in_button()->isEnabled());
    EXPECT_FALSE(section.start_caption()->isHidden());
    EXPECT_TRUE(section.signed_in_block()->isHidden());
    EXPECT_TRUE(section.error_line()->isHidden());
  }
  link->hash = "key-hash";
  int pressed = 0;
  // Built after the key is set, so this checks the state a section takes at construction, not a
  // change while it is up.
  AccountSection section(account, [&] { ++pressed; }, clock);
  EXPECT_TRUE(section.sign_in_button()->isEnabled());
  EXPECT_TRUE(section.start_caption()->isHidden());
  section.sign_in_button()->click();
  EXPECT_EQ(pressed, 1);
}

TEST(AccountSectionTest, UsageIsRefreshedAtOnceThenEveryMinuteWhileOnScreen) {
  kova_host_kit::testing::ManualClock clock;
  auto link = std::make_shared<ScriptedLink>();
  link->hash = "key-hash";
  // Account info makes the preview start in SignedIn; the signed-out test passes nullopt in the
  // same place.
  auto account = HostAccount::preview(link, kova_host_kit::account::AccountInfo{"acct", {}}, std::nullopt);
  ASSERT_EQ(account->phase(), HostAccount::Phase::SignedIn);
  // No usage is expected from construction alone: the first counted call comes after show().
  AccountSection section(account, [] {}, clock);
  EXPECT_TRUE(section.signed_out_block()->isHidden());
  section.show();
  kova_host_kit::testing::pump();
  EXPECT_EQ(link->usage_calls, 1);
  clock.advance(60s);
  kova_host_kit::testing::pump();
  EXPECT_EQ(link->usage_calls, 2);
  // The clock now stands at 60 + 61 = 121 seconds. Passing the second minute by one second still
  // brings a single call, so the count goes from 2 to 3.
  clock.advance(61s);
  kova_host_kit::testing::pump();
  EXPECT_EQ(link->usage_calls, 3);
  EXPECT_FALSE(section.usage_rows()->isHidden());  // figures arrived

  section.hide();
  // On screen, 180 seconds would span three refresh intervals. Hidden, the count has to stay at 3.
  clock.advance(180s);
  EXPECT_EQ(link->usage_calls, 3);
  section.show();  // back on screen: at once again
  kova_host_kit::testing::pump();
  EXPECT_EQ(link->usage_calls, 4);
}

TEST(AccountSectionTest, UsageRowsShowTheBarAndTheResetDateOnlyWhenThereAreSome) {
  struct Case {
    std::optional<double> fraction;
    std::optional<QString> resets;
    bool bar, warns, caption;
  };
  // One widget serves all the cases in turn, so each set_summary must also undo what the case
  // before it showed, such as the bar and the warning.
  UsageRows rows;
  // The warning begins at the full allowance: 0.999 shows a plain bar and 1.0 a warning one.
  // Without a fraction there is no bar, and without a reset text no caption.
  for (const auto& c : {Case{0.999, "Resets on June 1", true, false, true}, Case{1.0, std::nullopt, true, true, false},
                        Case{std::nullopt, std::nullopt, false, false, false}}) {
    rows.set_summary(UsageSummary{"1.5 GB", c.fraction, "20 Mbps", c.resets});
    EXPECT_EQ(rows.month(), "1.5 GB");
    EXPECT_EQ(rows.speed(), "20 Mbps");
    EXPECT_EQ(!rows.bar()->isHidden(), c.bar);
    EXPECT_EQ(rows.bar_warns(), c.warns);
    EXPECT_EQ(!rows.resets()->isHidden(), c.caption);
  }
}

}  // namespace
}  // namespace kova_host_ui
