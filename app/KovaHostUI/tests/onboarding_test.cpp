// The permission checklist and the onboarding pages over a host model fed
// by a scripted local API.
#include <unistd.h>

#include <gtest/gtest.h>

#include <QtCore/QSettings>
#include <QtWidgets/QAbstractButton>
#include <filesystem>

#include "fake_local_api.hpp"
#include "fake_platform.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_ui/onboarding_checklist.hpp"
#include "manual_clock.hpp"
#include "qt_loop.hpp"

namespace kova_host_ui {
namespace {

namespace lv1 = kova::local::v1;
using kova_host_kit::HostModel;
using CallCase = lv1::LocalRequest::CallCase;
using namespace std::chrono_literals;

QCoro::Task<HostModel::Connected> no_daemon() {
  co_return HostModel::Connected{std::unexpected(kova_host_kit::LocalAPIError::unavailable("test"))};
}

lv1::OsPermissionStatus permission(lv1::OsPermission p, bool granted, bool can_request) {
  lv1::OsPermissionStatus s;
  s.set_permission(p);
  s.set_granted(granted);
  s.set_can_request_here(can_request);
  return s;
}

class OnboardingTest : public ::testing::Test {
 protected:
  OnboardingTest() : store_(QString::fromStdString(file_.string()), QSettings::IniFormat) {
    store_.clear();
    model_ = std::make_unique<HostModel>([] { return no_daemon(); }, authorizer_, store_, clock_, clock_);
    model_->set_api(api_);
    model_->set_connection(HostModel::Connection::connected());
  }
  ~OnboardingTest() override { std::filesystem::remove(file_); }

  int sent(CallCase c) const {
    return static_cast<int>(std::count_if(api_->requests.begin(), api_->requests.end(),
                                          [c](const lv1::LocalRequest& r) { return r.call_case() == c; }));
  }

  std::filesystem::path file_ =
      std::filesystem::path(::testing::TempDir()) / ("kova-onboarding-" + std::to_string(::getpid()) + ".ini");
  QSettings store_;
  kova_host_kit::testing::ManualClock clock_;
  std::shared_ptr<kova_host_kit::testing::FakeAdminAuthorizer> authorizer_ =
      std::make_shared<kova_host_kit::testing::FakeAdminAuthorizer>();
  std::shared_ptr<kova_host_kit::testing::FakeLocalAPI> api_ = std::make_shared<kova_host_kit::testing::FakeLocalAPI>();
  std::unique_ptr<HostModel> model_;
};

TEST_F(OnboardingTest, ChecklistRowsPollAndTurnOn) {
  std::vector<QString> panes;
  PermissionChecklist list(*model_, true, [&](const QString& url) { panes.push_back(url); });
  EXPECT_FALSE(list.waiting_label()->isHidden());

  model_->set_os_permissions({permission(lv1::OsPermission::OS_PERMISSION_MICROPHONE, false, false),
                              permission(lv1::OsPermission::OS_PERMISSION_SCREEN, true, false),
                              permission(lv1::OsPermission::OS_PERMISSION_ACCESSIBILITY, false, true)});
  ASSERT_EQ(list.rows().size(), 3u);
  EXPECT_TRUE(list.waiting_label()->isHidden());
  EXPECT_NE(list.rows()[0]->granted_mark(), nullptr);   // screen first, granted
  EXPECT_FALSE(list.rows()[0]->shows_optional());
  EXPECT_TRUE(list.rows()[2]->shows_optional());       // microphone

  // Microphone cannot be asked for here: its pane is opened.
  list.rows()[2]->turn_on_button()->click();
  kova_host_kit::testing::pump();
  EXPECT_EQ(panes, std::vector<QString>{"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"});
  // Accessibility is asked of the daemon, which shows the request: no pane.
  lv1::LocalResponse shown;
  shown.mutable_mutation();
  api_->answers.push_back(shown);
  list.rows()[1]->turn_on_button()->click();
  kova_host_kit::testing::pump();
  EXPECT_EQ(sent(CallCase::kRequestOsPermission), 1);
  EXPECT_EQ(panes.size(), 1u);

  EXPECT_FALSE(privacy_settings_url(lv1::OsPermission::OS_PERMISSION_UNSPECIFIED));
  EXPECT_FALSE(privacy_settings_url(static_cast<lv1::OsPermission>(42)));
}

TEST_F(OnboardingTest, ChecklistPollsEveryFiveSecondsOnlyWhileShown) {
  PermissionChecklist list(*model_, false);
  const int before = sent(CallCase::kGetSnapshot);
  list.show();
  kova_host_kit::testing::pump();
  EXPECT_EQ(sent(CallCase::kGetSnapshot), before + 1);
  clock_.advance(4999ms);
  EXPECT_EQ(sent(CallCase::kGetSnapshot), before + 1);
  clock_.advance(1ms);
  kova_host_kit::testing::pump();
  EXPECT_EQ(sent(CallCase::kGetSnapshot), before + 2);
  list.hide();
  clock_.advance(60s);
  EXPECT_EQ(sent(CallCase::kGetSnapshot), before + 2);
}

}  // namespace
}  // namespace kova_host_ui
