// The model's connection loop on the manual clock: its back-off, what a
// connection leaves behind when it ends, and that a failed attempt leaves
// no socket open.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QSettings>
#include <atomic>
#include <filesystem>
#include <map>

#include "fake_local_api.hpp"
#include "fake_platform.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/local_api_client.hpp"
#include "kova_test/fake_daemon.hpp"
#include "manual_clock.hpp"
#include "qt_loop.hpp"

namespace kova_host_kit {
namespace {

namespace lv1 = kova::local::v1;
using namespace std::chrono_literals;
using Answer = kova_test::FakeDaemon::Answer;
using CallCase = lv1::LocalRequest::CallCase;
const std::string kNotRunning = "Orvane Kova Host service is not running";

// The process's open sockets: what a connection left behind would add to.
std::map<int, std::string> open_sockets() {
  std::map<int, std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:")) fds[std::stoi(e.path().filename().string())] = target;
  }
  return fds;
}

QCoro::Task<HostModel::Connected> refused_at(testing::ManualClock* clock, std::vector<platform::ContinuousTime>* at) {
  at->push_back(clock->now());
  co_return HostModel::Connected{std::unexpected(LocalAPIError::unavailable("No such file or directory"))};
}

class ConnectionLoopTest : public ::testing::Test {
 protected:
  ConnectionLoopTest() : store_(QString::fromStdString((dir_ / "defaults.ini").string()), QSettings::IniFormat) {
    std::filesystem::create_directories(dir_);
    EXPECT_TRUE(daemon_.listen(path_));
  }
  ~ConnectionLoopTest() override {
    model_.reset();
    testing::pump();
    std::filesystem::remove_all(dir_);
  }
  void make_model(HostModel::Connector connector) {
    model_ = std::make_unique<HostModel>(std::move(connector), authorizer_, store_, clock_, clock_);
  }
  // The model's connector on the scripted daemon's socket.
  HostModel::Connector daemon_connector() {
    return [this]() -> QCoro::Task<HostModel::Connected> { return connect_daemon(path_, &clock_); };
  }
  static QCoro::Task<HostModel::Connected> connect_daemon(std::string path, testing::ManualClock* clock) {
    auto c = co_await LocalAPIClient::connect(path, "KovaHost/1", *clock, PeerRule::own_user());
    if (!c.result) co_return HostModel::Connected{std::unexpected(c.result.error())};
    co_return HostModel::Connected{std::shared_ptr<LocalAPI>(*c.result)};
  }
  std::size_t subscriptions() const {
    std::size_t n = 0;
    for (const auto& r : daemon_.requests()) n += r.has_subscribe();
    return n;
  }

  std::filesystem::path dir_ = std::filesystem::path(::testing::TempDir()) / ("kova-loop-" + std::to_string(::getpid()));
  std::string path_ = (dir_ / "control.sock").string();
  QSettings store_;
  testing::ManualClock clock_;
  kova_test::FakeDaemon daemon_;
  std::shared_ptr<testing::FakeAdminAuthorizer> authorizer_ = std::make_shared<testing::FakeAdminAuthorizer>();
  std::unique_ptr<HostModel> model_;
};

TEST_F(ConnectionLoopTest, ADaemonThatIsNotThereIsRetriedWithAGrowingBackOff) {
  std::vector<platform::ContinuousTime> attempts;
  make_model([this, &attempts] { return refused_at(&clock_, &attempts); });
  const auto t0 = clock_.now();
  model_->start();
  model_->start();  // one loop
  EXPECT_EQ(model_->connection(), HostModel::Connection::unavailable(kNotRunning));
  clock_.advance(40s);
  std::vector<platform::ContinuousTime> offsets;
  for (auto a : attempts) offsets.push_back(a - t0);
  EXPECT_EQ(offsets, (std::vector<platform::ContinuousTime>{0s, 500ms, 1500ms, 3500ms, 7500ms, 15500ms, 25500ms,
                                                           35500ms}));
  model_->stop();
  clock_.advance(60s);
  EXPECT_EQ(attempts.size(), 8u);  // stopped
  EXPECT_FALSE(model_->running());
}

TEST_F(ConnectionLoopTest, AConnectionTakesTheSnapshotFollowsEventsAndLeavesNothingStaleWhenItEnds) {
  lv1::LocalHelloResult hello;
  hello.set_major_(1);
  hello.add_features([] {
    lv1::LocalFeatureVersion f;
    f.set_feature(lv1::LocalFeature::LOCAL_FEATURE_CHAT);
    f.set_version(0);
    return f;
  }());
  daemon_.set_hello(hello);
  lv1::LocalSnapshot snapshot;
  snapshot.set_daemon_boot_id("boot");
  snapshot.mutable_status()->set_kova_id("111 222 333");
  snapshot.add_sessions([] {
    lv1::SessionSummary s;
    s.set_session(std::string(16, 'a'));
    return s;
  }());
  lv1::PendingApproval waiting;
  waiting.set_request(std::string(32, 'w'));
  waiting.set_expires_monotonic_us(clock_.now_us() + 60'000'000);
  snapshot.add_approvals(waiting);
  daemon_.set_snapshot(snapshot);
  make_model(daemon_connector());
  model_->start();
  ASSERT_TRUE(testing::run_until([&] { return model_->connection() == HostModel::Connection::connected(); }));
  EXPECT_FALSE(model_->chat_available());  // offered at version 0
  EXPECT_TRUE(model_->prompt());
  EXPECT_EQ(model_->sessions().size(), 1u);
  ASSERT_TRUE(daemon_.wait_requests(2));
  EXPECT_EQ(daemon_.requests()[1].subscribe().topics_size(), 5u);

  // The subscription's own snapshot event is skipped; a later one applies.
  lv1::LocalEvent first;
  first.set_sequence(1);
  first.mutable_snapshot()->set_daemon_boot_id("first");
  daemon_.push_event(first);
  lv1::LocalEvent second;
  second.set_sequence(2);
  *second.mutable_snapshot() = snapshot;
  second.mutable_snapshot()->set_daemon_boot_id("second");
  daemon_.push_event(second);
  ASSERT_TRUE(testing::run_until([&] { return model_->boot_id() == "second"; }));

  // The daemon goes: lists emptied, status kept, back after 0.5 s.
  daemon_.close_all();
  ASSERT_TRUE(testing::run_until([&] { return model_->connection().kind == HostModel::Connection::Kind::unavailable; }));
  EXPECT_EQ(model_->connection().text, kNotRunning);
  EXPECT_TRUE(model_->sessions().empty());
  EXPECT_TRUE(model_->queue().empty());
  EXPECT_FALSE(model_->prompt());
  EXPECT_FALSE(model_->api());
  EXPECT_EQ(model_->kova_id(), "111 222 333");
  const int accepted = daemon_.accepted();
  clock_.advance(499ms);
  testing::pump();
  EXPECT_EQ(daemon_.accepted(), accepted);
  clock_.advance(1ms);
  ASSERT_TRUE(testing::run_until([&] { return model_->connection() == HostModel::Connection::connected(); }));
  EXPECT_EQ(daemon_.accepted(), accepted + 1);
  // The new connection's lists come from its snapshot alone.
  EXPECT_EQ(model_->sessions(), snapshot.sessions());
  EXPECT_EQ(model_->queue(), snapshot.approvals());
  EXPECT_EQ(model_->boot_id(), "boot");
}

TEST_F(ConnectionLoopTest, RefusalsAndAnswersThatAreNoSnapshotBecomeTheText) {
  lv1::LocalResponse forbidden;
  forbidden.mutable_error()->set_code(lv1::LocalErrorCode::LOCAL_ERROR_FORBIDDEN);
  forbidden.mutable_error()->mutable_text()->set_fallback("not_the_console_frontend");
  lv1::LocalResponse hello_instead;
  hello_instead.mutable_hello()->set_major_(1);
  daemon_.script(CallCase::kSubscribe, Answer::respond(forbidden));
  daemon_.script(CallCase::kSubscribe, Answer::respond(hello_instead));
  make_model(daemon_connector());
  model_->start();
  ASSERT_TRUE(testing::run_until([&] { return subscriptions() == 1 && !model_->api(); }));
  EXPECT_EQ(model_->last_error(), "Orvane Kova Host refused this app: not_the_console_frontend");
  EXPECT_EQ(model_->connection().text, *model_->last_error());
  clock_.advance(500ms);
  ASSERT_TRUE(testing::run_until([&] { return subscriptions() == 2 && !model_->api(); }));
  EXPECT_EQ(model_->last_error(), "Lost connection to Orvane Kova Host");
}

// A model stopped while its attempt waits for the hello does not take the
// connection up when the hello comes: it closes it and stays unconnected.
TEST_F(ConnectionLoopTest, StoppingWhileConnectingClosesTheAttempt) {
  std::atomic<bool> held{false};
  daemon_.set_scheduler([this, &held](std::chrono::nanoseconds d, std::function<void()> fire) {
    clock_.schedule(clock_.now() + d, std::move(fire));
    held = true;
  });
  daemon_.script(CallCase::kHello, Answer::later(1s));
  make_model(daemon_connector());
  bool connected = false;
  model_->start();
  ASSERT_TRUE(testing::run_until([&] { return held.load(); }));  // the hello, not yet answered
  model_->stop();
  clock_.advance(1s);  // the answer comes
  ASSERT_TRUE(testing::run_until([&] {
    connected |= model_->connection() == HostModel::Connection::connected();
    return daemon_.open_connections() == 0;
  }));
  testing::pump();
  EXPECT_FALSE(connected);
  EXPECT_FALSE(model_->api());
  EXPECT_EQ(subscriptions(), 0u);
}

// A client whose subscription failed is still running; the loop closes it
// rather than dropping it, so retries leave no sockets behind.
TEST_F(ConnectionLoopTest, FailedSubscriptionsLeaveNoOpenFiles) {
  lv1::LocalResponse bad;
  bad.mutable_error()->set_code(lv1::LocalErrorCode::LOCAL_ERROR_BAD_REQUEST);
  for (int i = 0; i < 100; ++i) daemon_.script(CallCase::kSubscribe, Answer::respond(bad));
  make_model(daemon_connector());
  const auto before = open_sockets();
  model_->start();
  // Time moves only by each back-off delay, so that no request of the next
  // attempt times out on the way.
  platform::ContinuousTime delay = 500ms;
  for (std::size_t i = 1; i <= 100; ++i) {
    ASSERT_TRUE(testing::run_until([&] { return subscriptions() == i && !model_->api(); }));
    clock_.advance(delay);
    delay = std::min<platform::ContinuousTime>(2 * delay, 10s);
  }
  // The attempt after the last refusal gets the snapshot and stays.
  ASSERT_TRUE(testing::run_until([&] { return model_->connection() == HostModel::Connection::connected(); }));
  EXPECT_EQ(daemon_.open_connections(), 1);
  model_->stop();
  ASSERT_TRUE(testing::run_until([&] { return daemon_.open_connections() == 0; }));
  testing::pump();
  std::string added;
  const auto after = open_sockets();
  for (const auto& [fd, what] : after)
    if (!before.contains(fd)) added += std::to_string(fd) + " " + what + "\n";
  EXPECT_EQ(after.size(), before.size()) << added;
}

}  // namespace
}  // namespace kova_host_kit

namespace kova_host_kit {
namespace {

// A garbage answer and a hello that comes too late both fail the attempt,
// which is retried after the current back-off.
TEST_F(ConnectionLoopTest, GarbageAndASlowHelloAreRetriedAfterTheBackOff) {
  daemon_.set_scheduler([this](std::chrono::nanoseconds d, std::function<void()> fire) {
    clock_.schedule(clock_.now() + d, std::move(fire));
  });
  daemon_.script(CallCase::kSubscribe, Answer::of(Answer::Kind::Garbage));
  daemon_.script(CallCase::kHello, Answer::respond([] {
                   lv1::LocalResponse r;
                   r.mutable_hello()->set_major_(1);
                   return r;
                 }()));
  daemon_.script(CallCase::kHello, Answer::later(6s));
  make_model(daemon_connector());
  model_->start();
  ASSERT_TRUE(testing::run_until([&] { return subscriptions() == 1 && !model_->api(); }));
  EXPECT_EQ(model_->last_error(), "Lost connection to Orvane Kova Host");  // malformed frame
  clock_.advance(500ms);  // the second attempt: its hello is late
  ASSERT_TRUE(daemon_.wait_requests(3));
  testing::pump();
  EXPECT_EQ(model_->connection(), HostModel::Connection::connecting());
  clock_.advance(5s);  // the hello times out
  ASSERT_TRUE(testing::run_until([&] { return model_->connection().kind == HostModel::Connection::Kind::unavailable; }));
  EXPECT_EQ(model_->last_error(), "Lost connection to Orvane Kova Host");
  const int accepted = daemon_.accepted();
  clock_.advance(1s - 1ms);  // the delay has doubled
  testing::pump();
  EXPECT_EQ(daemon_.accepted(), accepted);
  clock_.advance(1ms);
  ASSERT_TRUE(testing::run_until([&] { return model_->connection() == HostModel::Connection::connected(); }));
}

}  // namespace
}  // namespace kova_host_kit
