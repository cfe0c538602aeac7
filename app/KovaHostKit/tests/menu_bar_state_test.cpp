// What the menu-bar icon shows, the OS permission lists, and protected
// saves through the administrator path.
#include <unistd.h>

#include <gtest/gtest.h>

#include <QSettings>
#include <filesystem>

#include "fake_local_api.hpp"
#include "fake_platform.hpp"
#include "kova_host_kit/host_model.hpp"
#include "manual_clock.hpp"
#include "qt_loop.hpp"

namespace kova_host_kit {
namespace {

namespace lv1 = kova::local::v1;
using Op = lv1::OsPermission;
using MB = HostModel::MenuBarState;
using Save = HostModel::AdminSaveResult;

// Not granted by default, so a bare call describes a missing permission.
lv1::OsPermissionStatus status_of(Op p, bool granted = false) {
  lv1::OsPermissionStatus s;
  s.set_permission(p);
  s.set_granted(granted);
  return s;
}

// Builds a model with no API, so each test begins unconnected and calls set_api when it needs
// answers. The members depend on their order: file_ comes before store_, which is opened on its
// path, and model_ comes last so that it is destroyed before the store and clock it was given.
class MenuBarStateTest : public ::testing::Test {
 protected:
  MenuBarStateTest() : store_(QString::fromStdString(file_.string()), QSettings::IniFormat) {
    model_ = std::make_unique<HostModel>(nullptr, authorizer_, store_, clock_, clock_);
  }
  ~MenuBarStateTest() override { std::filesystem::remove(file_); }

  // Queues the replies for one protected change in the order the model asks for them: the
  // challenge, the capability, then the change itself with its restart flag. Two changes in one
  // save need two calls.
  void script_admin_step(bool restart) {
    lv1::LocalResponse challenge;
    challenge.mutable_admin_challenge()->set_nonce("n");
    lv1::LocalResponse capability;
    capability.mutable_admin_capability()->set_token("t");
    lv1::LocalResponse done;
    done.mutable_mutation()->set_requires_service_restart(restart);
    api_->answers.push_back(challenge);
    api_->answers.push_back(capability);
    api_->answers.push_back(done);
  }
  // Reduces the recorded requests to their kinds, so a test can compare the whole sequence at
  // once.
  std::vector<lv1::LocalRequest::CallCase> calls() const {
    std::vector<lv1::LocalRequest::CallCase> out;
    for (const auto& r : api_->requests) out.push_back(r.call_case());
    return out;
  }

  std::filesystem::path file_ =
      std::filesystem::path(::testing::TempDir()) / ("kova-menu-" + std::to_string(::getpid()) + ".ini");
  QSettings store_;
  testing::ManualClock clock_;
  std::shared_ptr<testing::FakeAdminAuthorizer> authorizer_ = std::make_shared<testing::FakeAdminAuthorizer>();
  std::shared_ptr<testing::FakeLocalAPI> api_ = std::make_shared<testing::FakeLocalAPI>();
  std::unique_ptr<HostModel> model_;
};

// Each step adds a condition that outranks what is already there, without removing the lower ones,
// so the order of the steps is the order of precedence read upwards.
TEST_F(MenuBarStateTest, TheFirstRuleThatAppliesWins) {
  EXPECT_EQ(model_->menu_bar_state().kind, MB::Kind::idle);  // connecting
  model_->set_connection(HostModel::Connection::unavailable("down"));
  EXPECT_EQ(model_->menu_bar_state().kind, MB::Kind::attention);
  model_->set_connection(HostModel::Connection::connected());
  // A missing microphone permission leaves the icon idle, while a missing screen permission below
  // raises attention.
  model_->set_os_permissions({status_of(Op::OS_PERMISSION_MICROPHONE)});
  EXPECT_EQ(model_->menu_bar_state().kind, MB::Kind::idle);
  model_->set_os_permissions({status_of(Op::OS_PERMISSION_SCREEN)});
  EXPECT_EQ(model_->menu_bar_state().kind, MB::Kind::attention);
  // Granted again, since a missing screen permission would hide the lower states tested next.
  model_->set_os_permissions({status_of(Op::OS_PERMISSION_SCREEN, true)});

  lv1::LocalSnapshot snapshot;
  snapshot.mutable_status();
  lv1::KovaSessionSummary away;
  away.set_handle("away");
  snapshot.add_kova_sessions(away);
  // Carries the current list along, so that applying the snapshot does not alter the permissions.
  snapshot.set_os_permissions(model_->os_permissions());
  model_->apply(snapshot);
  EXPECT_EQ(model_->menu_bar_state().kind, MB::Kind::idle);  // an away session is no connection
  for (const char* id : {"c1", "c2"}) {
    lv1::SessionSummary s;
    s.set_session(id);
    snapshot.add_sessions(s);
  }
  model_->apply(snapshot);
  // The count is 2 for c1 and c2; the away session is still in the snapshot but is not counted.
  EXPECT_EQ(model_->menu_bar_state(), (MB{MB::Kind::connected, 2}));
  lv1::SessionChat chat;
  chat.set_session("c1");
  // One message from a viewer is enough to replace the connected state, although both sessions are
  // still there.
  chat.set_from_viewer(true);
  model_->receive_chat(chat);
  EXPECT_EQ(model_->menu_bar_state().kind, MB::Kind::message);
  lv1::PendingApproval pending;
  pending.set_request(std::string(32, 'p'));
  // A waiting approval outranks the unread message.
  model_->set_queue({pending});
  EXPECT_EQ(model_->menu_bar_state().kind, MB::Kind::attention);
}

TEST_F(MenuBarStateTest, MissingPermissionsAndTheChecklistOrder) {
  // Nothing is granted and the order is deliberately mixed. The value 9 is passed as a bare number
  // to see what happens to an entry outside the usual ones.
  model_->set_os_permissions({status_of(Op::OS_PERMISSION_FILES), status_of(Op::OS_PERMISSION_MICROPHONE),
                              status_of(Op::OS_PERMISSION_ACCESSIBILITY), status_of(static_cast<Op>(9)),
                              status_of(Op::OS_PERMISSION_SCREEN), status_of(Op::OS_PERMISSION_LOCAL_NETWORK)});
  // Four other permissions are not granted either, yet only these two count as missing. They
  // appear in the order reported, accessibility first, while the checklist below puts screen
  // first.
  EXPECT_EQ(model_->missing_permissions(), (std::vector{Op::OS_PERMISSION_ACCESSIBILITY, Op::OS_PERMISSION_SCREEN}));
  std::vector<Op> rows;
  for (const auto& r : model_->permission_checklist()) rows.push_back(r.permission());
  // Six entries go in and five rows come out: the files permission is left out, and the value 9 is
  // kept at the end.
  EXPECT_EQ(rows, (std::vector{Op::OS_PERMISSION_SCREEN, Op::OS_PERMISSION_ACCESSIBILITY, Op::OS_PERMISSION_MICROPHONE,
                               Op::OS_PERMISSION_LOCAL_NETWORK, static_cast<Op>(9)}));
}

TEST_F(MenuBarStateTest, SavesGoThroughOnePromptAndAlwaysWipeThePassword) {
  // The test keeps its own handle to the shared secret, so it can see afterwards that the model
  // emptied it.
  auto password = SecretBytes::make("new password");
  const auto unsaved = testing::run_task(model_->save_settings({}));
  ASSERT_TRUE(unsaved);
  EXPECT_FALSE(*unsaved);  // not connected: nothing saved
  // Even a save that never starts must empty the password, and it reports notConnected without
  // setting an error text.
  EXPECT_EQ(testing::run_task(model_->set_access(std::nullopt, password))->kind, Save::Kind::notConnected);
  EXPECT_TRUE(password->empty());
  EXPECT_FALSE(model_->last_error());

  model_->set_api(api_);
  lv1::PublicSettings settings;
  settings.set_access_mode(lv1::AccessMode::ACCESS_MODE_APPROVAL);
  model_->set_settings(settings);
  model_->set_settings_revision(12);
  // The current mode and an empty password: nothing to do.
  auto nothing = testing::run_task(model_->set_access(lv1::AccessMode::ACCESS_MODE_APPROVAL, SecretBytes::make("")));
  // Saved with no restart needed and no error text; the checks below show that neither a request
  // nor a prompt was made.
  EXPECT_EQ(*nothing, (Save{Save::Kind::saved, false, {}}));
  EXPECT_TRUE(api_->requests.empty());
  EXPECT_EQ(authorizer_->prompts, 0);

  // A new mode and a password: the password first, one prompt.
  password = SecretBytes::make("new password");
  // The first change needs no restart and the second does. The combined result must say true, so
  // the flag of one step is enough.
  script_admin_step(false);
  script_admin_step(true);
  auto both = testing::run_task(model_->set_access(lv1::AccessMode::ACCESS_MODE_UNATTENDED, password));
  EXPECT_EQ(*both, (Save{Save::Kind::saved, true, {}}));
  using C = lv1::LocalRequest::CallCase;
  EXPECT_EQ(calls(), (std::vector{C::kBeginAdmin, C::kFinishAdmin, C::kWriteSecret, C::kBeginAdmin, C::kFinishAdmin,
                                  C::kUpdateSettings}));
  // The sixth request is the settings update, and it must carry the revision 12 set above.
  EXPECT_EQ(api_->requests[5].update_settings().expected_revision(), 12u);
  // Each change has its own begin and finish, yet the user is asked once for both.
  EXPECT_EQ(authorizer_->prompts, 1);
  EXPECT_TRUE(password->empty());

  // A cancelled prompt fails the save with its text, and wipes all the same.
  password = SecretBytes::make("another");
  lv1::LocalResponse challenge;
  challenge.mutable_admin_challenge()->set_nonce("n");
  // Only the challenge is queued, because the save ends at the prompt and asks for nothing
  // further. The earlier approval does not carry over: this new save prompts again and meets the
  // cancelled result.
  api_->answers.push_back(challenge);
  authorizer_->results.push_back(std::unexpected(platform::AdminAuthorizationCancelled{}));
  auto cancelled = testing::run_task(model_->set_access(std::nullopt, password));
  const std::string text = "Not saved: the administrator prompt was cancelled.";
  EXPECT_EQ(*cancelled, (Save{Save::Kind::failed, false, text}));
  EXPECT_EQ(model_->last_error(), text);
  EXPECT_TRUE(password->empty());
}

TEST_F(MenuBarStateTest, AskingForAnOsPermissionReportsOnlyTrueOrFalse) {
  // The optional comes from run_task and says the task finished; the bool inside is the answer.
  // Without an API that answer is false, not an error.
  EXPECT_EQ(testing::run_task(model_->request_os_permission(Op::OS_PERMISSION_SCREEN)), std::optional(false));
  model_->set_api(api_);
  // No reply is queued, so the fake's default answer is what counts as success here.
  EXPECT_EQ(testing::run_task(model_->request_os_permission(Op::OS_PERMISSION_SCREEN)), std::optional(true));
  lv1::LocalResponse unsupported;
  unsupported.mutable_error()->set_code(lv1::LocalErrorCode::LOCAL_ERROR_UNSUPPORTED);
  api_->answers.push_back(unsupported);
  EXPECT_EQ(testing::run_task(model_->request_os_permission(Op::OS_PERMISSION_SCREEN)), std::optional(false));
  // An unsupported request is an ordinary false and must not leave an error text for the user.
  EXPECT_FALSE(model_->last_error());
}

}  // namespace
}  // namespace kova_host_kit
