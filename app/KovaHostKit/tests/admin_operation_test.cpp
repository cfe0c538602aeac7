// Protected changes over the client and the scripted daemon, with a
// recording authorizer: one prompt per run, a challenge and a capability per
// change, digests that the daemon's own computation reproduces.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_platform.hpp"
#include "kova_host_kit/admin_operation.hpp"
#include "kova_host_kit/local_api_client.hpp"
#include "kova_test/fake_daemon.hpp"
#include "kova_wire/local/operation_digest.hpp"
#include "manual_clock.hpp"
#include "qt_loop.hpp"

namespace kova_host_kit {
namespace {

namespace lv1 = kova::local::v1;
using Answer = kova_test::FakeDaemon::Answer;
using CallCase = lv1::LocalRequest::CallCase;

// Connects a client to the scripted daemon before each test. The greeting sent by that connection
// is already among the recorded requests when a test body starts.
class AdminOperationTest : public ::testing::Test {
 protected:
  AdminOperationTest() {
    std::filesystem::create_directories(dir_);
    EXPECT_TRUE(daemon_.listen(path_));
    auto connected = testing::run_task(LocalAPIClient::connect(path_, "KovaHost/1", clock_, PeerRule::own_user()));
    // Fatal assertions can't be used in a constructor, so a failed connection is noted here and
    // leaves client_ null. That is why each test begins by asserting client_.
    EXPECT_TRUE(connected && connected->result);
    if (connected && connected->result) client_ = *connected->result;
  }
  // The client is closed and the loop pumped before the folder that holds the control socket is
  // deleted.
  ~AdminOperationTest() override {
    if (client_) client_->close();
    testing::pump();
    std::filesystem::remove_all(dir_);
  }

  // Scripts the three answers that one protected change uses up: the challenge, the capability and
  // the result of the change. Calling it twice queues a second answer for the begin and finish
  // calls, and these are handed out in the order they were scripted.
  void script_grant(const std::string& nonce, const std::string& token, CallCase change, std::uint64_t revision) {
    lv1::LocalResponse challenge;
    challenge.mutable_admin_challenge()->set_nonce(nonce);
    daemon_.script(CallCase::kBeginAdmin, Answer::respond(challenge));
    lv1::LocalResponse capability;
    capability.mutable_admin_capability()->set_token(token);
    daemon_.script(CallCase::kFinishAdmin, Answer::respond(capability));
    lv1::LocalResponse done;
    done.mutable_mutation()->set_state_revision(revision);
    daemon_.script(change, Answer::respond(done));
  }
  // Picks the recorded requests of one kind and keeps their order of arrival, so index 0 belongs
  // to the first change of a run.
  std::vector<lv1::LocalRequest> sent(CallCase c) {
    std::vector<lv1::LocalRequest> out;
    for (auto& r : daemon_.requests()) {
      if (r.call_case() == c) out.push_back(r);
    }
    return out;
  }

  // Members are initialised in the order they are declared, so dir_ has to stay above path_, which
  // is built from it.
  std::filesystem::path dir_ = std::filesystem::path(::testing::TempDir()) / ("kova-admin-" + std::to_string(::getpid()));
  std::string path_ = (dir_ / "control.sock").string();
  testing::ManualClock clock_;
  kova_test::FakeDaemon daemon_;
  std::shared_ptr<LocalAPIClient> client_;
  std::shared_ptr<testing::FakeAdminAuthorizer> authorizer_ = std::make_shared<testing::FakeAdminAuthorizer>();
};

lv1::UpdateSettings settings_change() {
  lv1::UpdateSettings u;
  u.set_expected_revision(41);
  u.mutable_patch()->set_access_mode(lv1::AccessMode::ACCESS_MODE_UNATTENDED);
  // A value that must not survive: the run has to leave it out of the digest and send the freshly
  // granted token in its place.
  u.set_admin_capability("stale capability, replaced");
  return u;
}

TEST_F(AdminOperationTest, APasswordAndASettingsChangeShareOnePrompt) {
  ASSERT_TRUE(client_);
  script_grant("nonce-1", "token-1", CallCase::kWriteSecret, 7);
  // A separate nonce, token and revision per change make a mix-up visible, such as the second
  // change being sent with the first one's capability.
  script_grant("nonce-2", "token-2", CallCase::kUpdateSettings, 8);
  auto secret = SecretBytes::make("new host password");
  std::vector<AdminMutation> mutations;
  mutations.push_back(AdminMutation::write_secret(secret));
  mutations.push_back(AdminMutation::update_settings(settings_change()));
  auto outcome = testing::run_task(AdminOperation::run(std::move(mutations), client_, authorizer_));
  ASSERT_TRUE(outcome && outcome->result);
  ASSERT_EQ(outcome->result->size(), 2u);
  // Results come back in the order of the mutations: 7 for the secret, 8 for the settings.
  EXPECT_EQ((*outcome->result)[0].state_revision(), 7u);
  EXPECT_EQ((*outcome->result)[1].state_revision(), 8u);
  EXPECT_EQ(authorizer_->prompts, 1);

  const auto begins = sent(CallCase::kBeginAdmin);
  const auto finishes = sent(CallCase::kFinishAdmin);
  ASSERT_EQ(begins.size(), 2u);
  ASSERT_EQ(finishes.size(), 2u);
  EXPECT_EQ(begins[0].begin_admin().method(), "write_secret");
  EXPECT_EQ(begins[1].begin_admin().method(), "update_settings");
  EXPECT_EQ(finishes[0].finish_admin().nonce(), "nonce-1");
  EXPECT_EQ(finishes[1].finish_admin().nonce(), "nonce-2");
  // Both finish calls carry the same 32 bytes, because the proof from the single prompt is reused
  // for the second challenge. The nonces above are what differ between them.
  EXPECT_EQ(finishes[0].finish_admin().os_authorization_proof(), std::string(32, '\xA5'));
  EXPECT_EQ(finishes[1].finish_admin().os_authorization_proof(), std::string(32, '\xA5'));

  // The daemon's check: clear the capability of what arrived and digest it.
  auto written = sent(CallCase::kWriteSecret).at(0).write_secret();
  EXPECT_EQ(written.utf8_secret(), "new host password");
  EXPECT_EQ(written.expected_revision(), 0u);
  EXPECT_EQ(written.admin_capability(), "token-1");
  written.set_admin_capability({});
  // The digest was sent in the begin call, before any capability existed, so it can match only if
  // it was computed with that field empty.
  EXPECT_EQ(kova_wire::local::operation_digest(written), begins[0].begin_admin().operation_sha256());
  auto updated = sent(CallCase::kUpdateSettings).at(0).update_settings();
  EXPECT_EQ(updated.admin_capability(), "token-2");
  updated.set_admin_capability({});
  auto hashed = settings_change();
  hashed.set_admin_capability({});
  // Whole-message equality shows that the expected revision 41 and the access mode went through
  // unchanged.
  EXPECT_EQ(updated, hashed);  // only the capability differs from what was hashed
  EXPECT_EQ(kova_wire::local::operation_digest(updated), begins[1].begin_admin().operation_sha256());
  EXPECT_FALSE(secret->empty());  // the caller's to wipe
}

TEST_F(AdminOperationTest, EveryFailureEndsTheRunWhereItHappens) {
  ASSERT_TRUE(client_);
  lv1::LocalResponse forbidden;
  forbidden.mutable_error()->set_code(lv1::LocalErrorCode::LOCAL_ERROR_FORBIDDEN);
  forbidden.mutable_error()->mutable_text()->set_fallback("admin authorization failed");
  lv1::LocalResponse challenge;
  challenge.mutable_admin_challenge()->set_nonce("n");
  // An answer of the wrong kind. The cases below send it where a challenge or a capability is due.
  lv1::LocalResponse mutation;
  mutation.mutable_mutation();

  // One way for a run to fail. An empty prompt_answer leaves the authorizer to its normal grant,
  // and finishes counts the finish calls that this case alone adds.
  struct Case {
    std::vector<std::pair<CallCase, lv1::LocalResponse>> script;
    std::optional<AdminError> prompt_answer;
    AdminError error;
    int prompts;
    std::size_t finishes;
  };
  // Ordered by how far the run gets: refused or misanswered at the first call, stopped at the
  // prompt, then misanswered after it. A failure before the prompt must leave the user
  // undisturbed, hence zero prompts in the first two cases.
  const Case cases[] = {
      {{{CallCase::kBeginAdmin, forbidden}}, std::nullopt, LocalAPIError::refused("admin authorization failed"), 0, 0},
      {{{CallCase::kBeginAdmin, mutation}}, std::nullopt, LocalAPIError::protocol("no admin challenge"), 0, 0},
      {{{CallCase::kBeginAdmin, challenge}}, platform::AdminAuthorizationCancelled{},
       platform::AdminAuthorizationCancelled{}, 1, 0},
      {{{CallCase::kBeginAdmin, challenge}}, LocalAPIError::refused("administrator authorization was not given"),
       LocalAPIError::refused("administrator authorization was not given"), 1, 0},
      {{{CallCase::kBeginAdmin, challenge}, {CallCase::kFinishAdmin, mutation}}, std::nullopt,
       LocalAPIError::protocol("no admin capability"), 1, 1},
  };
  for (const auto& c : cases) {
    // The daemon's request list grows over the whole loop, so each case is measured as a
    // difference. The prompt counter can simply be reset.
    const auto finishes_before = sent(CallCase::kFinishAdmin).size();
    authorizer_->prompts = 0;
    for (const auto& [call, response] : c.script) daemon_.script(call, Answer::respond(response));
    if (c.prompt_answer) authorizer_->results.push_back(std::unexpected(*c.prompt_answer));
    auto outcome = testing::run_task(
        AdminOperation::run(AdminMutation::write_secret(SecretBytes::make("pw")), client_, authorizer_));
    // Two separate conditions: the task finished at all, and it finished with an error rather than
    // a result.
    ASSERT_TRUE(outcome && !outcome->result);
    EXPECT_EQ(outcome->result.error(), c.error);
    EXPECT_EQ(authorizer_->prompts, c.prompts);
    EXPECT_EQ(sent(CallCase::kFinishAdmin).size() - finishes_before, c.finishes);
  }
  // Checked once after the loop: in none of the five cases was the password itself sent to the
  // daemon.
  EXPECT_TRUE(sent(CallCase::kWriteSecret).empty());
}

TEST_F(AdminOperationTest, AnEmptyRunAsksNothing) {
  ASSERT_TRUE(client_);
  auto outcome = testing::run_task(AdminOperation::run(std::vector<AdminMutation>{}, client_, authorizer_));
  ASSERT_TRUE(outcome && outcome->result);
  EXPECT_TRUE(outcome->result->empty());
  EXPECT_EQ(authorizer_->prompts, 0);
  // The one request dates from the connection made in the fixture, so the empty run sent nothing,
  // not even a challenge request.
  EXPECT_EQ(daemon_.requests().size(), 1u);  // the hello
}

}  // namespace
}  // namespace kova_host_kit
