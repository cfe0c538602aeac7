// The console arbiter: its decisions as a table of event sequences on a
// manual clock, and the actions carried out on the agent hub (lease
// messages, stream restarts, notices, a real SIGKILL, a closed link).
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "kova_host/arbiter/arbiter.hpp"
#include "kova_test/fake_console.hpp"
#include "kova_trust/approvals/shared_state.hpp"
#include "service_fixture.hpp"

namespace kova_host::service {
namespace {

using namespace std::chrono_literals;
using testing::ServiceFixture;
using testing::session_of;
namespace ev = arbiter::event;
namespace act = arbiter::action;
using arbiter::ArbiterAction;
using arbiter::ArbiterEvent;

const GuiSession kA = session_of(501);
const GuiSession kB = session_of(502);

struct Step {
  kova_rt::Duration at;  // since the row's start
  ArbiterEvent event;
  std::vector<ArbiterAction> actions;
};
struct Row {
  const char* name;
  std::vector<Step> steps;
};

TEST(Arbiter, DecisionTable) {
  // Agents 1 (of A) and 2 (of B) are known in every row, and A is on the
  // console with agent 1 holding lease 1 unless the row says otherwise.
  const std::vector<Step> start = {{0ms, ev::AgentReady{kA, 1}, {}},
                                   {0ms, ev::AgentReady{kB, 2}, {}},
                                   {0ms, ev::ConsoleObserved{kA}, {act::Grant{1, 1}}}};
  const std::vector<Row> rows = {
      {"switch A to B: revoke, then grant on the release",
       {{0ms, ev::ConsoleObserved{kB}, {act::Revoke{1, 1}, act::ConsoleChanging{}}},
        {10ms, ev::LeaseEnded{1, 1}, {act::Grant{2, 2}}}}},
      {"a holder that ignores the revoke is terminated at 200 ms",
       {{0ms, ev::ConsoleObserved{kB}, {act::Revoke{1, 1}, act::ConsoleChanging{}}},
        {199ms, ev::Tick{}, {}},
        {200ms, ev::Tick{}, {act::Terminate{1}}},
        {300ms, ev::Tick{}, {}},
        {300ms, ev::LeaseEnded{1, 7}, {}},  // another lease: the deadline stays
        {400ms, ev::AgentGone{1}, {act::Grant{2, 2}}}}},
      {"no login session on the console",
       {{0ms, ev::ConsoleObserved{std::nullopt}, {act::Revoke{1, 1}, act::ConsoleChanging{}, act::NoConsole{}}},
        {0ms, ev::LeaseEnded{1, 1}, {}}}},
      {"a second agent of the holder's session",
       {{0ms, ev::AgentReady{kA, 3}, {act::Terminate{1}, act::ConsoleChanging{}}},
        {0ms, ev::Tick{}, {}},
        {50ms, ev::AgentGone{1}, {act::Grant{3, 2}}}}},
      {"a holder that yields is suppressed until back on the console",
       {{0ms, ev::HolderYielded{1}, {act::ConsoleChanging{}}},
        {0ms, ev::Tick{}, {}},
        {0ms, ev::AgentOnConsole{2}, {}},
        {0ms, ev::AgentOnConsole{1}, {act::Grant{1, 2}}}}},
      {"the same session again changes nothing",
       {{0ms, ev::ConsoleObserved{kA}, {}}, {0ms, ev::HolderYielded{2}, {}}}},
      {"the holder's agent goes; its session has no other agent",
       {{0ms, ev::AgentGone{1}, {act::ConsoleChanging{}}}, {0ms, ev::AgentReady{kA, 4}, {act::Grant{4, 2}}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kova_rt::ManualClock clock;
    arbiter::ArbiterState s;
    const kova_rt::Instant t0 = clock.now();
    for (const Step& st : start) ASSERT_EQ(arbiter::step(s, st.event, t0), st.actions);
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(arbiter::step(s, row.steps[i].event, t0 + row.steps[i].at), row.steps[i].actions);
    }
  }
}

TEST(Arbiter, UnchangedObservationSkipsEvenTheGrantCheck) {
  arbiter::ArbiterState s;
  s.observed = kA;
  s.known[1] = kA;
  const kova_rt::Instant now{};
  EXPECT_TRUE(arbiter::step(s, ev::ConsoleObserved{kA}, now).empty());
  EXPECT_EQ(arbiter::step(s, ev::Tick{}, now), (std::vector<ArbiterAction>{act::Grant{1, 1}}));
  EXPECT_EQ(arbiter::describe(act::Grant{7, 3}), "agent 7 holds the console (lease 3)");
  EXPECT_EQ(arbiter::describe(act::NoConsole{}), "no agent holds the console");
}

class Console : public ServiceFixture {
 protected:
  void add_stream(std::uint8_t id, const GuiSession& requester) {
    DisplayStream s;
    s.id = id;
    s.epoch = 5;
    s.requester = requester;
    s.request.display = id;
    HubTestAccess::streams(*hub).insert_or_assign(id, std::move(s));
  }
};

TEST_F(Console, GrantSendsTheLeaseAndRestartsTheNewHoldersStreams) {
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "follow" : "own streams");
    hub = make_agent_hub(rt.make_strand(), rt.clock(), kova_host::SharedRef<kova_host::resources::ResourcesState>::make(), kova_host::service::ConsoleRecords{kova_host::SharedRef<kova_trust::SharedHostState>::make(kova_trust::TrustSettings{}), nullptr});
    hub->set_console_follow(follow);
    auto changes = hub->host_changes().subscribe();
    auto a = holder(501);
    auto b = add_agent(kB);
    route(b.id, msg::OsPermissions{true, false, false});
    HubTestAccess::kept(*hub).cursor_position = kova_session::host_event::CursorPosition{1, 2, 3, true, true};
    add_stream(1, kA);
    add_stream(2, kB);
    observe(kB);
    EXPECT_EQ(drain(a), (std::vector<msg::ServiceMessage>{msg::LeaseRevoked{1}}));
    route(a.id, msg::LeaseEnded{1});
    auto got = drain(b);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], msg::ServiceMessage(msg::LeaseGranted{2}));
    std::vector<std::pair<std::uint8_t, std::uint32_t>> restarted;
    for (auto& m : got) {
      if (auto* s = std::get_if<msg::StartStream>(&m)) {
        EXPECT_EQ(s->lease, 2u);
        restarted.emplace_back(s->config.stream, s->config.epoch);
      }
    }
    std::sort(restarted.begin(), restarted.end());
    if (follow) {
      EXPECT_EQ(restarted, (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{1, 6}, {2, 6}}));
    } else {
      EXPECT_EQ(restarted, (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{2, 6}}));
    }
    EXPECT_EQ(hub->holder_permissions(), (AgentPermissions{true, false, false}));
    EXPECT_FALSE(hub->kept_display()->cursor_position);  // forgotten on the change
    EXPECT_EQ(HubTestAccess::streams(*hub).at(1).epoch, follow ? 6u : 5u);
    // Notices: A granted, the change, B granted.
    std::vector<std::optional<std::uint32_t>> notices;
    while (auto e = changes.try_recv()) {
      if (auto* n = std::get_if<kova_session::host_event::ConsoleNotice>(&*e)) {
        notices.push_back(n->granted ? std::optional<std::uint32_t>(n->granted->uid) : std::nullopt);
      }
    }
    EXPECT_EQ(notices, (std::vector<std::optional<std::uint32_t>>{501u, std::nullopt, 502u}));
  }
}

// The notices of the host change broadcast so far: "granted U", "lost U" or
// "changing".
std::vector<std::string> console_notices(kova_session::HostEventReceiver& changes) {
  std::vector<std::string> out;
  while (auto e = changes.try_recv()) {
    if (auto* n = std::get_if<kova_session::host_event::ConsoleNotice>(&*e)) {
      if (n->granted) out.push_back("granted " + std::to_string(n->granted->uid));
      else if (n->agent_lost) out.push_back("lost " + std::to_string(n->agent_lost->uid));
      else out.push_back("changing");
    }
  }
  return out;
}

// The holder's agent goes away (it crashed, or a newer agent of its login
// session replaced it) while that session stays on the console: the notice
// names the same user, so sessions stay, and the agent that follows is
// granted and takes up their streams. A change of user still says so.
TEST_F(Console, AnAgentLostWhileItsUserStaysIsNoChangeOfUser) {
  auto changes = hub->host_changes().subscribe();
  auto a = holder(501);
  add_stream(1, kA);
  EXPECT_EQ(console_notices(changes), (std::vector<std::string>{"granted 501"}));

  hub->apply_console_event(ev::AgentGone{a.id});  // crashed
  EXPECT_EQ(lease(), 0u);
  EXPECT_EQ(console_notices(changes), (std::vector<std::string>{"lost 501"}));
  auto restarted = add_agent(kA);
  const auto got = drain(restarted);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], msg::ServiceMessage(msg::LeaseGranted{2}));
  const auto* start = std::get_if<msg::StartStream>(&got[1]);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->lease, 2u);
  EXPECT_EQ(start->config.stream, 1u);
  EXPECT_EQ(start->config.epoch, 6u);
  EXPECT_EQ(console_notices(changes), (std::vector<std::string>{"granted 501"}));

  // A newer agent of the same session: the old one is told to go, and the
  // new one is granted once it has.
  auto newer = add_agent(kA);
  EXPECT_EQ(drain(restarted), (std::vector<msg::ServiceMessage>{msg::Exit{}}));
  EXPECT_EQ(console_notices(changes), (std::vector<std::string>{"lost 501"}));
  hub->apply_console_event(ev::AgentGone{restarted.id});
  EXPECT_EQ(drained<msg::LeaseGranted>(newer), (std::vector<msg::LeaseGranted>{{3}}));
  EXPECT_EQ(console_notices(changes), (std::vector<std::string>{"granted 501"}));

  // Another user on the console.
  add_agent(kB);
  observe(kB);
  EXPECT_EQ(console_notices(changes), (std::vector<std::string>{"changing"}));
}

// The approval queue's console record follows the holder: its user and lease
// epoch from each grant, none during a handover and once nobody holds it.
TEST_F(Console, TheApprovalConsoleRecordFollowsTheHolder) {
  using kova_trust::ConsoleUser;
  const auto& record = console_record;
  auto a = holder(501);
  EXPECT_EQ(record->current(), (ConsoleUser{501, 1}));
  auto b = add_agent(kB);
  observe(kB);
  EXPECT_EQ(record->current(), std::nullopt);  // nobody to ask while A lets go
  route(a.id, msg::LeaseEnded{1});
  EXPECT_EQ(record->current(), (ConsoleUser{502, 2}));
  hub->apply_console_event(arbiter::event::AgentGone{b.id});
  EXPECT_EQ(record->current(), std::nullopt);
}

TEST_F(Console, AGrantToAFullQueueStillMakesTheHolder) {
  auto b = add_agent(kB, 0, 1);
  (void)HubTestAccess::agents(*hub).at(b.id).queue.try_send(msg::UsageQuery{});
  observe(kB);
  EXPECT_EQ(lease(), 1u);
  EXPECT_EQ(drain(b), (std::vector<msg::ServiceMessage>{msg::UsageQuery{}}));
}

TEST_F(Console, TerminateKillsTheProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) ::pause();
  }
  auto a = add_agent(kA, static_cast<std::uint32_t>(child));
  observe(kA);
  observe(kB);  // revoked; the agent does not answer
  rt.clock().advance(arbiter::kReleaseWait);
  hub->apply_console_event(ev::Tick{});
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(drain(a).back(), msg::ServiceMessage(msg::Exit{}));
}

TEST_F(Console, AnAgentThatCannotBeKilledLosesItsLink) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::vector<pid_t> killed;
  hub->replace_kill([&](pid_t pid, int) {
    killed.push_back(pid);
    errno = EPERM;
    return -1;
  });
  auto a = add_agent(kA, 4242);
  auto b = add_agent(kB);
  auto& entry = HubTestAccess::agents(*hub).at(a.id);
  entry.link = std::make_shared<AgentLink>(rt.make_strand(), a.id, entry.queue, ::dup(fds[0]), *hub);
  observe(kA);
  observe(kB);
  rt.clock().advance(arbiter::kReleaseWait);
  hub->apply_console_event(ev::Tick{});
  EXPECT_EQ(killed, (std::vector<pid_t>{4242}));
  char byte = 0;
  EXPECT_EQ(::read(fds[1], &byte, 1), 0);  // the daemon's end is shut: the child sees the end
  EXPECT_EQ(::recv(fds[0], &byte, 1, MSG_DONTWAIT), 0);  // and the connection task reads its end
  // The connection ending announces the agent gone, which lets the grant through.
  hub->apply_console_event(arbiter::event::AgentGone{a.id});
  EXPECT_EQ(drained<msg::LeaseGranted>(b).size(), 1u);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kova_host::service

namespace kova_host::service {
namespace {

kova_host_macos::ConsoleSession on_console(const GuiSession& s) {
  return {"user", s.session_uuid, s.uid, 1, s.session_id, true, true};
}

class Follow : public ServiceFixture {
 protected:
  void start(bool watching) {
    console->set_watch_result(watching);
    console->set_sessions({on_console(kA)});
    a = add_agent(kA);
    b = add_agent(kB);
    task = rt.spawn(console::follow_console(console::kFollowPeriod, hub, console));
    rt.run_until_idle();
    EXPECT_EQ(drained<msg::LeaseGranted>(a).size(), 1u);
  }
  std::shared_ptr<kova_test::FakeConsole> console = std::make_shared<kova_test::FakeConsole>();
  testing::TestAgent a, b;
  kova_rt::JoinHandle<void> task;
};

TEST_F(Follow, PollsEvery250msWithoutAWatch) {
  start(false);
  console->set_sessions({on_console(kB)});
  rt.advance(249ms);
  EXPECT_EQ(lease(), 1u);
  rt.advance(1ms);
  EXPECT_EQ(drained<msg::LeaseRevoked>(a).size(), 1u);
}

TEST_F(Follow, AWatchWakesItAndTheReleaseDeadlineCutsTheWait) {
  start(true);
  console->set_sessions({on_console(kB)});
  rt.advance(1s);  // the watched period is 2 s
  EXPECT_EQ(lease(), 1u);
  console->notify();
  rt.run_until_idle();
  EXPECT_EQ(drained<msg::LeaseRevoked>(a).size(), 1u);
  rt.advance(arbiter::kReleaseWait);  // the deadline, not the 2 s period, ends the wait
  EXPECT_EQ(drained<msg::Exit>(a).size(), 1u);
  hub->apply_console_event(arbiter::event::AgentGone{a.id});
  EXPECT_EQ(drained<msg::LeaseGranted>(b).size(), 1u);
}

}  // namespace
}  // namespace kova_host::service
