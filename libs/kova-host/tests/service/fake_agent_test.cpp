// The fake agent on a socketpair into the real child IPC server and the real
// router, arbiter and display service.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "kova/v1/display.kova.hpp"
#include "kova_host/service/daemon_desktop.hpp"
#include "kova_host/service/server.hpp"
#include "kova_test/fake_agent.hpp"
#include "kova_test/fake_macos_platform.hpp"
#include "kova_test/rt.hpp"
#include "service_fixture.hpp"
#include "kova_trust/approvals/shared_state.hpp"

namespace kova_host::service {
namespace {

using namespace std::chrono_literals;
using kova_rt::testing::run;
namespace codec = ipc::codec;

// Stands both in the console's session list and in the scripted audit token, so that the
// connecting peer and the listed session agree.
constexpr std::uint32_t kAuditSession = 100017;

// Both ends of the connection run as tasks on a runtime with two threads, while the test's own
// thread drives and polls them. Hub state is therefore read through on_hub(), and anything that
// has to cross the socket is awaited with eventually().
class WithFakeAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.console->set_sessions({{"ana", "SESSION-UUID", uid, kAuditSession, 257, true, true}});
    // The server gets a pointer to the handshake's clock, so that clock has to outlive it. It is
    // separate from the hub's clock, so moving the arbiter's time forward leaves the handshake's
    // time alone.
    ChildServerDeps deps{platform.peer_credentials, platform.code_signing, platform.console, &handshake_clock,
                         &kova_trust::os_random_source(), false, std::nullopt};
    server = std::make_shared<ChildServer>(hub, launch, deps);
  }
  void TearDown() override {
    // Both tasks are aborted before the objects they work on are released: one runs a member
    // coroutine of the agent, the other was given the server.
    agent_task.abort();
    serve_task.abort();
    agent_task = {};
    serve_task = {};
    agent.reset();
    // The hub's strand belongs to the runtime: the hub goes first.
    server.reset();
    hub.reset();
    rt.reset();
  }

  // Connects a fake agent, admits it and starts it serving.
  void connect(kova_test::FakeAgentScript script, kova_test::FakeAgentFaults faults = {}) {
    // The launch entry has to exist before the hello arrives, since the handshake below presents
    // the same pid, uid and capability.
    launch->append({pid, uid, capability, msg::ChildKind::Gui});
    int fds[2];
    // A failed assertion leaves only this helper, not the calling test, which then goes on with
    // whatever was set up so far.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    kova_host_macos::AuditToken token;
    token.words = {uid, uid, ::getegid(), uid, ::getegid(), pid, kAuditSession, 7};
    // The credentials are scripted by descriptor number, so this uses the server's end of the pair
    // and comes before serving starts.
    platform.peer_credentials->script(fds[0], token);
    codec::Socket server_end(rt->executor());
    // From here on the socket owns the descriptor and closes it. The raw number must not be closed
    // a second time.
    server_end.assign(boost::asio::local::stream_protocol(), fds[0]);
    codec::Socket child_end(rt->executor());
    child_end.assign(boost::asio::local::stream_protocol(), fds[1]);
    // The server has to be running already, because the handshake below blocks this thread until
    // the other end has answered.
    serve_task = kova_rt::spawn(rt->executor(), serve_child(server, std::move(server_end)), "serve");
    agent.emplace(codec::IpcFramed(std::move(child_end), codec::kMaxFrameBeforeAuth), rt->clock(), std::move(script),
                  faults);
    msg::Hello hello;
    hello.pid = pid;
    hello.uid = uid;
    ASSERT_TRUE(run(*rt, agent->handshake(hello, capability)));
    agent_task = kova_rt::spawn(rt->executor(), agent->run(), "fake agent");
    // Callers must show the agent's session on the console before they connect. Otherwise no lease
    // is granted and this wait fails after ten seconds.
    ASSERT_TRUE(eventually([&] { return lease() != 0; }));
  }
  // Runs `f(hub)` on the hub's strand and waits for it.
  template <class F>
  auto on_hub(F f) {
    // Capturing by reference is fine here, because the call returns only after the function has
    // run on the strand.
    return kova_rt::testing::run_on_strand(hub->strand(), [&] { return f(*hub); });
  }
  // Zero means that nobody holds the console, which lets connect() wait simply for a value other
  // than zero.
  std::uint64_t lease() {
    return on_hub([](AgentHub& hub) {
      const auto holder = hub.holder();
      return holder ? holder->lease_id : 0;
    });
  }
  void console_event(arbiter::ArbiterEvent event) {
    on_hub([&](AgentHub& hub) { hub.apply_console_event(event); });
  }
  // Polls `done` for up to ten seconds.
  template <class F>
  bool eventually(F done) {
    // 5000 rounds of 2 ms make the ten seconds, plus the time that the checks take. The call after
    // the loop catches a change during the last sleep.
    for (int i = 0; i < 5'000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }
  // M must be one of the message variant's alternatives, otherwise this does not compile. The
  // count covers everything received so far, so it only grows during a test.
  template <class M>
  std::size_t agent_got() {
    std::size_t n = 0;
    for (const auto& m : agent->received()) n += std::holds_alternative<M>(m) ? 1 : 0;
    return n;
  }

  const std::uint32_t uid = ::geteuid();
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  const ipc::auth::LaunchCapability capability{7, 7, 7};
  // Declared above the hub because members are initialized in order, and the hub's initializer
  // takes its strand from this runtime. The same holds for the hub's clock.
  std::unique_ptr<kova_rt::Runtime> rt = kova_rt::testing::make_runtime(2);
  kova_rt::ManualClock handshake_clock;
  kova_test::FakeMacosPlatform platform;
  kova_rt::ManualClock hub_clock;  // the arbiter's and the display service's time
  std::shared_ptr<AgentHub> hub = make_agent_hub(rt->make_strand(), hub_clock, kova_host::SharedRef<kova_host::resources::ResourcesState>::make(), kova_host::service::ConsoleRecords{kova_host::SharedRef<kova_trust::SharedHostState>::make(kova_trust::TrustSettings{}), nullptr});
  std::shared_ptr<ipc::LaunchContext> launch = std::make_shared<ipc::LaunchContext>();
  std::shared_ptr<ChildServer> server;
  std::optional<kova_test::FakeAgent> agent;
  kova_rt::JoinHandle<ChildOutcome> serve_task;
  kova_rt::JoinHandle<std::string> agent_task;
};

TEST_F(WithFakeAgent, GrantLayoutStreamAndRelease) {
  kova::v1::DisplayLayout layout;
  layout.set_generation(12);
  const std::string encoded = layout.encode(kova_wire::Profile::Strict);
  kova_test::FakeAgentScript script;
  script.layout.assign(encoded.begin(), encoded.end());
  script.frame_interval = 2ms;
  // The console shows the agent's session: it is granted and reports back.
  console_event(arbiter::event::ConsoleObserved{GuiSession{"SESSION-UUID", uid, 257}});
  connect(script);
  // connect() waited for the hub's side only. The grant still has to cross the socket before the
  // agent knows the same lease.
  ASSERT_TRUE(eventually([&] { return agent->lease() == lease(); }));
  // The layout and the permission flags are two separate facts in the hub, so both are polled for.
  // Generation 12 can only come from the scripted layout.
  ASSERT_TRUE(eventually([&] {
    return on_hub([](AgentHub& hub) {
      return hub.kept_display()->layout.generation() == 12 && hub.holder_permissions().screen_recording;
    });
  }));

  std::shared_ptr<DaemonDesktop> services = make_desktop(hub);
  ASSERT_TRUE(services);
  kova_session::DisplayStreamRequest request;
  request.source = kova_session::VideoCaptureSource{{1}};
  request.epoch = 3;
  request.fps = 60;
  auto [media_tx, frames] = kova_rt::mpsc::channel<kova_session::MediaInput>(8);
  request.frames = std::make_shared<kova_session::FrameSink>(std::move(media_tx), nullptr);
  // The lambda captures nothing and takes its arguments by value, so they live in the coroutine's
  // frame for as long as it is suspended.
  auto handle = run(*rt, [](std::shared_ptr<DaemonDesktop> s, kova_session::DisplayStreamRequest r)
                             -> boost::asio::awaitable<std::optional<std::expected<kova_session::DisplayStreamHandle,
                                                                                   kova_session::HostError>>> {
    co_return co_await s->start_display_capture(std::move(r));
  }(services, request));
  // Two layers are checked: the outer optional is empty when there is no answer at all, and the
  // inner expected holds the error when the start was refused.
  ASSERT_TRUE(handle && *handle);
  ASSERT_TRUE((*handle)->info);
  EXPECT_EQ((*handle)->info->name, "fake encoder");
  // Each receive waits for a frame to arrive. The epoch comes from the request and the payload
  // size from the script, so both have travelled the whole way to the agent and back.
  for (int i = 0; i < 3; ++i) {
    auto item = run(*rt, frames.recv());
    ASSERT_TRUE(item);
    const auto& f = std::get<kova_session::VideoFrameItem>(*item);
    EXPECT_EQ(f.epoch, 3u);
    EXPECT_EQ(f.payload.size(), script.frame_bytes);
  }
  // The command goes into the handle's queue and reaches the agent later as a StopStream message,
  // so its arrival is polled for.
  ASSERT_TRUE((*handle)->commands.try_send(kova_session::stream_command::Stop{}));
  ASSERT_TRUE(eventually([&] { return agent_got<msg::StopStream>() == 1; }));

  // The console goes: the agent releases its lease, which clears the deadline.
  console_event(arbiter::event::ConsoleObserved{std::nullopt});
  // The hub's clock stands still in this test, so it is the agent's release and not an expired
  // wait that clears the deadline.
  ASSERT_TRUE(eventually([&] { return on_hub([](AgentHub& hub) { return !HubTestAccess::console(hub).deadline.has_value(); }); }));
  EXPECT_FALSE(agent->lease());
}

TEST_F(WithFakeAgent, StaleOutputAndIgnoredRevokes) {
  kova_test::FakeAgentScript script;
  script.frame_interval = 2ms;
  kova_test::FakeAgentFaults faults;
  faults.stale_lease = true;
  faults.ignore_revokes = true;
  // The agent also reports on a stream with this id, which the hub did not start.
  faults.foreign_stream = 200;
  console_event(arbiter::event::ConsoleObserved{GuiSession{"SESSION-UUID", uid, 257}});
  connect(script, faults);
  std::shared_ptr<DaemonDesktop> services = make_desktop(hub);
  kova_session::DisplayStreamRequest request;
  request.source = kova_session::VideoCaptureSource{{1}};
  auto handle = run(*rt, [](std::shared_ptr<DaemonDesktop> s, kova_session::DisplayStreamRequest r)
                             -> boost::asio::awaitable<std::optional<kova_session::DisplayStreamHandle>> {
    auto h = co_await s->start_display_capture(std::move(r));
    if (!h) co_return std::nullopt;
    co_return std::move(*h);
  }(services, request));
  ASSERT_TRUE(handle);
  // Frames under the lease before the current one never reach the session.
  ASSERT_TRUE(eventually([&] {
    return on_hub([](AgentHub& hub) {
      // The count is summed over the links of the registered agents, skipping entries without one.
      // Waiting for three shows that dropping goes on beyond the first frame.
      std::uint64_t stale = 0;
      for (const auto& [id, entry] : HubTestAccess::agents(hub)) stale += entry.link ? entry.link->stale_messages() : 0;
      return stale >= 3;
    });
  })) << agent->frames_sent() << " frames sent, " << agent->received().size() << " received";
  EXPECT_EQ(on_hub([](AgentHub& hub) { return HubTestAccess::streams(hub).size(); }), 1u);  // the foreign report made no stream
  // It ignores the revoke: the deadline passes and the next tick terminates it.
  console_event(arbiter::event::ConsoleObserved{std::nullopt});
  // The clock moves only after the console has gone, because the wait for the release starts then.
  // Advancing by exactly the wait is enough to reach the deadline.
  hub_clock.advance(arbiter::kReleaseWait);
  // Must come before the tick. The agent was registered with this process's own pid, so a real
  // kill would hit the test. Returning 0 reports success to the hub.
  on_hub([](AgentHub& hub) { hub.replace_kill([](pid_t, int) { return 0; }); });  // the test's own process stays
  // Moving the clock does not run the arbiter. The deadline is looked at when an event such as
  // this tick is applied.
  console_event(arbiter::event::Tick{});
  // The joined text tells how the agent's run ended. A join without a value turns into an empty
  // string and fails the comparison.
  EXPECT_EQ(run(*rt, agent_task.join()).value_or(""), "exit");
}

}  // namespace
}  // namespace kova_host::service
