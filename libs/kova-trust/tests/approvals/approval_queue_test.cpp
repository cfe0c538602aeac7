/*
 * Tests the approval queue, where requests for access wait for the person at the console. The
 * Queue fixture joins it to a fake console, a fake hub, a manual clock and a counting random
 * source, so that time moves when a test advances it and ids can be named. A typical test queues a
 * request with enqueue, takes the prompt with head, builds an answer with decide, passes it to the
 * queue and collects the result with outcome. enqueue and outcome share a count of pending timers,
 * so a finished waiter has to be collected before the next enqueue.
 */
#include "kova_trust/approvals/approval_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "fakes/fake_console.hpp"
#include "fakes/fake_local_hub.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_rt/task.hpp"
#include "kova_test/rt.hpp"
#include "kova_trust/crypto/digests.hpp"
#include "kova_wire/local/approval.hpp"

namespace kova_trust::approval {
namespace {

using namespace std::chrono_literals;
using kova::local::v1::ApprovalDecision;
using kova::local::v1::PendingApproval;
using Kind = ApprovalOutcome::Kind;

// make puts this user and epoch at the fake console; tests add 1 to either to get one that must
// not match.
constexpr std::uint32_t kUser = 501;
constexpr std::uint64_t kEpoch = 7;

// Counts up from 1 and keeps a copy of every draw, so that tests can name the
// ids the queue drew (request ids are the 32-byte draws).
class RecordingRandom final : public RandomSource {
 public:
  std::expected<void, RandomFailure> fill(std::span<std::uint8_t> out) override {
    std::lock_guard lock(mu_);
    for (auto& b : out) b = next_++;
    draws_.emplace_back(out.begin(), out.end());
    return {};
  }
  std::vector<std::string> request_ids() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    for (const auto& d : draws_) {
      if (d.size() == 32) ids.emplace_back(d.begin(), d.end());
    }
    return ids;
  }
  std::size_t draws() const {
    std::lock_guard lock(mu_);
    return draws_.size();
  }

 private:
  // Requests draw ids while running on the runtime, and the test thread reads the record, so both
  // sides take this lock.
  mutable std::mutex mu_;
  // One byte wide, so it wraps from 255 to 0; a 32-byte draw comes out the same again once 256
  // bytes have been drawn since it began.
  std::uint8_t next_ = 1;
  std::vector<std::vector<std::uint8_t>> draws_;
};

using kova_rt::testing::run;

// key_byte fills the whole key, so different bytes stand for different devices. The maximum leaves
// out files, which lets tests check that a permission outside it is not granted.
ApprovalRequest connection(std::uint8_t key_byte = 1, std::string label = "Laptop") {
  ApprovalRequest r;
  r.label = std::move(label);
  r.viewer_key.assign(91, key_byte);
  r.attempt.fill(0xA0);
  r.purpose = 1;
  r.maximum.view = true;
  r.maximum.control = true;
  r.maximum.clipboard = true;
  return r;
}

// A permissions-only request tied to a session, asking for the microphone alone. Several tests use
// it because refusing it does not count towards the quiet period.
ApprovalRequest voice_call(std::uint8_t session_byte = 9) {
  ApprovalRequest r = connection(2, "Laptop — voice call");
  r.permissions_only = true;
  r.maximum = {};
  r.maximum.microphone = true;
  r.session_id.emplace();
  r.session_id->fill(session_byte);
  return r;
}

class Queue : public ::testing::Test {
 protected:
  // Replaces the queue and its fakes, so a test can call it again for other settings; clock_ and
  // random_ carry on from where they were. One client is registered because without any the queue
  // answers NoOneThere at once.
  void make(std::uint32_t timeout_setting = 120, std::optional<std::filesystem::path> grants_file = std::nullopt) {
    console_ = std::make_shared<testing::FakeConsole>(ConsoleUser{kUser, kEpoch});
    hub_ = std::make_shared<testing::FakeLocalHub>();
    hub_->set_clients(kUser, 1);
    grants_ = std::make_shared<grants::FileGrantStore>(std::move(grants_file), std::vector<grants::Grant>{}, &clock_);
    queue_ = ApprovalQueue::create(console_, grants_, hub_, ApprovalLimits::with_timeout_setting(timeout_setting),
                                   clock_, random_);
  }
  void SetUp() override {
    auto rt = kova_rt::Runtime::create();
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
    make();
  }
  void TearDown() override {
    // The handles are dropped while the runtime that runs their tasks is still up.
    waiting_.clear();
    rt_->shutdown();
  }

  // A request expected to be answered at once.
  ApprovalOutcome immediate(ApprovalRequest r) { return run(*rt_, queue_->request(std::move(r))); }

  // A request expected to wait; returns its index in waiting_.
  std::size_t enqueue(ApprovalRequest r) {
    waiting_.push_back(rt_->spawn(queue_->request(std::move(r))));
    // Waits for one more pending timer, the sign that the request is in the queue. Without this, a
    // test could advance the clock or ask for the head before the spawned task had run.
    EXPECT_TRUE(clock_.wait_for_pending(++timers_)) << "request did not start waiting";
    return waiting_.size() - 1;
  }

  // Waiter i must already have been answered, withdrawn or timed out: the clock is manual, so
  // joining one that still waits would block. An ended waiter no longer has a timer, hence the
  // decrement.
  ApprovalOutcome outcome(std::size_t i) {
    auto r = run(*rt_, waiting_[i].join());
    EXPECT_TRUE(r.has_value());
    --timers_;
    return r ? *r : ApprovalOutcome::no_one_there();
  }

  PendingApproval head() {
    auto h = queue_->shown_head(kUser);
    EXPECT_TRUE(h.has_value());
    // A missing head is recorded as a failure above, and a blank prompt lets the test run on.
    return h.value_or(PendingApproval{});
  }

  // Builds a decision that matches the given prompt and the hub's boot id. Tests of bad input
  // start from such a decision and spoil one field.
  ApprovalDecision decide(const PendingApproval& p, bool accept, kova::v1::Permissions chosen = {},
                          bool remember = false) {
    return kova_wire::local::make_decision(p, hub_->boot_id(), accept, chosen, remember);
  }

  // The hub's trace names a request by the first byte of its id in decimal, so an id that starts
  // with byte 1 appears as 1.
  std::string first_byte(const std::string& id) { return std::to_string(static_cast<unsigned char>(id[0])); }

  // Declared first and therefore destroyed last, after the queue and the handles that depend on
  // it.
  std::unique_ptr<kova_rt::Runtime> rt_;
  kova_rt::ManualClock clock_;
  RecordingRandom random_;
  std::shared_ptr<testing::FakeConsole> console_;
  std::shared_ptr<testing::FakeLocalHub> hub_;
  std::shared_ptr<grants::FileGrantStore> grants_;
  std::shared_ptr<ApprovalQueue> queue_;
  std::vector<kova_rt::JoinHandle<ApprovalOutcome>> waiting_;
  // How many timers the clock should hold, one for each waiting request. A test that ends waiters
  // without calling outcome has to correct it.
  std::size_t timers_ = 0;
};

// Tries two separate causes: an empty console, and a console user with no approval client. The
// zero draw count shows that both are answered before an id is made.
TEST_F(Queue, NoOneThereQueuesNothingAndDrawsNoId) {
  console_->set(std::nullopt);
  EXPECT_EQ(immediate(connection()).kind, Kind::NoOneThere);
  console_->set(ConsoleUser{kUser, kEpoch});
  hub_->set_clients(kUser, 0);
  hub_->set_clients(0, 3);  // root's clients cannot show this user's prompt
  EXPECT_EQ(immediate(connection()).kind, Kind::NoOneThere);
  EXPECT_EQ(random_.draws(), 0u);
  EXPECT_EQ(queue_->size(), 0u);
  EXPECT_TRUE(hub_->deliveries().empty());
}

// The head is presented once, to its user's approval clients only, with the
// fields of the request filled in.
TEST_F(Queue, HeadIsPresentedWithItsFields) {
  // The label carries a right-to-left override, a right-to-left mark and outer spaces, none of
  // which may reach the prompt.
  ApprovalRequest r = connection(1, "  \u202EMac\u200F Book  ");
  r.timeout = 45s;
  const std::uint64_t queued_at = monotonic_us(clock_.now());
  enqueue(r);
  clock_.advance(2s);
  EXPECT_EQ(immediate(voice_call()).kind, Kind::Denied);  // 2 s after the first, which is pending
  // This makes 10 s since the first request. The one just denied does not restart the spacing, or
  // the next enqueue would be refused.
  clock_.advance(8s);
  enqueue(voice_call());
  const auto deliveries = hub_->deliveries();
  ASSERT_EQ(deliveries.size(), 1u);  // the second is not shown
  const auto& d = deliveries[0];
  EXPECT_EQ(d.uid, kUser);
  ASSERT_TRUE(d.event.has_approval());
  const PendingApproval& p = d.event.approval();
  EXPECT_EQ(p.request(), random_.request_ids()[0]);
  EXPECT_EQ(p.attempt(), std::string(16, '\xA0'));
  // The request names no session, yet the prompt must carry a 16-byte id.
  EXPECT_EQ(p.session().session().size(), 16u);
  EXPECT_EQ(p.session().viewer_name(), "Mac Book");
  const auto fingerprint = crypto::key_fingerprint(r.viewer_key);
  EXPECT_EQ(p.session().viewer_fingerprint(), std::string(fingerprint.begin(), fingerprint.end()));
  EXPECT_EQ(p.session().purpose(), kova::v1::SessionPurpose::SESSION_PURPOSE_DESKTOP);
  EXPECT_TRUE(p.session().permissions().control());
  EXPECT_FALSE(p.session().permissions().files());
  EXPECT_EQ(p.session().permissions(), p.maximum());
  EXPECT_EQ(p.session().console_epoch(), kEpoch);
  EXPECT_EQ(p.os_user_id(), "501");
  EXPECT_EQ(p.console_epoch(), kEpoch);
  // The lifetime counts from queueing: 45 s is 45,000,000 microseconds, and the 10 s advanced
  // since then do not move it.
  EXPECT_EQ(p.expires_monotonic_us(), queued_at + 45'000'000);
  EXPECT_FALSE(p.permissions_only());
  EXPECT_FALSE(queue_->shown_head(kUser + 1).has_value());
  EXPECT_EQ(queue_->shown_head(kUser)->request(), p.request());
}

TEST_F(Queue, CapacityAndSpacing) {
  // Four requests 10 s apart fill the queue; the first needs no spacing.
  for (int i = 0; i < 4; ++i) {
    enqueue(connection(static_cast<std::uint8_t>(10 + i)));
    // The requests enter at 0, 10, 20 and 30 s, and the clock ends at 60 s. Spacing is then
    // satisfied, so the refusal below can only come from the full queue, and no entry has reached
    // its 120 s timeout.
    clock_.advance(i < 3 ? 10s : 30s);
  }
  EXPECT_EQ(queue_->size(), 4u);
  EXPECT_EQ(immediate(connection(20)).kind, Kind::Denied);  // full
  ASSERT_EQ(queue_->answer(kUser, decide(head(), false)), AnswerResult::Decided);
  EXPECT_EQ(outcome(0).kind, Kind::Denied);
  enqueue(connection(21));  // room again, 30 s after the last enqueue
  clock_.advance(5s);
  EXPECT_EQ(queue_->size(), 4u);
  // Frees a place first, so that the refusal at the end is due to spacing and not to capacity. It
  // is also only the second refusal, one short of the three that start a quiet period.
  ASSERT_EQ(queue_->answer(kUser, decide(head(), false)), AnswerResult::Decided);
  EXPECT_EQ(outcome(1).kind, Kind::Denied);
  EXPECT_EQ(immediate(connection(22)).kind, Kind::Denied);  // 5 s after the previous one, others pending
}

TEST_F(Queue, WithdrawAllTakesEveryEntryAndTellsTheAppOfTheShownOnly) {
  enqueue(connection(10));  // shown
  clock_.advance(10s);
  enqueue(connection(11));  // waiting behind it, never shown
  const auto ids = random_.request_ids();
  ASSERT_EQ(ids.size(), 2u);
  const auto before = hub_->trace().size();
  queue_->withdraw_all();
  EXPECT_EQ(queue_->size(), 0u);
  const auto trace = hub_->trace();
  // Exactly one new event also proves that the second entry was not brought to the screen when the
  // first one left.
  ASSERT_EQ(trace.size(), before + 1);
  EXPECT_EQ(trace.back(), "withdrawn:" + first_byte(ids[0]));
  // Withdrawn waiters get NoOneThere, which keeps them apart from a person's refusal.
  EXPECT_EQ(outcome(0).kind, Kind::NoOneThere);
  EXPECT_EQ(outcome(1).kind, Kind::NoOneThere);
}

TEST_F(Queue, FirstRequestIntoAnEmptyQueueIgnoresSpacing) {
  enqueue(connection());
  ASSERT_EQ(queue_->answer(kUser, decide(head(), false)), AnswerResult::Decided);
  EXPECT_EQ(outcome(0).kind, Kind::Denied);
  enqueue(connection(3));  // at the same instant, into the empty queue
  EXPECT_EQ(queue_->size(), 1u);
}

TEST_F(Queue, RepeatedRefusalsStartAQuietPeriod) {
  // The refusals fall at 0, 300 and 600 s, and the unknown device is turned away at 601 s.
  for (int i = 0; i < 3; ++i) {
    enqueue(connection());
    ASSERT_EQ(queue_->answer(kUser, decide(head(), false)), AnswerResult::Decided);
    EXPECT_EQ(outcome(static_cast<std::size_t>(i)).kind, Kind::Denied);
    clock_.advance(i < 2 ? 300s : 1s);  // the third falls 600 s after the first: still in the window
  }
  EXPECT_EQ(immediate(connection(4)).kind, Kind::Denied);  // unknown device
  // A device with an unexpired grant and a permissions-only request still reach the person.
  grants::Grant grant;
  // The same 91 bytes that connection(5) uses as its viewer key, so the queue can find this grant
  // for it.
  grant.key.assign(91, 5);
  ASSERT_TRUE(grants_->put(grant));
  const auto known = enqueue(connection(5));
  clock_.advance(10s);
  const auto call = enqueue(voice_call());
  EXPECT_EQ(queue_->size(), 2u);
  // Moves the clock from 611 to 2411 s, which is 1811 s after the third refusal and far beyond the
  // 120 s that both waiters had.
  clock_.advance(1800s);  // the quiet period ends (the waiters time out on the way)
  EXPECT_EQ(outcome(known).kind, Kind::TimedOut);
  EXPECT_EQ(outcome(call).kind, Kind::TimedOut);
  enqueue(connection(6));
  EXPECT_EQ(queue_->size(), 1u);
}

TEST_F(Queue, RefusalsThatNeverStartAQuietPeriod) {
  // Refusals of permissions-only requests do not count.
  for (std::size_t i = 0; i < 3; ++i) {
    enqueue(voice_call());
    ASSERT_EQ(queue_->answer(kUser, decide(head(), false)), AnswerResult::Decided);
    EXPECT_EQ(outcome(i).kind, Kind::Denied);
  }
  // Connection refusals 601 s apart fall out of the window one by one.
  for (std::size_t i = 3; i < 6; ++i) {
    enqueue(connection());
    ASSERT_EQ(queue_->answer(kUser, decide(head(), false)), AnswerResult::Decided);
    EXPECT_EQ(outcome(i).kind, Kind::Denied);
    // One second more than the 600 s window, so each refusal has dropped out before the next is
    // given and the count stays at one.
    clock_.advance(601s);
  }
  enqueue(connection(7));
  EXPECT_EQ(queue_->size(), 1u);
}

TEST_F(Queue, AcceptNeedsTheMinimumDisplayTimeRefusalDoesNot) {
  enqueue(connection());
  kova::v1::Permissions chosen;
  chosen.set_view(true);
  chosen.set_control(true);
  chosen.set_files(true);  // not in the maximum: never granted
  const ApprovalDecision accept = decide(head(), true, chosen);
  // Files are put back into the finished decision by hand, to show that the queue applies the
  // maximum itself instead of relying on the client.
  ApprovalDecision widened = accept;
  widened.mutable_permissions()->set_files(true);  // a client that ignores the maximum
  clock_.advance(500ms);
  EXPECT_EQ(queue_->answer(kUser, widened), AnswerResult::TooEarly);
  EXPECT_EQ(queue_->size(), 1u);
  clock_.advance(500ms);
  // Exactly 1 s after the prompt appeared, so the limit is inclusive. The early attempt left the
  // entry in place, which is why the same decision can be sent again.
  EXPECT_EQ(queue_->answer(kUser, widened), AnswerResult::Decided);
  const ApprovalOutcome got = outcome(0);
  ASSERT_EQ(got.kind, Kind::Accepted);
  // The result is what was both chosen and allowed: files was chosen but not allowed, and
  // clipboard was allowed but not chosen.
  Permissions expected;
  expected.view = true;
  expected.control = true;
  EXPECT_EQ(got.granted, expected);
  EXPECT_FALSE(got.remember);
  EXPECT_EQ(queue_->answer(kUser, accept), AnswerResult::Withdrawn);  // already decided

  enqueue(connection());
  EXPECT_EQ(queue_->answer(kUser, decide(head(), false)), AnswerResult::Decided);  // at once
  EXPECT_EQ(outcome(1).kind, Kind::Denied);
}

TEST_F(Queue, AcceptWithoutPermissionsGrantsNothing) {
  enqueue(connection());
  clock_.advance(1s);
  ApprovalDecision d = decide(head(), true);
  // An absent permissions field has to count as an empty set and not as the full maximum.
  d.clear_permissions();
  EXPECT_EQ(queue_->answer(kUser, d), AnswerResult::Decided);
  const ApprovalOutcome got = outcome(0);
  EXPECT_EQ(got.kind, Kind::Accepted);
  EXPECT_EQ(got.granted, Permissions{});
}

TEST_F(Queue, MismatchedDecisionsAreRefusedAndLeaveTheQueueAlone) {
  enqueue(connection(1));
  clock_.advance(10s);
  enqueue(connection(2));
  // The first prompt has now been up for 12 s, so no case below can end in TooEarly and hide the
  // reason under test.
  clock_.advance(2s);
  const PendingApproval first = head();
  const ApprovalDecision good = decide(first, true);
  // The second entry has not been shown, so there is no prompt to take; only the request id of
  // this copy is used.
  PendingApproval second = first;
  second.set_request(random_.request_ids()[1]);

  // Each case spoils a copy of the good decision through change and sends it as the user caller.
  struct Case {
    const char* name;
    std::function<void(ApprovalDecision&)> change;
    std::uint32_t caller;
    AnswerResult expected;
  };
  // Stale or unknown data gives Withdrawn, while NotYours marks a live entry that the caller may
  // not answer. The boot id comes before the request id: naming the second entry gives NotYours
  // with the right boot id but Withdrawn with another run's.
  const std::vector<Case> cases = {
      {"boot id of 15 bytes", [&](auto& d) { d.set_daemon_boot_id(hub_->boot_id().substr(1)); }, kUser,
       AnswerResult::Withdrawn},
      {"boot id of another run", [](auto& d) { d.set_daemon_boot_id(std::string(16, 'x')); }, kUser,
       AnswerResult::Withdrawn},
      {"another run naming the second entry",
       [&](auto& d) {
         d.set_daemon_boot_id(std::string(16, 'x'));
         d.set_request(second.request());
       },
       kUser, AnswerResult::Withdrawn},
      {"unknown request", [](auto& d) { d.set_request(std::string(32, 'z')); }, kUser, AnswerResult::Withdrawn},
      {"request id of 31 bytes", [&](auto& d) { d.set_request(first.request().substr(1)); }, kUser,
       AnswerResult::Withdrawn},
      {"second entry, not shown", [&](auto& d) { d.set_request(second.request()); }, kUser, AnswerResult::NotYours},
      {"wrong session", [](auto& d) { d.set_session(std::string(16, 's')); }, kUser, AnswerResult::Withdrawn},
      {"no session", [](auto& d) { d.set_session(""); }, kUser, AnswerResult::Withdrawn},
      {"wrong epoch", [](auto& d) { d.set_console_epoch(kEpoch + 1); }, kUser, AnswerResult::Withdrawn},
      {"another user's client", [](auto&) {}, kUser + 1, AnswerResult::NotYours},
  };
  for (const Case& c : cases) {
    ApprovalDecision d = good;
    c.change(d);
    EXPECT_EQ(queue_->answer(c.caller, d), c.expected) << c.name;
  }
  // None of the wrong decisions may remove an entry, since the good one is still needed below.
  EXPECT_EQ(queue_->size(), 2u);

  // The console changes hands (or its epoch moves on): the old decision is stale.
  console_->set(ConsoleUser{kUser, kEpoch + 1});
  EXPECT_EQ(queue_->answer(kUser, good), AnswerResult::Withdrawn);
  console_->set(ConsoleUser{kUser + 1, kEpoch});
  EXPECT_EQ(queue_->answer(kUser, good), AnswerResult::Withdrawn);
  console_->set(std::nullopt);
  EXPECT_EQ(queue_->answer(kUser, good), AnswerResult::Withdrawn);
  // With the old user and epoch back, the same decision works again: the console is consulted on
  // each answer, and a mismatch leaves the entry where it was.
  console_->set(ConsoleUser{kUser, kEpoch});
  EXPECT_EQ(queue_->size(), 2u);

  // The first decided, the second is shown; its decision works a second later.
  EXPECT_EQ(queue_->answer(kUser, good), AnswerResult::Decided);
  EXPECT_EQ(outcome(0).kind, Kind::Accepted);
  const ApprovalDecision for_second = decide(head(), true);
  EXPECT_EQ(for_second.request(), random_.request_ids()[1]);
  // The second entry was queued 2 s ago but came on screen only when the first was decided, and
  // the display time runs from there.
  EXPECT_EQ(queue_->answer(kUser, for_second), AnswerResult::TooEarly);
  clock_.advance(1s);
  EXPECT_EQ(queue_->answer(kUser, for_second), AnswerResult::Decided);
  EXPECT_EQ(outcome(1).kind, Kind::Accepted);
}

TEST_F(Queue, RememberStoresAUserScopedGrantExceptForPermissionsOnly) {
  ApprovalRequest desk = connection(8, "Desk");
  desk.detail = "123456789";
  enqueue(std::move(desk));
  clock_.advance(1s);
  kova::v1::Permissions chosen;
  chosen.set_view(true);
  EXPECT_EQ(queue_->answer(kUser, decide(head(), true, chosen, true)), AnswerResult::Decided);
  const ApprovalOutcome got = outcome(0);
  EXPECT_TRUE(got.remember);
  const auto grant = grants_->find(std::vector<std::uint8_t>(91, 8));
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->user, kUser);
  EXPECT_EQ(grant->name, "Desk");
  EXPECT_EQ(grant->detail, "123456789");
  EXPECT_EQ(grant->permissions, got.granted);
  EXPECT_FALSE(grant->expires_unix_s.has_value());
  // The final 1 is the second advanced before the answer.
  EXPECT_EQ(grant->created_unix_s, 1'700'000'001u);  // wall time when decided

  enqueue(voice_call());
  clock_.advance(1s);
  kova::v1::Permissions mic;
  mic.set_microphone(true);
  EXPECT_EQ(queue_->answer(kUser, decide(head(), true, mic, true)), AnswerResult::Decided);
  const ApprovalOutcome call = outcome(1);
  EXPECT_EQ(call.kind, Kind::Accepted);
  EXPECT_TRUE(call.granted.microphone);
  EXPECT_FALSE(call.remember);
  // Still just the Desk grant: the voice call gets its microphone, but the wish to remember it is
  // dropped.
  EXPECT_EQ(grants_->list().size(), 1u);
}

// A remembered grant that could not be saved is reported: the session then
// tells the viewer of no grant.
TEST_F(Queue, AGrantThatCannotBeSavedIsNotReportedAsRemembered) {
  // No directory can be created under /proc, so saving fails even for root, whom ordinary file
  // permissions would not stop.
  make(120, std::filesystem::path("/proc/self/kova-no-such-dir/grants.bin"));
  enqueue(connection(8, "Desk"));
  clock_.advance(1s);
  kova::v1::Permissions chosen;
  chosen.set_view(true);
  EXPECT_EQ(queue_->answer(kUser, decide(head(), true, chosen, true)), AnswerResult::Decided);
  const ApprovalOutcome got = outcome(0);
  // The failed save costs only the remembering; the access that was granted stands.
  EXPECT_EQ(got.kind, Kind::Accepted);
  EXPECT_TRUE(got.granted.view);
  EXPECT_FALSE(got.remember);
}

TEST_F(Queue, TimeoutIsClampedAndExpiresOnTheMonotonicClock) {
  struct Case {
    std::uint32_t setting;
    kova_rt::Duration requested;
    kova_rt::Duration expected;
  };
  // The setting is held between 5 and 120 s, so 0 becomes 5 s and both 600 and 1000 become 120 s.
  // A request's own timeout can only shorten that: 3 s against 30 s gives 3 s, while 45 s stays at
  // 30 s. A requested 0 s leaves the setting in force.
  const Case cases[] = {
      {0, 0s, 5s}, {30, 0s, 30s}, {600, 0s, 120s}, {1000, 0s, 120s}, {30, 3s, 3s}, {30, 45s, 30s},
  };
  for (const Case& c : cases) {
    make(c.setting);
    EXPECT_EQ(queue_->limits().timeout, clamp_approval_timeout(c.setting));
    ApprovalRequest r = connection();
    r.timeout = c.requested;
    // The clock runs on from case to case, so the expiry is compared with this starting point and
    // not with a fixed time.
    const std::uint64_t queued_at = monotonic_us(clock_.now());
    const auto i = enqueue(r);
    EXPECT_EQ(head().expires_monotonic_us() - queued_at,
              static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(c.expected).count()))
        << c.setting;
    // Checks both sides of the limit: the entry is still there one microsecond before it and gone
    // on reaching it.
    clock_.advance(c.expected - 1us);
    EXPECT_EQ(queue_->size(), 1u) << c.setting;
    clock_.advance(1us);
    EXPECT_EQ(outcome(i).kind, Kind::TimedOut) << c.setting;
    EXPECT_EQ(queue_->size(), 0u);
  }
}

TEST_F(Queue, ExpiryWithdrawsTheHeadThenShowsTheNext) {
  make(30);
  enqueue(connection(1));
  clock_.advance(10s);
  enqueue(connection(2));
  // At 30 s the first entry runs out, while the second, queued at 10 s, has 10 s left to be shown.
  clock_.advance(20s);
  EXPECT_EQ(outcome(0).kind, Kind::TimedOut);
  const auto ids = random_.request_ids();
  // The withdrawal must come before the next prompt, so that the app has one prompt at a time.
  EXPECT_EQ(hub_->trace(), (std::vector<std::string>{"approval:" + first_byte(ids[0]), "withdrawn:" + first_byte(ids[0]),
                                                     "approval:" + first_byte(ids[1])}));
  // The new head's display time starts when it is shown.
  EXPECT_EQ(queue_->answer(kUser, decide(head(), true)), AnswerResult::TooEarly);
}

// A waiter that goes away (its session ended) takes its entry with it, so
// abandoned requests never fill the queue or keep a prompt on screen.
TEST_F(Queue, AbandonedRequestsLeaveTheQueue) {
  for (int i = 0; i < 4; ++i) {
    enqueue(connection(static_cast<std::uint8_t>(i + 1)));
    clock_.advance(10s);
  }
  ASSERT_EQ(queue_->size(), 4u);
  const PendingApproval shown = head();
  for (auto& h : waiting_) h.abort();
  // Joining each aborted task makes sure it has ended before the queue is examined.
  for (auto& h : waiting_) EXPECT_EQ(run(*rt_, h.join()).error(), kova_rt::JoinError::Cancelled);
  // These waiters were not collected through outcome, so the timer count is put right by hand for
  // the enqueue below.
  timers_ = 0;
  EXPECT_EQ(queue_->size(), 0u);
  const auto trace = hub_->trace();
  // Four withdrawals, although one prompt was on screen at the abort: as a head leaves, the next
  // is shown and then withdrawn in its turn.
  EXPECT_EQ(std::count_if(trace.begin(), trace.end(), [](const std::string& t) { return t.starts_with("withdrawn:"); }),
            4);
  EXPECT_EQ(queue_->answer(kUser, decide(shown, false)), AnswerResult::Withdrawn);
  waiting_.clear();
  enqueue(connection(9));
  EXPECT_EQ(queue_->size(), 1u);
}

// A decision and the expiry of the same request race: exactly one of them
// wins, and the other finds the request gone.
TEST_F(Queue, DecisionRacingExpiryHasExactlyOneOutcome) {
  // Of the 5 s lifetime, 1 s goes to the minimum display time, so the 4 s advance in the other
  // thread lands exactly on the expiry while an accept is already allowed.
  make(5);
  int decided = 0;
  int expired = 0;
  for (std::size_t i = 0; i < 200; ++i) {
    const bool accept = i % 2 == 0;
    // Voice calls are used because three refused connections would start a quiet period and block
    // the later rounds.
    const auto w = enqueue(voice_call());
    clock_.advance(1s);
    const ApprovalDecision d = decide(head(), accept);
    // Holds the other thread in a spin until both are ready, which brings the two calls as close
    // together as possible.
    std::atomic<bool> go{false};
    std::thread expiry([&] {
      while (!go.load()) {
      }
      clock_.advance(4s);
    });
    go.store(true);
    const AnswerResult answered = queue_->answer(kUser, d);
    expiry.join();
    const ApprovalOutcome got = outcome(w);
    // The return value of answer tells which side won, and the waiter's own outcome has to agree
    // with it.
    if (answered == AnswerResult::Decided) {
      ++decided;
      EXPECT_EQ(got.kind, accept ? Kind::Accepted : Kind::Denied) << i;
    } else {
      ++expired;
      EXPECT_EQ(answered, AnswerResult::Withdrawn) << i;
      EXPECT_EQ(got.kind, Kind::TimedOut) << i;
    }
    EXPECT_EQ(queue_->size(), 0u);
  }
  // Only the sum is checked, as the scheduler may let either side win any number of rounds.
  EXPECT_EQ(decided + expired, 200);
}

TEST_F(Queue, TwoClientsDecideTheSameRequest) {
  for (std::size_t i = 0; i < 50; ++i) {
    const auto w = enqueue(voice_call());
    const ApprovalDecision d = decide(head(), false);
    std::atomic<bool> go{false};
    // A plain variable is enough: the other thread writes it, and it is read only after the join.
    AnswerResult other_result{};
    std::thread other([&] {
      while (!go.load()) {
      }
      other_result = queue_->answer(kUser, d);
    });
    go.store(true);
    const AnswerResult mine = queue_->answer(kUser, d);
    other.join();
    // The comparisons add up as 0 or 1, so this demands one winner without saying which; the next
    // line demands one loser in the same way.
    EXPECT_EQ((mine == AnswerResult::Decided) + (other_result == AnswerResult::Decided), 1) << i;
    EXPECT_EQ((mine == AnswerResult::Withdrawn) + (other_result == AnswerResult::Withdrawn), 1) << i;
    EXPECT_EQ(outcome(w).kind, Kind::Denied);
  }
}

// The approver asks for connections only; the summary names the listed
// session that waits for the answer, so the app can keep it out of the
// connected ones.
TEST_F(Queue, ApproverAsksForConnectionsAndKnowsTheConsoleUser) {
  Approver approver(queue_);
  // Goes through the approver, which enqueue cannot do, so the timer count is raised here by hand.
  waiting_.push_back(rt_->spawn(approver.request(voice_call())));
  ASSERT_TRUE(clock_.wait_for_pending(++timers_));
  const PendingApproval p = head();
  // voice_call set permissions_only, so a false here shows that the approver cleared it.
  EXPECT_FALSE(p.permissions_only());
  EXPECT_EQ(p.session().session(), std::string(16, '\x09'));

  // The user id is four bytes with the high byte first: 0x01F5 is 256 + 245 = 501. The reversed
  // order, two bytes and five bytes must all be turned down.
  EXPECT_TRUE(approver.is_console_user(std::vector<std::uint8_t>{0, 0, 0x01, 0xF5}));  // 501
  EXPECT_FALSE(approver.is_console_user(std::vector<std::uint8_t>{0xF5, 0x01, 0, 0}));
  EXPECT_FALSE(approver.is_console_user(std::vector<std::uint8_t>{0x01, 0xF5}));
  EXPECT_FALSE(approver.is_console_user(std::vector<std::uint8_t>{0, 0, 0, 0x01, 0xF5}));
  console_->set(std::nullopt);
  EXPECT_FALSE(approver.is_console_user(std::vector<std::uint8_t>{0, 0, 0x01, 0xF5}));
}

TEST(SanitizeLabel, CleansAndCuts) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Exactly the limit of 40 characters, so it passes whole, while the 45 characters made from it
  // are cut to 40 and given an ellipsis.
  const std::string forty(40, 'a');
  // Control and direction characters vanish without leaving a space, so a, tab, b, newline, c
  // becomes abc. An invalid byte is replaced by U+FFFD instead of being dropped.
  const Case cases[] = {
      {"Alice's MacBook", "Alice's MacBook"},
      {forty + "bcdef", forty + "\u2026"},
      {forty, forty},
      {"   " + forty + "   ", forty},  // trimmed before counting
      {"\u00A0\u3000 x \u2028", "x"},
      {"\x01\x1f\x7f\u0085\u009f\u200E\u200F\u061C\u202A\u202E\u2066\u2069", ""},
      {"a\tb\nc", "abc"},
      {"\u202Egnp.exe", "gnp.exe"},
      {std::string("\xFF") + "ok", "\uFFFDok"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_label(c.in), c.out) << c.in;
  }
  // Characters, not bytes, are counted.
  std::string accents;
  // Each of these letters takes two bytes, so the text has 45 characters in 90 bytes; a cut at 40
  // bytes would leave only 20 letters.
  for (int i = 0; i < 45; ++i) accents += "\xC3\xA9";
  std::string cut;
  for (int i = 0; i < 40; ++i) cut += "\xC3\xA9";
  EXPECT_EQ(sanitize_label(accents), cut + "\u2026");
}

}  // namespace
}  // namespace kova_trust::approval
