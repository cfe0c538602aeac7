// Admission on a socketpair with a scripted child and scripted platform:
// every refusal, the proof (checked with b3sum), launch records consumed by
// capability, launchd trust, sessions and idle agents, worker links, the
// message loop and the clean-up.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kova_host/ipc/auth.hpp"
#include "kova_host/service/server.hpp"
#include "kova_test/b3sum.hpp"
#include "kova_test/fake_macos_platform.hpp"
#include "kova_rt/log.hpp"
#include "kova_test/rt.hpp"
#include "failing_random.hpp"
#include "../service/hub_test_access.hpp"
#include "kova_trust/approvals/shared_state.hpp"

namespace kova_host::service {
namespace {

namespace codec = ipc::codec;
namespace auth = ipc::auth;
using kova_rt::testing::run;
using namespace std::chrono_literals;

// The audit session id that connect() puts in each token. A test gives its console session the
// same id to match the agent with it, or one more to leave the agent idle.
constexpr std::uint32_t kAuditSession = 100017;

// Records what the arbiter is told. The calls come from the runtime while the test body reads on
// its own thread, so both vectors are guarded by m.
class RecordingArbiter final : public ConsoleArbiter {
 public:
  void agent_ready(const GuiSession& session, std::uint64_t agent_id) override {
    std::lock_guard lock(m);
    ready.emplace_back(session, agent_id);
  }
  void agent_gone(std::uint64_t agent_id) override {
    std::lock_guard lock(m);
    gone.push_back(agent_id);
  }
  std::mutex m;
  std::vector<std::pair<GuiSession, std::uint64_t>> ready;
  std::vector<std::uint64_t> gone;
};

// Keeps the routed messages in the order they arrive, each with its agent. Guarded by m, since
// routing runs on the hub's strand and the tests poll the size from outside it.
class RecordingRouter final : public AgentRouter {
 public:
  void route_agent_message(std::uint64_t agent_id, msg::AgentMessage message) override {
    std::lock_guard lock(m);
    routed.emplace_back(agent_id, std::move(message));
  }
  std::mutex m;
  std::vector<std::pair<std::uint64_t, msg::AgentMessage>> routed;
};

// Distinct and repeatable for each seed: the first byte is seed * 31 cut to eight bits, and every
// next byte is one more. Seeds 1, 2 and 3 start at 31, 62 and 93, so the capabilities used side by
// side never compare equal.
auth::LaunchCapability capability(std::uint8_t seed) {
  auth::LaunchCapability c;
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return c;
}

// One connection: the server's task and the child's end of the link.
struct Connection {
  kova_rt::JoinHandle<ChildOutcome> task;
  std::optional<codec::IpcFramed> child;
};

// Puts a real ChildServer and AgentHub on scripted credentials, signing and console, with a manual
// clock, so a deadline passes only when a test advances it. The coroutines run on rt while the
// test body runs on its own thread. The helpers block for a result, and effects that come after
// that result have to be polled for.
class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hub gets its arbiter and router before a server exists, so no child can register while
    // there is nowhere to report it.
    hub->install(arbiter, router);
    fresh_server();
  }
  void TearDown() override {
    // The sockets and join handles belong to rt's executor, so they must go before rt.reset()
    // below. Leaving them to the fixture's destructor would be too late, as rt is already gone by
    // then.
    connections.clear();
    // The hub's strand belongs to the runtime: the hub goes first.
    server.reset();
    hub.reset();
    rt.reset();
  }
  // Replaces the server only: the hub, the launch records and the clock stay, so agents and
  // records carry over from the server before. A test calls it again after changing what a server
  // reads when it is made.
  void fresh_server(bool dev = false) {
    ChildServerDeps deps{platform.peer_credentials, platform.code_signing, platform.console, &clock,
                         &kova_trust::os_random_source(), dev};
    server = std::make_shared<ChildServer>(hub, launch, deps);
  }

  // Starts serve_child on one end of a socketpair and hands back the child's end. The reference
  // stays valid through later connect() calls, because a std::list doesn't move its elements.
  Connection& connect() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    kova_host_macos::AuditToken token;
    // A macOS audit token in its usual order: audit user, effective user and group, real user and
    // group, pid, audit session, pid version. With the test's own uid and pid in it, an unchanged
    // hello() agrees with the peer.
    token.words = {uid, uid, ::getegid(), uid, ::getegid(), static_cast<std::uint32_t>(::getpid()), kAuditSession, 7};
    // Scripted by descriptor number, so it has to be in place before the task is spawned: the
    // server may ask for the credentials as soon as it runs.
    platform.peer_credentials->script(fds[0], token);
    codec::Socket server_end(rt->executor());
    server_end.assign(boost::asio::local::stream_protocol(), fds[0]);
    codec::Socket child_end(rt->executor());
    child_end.assign(boost::asio::local::stream_protocol(), fds[1]);
    auto& c = connections.emplace_back();
    c.task = kova_rt::spawn(rt->executor(), serve_child(server, std::move(server_end)), "serve");
    // The child's end starts with the small frame limit too; a successful handshake raises it.
    c.child.emplace(std::move(child_end), codec::kMaxFrameBeforeAuth);
    return c;
  }

  // Agrees with the scripted token in pid and uid, so a test can break one field at a time and
  // know which one caused the refusal.
  msg::Hello hello(msg::ChildKind kind = msg::ChildKind::Gui) const {
    msg::Hello h;
    h.kind = kind;
    h.pid = pid;
    h.uid = uid;
    h.screen_recording = true;
    return h;
  }

  // Blocks until the serving task ends, so something must end the link first: a refusal, a
  // deadline, a failure or end(). A task that itself failed comes back with the text "task
  // failed", which no test expects.
  ChildOutcome outcome(Connection& c) {
    auto r = run(*rt, c.task.join());
    EXPECT_TRUE(r.has_value());
    return r ? *r : ChildOutcome{ChildOutcome::Kind::Served, "task failed"};
  }

  // The child's side through the shared library function.
  std::expected<std::array<std::uint8_t, 16>, auth::ChildHandshakeError> handshake(
      Connection& c, const msg::Hello& h, std::optional<auth::LaunchCapability> cap) {
    return run(*rt, auth::child_handshake(*c.child, h, cap));
  }

  // Shuts both directions down but keeps the descriptor open. The server sees the link end, while
  // the number can't be taken by a later socketpair, whose credentials are scripted by number.
  void end(Connection& c) { ::shutdown(c.child->socket().native_handle(), SHUT_RDWR); }

  // Runs `f(hub)` on the hub's strand and waits for it.
  template <class F>
  auto on_hub(F f) {
    // Capturing by reference holds because this thread waits until f has run. What f returns must
    // not point into the hub, since it is used after the strand has moved on.
    return kova_rt::testing::run_on_strand(hub->strand(), [&] { return f(*hub); });
  }
  std::size_t agents() {
    return on_hub([](AgentHub& hub) { return hub.directory()->size(); });
  }
  // A registered agent as the hub holds it.
  struct Registered {
    std::uint64_t agent_id = 0;
    std::optional<GuiSession> session;
    std::uint32_t pid = 0;
    AgentPermissions permissions;
    kova_rt::mpsc::Sender<msg::ServiceMessage> queue;
  };
  // Copies the fields out while on the strand, so a test can compare them, or send through the
  // queue, without touching the hub's own map from another thread.
  std::vector<Registered> registered() {
    return on_hub([](AgentHub& hub) {
      std::vector<Registered> out;
      for (const auto& [id, e] : HubTestAccess::agents(hub)) out.push_back({e.agent_id, e.session, e.pid, e.permissions, e.queue});
      return out;
    });
  }

  // The test process plays the child as well, so the peer's identity is its own.
  const std::uint32_t uid = ::geteuid();
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  kova_test::FakeMacosPlatform platform;
  kova_rt::ManualClock clock;
  std::shared_ptr<RecordingArbiter> arbiter = std::make_shared<RecordingArbiter>();
  std::shared_ptr<RecordingRouter> router = std::make_shared<RecordingRouter>();
  std::shared_ptr<ipc::LaunchContext> launch = std::make_shared<ipc::LaunchContext>();
  std::shared_ptr<ChildServer> server;
  std::unique_ptr<kova_rt::Runtime> rt = kova_rt::testing::make_runtime(2);
  // Takes its strand from rt in its initializer, so it must stay declared after rt.
  std::shared_ptr<AgentHub> hub = std::make_shared<AgentHub>(rt->make_strand(), kova_host::SharedRef<kova_host::resources::ResourcesState>::make(), kova_host::service::ConsoleRecords{kova_host::SharedRef<kova_trust::SharedHostState>::make(kova_trust::TrustSettings{}), nullptr});
  std::list<Connection> connections;
};

// Each Hello breaks one rule and must be refused before a challenge goes out. The one record is
// for this pid and a GUI agent, so the last two cases fail because of the kind and not because the
// launch context is empty.
TEST_F(Admission, RefusalsBeforeAnyChallenge) {
  launch->append({pid, uid, capability(1), msg::ChildKind::Gui});
  struct Case {
    const char* name;
    msg::Hello hello;
    std::string refusal;
  };
  msg::Hello old = hello();
  old.ipc_version = 6;
  msg::Hello other_pid = hello();
  other_pid.pid = pid + 1;
  msg::Hello login = hello(msg::ChildKind::Login);  // the record is for a GUI agent
  msg::Hello worker = hello(msg::ChildKind::Worker);
  for (const Case& c : {Case{"protocol", old, "IPC version 6 (service 7): mismatched build"},
                        Case{"pid", other_pid, fmt::format("claimed pid {} is not the peer's {}", pid + 1, pid)},
                        Case{"kind", login, "unexpected child (no launch record)"},
                        Case{"worker without record", worker, "unexpected child (no launch record)"}}) {
    SCOPED_TRACE(c.name);
    auto& conn = connect();
    // The capability offered is the record's own, so none of these refusals can be put down to a
    // bad proof.
    const auto r = handshake(conn, c.hello, capability(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "peer closed");  // a refused child receives nothing
    const auto o = outcome(conn);
    EXPECT_EQ(o.kind, ChildOutcome::Kind::Refused);
    EXPECT_EQ(o.text, c.refusal);
  }
  EXPECT_EQ(launch->records().size(), 1u);  // records untouched
}

// Five connections, each broken off at a different point of the handshake. The launch record
// outlasts them all, since only a good proof consumes one.
TEST_F(Admission, OutOfOrderMessagesAndSilence) {
  launch->append({pid, uid, capability(1), msg::ChildKind::Gui});
  {
    auto& c = connect();
    ASSERT_TRUE(run(*rt, codec::write_agent_message(*c.child, msg::ConsoleLost{})));
    EXPECT_EQ(outcome(c).text, "first message is not Hello");
  }
  {
    auto& c = connect();
    ASSERT_TRUE(run(*rt, codec::write_agent_message(*c.child, hello())));
    ASSERT_TRUE(run(*rt, codec::read_service_message(*c.child)));  // the challenge
    ASSERT_TRUE(run(*rt, codec::write_agent_message(*c.child, hello())));
    EXPECT_EQ(outcome(c).text, "expected Proof");
  }
  {
    auto& c = connect();  // says nothing
    // The server's timer has to be on the clock before the clock moves. Time advanced earlier
    // wouldn't count towards a deadline set afterwards, and outcome() would then wait for ever.
    ASSERT_TRUE(clock.wait_for_pending(1));
    // One millisecond short of the limit the task is still running; the next millisecond reaches
    // the limit and ends it.
    clock.advance(kHandshakeStepLimit - 1ms);
    EXPECT_FALSE(c.task.is_finished());
    clock.advance(1ms);
    EXPECT_EQ(outcome(c).text, "deadline has elapsed");
  }
  {
    auto& c = connect();  // says Hello, then nothing
    ASSERT_TRUE(run(*rt, codec::write_agent_message(*c.child, hello())));
    const auto challenge = run(*rt, codec::read_service_message(*c.child));
    ASSERT_TRUE(challenge && std::holds_alternative<msg::Challenge>(*challenge));
    ASSERT_TRUE(clock.wait_for_pending(1));
    // The wait for the Proof is limited as well. The clock has stood still since the challenge was
    // read, so the whole limit has to pass here, whatever the first step used.
    clock.advance(kHandshakeStepLimit);
    EXPECT_EQ(outcome(c).text, "deadline has elapsed");
  }
  {
    auto& c = connect();
    end(c);
    EXPECT_EQ(outcome(c).text, "peer closed");
  }
  EXPECT_EQ(launch->records().size(), 1u);
}

// Builds the proof by hand and hashes it with b3sum, so the server is checked against something
// other than the library's own handshake code. Then it follows which records are used up by a good
// proof, a repeated one and the last one left.
TEST_F(Admission, ProofMatchesB3sumAndConsumesOnlyTheProvedCapability) {
  // Two records of one pid: either capability admits, once.
  launch->append({pid, uid, capability(1), msg::ChildKind::Gui});
  launch->append({pid, uid, capability(2), msg::ChildKind::Gui});
  launch->append({pid, uid + 1, capability(3), msg::ChildKind::Gui});  // another user's

  // A child that computes its proof with b3sum.
  auto& c = connect();
  const msg::Hello h = hello();
  ASSERT_TRUE(run(*rt, codec::write_agent_message(*c.child, h)));
  const auto challenge = run(*rt, codec::read_service_message(*c.child));
  ASSERT_TRUE(challenge && std::holds_alternative<msg::Challenge>(*challenge));
  // The proof covers the protocol id, the nonce, one byte of 1 and the pid, in this order; the
  // server computes the same bytes, so a change of order here fails the proof.
  codec::Bytes input(auth::kIpcProtocolId.begin(), auth::kIpcProtocolId.end());
  const auto& nonce = std::get<msg::Challenge>(*challenge).nonce;
  input.insert(input.end(), nonce.begin(), nonce.end());
  input.push_back(1);
  // The pid goes in as four bytes, high byte first: i runs from 3 to 0, giving shifts of 24, 16, 8
  // and 0, so a pid of 0x00012345 becomes 00 01 23 45.
  for (int i = 3; i >= 0; --i) input.push_back(static_cast<std::uint8_t>(pid >> (8 * i)));
  const auto cap2 = capability(2);
  // The capability is passed beside the input and is not part of the bytes put together above.
  const auto oracle = kova_test::b3sum(input, &cap2);
  ASSERT_TRUE(oracle);
  msg::Proof proof;
  std::copy(oracle->begin(), oracle->end(), proof.proof.begin());
  ASSERT_TRUE(run(*rt, codec::write_agent_message(*c.child, proof)));
  const auto accepted = run(*rt, codec::read_service_message(*c.child));
  ASSERT_TRUE(accepted && std::holds_alternative<msg::Accepted>(*accepted));

  const auto left = launch->records();
  // Three records less the proved one. capability(2) is gone although capability(1), for the same
  // pid, stands before it, so the record is picked by the proof and not by being the first for the
  // pid.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].capability, capability(1));
  EXPECT_EQ(left[1].capability, capability(3));

  // The proved capability again: the other record of this pid challenges it, and it fails.
  auto& replay = connect();
  EXPECT_FALSE(handshake(replay, h, capability(2)));
  EXPECT_EQ(outcome(replay).text, "bad capability proof");
  EXPECT_EQ(launch->records().size(), 2u);  // a failed proof leaves the records as they were
  // The other capability admits too; then no record of this pid is left.
  auto& other = connect();
  EXPECT_TRUE(handshake(other, h, capability(1)));
  auto& again = connect();
  EXPECT_FALSE(handshake(again, h, capability(1)));
  EXPECT_EQ(outcome(again).text, "unexpected child (no launch record)");
  // The record left has the same pid but uid + 1, which is why the connection before this found no
  // launch record of its own.
  ASSERT_EQ(launch->records().size(), 1u);
  EXPECT_EQ(launch->records()[0].capability, capability(3));
}

// Admission without a launch record, run through a table. The launch context holds no records
// here, so a child gets in only through launchd trust together with its signature or the dev flag.
TEST_F(Admission, SigningTeamAndLaunchdTrust) {
  const auto team = [](const char* t) { return kova_host_macos::SigningInfo{"io.example.agent", t, true}; };
  launch->trust_launchd_agents = true;
  struct Case {
    const char* name;
    std::optional<const char*> own_team;
    std::optional<const char*> child_team;
    bool dev;
    msg::ChildKind kind;
    std::string refusal;  // empty: admitted unproved
  };
  // Without a team of its own the server admits an unproved GUI child only when dev is set. With a
  // team, the child's must be equal to it, and dev doesn't relax that, as the last row shows. A
  // login agent is turned away even when the teams match.
  for (const Case& c : {
           Case{"no own team, not dev", std::nullopt, std::nullopt, false, msg::ChildKind::Gui,
                "unexpected child (no launch record)"},
           Case{"no own team, dev", std::nullopt, std::nullopt, true, msg::ChildKind::Gui, ""},
           Case{"own team vouches", "TEAM1", "TEAM1", false, msg::ChildKind::Gui, ""},
           Case{"login agent never", "TEAM1", "TEAM1", false, msg::ChildKind::Login,
                "unexpected child (no launch record)"},
           Case{"other team", "TEAM1", "TEAM2", false, msg::ChildKind::Gui,
                "child not signed by team TEAM1 (\"TEAM2\")"},
           Case{"unsigned child", "TEAM1", std::nullopt, true, msg::ChildKind::Gui,
                "child not signed by team TEAM1 (no team)"},
       }) {
    SCOPED_TRACE(c.name);
    // A missing team is scripted as a default SigningInfo, which the refusal then words as "no
    // team".
    platform.code_signing->sign_self(c.own_team ? team(*c.own_team) : kova_host_macos::SigningInfo{});
    platform.code_signing->sign(static_cast<std::int32_t>(pid),
                                c.child_team ? team(*c.child_team) : kova_host_macos::SigningInfo{});
    fresh_server(c.dev);  // the own team is read once per server
    auto& conn = connect();
    const auto r = handshake(conn, hello(c.kind), std::nullopt);  // no capability: never challenged
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
      // An admitted link stays up until the child ends it, so it has to be ended before outcome()
      // can return. A refused one has already ended on the server's side.
      end(conn);
      EXPECT_EQ(outcome(conn).kind, ChildOutcome::Kind::Served);
    } else {
      EXPECT_FALSE(r);
      EXPECT_EQ(outcome(conn).text, c.refusal);
    }
  }
}

// Follows an admitted GUI agent through registration, messages both ways and the clean-up. The
// console session carries the audit session of the token, so the agent is announced to the arbiter
// as well as registered.
TEST_F(Admission, RegisteredChildIsServedAndCleanedUp) {
  platform.console->set_sessions({{"ana", "SESSION-UUID", uid, kAuditSession, 257, true, true}});
  launch->append({pid, uid, capability(1), msg::ChildKind::Gui});
  auto& c = connect();
  ASSERT_TRUE(handshake(c, hello(), capability(1)));
  // The handshake has raised the limit that connect() set to kMaxFrameBeforeAuth.
  EXPECT_EQ(c.child->max_frame_length(), codec::kMaxFrameAfterAuth);

  // Registered, announced with the session of its audit token.
  std::uint64_t id = 0;
  // The child can have its acceptance before the hub has the agent, so registration is polled for:
  // 500 tries 2 ms apart, about one second.
  for (int i = 0; i < 500 && agents() == 0; ++i) std::this_thread::sleep_for(2ms);
  {
    // Kept in a scope of its own, so the copied sender of the agent's queue is gone before the
    // link is ended.
    auto seen = registered();
    ASSERT_EQ(seen.size(), 1u);
    Registered& e = seen.front();
    id = e.agent_id;
    EXPECT_EQ(e.session, (GuiSession{"SESSION-UUID", uid, 257}));
    EXPECT_EQ(e.pid, pid);
    EXPECT_TRUE(e.permissions.screen_recording);
    // The queue reaches the child through its writer.
    ASSERT_TRUE(e.queue.try_send(msg::ServiceMessage(msg::UsageQuery{})));
  }
  {
    std::lock_guard lock(arbiter->m);
    ASSERT_EQ(arbiter->ready.size(), 1u);
    EXPECT_EQ(arbiter->ready[0].second, id);
  }
  const auto query = run(*rt, codec::read_service_message(*c.child));
  ASSERT_TRUE(query && std::holds_alternative<msg::UsageQuery>(*query));

  // Large frames now pass; messages go to the router in order (stream
  // output stays with the link, which drops this one: the agent holds no lease).
  msg::VideoFrame frame;
  // 2 << 20 is 2097152 bytes, twice the largest frame that is let through before authentication.
  frame.data = std::vector<std::uint8_t>(2 << 20, 0x80);
  ASSERT_TRUE(run(*rt, codec::write_agent_message(*c.child, frame)));
  // As large as the frame, but of a kind that is routed, so its arrival shows that big messages
  // get through the link whole.
  msg::TaskResult big{7, kova_wire::compact::Bytes(2 << 20, 0x80)};
  ASSERT_TRUE(run(*rt, codec::write_agent_message(*c.child, big)));
  ASSERT_TRUE(run(*rt, codec::write_agent_message(*c.child, msg::InputDropped{4})));
  end(c);
  const auto o = outcome(c);
  EXPECT_EQ(o.kind, ChildOutcome::Kind::Served);
  EXPECT_EQ(o.text, "peer closed");
  // Routed on the hub's strand, after the link read them.
  const auto routed = [&] {
    std::lock_guard lock(router->m);
    return router->routed.size();
  };
  // Three messages went out and two are waited for, because the video frame isn't routed. If it
  // were, the TaskResult would no longer be the first entry below.
  for (int i = 0; i < 500 && routed() < 2; ++i) std::this_thread::sleep_for(2ms);
  {
    std::lock_guard lock(router->m);
    ASSERT_EQ(router->routed.size(), 2u);
    EXPECT_EQ(std::get<msg::TaskResult>(router->routed[0].second).result->size(), std::size_t{2} << 20);
    EXPECT_EQ(router->routed[1].first, id);
  }
  EXPECT_EQ(agents(), 0u);
  std::lock_guard lock(arbiter->m);
  EXPECT_EQ(arbiter->gone, std::vector<std::uint64_t>{id});
}

// A child's link that breaks (its close leaves the daemon's message unread:
// a reset) is said at INFO when the daemon is not stopping, after a short
// wait; once the stop has begun, before the break or within that wait, it is
// no fault and stays at the debug level. A clean close is said at once.
TEST_F(Admission, ALinkBrokenAsTheDaemonStopsIsNoFault) {
  platform.console->set_sessions({{"ana", "SESSION-UUID", uid, kAuditSession, 257, true, true}});
  // At this level a line written at debug leaves no trace in the captured output, which is what
  // the two checks for absence at the end rely on.
  kova_rt::log::init(*kova_rt::log::Filter::parse("kova_host=info"));
  testing::internal::CaptureStderr();
  enum class Stop { Never, DuringTheWait, Before };
  // The log is searched only after all three rounds, so each round's agent id is kept to find its
  // line by.
  std::map<Stop, std::uint64_t> agent_of;
  std::uint8_t seed = 1;
  for (const Stop stop : {Stop::Never, Stop::DuringTheWait, Stop::Before}) {
    // A server for each round, so that a stop begun in one round doesn't reach the next.
    fresh_server();
    launch->append({pid, uid, capability(seed), msg::ChildKind::Gui});
    auto& c = connect();
    ASSERT_TRUE(handshake(c, hello(), capability(seed)));
    ++seed;
    for (int i = 0; i < 500 && agents() == 0; ++i) std::this_thread::sleep_for(2ms);
    auto seen = registered();
    ASSERT_EQ(seen.size(), 1u);
    agent_of[stop] = seen.front().agent_id;
    // Never read by the child. A Unix socket closed with unread data gives its peer a connection
    // reset, where an empty one would give a plain end of input.
    ASSERT_TRUE(seen.front().queue.try_send(msg::ServiceMessage(msg::UsageQuery{})));
    pollfd p{c.child->socket().native_handle(), POLLIN, 0};
    // Waits until the message has arrived without reading it. A close before that could find the
    // buffer empty and turn the reset into a clean close.
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    if (stop == Stop::Before) server->begin_stop();
    c.child->socket().close();
    EXPECT_EQ(outcome(c).text, "io: Connection reset by peer");
    if (stop != Stop::Before) {
      // The log line is held back on a timer. To fall within the wait, the stop has to come after
      // that timer is set and before the clock is advanced to it.
      ASSERT_TRUE(clock.wait_for_pending(1));
      if (stop == Stop::DuringTheWait) server->begin_stop();
      clock.advance(kChildGoneGrace);
    }
    // The next round expects exactly one registered agent, so this one must be gone first.
    for (int i = 0; i < 500 && agents() != 0; ++i) std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(200ms);  // the last line, written on the hub's strand
  const std::string log = testing::internal::GetCapturedStderr();
  // The filter is set for the whole process, so a default one is put back before the checks; later
  // tests would otherwise run with this one.
  kova_rt::log::init(kova_rt::log::Filter{});
  EXPECT_NE(log.find(fmt::format("child disconnected: io: Connection reset by peer agent={}\n", agent_of[Stop::Never])),
            std::string::npos)
      << log;
  // The newline in the pattern closes the number: without it a search for agent=1 would also find
  // agent=12.
  EXPECT_EQ(log.find(fmt::format("agent={}\n", agent_of[Stop::DuringTheWait])), std::string::npos) << log;
  EXPECT_EQ(log.find(fmt::format("agent={}\n", agent_of[Stop::Before])), std::string::npos) << log;
}

// The console session has audit session 100018 and the token 100017, so no session matches the
// agent. It is registered without one, and the arbiter never hears that it is ready.
TEST_F(Admission, IdleAgentIsRegisteredButNotAnnounced) {
  platform.console->set_sessions({{"ana", "SESSION-UUID", uid, kAuditSession + 1, 257, true, true}});
  launch->append({pid, uid, capability(1), msg::ChildKind::Gui});
  auto& c = connect();
  ASSERT_TRUE(handshake(c, hello(), capability(1)));
  for (int i = 0; i < 500 && agents() == 0; ++i) std::this_thread::sleep_for(2ms);
  {
    const auto seen = registered();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen.front().session);
  }
  // Readers off the hub's strand see it too, idle.
  const auto listed = hub->directory();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().pid, pid);
  EXPECT_FALSE(listed->front().session_uid);
  end(c);
  (void)outcome(c);
  // The clean-up runs on the hub's strand after the connection ends.
  const auto told = [&] {
    std::lock_guard lock(arbiter->m);
    return !arbiter->gone.empty();
  };
  for (int i = 0; i < 500 && !told(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(hub->directory()->empty());
  std::lock_guard lock(arbiter->m);
  EXPECT_TRUE(arbiter->ready.empty());
  EXPECT_EQ(arbiter->gone.size(), 1u);  // it was registered, so its removal is told
}

// The hub keeps one link for each uid. A newer worker's link replaces the older one, and the end
// of a worker takes the link away only while it is still that worker's. Each of the three workers
// needs its own record, as a proof uses one up.
TEST_F(Admission, WorkerLinksAreReplacedAndKeptByEndpoint) {
  launch->append({pid, uid, capability(1), msg::ChildKind::Worker});
  launch->append({pid, uid, capability(2), msg::ChildKind::Worker});
  launch->append({pid, uid, capability(3), msg::ChildKind::Worker});
  auto worker = [&](const char* endpoint, std::uint8_t cap) -> Connection& {
    auto& c = connect();
    msg::Hello h = hello(msg::ChildKind::Worker);
    // The endpoint travels in the Hello's extra field; left unset, it gives the hub no address to
    // list.
    if (endpoint) h.extra = endpoint;
    EXPECT_TRUE(handshake(c, h, capability(cap)));
    return c;
  };
  // The link can appear a little after the handshake returns, so this looks up to 100 times, 2 ms
  // apart. It returns the first link it sees, which may still be an older worker's.
  auto link_of = [&]() -> std::optional<WorkerLink> {
    for (int i = 0; i < 100; ++i) {
      auto found = on_hub([&](AgentHub& hub) -> std::optional<WorkerLink> {
        const auto links = hub.worker_links();
        if (auto it = links->find(uid); it != links->end()) return it->second;
        return std::nullopt;
      });
      if (found) return found;
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  };
  auto& first = worker("/run/worker-a.sock", 1);
  EXPECT_EQ(link_of(), (WorkerLink{"/run/worker-a.sock", capability(1)}));
  auto& second = worker("/run/worker-b.sock", 2);
  // The first worker's link is still there to be found, so link_of() alone wouldn't wait for the
  // change; the loop runs until the new endpoint shows.
  for (int i = 0; i < 100 && link_of()->endpoint != "/run/worker-b.sock"; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(link_of(), (WorkerLink{"/run/worker-b.sock", capability(2)}));
  end(first);
  (void)outcome(first);
  EXPECT_EQ(link_of(), (WorkerLink{"/run/worker-b.sock", capability(2)}));  // the newer one stays
  auto& third = worker(nullptr, 3);  // no endpoint: registered, no link entry of its own
  end(second);
  (void)outcome(second);
  // the third is registered after its Accepted went out: wait for it
  for (int i = 0; i < 500 && agents() != 1; ++i) std::this_thread::sleep_for(2ms);
  // One agent and no link: the third worker is still registered, while the second took the uid's
  // entry with it when it ended.
  EXPECT_EQ(agents(), 1u);
  EXPECT_TRUE(on_hub([](AgentHub& hub) { return hub.worker_links()->empty(); }));
  // Readers off the strand see the links as the hub last published them.
  EXPECT_TRUE(hub->worker_links()->empty());
  (void)third;
}

using test::FailingRandom;

// One round for each place where the server draws random bytes. With a record the child has to be
// challenged, so the nonce fails. Without one, launchd trust and the dev flag admit the child
// unchallenged, and the token is the first draw.
TEST_F(Admission, RandomSourceFailureStopsOnlyThatConnection) {
  FailingRandom failing;
  ChildServerDeps deps{platform.peer_credentials, platform.code_signing, platform.console, &clock, &failing, true};
  server = std::make_shared<ChildServer>(hub, launch, deps);
  launch->trust_launchd_agents = true;
  launch->append({pid, uid, capability(1), msg::ChildKind::Gui});
  for (const bool with_record : {true, false}) {  // the nonce, then the acceptance token
    // The failed first round left the record in place. It is taken out by hand, or the second
    // round would be challenged again and fail at the nonce once more.
    if (!with_record) launch->consume(capability(1));
    auto& c = connect();
    EXPECT_FALSE(handshake(c, hello(), capability(1)));
    const auto o = outcome(c);
    EXPECT_EQ(o.kind, ChildOutcome::Kind::RandomFailed);
    EXPECT_EQ(o.text, "OS random source failed: " + std::error_code(EIO, std::generic_category()).message());
  }
  EXPECT_EQ(agents(), 0u);
}

// Goes through the listener itself: a stale file at the socket's path doesn't stop the bind, a
// path that is too long is refused, and a child that connects by path is served by the accept
// loop.
TEST_F(Admission, AcceptLoopServesEachConnection) {
  char dir[] = "/tmp/kova-ipc-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::filesystem::path path = std::filesystem::path(dir) / "run" / "ipc.sock";
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream(path) << "left by an earlier run"; }
  auto bound = bind_ipc_listener(rt->executor(), path);
  ASSERT_TRUE(bound) << bound.error();
  auto& listener = *bound;
  // The name alone has 120 characters, more than a Unix socket address can hold (108 bytes on
  // Linux, 104 on macOS), so the length of dir makes no difference.
  EXPECT_EQ(bind_ipc_listener(rt->executor(), std::filesystem::path(dir) / std::string(120, 'x')).error(),
            "path must be shorter than SUN_LEN");
  launch->append({pid, uid, capability(1), msg::ChildKind::Gui});
  auto loop = kova_rt::spawn(rt->executor(), accept_children(server, listener), "accept");
  // A child that connects by path (its socket is unknown to the fake
  // credentials, so it has no session and stays idle).
  const auto admitted = run(*rt, [](std::string p, msg::Hello h) -> boost::asio::awaitable<bool> {
    auto link = co_await auth::connect_ipc(co_await boost::asio::this_coro::executor, p);
    if (!link) co_return false;
    co_return (co_await auth::child_handshake(*link, h, capability(1))).has_value();
  }(path.string(), hello()));
  EXPECT_TRUE(admitted);
  EXPECT_TRUE(launch->records().empty());
  (void)run(*rt, loop.shutdown());
  // Closed only after the accept loop has been shut down, so that the loop doesn't lose the
  // listener while it is accepting on it.
  listener.close();
  std::filesystem::remove_all(dir);
}

// An admitted agent that goes silent: asked for its usage after each silent
// half second, reported once at 1.5 s (the holder's stall reaches the
// viewers), ended at 3 s with Exit and SIGKILL. While it answers, nothing of
// that happens.
TEST_F(Admission, SilentAgentIsPingedReportedThenEnded) {
  std::vector<std::uint64_t> stalled;
  std::vector<std::pair<pid_t, int>> killed;
  std::atomic<std::size_t> kills{0};  // the kill runs on the hub's strand
  // The agent's pid is the test's own, so a real SIGKILL would end the test run; this only records
  // the call and reports success.
  hub->replace_kill([&](pid_t p, int sig) {
    // The entry is pushed before the counter is raised with release order, so a reader that sees 1
    // with acquire order also sees the entry.
    killed.emplace_back(p, sig);
    kills.fetch_add(1, std::memory_order_release);
    return 0;
  });
  ChildServerDeps deps{platform.peer_credentials, platform.code_signing, platform.console, &clock,
                       &kova_trust::os_random_source(), false, std::nullopt};
  // The default limits are the ones the steps below count on: a ping each 500 ms, the report at
  // 1.5 s and the end at 3 s.
  deps.liveness = AgentLiveness{};
  deps.liveness->on_holder_stalled = [&](std::uint64_t id) { stalled.push_back(id); };
  server = std::make_shared<ChildServer>(hub, launch, deps);
  launch->append({pid, uid, capability(1), msg::ChildKind::Gui});
  auto& c = connect();
  ASSERT_TRUE(handshake(c, hello(), capability(1)));
  ASSERT_TRUE(clock.wait_for_pending(1));  // the first watch
  for (int i = 0; i < 500 && agents() == 0; ++i) std::this_thread::sleep_for(2ms);
  std::uint64_t id = 0;
  {
    const auto seen = registered();
    ASSERT_EQ(seen.size(), 1u);
    id = seen.front().agent_id;
    on_hub([id](AgentHub& hub) {
      // The stall report concerns the agent that holds the console, so this agent is made the
      // holder directly, and the change is then published by hand because no ordinary hand-over
      // took place.
      HubTestAccess::console(hub).holder = ConsoleHolder{GuiSession{}, id, 1};
      HubTestAccess::publish_holder(hub);
    });
  }
  // A failed read gives nullopt, which equals no message, so a link that ended too early shows up
  // as a failed comparison.
  const auto next_to_child = [&] {
    auto m = run(*rt, codec::read_service_message(*c.child));
    return m ? std::optional<msg::ServiceMessage>(*m) : std::nullopt;
  };
  const auto routed = [&] {
    std::lock_guard lock(router->m);
    return router->routed.size();
  };
  // Three seconds of answered pings.
  for (int ping = 1; ping <= 6; ++ping) {
    // Six steps of 500 ms make 3 s, enough to end an agent that stays silent. Each answer starts
    // the count again, so nothing is reported.
    clock.advance(500ms);
    ASSERT_EQ(next_to_child(), msg::ServiceMessage(msg::UsageQuery{})) << ping;
    const auto before = routed();
    ASSERT_TRUE(run(*rt, codec::write_agent_message(*c.child, msg::ResourceUsage{1, 2})));
    // The answer must be through the server before the clock moves on; otherwise the next step
    // could still count as silence.
    for (int i = 0; i < 1000 && routed() == before; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(clock.wait_for_pending(1));
  }
  EXPECT_TRUE(stalled.empty());
  // Then silence.
  for (int ping = 1; ping <= 5; ++ping) {
    clock.advance(500ms);
    ASSERT_EQ(next_to_child(), msg::ServiceMessage(msg::UsageQuery{})) << ping;
    ASSERT_TRUE(clock.wait_for_pending(1));
    // Steps 1 to 5 stand for 0.5 to 2.5 s of silence. Step 3 is 1.5 s, where the stall is
    // reported, and the size stays 1 in steps 4 and 5 because it isn't reported again.
    EXPECT_EQ(stalled.size(), ping >= 3 ? 1u : 0u) << ping;
  }
  EXPECT_EQ(kills.load(std::memory_order_acquire), 0u);
  // The sixth silent step reaches 3 s, and now Exit goes out where another ping would have been.
  clock.advance(500ms);
  EXPECT_EQ(next_to_child(), msg::ServiceMessage(msg::Exit{}));
  EXPECT_EQ(stalled, std::vector<std::uint64_t>{id});
  for (int i = 0; i < 500 && kills.load(std::memory_order_acquire) == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(kills.load(std::memory_order_acquire), 1u);
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0], std::make_pair(static_cast<pid_t>(pid), SIGKILL));
}

// Connections that never say hello hold at most kMaxChildrenInAdmission
// places; the next is closed at once, and a place given back serves again.
TEST_F(Admission, ConnectionsInAdmissionAreBounded) {
  char dir[] = "/tmp/kova-ipc-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::filesystem::path path = std::filesystem::path(dir) / "ipc.sock";
  auto bound = bind_ipc_listener(rt->executor(), path);
  ASSERT_TRUE(bound) << bound.error();
  auto loop = kova_rt::spawn(rt->executor(), accept_children(server, *bound), "accept");
  // Uses plain blocking calls, so the test holds bare descriptors and nothing on the child's side
  // ever answers or closes by itself.
  const auto dial = [&path] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies the path without its terminating zero; a{} has cleared the whole array, so the short
    // path still ends in one.
    std::memcpy(a.sun_path, path.c_str(), path.native().size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  // Closed by the daemon: end of input within a second.
  const auto closed_at_once = [](int fd) {
    // When the peer has closed, poll reports the descriptor as readable and the read returns 0. A
    // timeout or an actual byte counts as still open.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return false;
    char c;
    return ::read(fd, &c, 1) == 0;
  };
  // Waits up to 500 times 10 ms, five seconds, and returns the last count either way, so a failed
  // assertion shows how far it got.
  const auto wait_for_in_admission = [&](std::size_t n) {
    for (int i = 0; i < 500 && server->in_admission() != n; ++i) std::this_thread::sleep_for(10ms);
    return server->in_admission();
  };
  std::vector<int> silent;
  for (std::size_t i = 0; i < kMaxChildrenInAdmission; ++i) {
    silent.push_back(dial());
    // The header of the largest frame, and nothing after it.
    const std::uint8_t head[4] = {0x00, 0x10, 0x00, 0x00};
    // Read high byte first, the header announces 0x100000, that is 1048576 bytes. None of them
    // follow, so the server goes on waiting for a message and the place stays taken.
    ASSERT_EQ(::write(silent.back(), head, 4), 4);
  }
  // Every place must be taken before the extra connections dial, or one of them could still find a
  // free place and stay open.
  ASSERT_EQ(wait_for_in_admission(kMaxChildrenInAdmission), kMaxChildrenInAdmission);
  for (int i = 0; i < 3; ++i) {
    const int extra = dial();
    EXPECT_TRUE(closed_at_once(extra));
    ::close(extra);
  }
  EXPECT_EQ(server->in_admission(), kMaxChildrenInAdmission);

  ::close(silent.back());  // its admission ends ("peer closed"): the place is free
  silent.pop_back();
  // The server notices the close in its own time. The next dial has to wait for the freed place,
  // or it would be turned away like the extra ones.
  ASSERT_EQ(wait_for_in_admission(kMaxChildrenInAdmission - 1), kMaxChildrenInAdmission - 1);
  const int next = dial();
  EXPECT_EQ(wait_for_in_admission(kMaxChildrenInAdmission), kMaxChildrenInAdmission);
  // Here poll runs its full second without an end of input, which shows that the new connection
  // was let in and kept.
  EXPECT_FALSE(closed_at_once(next));
  ::close(next);
  for (int fd : silent) ::close(fd);
  // With the last descriptors closed the count must come back to zero: each place is given back,
  // and no admission is still running when the loop is shut down.
  EXPECT_EQ(wait_for_in_admission(0), 0u);
  (void)run(*rt, loop.shutdown());
  bound->close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kova_host::service
