// The host model on the manual clock with a scripted local API: change
// announcement, snapshots and events, the approval prompt's life, requests.
#include "kova_host_kit/host_model.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <QSettings>
#include <filesystem>

#include "fake_local_api.hpp"
#include "fake_platform.hpp"
#include "manual_clock.hpp"
#include "qt_loop.hpp"

namespace kova_host_kit {
namespace {

namespace lv1 = kova::local::v1;
using namespace std::chrono_literals;
using P = HostModel::Property;
using K = PermissionKind;

// Drives a HostModel by hand and reads back what it did. The connector given to the model always
// fails, so nothing arrives by itself: a test passes in the fake API with connect_api(), feeds
// snapshots and events through apply(), and moves time with the manual clock. Outcomes are read
// from the model's getters, from the requests the fake recorded, and from the list of announced
// properties. Tests about sent decisions must connect the API first, and an accept also needs the
// clock moved on by a second.
QCoro::Task<HostModel::Connected> never_connects() {
  co_return HostModel::Connected{std::unexpected(LocalAPIError::unavailable("test"))};
}

// The request id is 32 copies of `id` and the session id 16 copies, so approval('w') belongs to
// the connection made by session('w'). `expires_us` is a point on the clock, not a duration;
// in_us() makes one.
lv1::PendingApproval approval(char id, std::initializer_list<K> maximum, std::uint64_t expires_us) {
  lv1::PendingApproval p;
  p.set_request(std::string(32, id));
  p.mutable_session()->set_session(std::string(16, id));
  for (auto k : maximum) set_flag(*p.mutable_maximum(), k, true);
  p.set_console_epoch(3);
  p.set_expires_monotonic_us(expires_us);
  return p;
}

// Uses the same 16-byte id as approval() does for the same letter, which is how a test ties a
// listed connection to its request.
lv1::SessionSummary session(char id, std::string name) {
  lv1::SessionSummary s;
  s.set_session(std::string(16, id));
  s.set_viewer_name(std::move(name));
  return s;
}

// Member order matters here: store_ is opened from file_, so file_ comes first, and model_ comes
// after the store and clock it was given, so it is destroyed before them.
class HostModelTest : public ::testing::Test {
 protected:
  // The store is cleared before the model is built, because tests in one process share the file
  // and would otherwise see each other's settings. The signal is connected last, so announced_
  // holds only changes made after construction. clock_ is passed twice, as it serves as both of
  // the model's clocks.
  HostModelTest() : store_(QString::fromStdString(file_.string()), QSettings::IniFormat) {
    store_.clear();
    model_ = std::make_unique<HostModel>([] { return never_connects(); }, authorizer_, store_, clock_, clock_);
    QObject::connect(model_.get(), &HostModel::changed, [this](P p) { announced_.push_back(p); });
  }
  ~HostModelTest() override { std::filesystem::remove(file_); }

  int count(P p) const { return static_cast<int>(std::count(announced_.begin(), announced_.end(), p)); }
  void connect_api() {
    model_->set_api(api_);
    model_->set_boot_id("boot-1");
  }
  lv1::LocalEvent event_of(lv1::PendingApproval p) {
    lv1::LocalEvent e;
    e.set_approval(std::move(p));
    return e;
  }
  // The clock starts at one hour, so in_us(10s) on a fresh fixture is 3,600,000,000 + 10,000,000 =
  // 3,610,000,000.
  std::uint64_t in_us(std::chrono::seconds s) const { return clock_.now_us() + static_cast<std::uint64_t>(s.count()) * 1'000'000; }

  // The process id keeps test processes that run at the same time out of each other's settings.
  std::filesystem::path file_ =
      std::filesystem::path(::testing::TempDir()) / ("kova-model-" + std::to_string(::getpid()) + ".ini");
  QSettings store_;
  testing::ManualClock clock_;
  std::shared_ptr<testing::FakeAdminAuthorizer> authorizer_ = std::make_shared<testing::FakeAdminAuthorizer>();
  std::shared_ptr<testing::FakeLocalAPI> api_ = std::make_shared<testing::FakeLocalAPI>();
  std::unique_ptr<HostModel> model_;
  std::vector<P> announced_;
};

TEST_F(HostModelTest, ANewModelStartsConnectingWithEveryPermissionByDefault) {
  EXPECT_EQ(model_->connection(), HostModel::Connection::connecting());
  EXPECT_TRUE(model_->sessions().empty());
  EXPECT_EQ(model_->settings_revision(), 0u);
  EXPECT_FALSE(model_->is_online());
  EXPECT_EQ(model_->approval_defaults().size(), 11u);

  // A stored empty list is a choice and differs from a missing key: the model built on it starts
  // with no permissions instead of all eleven.
  store_.setValue("approval.defaults", QStringList{});
  HostModel empty([] { return never_connects(); }, authorizer_, store_, clock_, clock_);
  EXPECT_TRUE(empty.approval_defaults().empty());
}

TEST_F(HostModelTest, APreviewShowsItsSnapshotAndNeverConnects) {
  lv1::LocalSnapshot snapshot;
  snapshot.mutable_status()->set_kova_id("987");
  snapshot.mutable_status()->set_online(true);
  snapshot.add_kova_sessions(lv1::KovaSessionSummary());
  auto preview = HostModel::preview(snapshot, HostModel::Connection::connected(), store_, clock_, clock_);
  EXPECT_TRUE(preview->sessions_available());
  EXPECT_TRUE(preview->is_online());
  EXPECT_EQ(preview->kova_id(), "987");
  // The preview counts as connected, yet running its connector by hand only yields an error.
  auto tried = testing::run_task(preview->connector()());
  ASSERT_TRUE(tried);
  EXPECT_EQ(tried->result.error(), LocalAPIError::unavailable("preview"));
}

TEST_F(HostModelTest, OnlyRealChangesAreAnnounced) {
  lv1::DeviceStatus status;
  status.set_kova_id("123 456 789");
  status.set_online(true);
  model_->set_status(status);
  model_->set_status(status);
  EXPECT_EQ(count(P::status), 1);
  status.mutable_notice()->set_fallback("recording");
  model_->set_status(status);
  EXPECT_EQ(count(P::status), 2);
  EXPECT_FALSE(model_->is_online());  // not connected: the status is not read

  model_->set_connection(HostModel::Connection::unavailable("down"));
  model_->set_connection(HostModel::Connection::unavailable("down"));
  EXPECT_EQ(count(P::connection), 1);
  model_->set_connection(HostModel::Connection::unavailable("gone"));
  EXPECT_EQ(count(P::connection), 2);
  // Being online takes both a connection and a status that says so. The status set earlier already
  // did, so connecting is enough to flip it.
  model_->set_connection(HostModel::Connection::connected());
  EXPECT_TRUE(model_->is_online());

  // Unlike status and connection, the API is announced on every set, even from null to null.
  model_->set_api(nullptr);
  model_->set_api(nullptr);
  EXPECT_EQ(count(P::api), 2);

  // Removing the key first shows that setting an unchanged value still writes it, although nothing
  // is announced.
  store_.remove("approval.defaults");
  model_->set_approval_defaults(model_->approval_defaults());
  EXPECT_EQ(count(P::approvalDefaults), 0);
  EXPECT_TRUE(store_.contains("approval.defaults"));  // written all the same
}

TEST_F(HostModelTest, AcceptNeverLeavesBeforeOneSecondNorAtTheDeadline) {
  connect_api();
  model_->apply(event_of(approval('a', {K::view, K::control}, in_us(10s))), clock_.now());
  ASSERT_TRUE(model_->prompt());
  const auto shown = model_->prompt()->shown_at;
  EXPECT_EQ(model_->prompt()->deadline, shown + 10s);

  // Half a second after the prompt appeared, an accept is dropped: nothing is sent and the prompt
  // stays up.
  clock_.advance(500ms);
  testing::run_task(model_->decide(true));
  EXPECT_TRUE(api_->requests.empty());
  EXPECT_TRUE(model_->prompt());

  // 0.5 s + 9.5 s puts the clock exactly on the 10 s deadline, which already counts as too late to
  // accept.
  clock_.advance(9500ms);  // at the deadline
  testing::run_task(model_->decide(true));
  EXPECT_TRUE(api_->requests.empty());

  // The same window, answered in time.
  model_->apply(event_of(approval('b', {K::view}, in_us(10s))), clock_.now());
  // A decline has no minimum wait and still goes out at the deadline. 'a' is still in front
  // because neither accept was sent.
  testing::run_task(model_->decide(false));  // declines 'a' at once
  ASSERT_EQ(api_->requests.size(), 1u);
  EXPECT_FALSE(api_->requests[0].decide_approval().accept());
  EXPECT_EQ(api_->requests[0].decide_approval().request(), std::string(32, 'a'));
  ASSERT_TRUE(model_->prompt());  // the next one follows
  EXPECT_EQ(model_->prompt()->pending.request(), std::string(32, 'b'));
  // Exactly one second after 'b' came to the front is enough for an accept.
  clock_.advance(1s);
  testing::run_task(model_->decide(true));
  ASSERT_EQ(api_->requests.size(), 2u);
  const auto& accepted = api_->requests[1].decide_approval();
  EXPECT_TRUE(accepted.accept());
  EXPECT_EQ(accepted.daemon_boot_id(), "boot-1");
  EXPECT_EQ(accepted.console_epoch(), 3u);
  EXPECT_TRUE(model_->queue().empty());
}

TEST_F(HostModelTest, ExpiryDeclinesAndADecisionNeverWidens) {
  connect_api();
  model_->apply(event_of(approval('a', {K::view}, in_us(5s))), clock_.now());
  // The person ticks more than the request allows.
  model_->edit_prompt([](ApprovalPrompt& p) { set_flag(p.permissions, K::power, true); });
  // At 4 s of 5 the expiry check does nothing, and the accept that follows is past its first
  // second and still in time.
  clock_.advance(4s);
  testing::run_task(model_->expire_prompt_if_due());
  EXPECT_TRUE(api_->requests.empty());
  testing::run_task(model_->decide(true));
  ASSERT_EQ(api_->requests.size(), 1u);
  // The ticked power permission is cut from the decision, since the request's maximum holds only
  // view.
  EXPECT_EQ(enabled(api_->requests[0].decide_approval().permissions()), std::vector{K::view});

  model_->apply(event_of(approval('b', {K::view}, in_us(5s))), clock_.now());
  // Exactly at the deadline the expiry check sends a decline by itself.
  clock_.advance(5s);
  testing::run_task(model_->expire_prompt_if_due());
  ASSERT_EQ(api_->requests.size(), 2u);
  EXPECT_FALSE(api_->requests[1].decide_approval().accept());
  EXPECT_FALSE(model_->prompt());
}

TEST_F(HostModelTest, ApprovalEventsWithdrawalsAndSnapshotsKeepOnePromptInFront) {
  model_->apply(event_of(approval('a', {K::view}, in_us(60s))), clock_.now());
  model_->apply(event_of(approval('b', {K::view}, in_us(60s))), clock_.now());
  // The same request id with a wider maximum replaces the queued entry, leaving the order b, a,
  // while the prompt on screen keeps what it showed.
  auto again = approval('a', {K::view, K::files}, in_us(60s));
  model_->apply(event_of(again), clock_.now());
  ASSERT_EQ(model_->queue().size(), 2u);
  EXPECT_EQ(model_->queue()[1], again);  // moved to the end
  EXPECT_EQ(enabled(model_->prompt()->pending.maximum()), std::vector{K::view});  // the shown one unchanged

  // Moves time on so that the arrival checked below can only be that of the withdrawal, not the
  // moment 'b' was queued.
  clock_.advance(2s);
  const auto arrival = clock_.now();
  lv1::LocalEvent withdrawn;
  withdrawn.set_approval_withdrawn(std::string(32, 'a'));
  model_->apply(withdrawn, arrival);
  EXPECT_EQ(model_->prompt()->pending.request(), std::string(32, 'b'));
  EXPECT_EQ(model_->last_prompt_arrival(), arrival);

  // A snapshot without the shown request shows its oldest at once; its
  // list is taken as the daemon sent it, duplicates included.
  lv1::LocalSnapshot snapshot;
  snapshot.set_daemon_boot_id("boot-2");
  snapshot.add_approvals(approval('c', {K::view}, in_us(60s)));
  snapshot.add_approvals(approval('c', {K::view}, in_us(60s)));
  // Replaces the whole queue, so 'b' is gone and 'c' takes the front.
  model_->apply(snapshot);
  EXPECT_EQ(model_->queue().size(), 2u);
  EXPECT_EQ(model_->prompt()->pending.request(), std::string(32, 'c'));
  EXPECT_EQ(model_->boot_id(), "boot-2");
}

TEST_F(HostModelTest, SessionAndStatusEventsEditInPlace) {
  lv1::LocalSnapshot snapshot;
  snapshot.add_sessions(session('a', "A"));
  snapshot.add_sessions(session('b', "B"));
  snapshot.mutable_status()->set_kova_id("111");
  snapshot.mutable_status()->set_online(true);
  model_->apply(snapshot);
  // Drops what the snapshot announced, so the counts below cover the events alone.
  announced_.clear();

  lv1::LocalEvent changed;
  auto renamed = session('a', "A2");
  renamed.set_purpose(static_cast<kova::v1::SessionPurpose>(77));  // unknown values are kept
  changed.set_session_changed(renamed);
  model_->apply(changed, clock_.now());
  changed.set_session_changed(session('c', "C"));
  model_->apply(changed, clock_.now());
  // 'a' was replaced in its place and the unknown 'c' was added at the end: A2, B, C.
  ASSERT_EQ(model_->sessions().size(), 3u);
  EXPECT_EQ(model_->sessions()[0], renamed);
  EXPECT_EQ(model_->sessions()[2].viewer_name(), "C");

  lv1::LocalEvent removed;
  removed.mutable_session_removed()->set_session(std::string(16, 'z'));
  model_->apply(removed, clock_.now());
  EXPECT_EQ(model_->sessions().size(), 3u);
  // One announcement each for the rename, the addition and the removal.
  EXPECT_EQ(count(P::sessions), 3);  // the unknown removal is announced too

  lv1::LocalEvent notice;
  // A notice event is stored inside the current status and leaves its other fields, such as the
  // id, alone.
  notice.mutable_notice()->set_code("session.recording");
  model_->apply(notice, clock_.now());
  EXPECT_EQ(model_->status().notice().code(), "session.recording");
  EXPECT_EQ(model_->kova_id(), "111");

  lv1::LocalEvent same;
  same.set_status(model_->status());
  model_->apply(same, clock_.now());
  EXPECT_EQ(count(P::status), 1);  // the notice only
}

TEST_F(HostModelTest, AViewerWaitingForAnAnswerIsNeitherConnectedNorListed) {
  connect_api();
  // The daemon lists the waiting viewer's connection beside an admitted one.
  lv1::LocalSnapshot snapshot;
  // 'a' has no pending request and counts as admitted; 'w' has one below with the same session id
  // and is held back.
  snapshot.add_sessions(session('a', "Ann"));
  snapshot.add_sessions(session('w', "Wes"));
  snapshot.add_approvals(approval('w', {K::view}, in_us(30s)));
  model_->apply(snapshot);
  ASSERT_EQ(model_->all_sessions().size(), 1u);
  EXPECT_EQ(model_->all_sessions()[0].name, "Ann");
  EXPECT_EQ(model_->connected_count(), 1u);
  EXPECT_EQ(model_->menu_bar_state().kind, HostModel::MenuBarState::Kind::attention);
  EXPECT_FALSE(model_->session(std::string(16, 'w')).has_value());

  // A request for more access or a call comes from an admitted connection.
  auto more = approval('m', {K::control}, in_us(30s));
  // Points the request at the admitted 'a' instead of a connection of its own. Together with
  // permissions_only this must not hide 'a'.
  more.mutable_session()->set_session(std::string(16, 'a'));
  more.set_permissions_only(true);
  model_->apply(event_of(more), clock_.now());
  EXPECT_EQ(model_->connected_count(), 1u);

  // Admitted: the queue loses the request, and the list is announced with it.
  announced_.clear();
  lv1::LocalEvent withdrawn;
  withdrawn.set_approval_withdrawn(std::string(32, 'w'));
  model_->apply(withdrawn, clock_.now());
  // The list of sessions itself did not change, but leaving the queue makes 'w' visible, so
  // sessions must be announced.
  EXPECT_EQ(count(P::sessions), 1);
  EXPECT_EQ(model_->connected_count(), 2u);
  EXPECT_EQ(model_->all_sessions().size(), 2u);

  // Only the waiting connection is hidden: no admitted session is.
  lv1::LocalEvent listed;
  listed.set_session_changed(session('x', "Xia"));
  model_->apply(listed, clock_.now());
  model_->apply(event_of(approval('x', {K::view}, in_us(30s))), clock_.now());
  // 'x' would have been the third, but its request hides it again, which leaves 'a' and 'w'.
  EXPECT_EQ(model_->connected_count(), 2u);

  // Refused here: it stays out of the list until the daemon drops it.
  while (model_->prompt() && model_->prompt()->pending.request() != std::string(32, 'x')) {
    // Accepts the request of 'a' that stands before 'x'. Without the second's wait the accept
    // would be dropped and the loop would never end.
    clock_.advance(1s);
    testing::run_task(model_->decide(true));
  }
  ASSERT_TRUE(model_->prompt());
  testing::run_task(model_->decide(false));
  EXPECT_TRUE(model_->queue().empty());
  // The queue no longer holds 'x', so the model has to remember the refusal to keep it hidden
  // while it is still listed.
  EXPECT_EQ(model_->connected_count(), 2u);
  lv1::LocalEvent removed;
  removed.mutable_session_removed()->set_session(std::string(16, 'x'));
  model_->apply(removed, clock_.now());
  EXPECT_EQ(model_->connected_count(), 2u);
  // The removal also ended the refusal, so the same id now counts as a new connection: 'a', 'w'
  // and 'x'.
  model_->apply(listed, clock_.now());  // the same connection id listed again later
  EXPECT_EQ(model_->connected_count(), 3u);
}

TEST_F(HostModelTest, RequestsReportFailuresAsOneText) {
  lv1::LocalRequest request;
  request.mutable_disconnect()->set_session(std::string(16, 'a'));
  // connect_api() has not been called yet, and a request without a client is no error.
  testing::run_task(model_->perform(request));  // no client: nothing sent
  EXPECT_FALSE(model_->last_error());

  connect_api();
  lv1::LocalResponse busy;
  busy.mutable_error()->set_code(lv1::LocalErrorCode::LOCAL_ERROR_BUSY);
  api_->answers.push_back(busy);
  testing::run_task(model_->perform(request));
  EXPECT_EQ(model_->last_error(), "Lost connection to Orvane Kova Host");

  // A refresh answered with an error changes nothing and says nothing.
  model_->set_last_error(std::nullopt);
  // The same answer that gave perform() an error text, so the difference lies in refresh() alone.
  api_->answers.push_back(busy);
  testing::run_task(model_->refresh());
  EXPECT_FALSE(model_->last_error());

  lv1::LocalResponse snapshot;
  snapshot.mutable_snapshot()->set_settings_revision(9);
  snapshot.mutable_snapshot()->mutable_settings()->set_access_mode(lv1::AccessMode::ACCESS_MODE_UNATTENDED);
  // Queued before the event, because the newer revision makes the model reload and the fake
  // answers that request from this script.
  api_->answers.push_back(snapshot);
  lv1::LocalEvent revision;
  revision.set_settings_revision(9);
  model_->apply(revision, clock_.now());
  testing::pump();
  EXPECT_EQ(model_->settings_revision(), 9u);
  EXPECT_EQ(model_->settings().access_mode(), lv1::AccessMode::ACCESS_MODE_UNATTENDED);
  // Counted before the event is repeated, so that a needless second reload would show as one more
  // request.
  const auto sent = api_->requests.size();
  model_->apply(revision, clock_.now());  // a revision the model has: no reload
  EXPECT_EQ(api_->requests.size(), sent);
}

}  // namespace
}  // namespace kova_host_kit
