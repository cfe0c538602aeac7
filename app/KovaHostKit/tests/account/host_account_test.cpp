/*
 * Drives the host account model through sign-in, sync, removal, sign-out and usage, with scripted
 * answers and a clock that moves only when a test moves it. A test fills the fake queues, runs a
 * model task to its end and then compares the model's state with the recorded calls. The link's
 * hash stands for the connection: until a test sets it, the model acts as not connected. The order
 * of steps matters, since replies take their expiry from the clock at the time they are built and
 * the last scripted answer in a queue repeats.
 */
#include <gtest/gtest.h>


#include "account_fakes.hpp"
#include "account_test_support.hpp"

namespace kova_host_kit::account {
namespace {

using namespace std::chrono_literals;
using testing::FakeAccountService;
using testing::FakeLink;
using testing::Gate;
using testing::ManualAccountClock;
using Phase = HostAccount::Phase;

const AccountDate kStart = AccountDate(std::chrono::seconds(1714564800));

// The name follows from the hash, so two hosts made from one hash compare equal, and lists can be
// checked by value.
AccountHost host(std::string hash) { return {hash, "Mac " + hash, std::nullopt, std::nullopt}; }

class HostAccountTest : public ::testing::Test {
 protected:
  // QCoro::waitFor may run a Qt event loop, which needs an application object to exist before the
  // test body starts.
  void SetUp() override { testing::test_app(); }

  // Makes a new store on each call but shares service, link and clock. After a second call, store
  // belongs to the newer model, and calls from both models land in the same list.
  std::shared_ptr<HostAccount> make(std::optional<std::string> stored) {
    store = std::make_shared<MemoryRefreshTokenStore>(std::move(stored));
    return HostAccount::create(service, store, link, clock);
  }

  // An answer whose access token lives `life` from the clock's now.
  AuthReply reply(int n, std::chrono::seconds life = 3600s, std::vector<AccountHost> hosts = {}) {
    // The number ties a reply to later calls: after reply(1) the model should send acc-1 as access
    // token and ref-1 as refresh token.
    return {{"acc-" + std::to_string(n), clock->now() + life, "ref-" + std::to_string(n)},
            {"account", std::move(hosts)}};
  }

  std::shared_ptr<FakeAccountService> service = std::make_shared<FakeAccountService>();
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  std::shared_ptr<ManualAccountClock> clock = std::make_shared<ManualAccountClock>(kStart);
  std::shared_ptr<MemoryRefreshTokenStore> store;
};

TEST_F(HostAccountTest, CreationReadsTheStoreOnceAndMakesNoRequest) {
  link->hash = "self";
  auto with = make("stored");
  // A stored token is enough to count as signed in. The account itself stays unknown until a first
  // sync brings it.
  EXPECT_EQ(with->phase(), Phase::SignedIn);
  EXPECT_FALSE(with->account());
  EXPECT_TRUE(with->other_hosts().empty());
  EXPECT_EQ(make(std::nullopt)->phase(), Phase::SignedOut);
  EXPECT_TRUE(service->calls.empty());
  EXPECT_FALSE(with->runner_active());
}

TEST_F(HostAccountTest, RunnerWaitsForTheDaemonThenSyncsDailyOnItsPasses) {
  auto model = make("stored");
  service->refresh_results = {reply(1, 3600s, {host("self"), host("other")})};
  model->start_runner();
  EXPECT_TRUE(model->runner_active());
  // not connected: nothing is due, and the passes come every 5 s
  EXPECT_FALSE(model->can_sign_in());
  clock->advance(20s);
  EXPECT_TRUE(service->calls.empty());
  // One start at time 0 and one after each of the passes at 5, 10, 15 and 20 s make five delays of
  // 5 s.
  EXPECT_EQ(clock->started, std::vector<std::chrono::seconds>(5, 5s));

  link->hash = "self";
  clock->advance(5s);
  // The refresh answer already carries the account, so a first sync needs this single request and
  // no account call.
  ASSERT_EQ(service->calls, std::vector<std::string>{"refresh:stored"});
  EXPECT_EQ(store->load(), "ref-1");
  EXPECT_EQ(model->last_fetch(), kStart + 25s);
  EXPECT_EQ(model->other_hosts(), std::vector<AccountHost>{host("other")});
  EXPECT_EQ(clock->started.back(), 900s);

  // the next sync comes at the first 900 s pass at or after one day
  service->refresh_results = {reply(2)};
  // Passes fall at multiples of 900 s after the sync. This stops one second short of a day, when
  // the 95th pass, at 85500 s, was still too early; the 96th comes at exactly 86400 s and is due.
  clock->advance(86400s - 1s);
  EXPECT_EQ(service->count("refresh"), 1u);
  clock->advance(900s);
  EXPECT_EQ(service->count("refresh"), 2u);
  EXPECT_EQ(model->last_fetch(), kStart + 25s + 96 * 900s);

  model->stop_runner();
  EXPECT_FALSE(model->runner_active());
  // Three more days would make further syncs due, so an unchanged count shows that the stopped
  // runner has no pass left.
  clock->advance(3 * 86400s);
  EXPECT_EQ(service->count("refresh"), 2u);
}

TEST_F(HostAccountTest, RunnerHoldsTheModelOnlyWeakly) {
  link->hash = "self";
  auto model = make(std::nullopt);
  model->start_runner();
  std::weak_ptr<HostAccount> weak = model;
  model.reset();
  // Were the runner to own the model, this reset would not destroy it, and an app that drops the
  // model would keep it running.
  EXPECT_TRUE(weak.expired());
  clock->advance(60s);  // the pending pass finds no model and ends
  EXPECT_TRUE(service->calls.empty());
}

TEST_F(HostAccountTest, AccessTokenIsRenewedWhenSixtySecondsOrLessAreLeft) {
  link->hash = "self";
  auto model = make(std::nullopt);
  // 61 s is the shortest whole-second life that still counts as usable at the moment of sign-in;
  // one second later the limit of 60 s is met.
  service->sign_in_results = {reply(1, 61s, {host("self")})};
  QCoro::waitFor(model->sign_in({"id", std::nullopt, "n"}));
  EXPECT_EQ(model->phase(), Phase::SignedIn);
  EXPECT_EQ(model->last_fetch(), kStart);
  EXPECT_EQ(service->calls, std::vector<std::string>{"sign_in:id"});

  clock->set(kStart + 1s);  // 60 s left: expired
  service->refresh_results = {reply(2)};
  QCoro::waitFor(model->sync());
  // The renewal uses ref-1 from the sign-in reply, as this model started with nothing stored.
  EXPECT_EQ(service->calls.back(), "refresh:ref-1");
  EXPECT_EQ(model->session()->access_token, "acc-2");
}

// The wait after a failure is the current delay, and the delay then doubles for the next one, up
// to 3600 s. The first failure waits 30 s and leaves 60 s; the seventh waits 1920 s and leaves
// 3600 s, because 3840 s is over the cap.
TEST_F(HostAccountTest, FailedSyncsBackOffToAnHourAndOneSuccessResets) {
  link->hash = "self";
  auto model = make("stored");
  service->refresh_results = {std::unexpected(AccountAPIError::network())};
  const std::chrono::seconds delays[] = {60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s};
  std::chrono::seconds waited = 30s;
  for (auto next : delays) {
    // A direct sync runs even though the model is not due. The clock stands still in this loop, so
    // the backoff limits the runner's passes and not a caller.
    QCoro::waitFor(model->sync());
    EXPECT_EQ(model->retry_at(), clock->now() + waited);
    EXPECT_EQ(model->retry_delay(), next);
    EXPECT_FALSE(model->is_due());
    waited = next;
  }
  EXPECT_EQ(model->retry_at(), clock->now() + 3600s);
  EXPECT_EQ(model->error(), QString("Can't reach Orvane. Check your connection."));

  service->refresh_results = {std::unexpected(AccountAPIError::rate_limited())};
  QCoro::waitFor(model->sync());
  EXPECT_EQ(model->error(), QString("Too many tries. Try again later."));

  // Being due includes the exact moment of retry_at, which this step just reaches.
  clock->advance(3600s);
  EXPECT_TRUE(model->is_due());
  service->refresh_results = {reply(1)};
  // This refusal must not matter: without a session the sync goes through refresh, whose reply
  // holds the account. An extra account request would meet it.
  service->account_results = {std::unexpected(AccountAPIError::unauthorized())};
  QCoro::waitFor(model->sync());
  EXPECT_EQ(model->retry_delay(), 30s);
  // The minimum date means that no retry wait is in force.
  EXPECT_EQ(model->retry_at(), AccountDate::min());
  EXPECT_FALSE(model->error());
  EXPECT_EQ(model->phase(), Phase::SignedIn);
}

TEST_F(HostAccountTest, RefusedOrMissingRefreshTokenSignsOutOnThisMac) {
  link->hash = "self";
  auto model = make("stored");
  service->refresh_results = {std::unexpected(AccountAPIError::unauthorized())};
  QCoro::waitFor(model->sync());
  EXPECT_EQ(model->phase(), Phase::SignedOut);
  EXPECT_EQ(store->load(), std::nullopt);
  // An unauthorized refresh is final, unlike a network failure: the token is dropped, the user
  // gets a message and the backoff stays at its first step.
  EXPECT_EQ(model->error(), HostAccount::signed_out_message());
  EXPECT_EQ(model->retry_delay(), 30s);

  // signed in at creation, but the keychain lost the token since: refused
  // without a request
  auto lost = make("stored");
  store->remove();
  const auto calls = service->calls.size();
  QCoro::waitFor(lost->sync());
  EXPECT_EQ(service->calls.size(), calls);
  EXPECT_EQ(lost->phase(), Phase::SignedOut);
  EXPECT_EQ(lost->error(), HostAccount::signed_out_message());
  EXPECT_FALSE(lost->busy());
}

TEST_F(HostAccountTest, SignInFailuresShowTheirTextsAndKeepTheRetryState) {
  link->hash = "self";
  auto model = make(std::nullopt);
  service->sign_in_results = {std::unexpected(AccountAPIError::network())};
  QCoro::waitFor(model->sign_in({"id", std::nullopt, "n"}));
  EXPECT_EQ(model->error(), QString("Can't reach Orvane. Check your connection."));
  // A failed sign-in is the user's own action and must not delay syncs, so neither the delay nor
  // the retry time moves.
  EXPECT_EQ(model->retry_delay(), 30s);
  EXPECT_EQ(model->retry_at(), AccountDate::min());
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(model->phase(), Phase::SignedOut);

  // With true the call leaves the earlier text in place; with false it puts its own text there.
  model->sign_in_did_fail(true);
  EXPECT_EQ(model->error(), QString("Can't reach Orvane. Check your connection."));
  model->sign_in_did_fail(false);
  EXPECT_EQ(model->error(), QString("Sign in with Apple didn't finish. Try again."));
}

TEST_F(HostAccountTest, RemovingAHostDropsEveryEntryOfItsHashInOneChange) {
  link->hash = "self";
  auto model = make(std::nullopt);
  service->sign_in_results = {reply(1, 3600s, {host("a"), host("self"), host("b"), host("a"), host("self")})};
  QCoro::waitFor(model->sign_in({"id", std::nullopt, "n"}));
  // Only entries with this host's own hash are filtered out. The double "a" stays and the order is
  // kept, which sets up the removal of both entries below.
  EXPECT_EQ(model->other_hosts(), (std::vector<AccountHost>{host("a"), host("b"), host("a")}));

  service->remove_results = {AccountResult<void>{}};
  int changes = 0;
  // Counts the signals, since dropping two entries one by one could tell listeners about a
  // half-changed list.
  QObject::connect(model.get(), &HostAccount::accountChanged, [&] { ++changes; });
  QCoro::waitFor(model->remove_host(host("a")));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(service->calls.back(), "remove_host:acc-1:a");
  EXPECT_EQ(model->other_hosts(), std::vector<AccountHost>{host("b")});
  EXPECT_FALSE(model->busy());

  // while another operation runs, a removal does nothing at all
  Gate gate;
  service->hold_sign_in = &gate;
  service->sign_in_results = {reply(2)};
  // A QCoro task starts at once and runs to its first real suspension, here the gate, so the model
  // is already busy when the call returns.
  auto pending = model->sign_in({"id2", std::nullopt, "n"});
  EXPECT_TRUE(model->busy());
  const auto calls = service->calls.size();
  QCoro::waitFor(model->remove_host(host("b")));
  EXPECT_EQ(service->calls.size(), calls);
  gate.open();  // the sign-in runs to its end here
  EXPECT_TRUE(pending.isReady());
  EXPECT_FALSE(model->busy());

  // a refused removal signs out
  service->remove_results = {std::unexpected(AccountAPIError::unauthorized())};
  // The second sign-in listed no hosts, yet the removal is still sent, so the model does not check
  // the hash against its list first.
  QCoro::waitFor(model->remove_host(host("b")));
  EXPECT_EQ(model->phase(), Phase::SignedOut);
}

TEST_F(HostAccountTest, SignOutForgetsLocallyFirstAndTellsTheServiceWhenItCan) {
  link->hash = "self";
  auto empty = make(std::nullopt);
  QCoro::waitFor(empty->sign_out());
  EXPECT_TRUE(service->calls.empty());
  EXPECT_EQ(empty->phase(), Phase::SignedOut);

  auto model = make("stored");
  service->sign_out_results = {std::unexpected(AccountAPIError::network())};
  QCoro::waitFor(model->sign_out());
  // The token sent is the stored one, so it has to be read before the store is cleared. The failed
  // answer changes nothing locally and shows no error.
  EXPECT_EQ(service->calls, std::vector<std::string>{"sign_out:stored"});
  EXPECT_EQ(model->phase(), Phase::SignedOut);
  EXPECT_FALSE(model->error());
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(store->load(), std::nullopt);
}

TEST_F(HostAccountTest, UsageComesFromTheDaemonOnlyWhileSignedInAndConnected) {
  HostUsage first, second;
  first.set_month_bytes(1000);
  second.set_month_bytes(2000);
  auto model = make("stored");
  link->usage_results = {first};
  QCoro::waitFor(model->refresh_usage());  // not connected
  EXPECT_EQ(link->usage_calls, 0);
  EXPECT_EQ(model->usage(), nullptr);

  link->hash = "self";
  QCoro::waitFor(model->refresh_usage());
  ASSERT_NE(model->usage(), nullptr);
  EXPECT_EQ(model->usage()->month_bytes(), 1000u);
  link->usage_results = {std::unexpected(QString("daemon error"))};
  QCoro::waitFor(model->refresh_usage());
  // A failed query keeps the last good figures instead of blanking them.
  EXPECT_EQ(model->usage()->month_bytes(), 1000u);

  // a successful sync clears it; the next refresh fills it again
  service->refresh_results = {reply(1)};
  QCoro::waitFor(model->sync());
  EXPECT_EQ(model->usage(), nullptr);
  link->usage_results = {second};
  QCoro::waitFor(model->refresh_usage());
  EXPECT_EQ(model->usage()->month_bytes(), 2000u);

  QCoro::waitFor(model->sign_out());
  EXPECT_EQ(model->usage(), nullptr);
  const int asked = link->usage_calls;
  QCoro::waitFor(model->refresh_usage());
  // After sign-out the link is still connected, so the unchanged count shows that the phase alone
  // stops the query.
  EXPECT_EQ(link->usage_calls, asked);
}

}  // namespace
}  // namespace kova_host_kit::account
