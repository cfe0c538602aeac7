// Kept sessions and plain connections merged into the sessions the views
// show, and the session actions.
#include "kova_host_kit/host_session.hpp"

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
using Purpose = kova::v1::SessionPurpose;
using CS = lv1::CallState;

lv1::SessionSummary conn(std::string id, std::string kova = {}, Purpose p = Purpose::SESSION_PURPOSE_DESKTOP,
                         CS call = CS::CALL_STATE_NONE, std::string name = "viewer") {
  lv1::SessionSummary s;
  s.set_session(std::move(id));
  s.set_kova_session(std::move(kova));
  s.set_purpose(p);
  s.set_call(call);
  s.set_viewer_name(std::move(name));
  return s;
}

lv1::KovaSessionSummary kept(std::string handle, std::vector<std::string> connections = {},
                             std::int64_t last_active_ms = 0) {
  lv1::KovaSessionSummary k;
  k.set_handle(std::move(handle));
  k.set_connections(std::move(connections));
  k.set_last_active_unix_ms(last_active_ms);
  k.set_expires_unix_ms(1'900'000'000'000);
  k.set_kept_terminals(2);
  return k;
}

std::vector<std::string> ids(const std::vector<HostSession>& all) {
  std::vector<std::string> out;
  for (const auto& s : all) out.push_back(s.id);
  return out;
}

TEST(AllSessions, KeptSessionsClaimTheirConnectionsAndTheRestAreGrouped) {
  const std::vector<lv1::SessionSummary> connections = {
      conn("c1"), conn("c2", "K1"), conn("c3", "H9"), conn("c4", "H9"), conn("c5"), conn("c6", "", Purpose::SESSION_PURPOSE_TERMINAL),
  };
  // K1 lists no connection but c2 carries its handle; K2 lists c1 and c6.
  const std::vector<lv1::KovaSessionSummary> kept_sessions = {kept("K1"), kept("K2", {"c1", "c6"}), kept("K3")};
  const auto all = all_sessions(kept_sessions, connections);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"K1", "K2", "H9", "c5", "K3"}));
  EXPECT_EQ(all[0].connections.size(), 1u);
  EXPECT_FALSE(all[0].expires);  // connected: no expiry shown
  EXPECT_EQ(all[1].connections.size(), 2u);
  // A handle without a kept summary: a session of its own, in list order.
  EXPECT_TRUE(all[2].is_kova_session);
  EXPECT_EQ(all[2].kept_terminals, 0u);
  EXPECT_EQ(all[2].connections.size(), 2u);
  EXPECT_EQ(all[2].connections[1].session(), "c4");
  EXPECT_FALSE(all[3].is_kova_session);
  EXPECT_TRUE(all[4].is_away());
  EXPECT_TRUE(all[4].expires);
}

TEST(AllSessions, AwaySessionsComeLastNewestFirst) {
  const auto all = all_sessions({kept("A", {}, 10), kept("B", {}, 0), kept("C", {}, 11), kept("D", {"x"})},
                                {conn("x")});
  EXPECT_EQ(ids(all), (std::vector<std::string>{"D", "C", "A", "B"}));
  EXPECT_FALSE(all[3].last_active);  // 0 reads as absent
}

TEST(AllSessions, NamesCallsAndActivities) {
  auto k = kept("K", {"a", "b", "c"});
  k.set_call(CS::CALL_STATE_NONE);
  std::vector<lv1::SessionSummary> list = {
      conn("a", "", Purpose::SESSION_PURPOSE_COMPANION, CS::CALL_STATE_RINGING_VIEWER, "first"),
      conn("b", "", Purpose::SESSION_PURPOSE_TUNNEL, CS::CALL_STATE_RINGING_HOST, "\u202E" + std::string(60, 'n')),
  };
  auto s = all_sessions({k}, list).front();
  EXPECT_EQ(s.name, std::string(40, 'n'));  // the last connection's name, cleaned
  EXPECT_EQ(s.call, HostSession::Call::incoming);
  EXPECT_EQ(s.activities(), (std::vector{HostSession::Activity::chat, HostSession::Activity::tunnel}));
  EXPECT_EQ(s.call_capable_connection()->session(), "a");
  EXPECT_EQ(s.call_connection()->session(), "a");  // the first one in a call
  list.push_back(conn("c", "", Purpose::SESSION_PURPOSE_DESKTOP, CS::CALL_STATE_ACTIVE));
  s = all_sessions({k}, list).front();
  EXPECT_EQ(s.call, HostSession::Call::active);
  EXPECT_EQ(s.activities(), (std::vector{HostSession::Activity::screen, HostSession::Activity::tunnel}));
  EXPECT_EQ(s.main_connection()->session(), "c");
  EXPECT_EQ(activity("files"), HostSession::Activity::files);
  EXPECT_FALSE(activity("Screen"));
}

class SessionActionsTest : public ::testing::Test {
 protected:
  SessionActionsTest() : store_(QString::fromStdString(file_.string()), QSettings::IniFormat) {
    model_ = std::make_unique<HostModel>(nullptr, nullptr, store_, clock_, clock_);
    model_->set_api(api_);
  }
  ~SessionActionsTest() override { std::filesystem::remove(file_); }

  std::filesystem::path file_ =
      std::filesystem::path(::testing::TempDir()) / ("kova-actions-" + std::to_string(::getpid()) + ".ini");
  QSettings store_;
  testing::ManualClock clock_;
  std::shared_ptr<testing::FakeLocalAPI> api_ = std::make_shared<testing::FakeLocalAPI>();
  std::unique_ptr<HostModel> model_;
};

TEST_F(SessionActionsTest, EndingDisconnectingAndCallingSendWhatTheSessionAllows) {
  lv1::LocalSnapshot snapshot;
  snapshot.set_sessions({conn("p1"), conn("p2", "", Purpose::SESSION_PURPOSE_FILES), conn("k1", "K")});
  snapshot.set_kova_sessions({kept("K")});
  model_->apply(snapshot);
  model_->set_sessions_available(true);
  const auto all = model_->all_sessions();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(model_->connected_count(), 3u);
  EXPECT_EQ(model_->session_id_for_connection("k1"), "K");

  // A plain connection fails its disconnect; the rest still goes.
  lv1::LocalResponse forbidden;
  forbidden.mutable_error()->set_code(lv1::LocalErrorCode::LOCAL_ERROR_FORBIDDEN);
  forbidden.mutable_error()->mutable_text()->set_fallback("not your session");
  api_->answers = {lv1::LocalResponse(), forbidden};
  testing::run_task(model_->end_all_sessions());
  ASSERT_EQ(api_->requests.size(), 3u);
  EXPECT_EQ(api_->requests[0].end_kova_session().handle(), "K");
  EXPECT_EQ(api_->requests[1].disconnect().session(), "p1");
  EXPECT_EQ(api_->requests[2].disconnect().session(), "p2");
  EXPECT_EQ(model_->last_error(), "Orvane Kova Host refused this app: not your session");

  api_->requests.clear();
  EXPECT_FALSE(model_->can_call(all[1]));
  testing::run_task(model_->start_call(all[1]));  // a plain session: nothing
  EXPECT_TRUE(api_->requests.empty());
  EXPECT_TRUE(model_->can_call(all[0]));
  testing::run_task(model_->start_call(all[0]));
  ASSERT_EQ(api_->requests.size(), 1u);
  EXPECT_EQ(api_->requests[0].start_call().session(), "k1");

  model_->set_sessions_available(false);  // ending a kept session now disconnects its connections
  api_->requests.clear();
  testing::run_task(model_->end_session(all[0]));
  ASSERT_EQ(api_->requests.size(), 1u);
  EXPECT_EQ(api_->requests[0].disconnect().session(), "k1");

  api_->requests.clear();
  auto viewing = conn("p1");
  viewing.mutable_permissions()->set_view(true);
  viewing.mutable_permissions()->set_control(true);
  viewing.set_console_epoch(4);
  testing::run_task(model_->revoke_permission(PermissionKind::control, viewing));
  ASSERT_EQ(api_->requests.size(), 1u);
  const auto& set = api_->requests[0].set_permissions();
  EXPECT_EQ(enabled(set.requested()), std::vector{PermissionKind::view});
  EXPECT_EQ(set.console_epoch(), 4u);
}

}  // namespace
}  // namespace kova_host_kit
