/*
 * Runs run_viewer_session on a test runtime with a small coroutine standing in for the handshake,
 * and checks the bookkeeping around it. Harness supplies the inputs and keeps the session list,
 * hub and audit log that the tests read afterwards. The coroutine sees the session while it is
 * listed, may queue activities, and returns or fails with an outcome. That outcome then appears in
 * two session.end records, one from the activity task and one from the runner, and the session
 * leaves the list. The tests cover normal, failed, replaced and aborted sessions as well as a
 * queue that stays open.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "kova_rt/test_runtime.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/handshake/runner.hpp"
#include "kova_test/fake_session_link.hpp"
#include "kova_trust/crypto/random.hpp"
#include "kova_trust/records/audit.hpp"

namespace kova_session {
namespace {

using namespace std::chrono_literals;

// Hands out 1, 2, 3 and so on, carrying on across calls, so runs repeat exactly while two ids
// drawn from one Harness still differ. The counter wraps to 0 after 255.
class CountingRandom final : public kova_trust::RandomSource {
 public:
  std::expected<void, kova_trust::RandomFailure> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(++n_);
    return {};
  }

 private:
  std::uint8_t n_ = 0;
};

// Member order matters: audit is built with the address of the clock in rt, and sessions with hub.
// The inputs carry raw pointers to random and the clock plus a lambda holding this, so a Harness
// must outlive the sessions it starts.
struct Harness {
  kova_rt::TestRuntime rt;
  CountingRandom random;
  std::shared_ptr<kova_trust::FanoutLocalHub> hub = std::make_shared<kova_trust::FanoutLocalHub>(std::string(16, 'b'));
  std::shared_ptr<ViewerSessions> sessions = std::make_shared<ViewerSessions>(hub);
  std::shared_ptr<kova_trust::audit::AuditLog> audit =
      std::make_shared<kova_trust::audit::AuditLog>(std::nullopt, &rt.clock());
  std::shared_ptr<kova_test::FakeSessionLink> link = std::make_shared<kova_test::FakeSessionLink>();
  std::map<std::string, std::string> env;
  std::optional<SessionParams> seen;

  // May be called more than once on one Harness. The sessions then share the link, viewer key,
  // session list, audit log and random source, which is what the test with two connections relies
  // on.
  RunnerInputs inputs(Handshake handshake) {
    RunnerInputs in;
    in.link = link;
    in.route = RouteKind::RelayUdp;
    in.viewer_key = {1, 2, 3};
    in.sessions = sessions;
    in.audit = audit;
    in.console_uid = [] { return 501u; };
    // Looks names up in the env map when the runner asks, so a test must fill the map before
    // starting the session. A name not in the map reads as unset, whatever the real process
    // environment holds.
    in.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    in.random = &random;
    in.clock = &rt.clock();
    in.handshake = std::move(handshake);
    return in;
  }

  // Keeps just the kind and the text, and reads a single page of at most 200 records, far more
  // than these sessions write. The tests index the result oldest first, with session.connect at
  // the front.
  std::vector<std::pair<std::string, std::string>> records() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : audit->read_page(0, 200, std::nullopt).records) out.emplace_back(r.kind, r.text_fallback);
    return out;
  }
};

TEST(Runner, AuditHoldsConnectActivityAndEnd) {
  Harness h;
  // Has to be added before the session starts, or it would miss the events counted at the end. Its
  // 501 matches the console_uid in the inputs.
  auto client = h.hub->add_client(501, false, false, 16);
  LinkStats stats;
  // Comes back as the byte count in the runner's end record. Tests that set no stats see 0 there.
  stats.sent_bytes = 1'048'576;
  h.link->set_stats(stats);
  auto handshake = [&h](SessionParams p) -> boost::asio::awaitable<SessionOutcome> {
    // The session is on the list before the handshake gets to run, not once it succeeds.
    EXPECT_EQ(h.sessions->size(), 1u);
    // The console user id as four bytes, highest first: 501 is 1 * 256 + 245, and 245 is 0xf5.
    EXPECT_EQ(p.account_binding, (std::array<std::uint8_t, 4>{0, 0, 1, 0xf5}));
    // Activities queued as the session ends must still reach the audit log.
    (void)p.activity->try_send(activity::FileTransfer{true, 3, 5120, {}});
    (void)p.activity->try_send(activity::PermissionsChanged{});
    co_return SessionEnded{};
  };
  h.rt.block_on(run_viewer_session(h.inputs(handshake)));
  const auto fp = fingerprint_hex(viewer_fingerprint(std::vector<std::uint8_t>{1, 2, 3}));
  // The activity task writes its records in queue order and finishes with "normal". The runner's
  // own end record, with the byte count, comes last.
  EXPECT_EQ(h.records(), (std::vector<std::pair<std::string, std::string>>{
                             {"session.connect", "viewer " + fp + " via RelayUdp"},
                             {"session.files", "received 3 files, 5120 bytes"},
                             {"session.permissions", ": none"},
                             {"session.end", "normal"},
                             {"session.end", "ended (1048576 bytes sent)"},
                         }));
  EXPECT_EQ(h.sessions->size(), 0u);
  // The app saw the session appear and go.
  std::vector<bool> removed;
  while (auto e = client.try_recv()) removed.push_back(e->has_session_removed());
  EXPECT_EQ(removed, (std::vector<bool>{false, false, true}));  // listed, permissions, gone
}

TEST(Runner, FailedHandshakeIsReportedAsTheEnd) {
  Harness h;
  auto handshake = [](SessionParams) -> boost::asio::awaitable<SessionOutcome> {
    co_return std::unexpected(ErrorKind::timeout("ViewerHello"));
  };
  h.rt.block_on(run_viewer_session(h.inputs(handshake)));
  const auto r = h.records();
  // The connect record is written even though the handshake fails, so the two end records sit at 1
  // and 2. The first has the bare error text, the second wraps it in "ended: " and the byte count.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1], (std::pair<std::string, std::string>{"session.end", "timed out: ViewerHello"}));
  EXPECT_EQ(r[2], (std::pair<std::string, std::string>{"session.end", "ended: timed out: ViewerHello (0 bytes sent)"}));
  // The log line in words, a viewer leaving as the ordinary end it is.
  EXPECT_EQ(outcome_text(std::unexpected(ErrorKind::timeout("ViewerHello"))), "timed out: ViewerHello");
  EXPECT_EQ(outcome_text(std::unexpected(ErrorKind::peer_closed("viewer.goodbye"))),
            "the viewer closed it (viewer.goodbye)");
  // An empty outcome is a success without a successor, so there is no reason to add.
  EXPECT_EQ(outcome_text({}), "ended");
}

// A session that its viewer's resume over another link replaced ended
// without an error, and its end says so, naming the session that took over.
TEST(Runner, AReplacedSessionsEndNamesItsSuccessor) {
  Harness h;
  SessionKey successor{};
  successor.fill(0xab);
  auto handshake = [&](SessionParams) -> boost::asio::awaitable<SessionOutcome> {
    co_return SessionEnded{successor};
  };
  h.rt.block_on(run_viewer_session(h.inputs(handshake)));
  const auto r = h.records();
  ASSERT_EQ(r.size(), 3u);
  const std::string hex = session_id_hex(successor);
  EXPECT_EQ(hex, "abababababababababababababababab");
  EXPECT_EQ(r[1], (std::pair<std::string, std::string>{"session.end", "replaced by its resumed session " + hex}));
  EXPECT_EQ(r[2], (std::pair<std::string, std::string>{
                      "session.end", "ended: replaced by its resumed session " + hex + " (0 bytes sent)"}));
  EXPECT_EQ(outcome_text(SessionEnded{successor}), "replaced by its resumed session " + hex);
}

// A session whose task is aborted (the daemon stopping) mid-handshake is
// still reported as over: off the app's list, with its end in the audit log.
TEST(Runner, AnAbortedSessionIsStillReportedAsEnded) {
  Harness h;
  auto client = h.hub->add_client(501, false, false, 16);
  auto handshake = [&h](SessionParams) -> boost::asio::awaitable<SessionOutcome> {
    // Parks the handshake far beyond anything this test waits for, so the abort is what ends it.
    co_await kova_rt::sleep_for(h.rt.clock(), std::chrono::hours(1));
    co_return SessionEnded{};
  };
  auto runner = h.rt.spawn(run_viewer_session(h.inputs(handshake)), "runner");
  // Lets the task reach the sleep first. The session must be listed before the shutdown, or its
  // removal would prove nothing.
  h.rt.run_until_idle();
  ASSERT_EQ(h.sessions->size(), 1u);
  auto ended = h.rt.block_on(runner.shutdown());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), kova_rt::JoinError::Cancelled);
  // Runs whatever the cancellation left queued, so that the list, the log and the client events
  // are settled before they are checked.
  h.rt.run_until_idle();
  EXPECT_EQ(h.sessions->size(), 0u);
  // The runner's end record and the activity task's, in either order.
  const auto r = h.records();
  const auto has = [&r](const std::string& text) {
    return std::find(r.begin(), r.end(), std::pair<std::string, std::string>{"session.end", text}) != r.end();
  };
  EXPECT_TRUE(has("ended: internal: session task cancelled (0 bytes sent)"));
  EXPECT_TRUE(has("internal: session task cancelled"));
  bool removed = false;
  while (auto e = client.try_recv()) removed = removed || e->has_session_removed();
  EXPECT_TRUE(removed);
}

TEST(Runner, ActivityDrainIsBounded) {
  Harness h;
  // A sender the handshake leaks past the session keeps the queue open; the
  // runner must still end, two seconds later.
  std::optional<ActivitySender> leaked;
  auto handshake = [&](SessionParams p) -> boost::asio::awaitable<SessionOutcome> {
    // This copy outlives the coroutine and its params, so the queue does not close when the
    // session ends and the drain has to run into its time limit.
    leaked = *p.activity;
    co_return SessionEnded{};
  };
  const auto start = h.rt.clock().now();
  h.rt.block_on(run_viewer_session(h.inputs(handshake)));
  // An exact comparison works because the test clock moves by timers and not by real time. A
  // longer wait fails here just as a shorter one does.
  EXPECT_EQ(h.rt.clock().now() - start, 2s);
  EXPECT_EQ(h.records().back().first, "session.end");
}

TEST(Runner, EnvironmentSwitches) {
  struct Case {
    std::map<std::string, std::string> env;
    bool viewport, adaptive;
  };
  // A switch is on for exactly "1". In the second row both variables are set, but "true" and "1 "
  // with its trailing space leave both off, and "01" in the third row does the same for the
  // viewport.
  const Case cases[] = {
      {{{"KOVA_VIEWPORT", "1"}}, true, false},
      {{{"KOVA_VIEWPORT", "true"}, {"KOVA_ADAPTIVE_DISPLAY", "1 "}}, false, false},
      {{{"KOVA_VIEWPORT", "01"}, {"KOVA_ADAPTIVE_DISPLAY", "1"}}, false, true},
  };
  for (const auto& c : cases) {
    // A new Harness per row, so neither variables nor sessions carry over.
    Harness h;
    h.env = c.env;
    std::vector<std::int32_t> features;
    auto handshake = [&](SessionParams p) -> boost::asio::awaitable<SessionOutcome> {
      for (const auto& f : p.host_features) features.push_back(static_cast<std::int32_t>(f.feature()));
      co_return SessionEnded{};
    };
    h.rt.block_on(run_viewer_session(h.inputs(handshake)));
    // Feature 45 goes with the viewport switch and 46 with the adaptive one. Comparing the count
    // with 1 also fails a switch that is on but listed twice.
    EXPECT_EQ(std::count(features.begin(), features.end(), 45) == 1, c.viewport);
    EXPECT_EQ(std::count(features.begin(), features.end(), 46) == 1, c.adaptive);
  }
}

TEST(Runner, TwoConnectionsOfOneViewerGetTwoSessions) {
  Harness h;
  std::vector<SessionKey> ids;
  auto handshake = [&](SessionParams p) -> boost::asio::awaitable<SessionOutcome> {
    ids.push_back(p.session_id);
    // Keeps both sessions open at the same time. Without the pause the first could be gone before
    // the second is counted.
    co_await kova_rt::sleep_for(h.rt.clock(), 10ms);
    co_return SessionEnded{};
  };
  auto a = h.rt.spawn(run_viewer_session(h.inputs(handshake)));
  auto b = h.rt.spawn(run_viewer_session(h.inputs(handshake)));
  // Brings both tasks to their sleep without letting the 10 ms pass, so two sessions are listed
  // here. The joins below then let them finish.
  h.rt.run_until_idle();
  EXPECT_EQ(h.sessions->size(), 2u);
  h.rt.block_on(a.join()).value();
  h.rt.block_on(b.join()).value();
  ASSERT_EQ(ids.size(), 2u);
  // Both connections use the same viewer key, so the ids cannot come from the key alone.
  EXPECT_NE(ids[0], ids[1]);
}

}  // namespace
}  // namespace kova_session
