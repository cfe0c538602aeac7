// Viewer sessions through the daemon's own composition: the network start
// builds every session service from a daemon state as the daemon run makes
// it, a fake agent on the real child IPC holds the console, a fake worker
// serves the console user's terminals, and viewers on real loopback QUIC use
// each feature and check what a user would see.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "host_test_util.hpp"
#include "service/hub_test_access.hpp"
#include "kova/v1/clipboard.kova.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/stream_open.kova.hpp"
#include "kova/v1/terminal.kova.hpp"
#include "kova/v1/video.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"
#include "kova_host/local/api.hpp"
#include "kova_host/registration.hpp"
#include "kova_host/run/host_context.hpp"
#include "kova_host/metrics.hpp"
#include "kova_host/run/netstart.hpp"
#include "kova_host/paths.hpp"
#include "kova_host/resources.hpp"
#include "kova_host/service/console.hpp"
#include "kova_host/service/server.hpp"
#include "kova_host/service/hub.hpp"
#include "kova_host/settings.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_net/quic/quic_endpoint.hpp"
#include "kova_net/quic/quic_link.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/handshake/session_table.hpp"
#include "kova_session/host/viewer_sessions.hpp"
#include "kova_session/kept/kova_sessions.hpp"
#include "kova_test/fake_agent.hpp"
#include "kova_test/fake_macos_platform.hpp"
#include "kova_test/fake_worker.hpp"
#include "kova_test/rt.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_trust/credentials/lockout.hpp"
#include "kova_trust/credentials/secret_store.hpp"
#include "kova_trust/credentials/trusted_devices.hpp"
#include "kova_trust/state/trust_state.hpp"
#include "kova_view/viewer.hpp"
#include "kova_wire/message.hpp"
#include "kova_wire/wire.hpp"

namespace kova_host {
namespace {

using namespace std::chrono_literals;
namespace msg = service::msg;
using Bytes = std::vector<std::uint8_t>;
using kova::v1::HostMessage;

// One value serves both as the console session set in DaemonHost::start() and as the session word
// of the agent's audit token, so the fake agent appears to belong to the console user's login.
// Changing it in one place only would break that match.
constexpr std::uint32_t kAuditSession = 100'021;

// Polls `done` for up to ten seconds of real time.
template <class F>
bool eventually(F done) {
  // 5,000 rounds with a 2 ms sleep give the ten seconds, plus whatever `done` itself takes. `done`
  // runs on the calling thread while the runtime's threads keep working, so it must lock or hop to
  // a strand for anything they share.
  for (int i = 0; i < 5'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // The last sleep may have been the one that mattered, so the condition gets one more look before
  // the wait counts as failed.
  return done();
}

// Returns a view, not a copy: the characters must outlive the span. A literal passes without its
// terminating zero, so "ping\n" is five bytes.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A TCP echo service on 127.0.0.1, one connection at a time.
class EchoService {
 public:
  // Binds to port 0 so that the kernel picks a free port, which getsockname() then reads back. If
  // a step fails, port_ stays 0 and no thread starts, which is why the test first checks that
  // port() is not 0.
  EchoService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    // The socket already listens at this point, so a client that connects before the thread
    // reaches accept() waits in the backlog and is not refused. The loop ends when accept() fails,
    // which the destructor brings about.
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Counted before the first byte is echoed: a client that has its answer back is already
        // included in accepted().
        ++accepted_;
        char buf[4096];
        for (;;) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          // End of stream, an error and a short write all end the connection the same way; only
          // then is the next client accepted.
          if (n <= 0 || ::write(c, buf, static_cast<std::size_t>(n)) != n) break;
        }
        ::close(c);
      }
    });
  }
  // shutdown() comes first because it wakes a thread blocked in accept(); closing the descriptor
  // alone need not do that, and the join would then hang.
  ~EchoService() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread may be in read() on an accepted connection, which the shutdown of the listening
    // socket does not touch, so this waits until that client closes. The tunnel test declares the
    // service ahead of its hosts, so they are gone by then.
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the service thread increments it while the test thread reads it.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The one display that the fake agent reports. start() waits for generation 5 to reach the hub,
// and the service test compares the display in SessionReady with this one field by field, so a
// change here moves both expectations along with the 1920 x 1080 expected of the video.
kova::v1::DisplayLayout agent_layout() {
  kova::v1::DisplayLayout layout;
  layout.set_generation(5);
  kova::v1::DisplayInfo d;
  d.set_id(1);
  d.set_name("Agent Display");
  d.mutable_frame()->set_width(1920);
  d.mutable_frame()->set_height(1080);
  d.set_scale(2.0f);
  d.set_refresh_hz(60.0f);
  d.set_primary(true);
  auto& mode = d.mutable_modes()->emplace_back();
  mode.mutable_size()->set_width(1920);
  mode.mutable_size()->set_height(1080);
  d.set_color_space(kova::v1::ColorSpace::COLOR_SPACE_DISPLAY_P3);
  layout.add_displays(std::move(d));
  return layout;
}

// A daemon as the daemon run builds it, without a local API, with its
// network started, a fake agent holding the console and a fake worker for
// the console user.
struct DaemonHost {
  // Declared first and so destroyed last: the trust data, the worker's socket and its files all
  // lie in this directory.
  testing::TempDir dir;
  // Held by pointer so that the destructor can end it at a chosen moment, after everything that
  // holds the hub and before the remaining members go.
  std::unique_ptr<kova_rt::Runtime> rt = kova_rt::testing::make_runtime(3);
  // Empty when the trust state could not be loaded, as is `state`.
  std::optional<kova_trust::TrustState> trust;
  SignalSlot signal_slot;
  // Empty when the trust state could not be loaded.
  std::optional<netstart::NetworkInputs> state;
  std::shared_ptr<ipc::LaunchContext> launch = std::make_shared<ipc::LaunchContext>();
  // The fake agent poses as this very process: the same uid and pid go into the launch record, the
  // audit token and the hello. The uid is also the console user's and the key under which the hub
  // finds the worker.
  const std::uint32_t uid = ::geteuid();
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  // Goes both into the launch record and into the agent's handshake; the two have to be equal for
  // the agent to be the child that was launched.
  const ipc::auth::LaunchCapability capability{9, 9, 9};
  kova_test::FakeMacosPlatform platform;
  std::shared_ptr<service::ChildServer> server;
  std::optional<kova_test::FakeAgent> agent;
  // The two ends of one socket pair: serve_task runs the daemon's side of the child connection,
  // agent_task the fake agent's.
  kova_rt::JoinHandle<service::ChildOutcome> serve_task;
  kova_rt::JoinHandle<std::string> agent_task;
  std::unique_ptr<kova_test::FakeWorker> worker;
  std::optional<netstart::NetworkHandles> network;
  std::shared_ptr<kova_trust::DeviceIdentity> viewer_id;
  // Every endpoint dial() has made. They stay here so that the connections outlive the coroutine
  // that dialed, and the destructor closes them together.
  std::vector<std::shared_ptr<kova_net::quic::Endpoint>> dialers;

  // What the agent was asked to put on the Mac's clipboard.
  struct Clipboard {
    // The agent answers on the runtime's threads while the test thread reads the list, so both
    // sides take this lock.
    std::mutex m;
    std::vector<msg::WriteClipboard> writes;
  };
  std::shared_ptr<Clipboard> clipboard = std::make_shared<Clipboard>();

  // Builds everything except the agent's connection and the network, which start() adds. If the
  // trust state does not load it returns early with `state` empty; start() then returns false, so
  // the failure shows in the test's first assertion.
  explicit DaemonHost(std::vector<std::string> tunnel_allow) {
    settings::Settings s;
    s.tunnel_allow = std::move(tunnel_allow);
    const auto config = dir.path() / "host.toml";
    auto loaded = testing::load_default_trust(rt->clock(), dir.path() / "data");
    if (!loaded) return;
    trust.emplace(std::move(*loaded));
    // This hub is shared by the local snapshot context, the network inputs and, from start() on,
    // the child server. What the agent reports through the server is therefore what viewer
    // sessions see.
    const auto agent_side = SharedRef<service::AgentHub>::of(service::make_agent_hub(
        rt->make_strand(), rt->clock(), kova_host::SharedRef<kova_host::resources::ResourcesState>::make(),
        service::ConsoleRecords{trust->host, trust->approvals}));
    // These cells are made once and handed to both the local context and the network inputs below.
    // Making a second one for either side would let the two drift apart.
    const auto settings_cell = SharedRef<settings::SettingsCell>::make(config, s);
    const auto device_status = SharedRef<DeviceStatusCell>::make();
    const auto viewer_sessions = SharedRef<kova_session::ViewerSessions>::make(trust->local_hub);
    // The registry inside this table is the one the service test reads through kept() to see that
    // an open terminal is being kept.
    const auto kova_sessions = SharedRef<kova_session::KovaSessionTable>::of(kova_session::KovaSessionTable::create(
        std::make_shared<kova_session::KeptRegistry>(kova_trust::system_random_source()), rt->clock(),
        std::chrono::hours(1), kova_trust::system_random_source()));
    const local::snapshot::SnapshotContext local_context{
        .hub = agent_side,
        .clients = SharedRef<local::LocalClients>::make(std::string(16, 'b')),
        .settings = settings_cell,
        .sessions = viewer_sessions,
        .kova_sessions = kova_sessions,
        .device_status = device_status,
    };
    // Filled last, so a `state` with a value means that the whole setup above was done.
    state.emplace(netstart::NetworkInputs{
        .trust = *trust,
        .settings = settings_cell,
        .hub = agent_side,
        .host_view = SharedRef<HostStateView>::of(hub_view(agent_side)),
        .resources = SharedRef<resources::ResourcesState>::make(),
        .local = SharedRef<const local::LocalFront>::make(local_context, nullptr),
        .device_status = device_status,
        .signal = signal_slot,
        .viewer_sessions = viewer_sessions,
        .resume_table = SharedRef<kova_session::SessionTable>::make(),
        .kova_sessions = kova_sessions,
        .lockout = SharedRef<kova_trust::Lockout>::make(),
        .trusted_devices = SharedRef<kova_trust::TrustedDevices>::make()});

    // The console user's worker.
    ipc::auth::LaunchCapability key{};
    // The worker is started with this key and the hub's link to it carries the same one.
    key.fill(3);
    std::filesystem::create_directories(dir.path() / "files");
    worker = std::make_unique<kova_test::FakeWorker>((dir.path() / "worker.sock").string(), key,
                                                     (dir.path() / "files").string());
    // Runs on the hub's strand because the runtime's threads are already live and the hub's state
    // belongs to that strand. The link is entered first and the directory published after it, so
    // that what is published includes the worker.
    kova_rt::testing::run_on_strand(state->hub->strand(), [&] {
      kova_host::service::HubTestAccess::worker_links(*state->hub)[uid] = service::WorkerLink{worker->path(), key};
      kova_host::service::HubTestAccess::publish_directory(*state->hub);
    });

    // A viewer the host remembers, with every permission.
    kova_trust::MemorySecretStore store;
    // The store lives only for this constructor; viewer_id keeps the key. That one identity is
    // used for the QUIC handshake, as the key in the grant and as the viewer_key of each view().
    viewer_id = *kova_trust::load_identity_key(store);
    kova_trust::grants::Grant grant;
    grant.key.assign(viewer_id->spki().begin(), viewer_id->spki().end());
    grant.name = "test viewer";
    // With every permission given, a refused tunnel can be put down to the allow list and not to
    // the viewer's rights.
    grant.permissions = {true, true, true, true, true, true, true, true, true, true, true};
    (void)trust->grants->put(std::move(grant));
  }

  // Tears down from the outside in: viewer connections while the network still runs, then the
  // network, the two child tasks, the holders of the hub and last the runtime. The earlier steps
  // run coroutines on the runtime, so it has to outlast them.
  ~DaemonHost() {
    if (!dialers.empty()) {
      kova_rt::testing::run(*rt, [](std::vector<std::shared_ptr<kova_net::quic::Endpoint>> ends)
                                     -> boost::asio::awaitable<void> {
        // Only gives the span an address to point at; with length 0 the close carries no reason
        // bytes. The same idiom is used at the other closes in these tests.
        const std::uint8_t none = 0;
        // All endpoints are closed before any shutdown is awaited, so a slow one does not delay
        // the others' closes.
        for (auto& e : ends) e->close(0, std::span(&none, 0));
        for (auto& e : ends) co_await e->shutdown();
      }(std::move(dialers)));
    }
    // `network` is empty when start() was not called or gave up early, and then there is nothing
    // to stop.
    if (network) kova_rt::testing::run(*rt, netstart::stop(std::move(*network)));
    // agent_task runs a coroutine of `agent`, so it is aborted and let go before the agent itself
    // is reset.
    agent_task.abort();
    serve_task.abort();
    agent_task = {};
    serve_task = {};
    agent.reset();
    // The hub's strand belongs to the runtime: whatever holds the hub goes
    // first.
    network.reset();
    server.reset();
    state.reset();
    rt.reset();
  }

  // The agent connects, holds the console and reports its display; then the
  // network starts.
  bool start(kova_test::FakeAgentScript script = {}) {
    if (!state) return false;
    // Session name, uid and the 257 must agree with the GuiSession that the hub is told of below,
    // and the audit session with the token scripted for the agent's socket.
    platform.console->set_sessions({{"ana", "SESSION-UUID", uid, kAuditSession, 257, true, true}});
    service::ChildServerDeps deps{platform.peer_credentials, platform.code_signing, platform.console, &rt->clock(),
                                  &kova_trust::os_random_source(), false, std::nullopt};
    server = std::make_shared<service::ChildServer>(state->hub, launch, deps);
    // The hub learns who owns the console before the agent connects, so the agent's session is
    // already the console's when it says hello.
    kova_rt::testing::run_on_strand(state->hub->strand(), [&] {
      state->hub->apply_console_event(
          arbiter::event::ConsoleObserved{service::GuiSession{"SESSION-UUID", uid, 257}});
    });
    const std::string layout = agent_layout().encode(kova_wire::Profile::Strict);
    // The script carries the layout in its encoded form. This and the next two assignments replace
    // whatever the caller put in those fields; the rest of the script passes through unchanged.
    script.layout.assign(layout.begin(), layout.end());
    script.frame_interval = 20ms;
    // Notes clipboard writes and answers every request, of whatever kind, with an empty success.
    // It captures the shared pointer and not the host, so the list lives as long as the agent can
    // still call this.
    script.answer = [clipboard = clipboard](const msg::AgentRequest& request)
        -> std::expected<std::vector<std::uint8_t>, std::string> {
      if (const auto* write = std::get_if<msg::WriteClipboard>(&request)) {
        std::lock_guard lock(clipboard->m);
        clipboard->writes.push_back(*write);
      }
      return std::vector<std::uint8_t>{};
    };
    // Entered before the server reads the hello, which presents the same pid, uid and capability.
    launch->append({pid, uid, capability, msg::ChildKind::Gui});
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    kova_host_macos::AuditToken token;
    // The words follow macOS's audit_token_t: audit uid, effective uid and gid, real uid and gid,
    // pid, then the audit session.
    token.words = {uid, uid, ::getegid(), uid, ::getegid(), pid, kAuditSession, 7};
    // Keyed by the descriptor number, so it must name the end that the server is given, fds[0],
    // and be set before serve_child() starts.
    platform.peer_credentials->script(fds[0], token);
    namespace codec = ipc::codec;
    codec::Socket server_end(rt->executor());
    // From here the asio sockets own the two descriptors and close them; nothing else may.
    server_end.assign(boost::asio::local::stream_protocol(), fds[0]);
    codec::Socket child_end(rt->executor());
    child_end.assign(boost::asio::local::stream_protocol(), fds[1]);
    // Spawned before the handshake because the agent waits there for the server's side of the
    // exchange, and run() below blocks this thread until it is over.
    serve_task = kova_rt::spawn(rt->executor(), service::serve_child(server, std::move(server_end)), "serve");
    agent.emplace(codec::IpcFramed(std::move(child_end), codec::kMaxFrameBeforeAuth), rt->clock(), std::move(script));
    msg::Hello hello;
    hello.pid = pid;
    hello.uid = uid;
    if (!kova_rt::testing::run(*rt, agent->handshake(hello, capability))) return false;
    agent_task = kova_rt::spawn(rt->executor(), agent->run(), "fake agent");
    // Three things have to be true at once: the hub has a console holder, the agent knows the same
    // lease, and the layout has arrived. Without this wait a viewer could come in before there is
    // a display to show. Each poll hops to the hub's strand to read its state.
    const bool held = eventually([&] {
      return kova_rt::testing::run_on_strand(state->hub->strand(), [&] {
        const auto holder = state->hub->holder();
        return holder && agent->lease() == holder->lease_id &&
               state->hub->kept_display()->layout.generation() == 5;
      });
    });
    if (!held) return false;

    RunOptions options;
    options.dev = true;
    options.lan = false;
    // The sysctl path points at a name in the host's own directory that nothing here creates, so
    // the start does not work on the machine's real settings.
    const netstart::NetstartEnv env{.rt = *rt, .sysctl = dir.path() / "no-sysctl"};
    auto started = kova_rt::testing::run(*rt, netstart::run(options, *state, env));
    if (!started) {
      // Callers see only false, so the reason is recorded here.
      ADD_FAILURE() << started.error();
      return false;
    }
    network = std::move(*started);
    return true;
  }

  // The strand the calling coroutine runs on: the viewer's connections
  // live there.
  static boost::asio::awaitable<kova_rt::Strand> own_strand() {
    auto ex = co_await boost::asio::this_coro::executor;
    // target() gives null when the executor is of another type, and the result is dereferenced.
    // These coroutines must therefore be run directly on a strand, as view() and the joining test
    // do with run_on() and make_strand().
    co_return *ex.target<kova_rt::Strand>();
  }

  // A QUIC connection to the daemon from an endpoint of its own, which the
  // host keeps until it ends; on the caller's strand.
  boost::asio::awaitable<std::shared_ptr<kova_net::Link>> dial() {
    // Port 0 gives each endpoint a free port of its own, so several viewers can exist side by
    // side.
    const auto any = kova_net::SocketAddr::v4(127, 0, 0, 1, 0);
    auto io = kova_net::bind_socket(std::span(&any, 1), &rt->executor().context());
    if (!io) co_return nullptr;
    auto sock = kova_net::PathSocket::create(std::move(*io), &rt->clock());
    const auto transport = kova_net::build_quic_transport_config(1200, false);
    auto server_config = *kova_net::quic::new_endpoint_config(kova_net::tls::server_config(*viewer_id), transport);
    auto endpoint = kova_net::quic::Endpoint::start(rt->executor().context(), rt->clock(), sock,
                                                    *kova_net::quic::new_endpoint_settings(), server_config);
    // Recorded before connecting, so that the destructor also shuts down an endpoint whose
    // connection failed. The vector has no lock: dials on one host must share a strand.
    dialers.push_back(endpoint);
    // Pins the digest of this daemon's own identity key, so the viewer expects exactly this host
    // at the other end.
    auto config = *kova_net::quic::new_client_config(
        kova_net::tls::client_config(*viewer_id, kova_net::tls::PinnedIdentity::KovaId{
                                                     "host", {state->trust.identity->key_digest()}}),
        transport);
    const kova_rt::Strand strand = co_await own_strand();
    // The port comes from the started network, so start() must have returned true before anyone
    // dials.
    auto driver = endpoint->connect(config, kova_net::SocketAddr::v4(127, 0, 0, 1, network->port), {}, strand);
    if (!driver || !(co_await (*driver)->established())) co_return nullptr;
    co_return kova_net::QuicLink::create(*driver, sock, std::nullopt, kova_net::RouteKind::DirectLan);
  }

  // One viewer session over a fresh QUIC connection to the daemon, on a
  // strand of its own.
  kova_view::ViewerReport view(kova_view::ViewerOptions o) {
    // Blocks the test thread until the session is over, so whatever a script stored can be read
    // afterwards without a lock.
    return kova_rt::testing::run_on(rt->make_strand(), view_on(std::move(o)));
  }

  // Connects as dial() does, but the endpoint belongs to this one session and is shut down before
  // it returns. Failures come back as text in the report's `failure`.
  boost::asio::awaitable<kova_view::ViewerReport> view_on(kova_view::ViewerOptions o) {
    const auto any = kova_net::SocketAddr::v4(127, 0, 0, 1, 0);
    auto io = kova_net::bind_socket(std::span(&any, 1), &rt->executor().context());
    kova_view::ViewerReport failed;
    if (!io) {
      failed.failure = "no socket";
      co_return failed;
    }
    auto sock = kova_net::PathSocket::create(std::move(*io), &rt->clock());
    const auto transport = kova_net::build_quic_transport_config(1200, false);
    auto server_config = *kova_net::quic::new_endpoint_config(kova_net::tls::server_config(*viewer_id), transport);
    auto endpoint = kova_net::quic::Endpoint::start(rt->executor().context(), rt->clock(), sock,
                                                    *kova_net::quic::new_endpoint_settings(), server_config);
    auto config = *kova_net::quic::new_client_config(
        kova_net::tls::client_config(*viewer_id, kova_net::tls::PinnedIdentity::KovaId{
                                                     "host", {state->trust.identity->key_digest()}}),
        transport);
    const kova_rt::Strand strand = co_await own_strand();
    auto driver = endpoint->connect(config, kova_net::SocketAddr::v4(127, 0, 0, 1, network->port), {}, strand);
    kova_view::ViewerReport report;
    if (!driver || !(co_await (*driver)->established())) {
      report.failure = "cannot connect";
    } else {
      auto link = kova_net::QuicLink::create(*driver, sock, std::nullopt,
                                             kova_net::RouteKind::DirectLan);
      // Overwrites the caller's key and auth method: each session signs in with the identity that
      // the constructor put in the grants.
      o.viewer_key.assign(viewer_id->spki().begin(), viewer_id->spki().end());
      o.auth = kova_view::ViewerAuth::Grant;
      report = co_await kova_view::run_viewer(link, rt->clock(), std::move(o));
      const std::uint8_t none = 0;
      link->close(0, std::span(&none, 0));
    }
    const std::uint8_t none = 0;
    endpoint->close(0, std::span(&none, 0));
    // Leaves the runtime a moment to send the close to the host before the endpoint goes away.
    co_await kova_rt::sleep_for(rt->clock(), 20ms);
    co_await endpoint->shutdown();
    co_return report;
  }

  // Returns a copy taken under the lock, so the caller can look through it while the agent goes on
  // adding.
  std::vector<msg::WriteClipboard> clipboard_writes() {
    std::lock_guard lock(clipboard->m);
    return clipboard->writes;
  }
};

std::vector<kova::v1::FeatureVersion> features(std::initializer_list<kova::v1::Feature> list) {
  std::vector<kova::v1::FeatureVersion> out;
  for (auto f : list) {
    kova::v1::FeatureVersion v;
    v.set_feature(f);
    v.set_version(1);
    out.push_back(v);
  }
  return out;
}

// The first host message that `want` accepts, within ten seconds.
boost::asio::awaitable<std::optional<HostMessage>> wait_for(kova_view::ViewerControl& c, kova_rt::Clock& clock,
                                                            std::function<bool(const HostMessage&)> want) {
  // The deadline is fixed once and each next() gets only what is left, so unrelated messages do
  // not prolong the wait: one that arrives after 4 s leaves 6 s. Messages that `want` turns down
  // are dropped, so a later wait cannot find them; callers must wait in the order the host sends.
  const auto deadline = clock.now() + 10s;
  for (auto now = clock.now(); now < deadline; now = clock.now()) {
    auto m = co_await c.next(deadline - now);
    if (!m) co_return std::nullopt;
    if (want(*m)) co_return std::move(*m);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<bool> write_all(kova_net::LinkSend& send, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto w = co_await send.write(bytes);
    // A write may take only part of the bytes, and the loop goes on with the rest. Zero accepted
    // counts as failure, since retrying could spin forever.
    if (!w || *w == 0) co_return false;
    bytes = bytes.subspan(*w);
  }
  co_return send.flush().has_value();
}

// A typed stream's opening: the StreamOpen behind its varint length.
Bytes stream_open(const kova::v1::StreamOpen& open) {
  const std::string body = open.encode(kova_wire::Profile::Strict);
  Bytes out;
  std::uint64_t n = body.size();
  // Seven bits at a time, lowest first, with the top bit set on all bytes but the last. A body of
  // 300 bytes gets the prefix 0xAC 0x02: 300 & 0x7f is 0x2C, marked as 0xAC, and 300 >> 7 is 2.
  // The do-while writes one zero byte for an empty body.
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    if (n) b |= 0x80;
    out.push_back(b);
  } while (n);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Everything the stream carries until `done` accepts it, it ends, or ten
// seconds have passed.
boost::asio::awaitable<std::string> read_until(kova_net::LinkRecv& recv, std::function<bool(const std::string&)> done,
                                               kova_rt::Clock& clock) {
  // Shared with the reader so that what had arrived is still returned when the time runs out.
  auto got = std::make_shared<std::string>();
  auto reader = [](kova_net::LinkRecv& r, std::function<bool(const std::string&)> d,
                   std::shared_ptr<std::string> g) -> boost::asio::awaitable<void> {
    while (!d(*g)) {
      std::array<std::uint8_t, 4096> buf{};
      auto n = co_await r.read(buf);
      if (!n || *n == 0) co_return;
      // Appends the whole chunk, so the result can run past what satisfied `done`, and those extra
      // bytes are gone from the stream for a later read.
      g->append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  };
  // Runs on the caller's own executor, because the connection's streams live on that strand.
  auto task = kova_rt::spawn(co_await boost::asio::this_coro::executor, reader(recv, std::move(done), got), "read-until");
  // On a timeout the reader is stopped and waited for. It holds `recv` by reference and must not
  // be left running once this function has returned.
  if (auto r = co_await task.join_for(clock, 10s); !r) (void)co_await task.shutdown();
  co_return *got;
}

// ---- tunnels -------------------------------------------------------------------

// The administrator's list decides where tunnels lead: with an empty list no
// tunnel is let through, with one entry exactly that destination is, and the
// service's answer comes back through it.
TEST(DaemonSessions, TunnelsFollowTheAllowList) {
  // Shared by both cases, so the count at the end covers all their tunnels.
  EchoService echo;
  ASSERT_NE(echo.port(), 0);
  struct Try {
    std::string host;
    std::uint32_t port = 0;
    bool allowed = false;
  };
  struct Case {
    const char* name;
    std::vector<std::string> allow;
    std::vector<Try> tries;
  };
  // Built at run time because the kernel chose the port.
  const std::string listed = fmt::format("127.0.0.1:{}", echo.port());
  // The refusals cover an empty list, the right host with a wrong port, and "localhost", which
  // leads to the same machine but is not the destination as listed.
  const Case cases[] = {
      {"empty list", {}, {{"127.0.0.1", echo.port(), false}, {"localhost", echo.port(), false}, {"::1", 22, false}}},
      {"one destination",
       {listed},
       {{"127.0.0.1", echo.port(), true}, {"localhost", echo.port(), false}, {"127.0.0.1", 1, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The allow list is fixed at construction, so each case gets a daemon of its own.
    DaemonHost host(c.allow);
    ASSERT_TRUE(host.start());
    struct Seen {
      std::vector<kova::v1::TunnelResult> results;
      std::string echoed;
    };
    auto seen = std::make_shared<Seen>();
    kova_view::ViewerOptions o;
    o.features = features({kova::v1::Feature::FEATURE_TUNNEL});
    o.script = [tries = c.tries, seen, &clock = host.rt->clock()](std::shared_ptr<kova_net::Link> link,
                                                                 kova_view::ViewerControl&)
        -> boost::asio::awaitable<std::string> {
      for (const auto& t : tries) {
        // Two kinds of failure are kept apart: an error here means that no answer came and ends
        // the script, while a refusal is an answer and is recorded as a result. A script returns
        // an empty string when all went well.
        auto tunnel = co_await kova_view::open_tunnel(link, t.host, t.port);
        if (!tunnel) co_return tunnel.error();
        seen->results.push_back(tunnel->result);
        if (!tunnel->result.ok()) continue;
        if (!co_await write_all(*tunnel->send, bytes_of("ping\n"))) co_return "tunnel write failed";
        seen->echoed += co_await read_until(
            *tunnel->recv, [](const std::string& s) { return s.find('\n') != std::string::npos; }, clock);
        (void)tunnel->send->finish();
      }
      co_return "";
    };
    const auto report = host.view(std::move(o));
    ASSERT_TRUE(report.ok()) << report.failure;
    // Guards the indexing below.
    ASSERT_EQ(seen->results.size(), c.tries.size());
    for (std::size_t i = 0; i < c.tries.size(); ++i) {
      SCOPED_TRACE(c.tries[i].host + ":" + std::to_string(c.tries[i].port));
      EXPECT_EQ(seen->results[i].ok(), c.tries[i].allowed);
      if (!c.tries[i].allowed) {
        EXPECT_EQ(seen->results[i].error(), "tunnel.destination_not_allowed");
      }
    }
    // Each allowed tunnel adds one "ping\n" to `echoed`. No case has more than one allowed entry,
    // so a single line is expected at most.
    const bool any = std::any_of(c.tries.begin(), c.tries.end(), [](const Try& t) { return t.allowed; });
    EXPECT_EQ(seen->echoed, any ? "ping\n" : "");
  }
  // Four of the six tries name the echo service's port and one is allowed. A count of 1 shows that
  // refused tunnels never reached the service, which the error codes alone would not prove.
  EXPECT_EQ(echo.accepted(), 1);
}

// ---- one session, every service --------------------------------------------------

// A viewer admitted by its device grant finds what the daemon built for it:
// the Mac's facts and full display list in SessionReady, a terminal whose
// output comes back, its clipboard image written on the Mac byte for byte,
// its video streams announced with what the encoder reported (and again when
// the encoder restarts), a dropped message counted, and its open terminal
// kept in the kova session table's registry while it runs.
TEST(DaemonSessions, EveryServiceOfOneSession) {
  DaemonHost host({"localhost"});
  ASSERT_TRUE(host.start());

  struct Seen {
    std::optional<kova::v1::TerminalEvent> opened;
    std::string terminal;
    std::optional<kova::v1::ClipRequest> clip_request;
    std::vector<kova::v1::VideoStreamStart> video;
    // Has to be taken inside the script, while the terminal is still open.
    std::uint32_t kept_terminals = 0;
  };
  auto seen = std::make_shared<Seen>();
  Bytes png(20'000);
  // Each step adds 7 modulo 256, so the pattern repeats only after 256 bytes and a shifted or cut
  // copy would not compare equal: byte 1 is 10, byte 36 is 255 and byte 37 wraps to 6. Byte 0 is
  // then set to the first byte of the PNG signature.
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<std::uint8_t>(i * 7 + 3);
  png[0] = 0x89;
  // Filled in after the script is defined and called only while it runs; the script holds the
  // shared pointer, so it sees the later assignment.
  auto restart = std::make_shared<std::function<void()>>();

  kova_view::ViewerOptions o;
  using F = kova::v1::Feature;
  o.features = features({F::FEATURE_VIDEO, F::FEATURE_CLIP_TEXT, F::FEATURE_CLIP_IMAGE, F::FEATURE_TERMINAL,
                         F::FEATURE_SESSION_RESUME});
  // The only decoder offered is 8-bit H.264 with 4:2:0 chroma, and the checks on the announced
  // codec and chroma rest on that.
  kova::v1::DecoderCaps h264;
  h264.set_codec(kova::v1::Codec::CODEC_H264);
  h264.add_chroma(kova::v1::Chroma::CHROMA_420);
  h264.set_max_bit_depth(8);
  o.decoders.push_back(h264);
  o.script = [seen, png, restart, &host](std::shared_ptr<kova_net::Link> link,
                                         kova_view::ViewerControl& c) -> boost::asio::awaitable<std::string> {
    kova_rt::Clock& clock = host.rt->clock();
    // A terminal: open, attach a stream, type, read the output.
    kova::v1::ViewerMessage open;
    // The viewer picks the terminal's number; the stream opened below names the same 1 to attach
    // to it.
    open.mutable_terminal()->set_terminal(1);
    open.mutable_terminal()->mutable_open()->mutable_size()->set_cols(80);
    open.mutable_terminal()->mutable_open()->mutable_size()->set_rows(24);
    if (!co_await c.send(open)) co_return "send open";
    // Takes the first terminal event of any kind, so a refusal ends the script with its reason at
    // once and not after ten seconds.
    auto opened = co_await wait_for(c, clock, [](const HostMessage& m) { return m.has_terminal(); });
    if (!opened) co_return "no terminal event";
    seen->opened = opened->terminal();
    if (!opened->terminal().has_opened()) co_return "terminal not opened: " + opened->terminal().open_failed();
    seen->kept_terminals = host.state->kova_sessions->kept()->kept_terminal_count(
        bytes_of(opened->terminal().opened().service_id()));
    auto halves = co_await link->open_bi(0);
    if (!halves) co_return "no terminal stream";
    kova::v1::StreamOpen terminal;
    terminal.set_kind(kova::v1::StreamKind::STREAM_KIND_TERMINAL);
    terminal.mutable_terminal()->set_terminal(1);
    Bytes first = stream_open(terminal);
    const std::string typed = "echo kova\n";
    // The typed line goes out in the same write as the opening, so the daemon must also pass on
    // input that arrives together with the header.
    first.insert(first.end(), typed.begin(), typed.end());
    if (!co_await write_all(*halves->first, first)) co_return "terminal write";
    seen->terminal = co_await read_until(
        *halves->second, [](const std::string& s) { return s.find("kova") != std::string::npos; }, clock);

    // The clipboard: an image too large to go inline is asked for, then
    // sent on a blob stream of its own.
    kova::v1::ViewerMessage offer;
    offer.mutable_clip_offer()->set_id(1);
    kova::v1::ClipFormat format;
    format.set_mime("image/png");
    format.set_size(png.size());
    offer.mutable_clip_offer()->mutable_formats()->push_back(format);
    if (!co_await c.send(offer)) co_return "send offer";
    auto request = co_await wait_for(c, clock, [](const HostMessage& m) { return m.has_clip_request(); });
    if (!request) co_return "no clipboard request";
    seen->clip_request = request->clip_request();
    auto blob = co_await link->open_uni(0);
    if (!blob) co_return "no blob stream";
    kova::v1::StreamOpen header;
    header.set_kind(kova::v1::StreamKind::STREAM_KIND_BLOB);
    // Ties the blob to the request the host made; the offer's own id is not used here.
    header.mutable_blob()->set_request_id(request->clip_request().id());
    header.mutable_blob()->set_mime("image/png");
    header.mutable_blob()->set_size(png.size());
    Bytes body = stream_open(header);
    body.insert(body.end(), png.begin(), png.end());
    if (!co_await write_all(**blob, body)) co_return "blob write";
    (void)(*blob)->finish();

    // Video: the stream is announced before its frames, and again after
    // its encoder restarted at another size.
    kova::v1::ViewerMessage select;
    // Display 1 is the id that agent_layout() gives.
    select.mutable_select_displays()->add_ids(1);
    if (!co_await c.send(select)) co_return "send select";
    auto start = co_await wait_for(c, clock, [](const HostMessage& m) { return m.has_video_start(); });
    if (!start) co_return "no video start";
    // The first announcement is consumed before the restart is set off, so the second wait can
    // only be met by a new one.
    seen->video.push_back(start->video_start());
    (*restart)();
    auto again = co_await wait_for(c, clock, [](const HostMessage& m) { return m.has_video_start(); });
    if (!again) co_return "no second video start";
    seen->video.push_back(again->video_start());

    // A message the session does not take is counted.
    kova::v1::ViewerMessage wake;
    wake.mutable_wake();
    if (!co_await c.send(wake)) co_return "send wake";
    co_return "";
  };
  // The agent's encoder restarts the stream it runs at 1280 x 720.
  *restart = [&host] {
    std::optional<msg::StartStream> started;
    for (const auto& m : host.agent->received()) {
      // Keeps going to the end, so the latest StartStream wins.
      if (const auto* s = std::get_if<msg::StartStream>(&m)) started = *s;
    }
    // With no stream to restart nothing is sent, and the script then fails waiting for the second
    // announcement.
    if (!started) return;
    // Repeats the stream and epoch the daemon asked for and changes the size, which is why the
    // second announcement is expected to differ from the first only there.
    host.agent->send(msg::StreamStarted{started->config.stream, started->config.epoch, 1, 1, 8, false, 1280, 720,
                                        "fake encoder", false});
  };
  o.stay = 300ms;
  const auto report = host.view(std::move(o));
  ASSERT_TRUE(report.ok()) << report.failure;

  // SessionReady: the Mac's facts and its display as the agent described it.
  ASSERT_TRUE(report.ready);
  // The expected facts come from the same helper functions at run time, so the test holds on
  // whatever machine runs it.
  EXPECT_EQ(report.ready->hostname(), paths::local_host_name());
  EXPECT_EQ(report.ready->os_username(), netstart::account_name(host.uid).value_or(""));
  EXPECT_FALSE(report.ready->os_version().empty());
  EXPECT_EQ(report.ready->mac_addresses(), netstart::mac_addresses());
  ASSERT_EQ(report.ready->layout().displays().size(), 1u);
  EXPECT_EQ(report.ready->layout().displays()[0], agent_layout().displays()[0]);

  // The terminal ran and was kept in the daemon's registry.
  ASSERT_TRUE(seen->opened && seen->opened->has_opened());
  EXPECT_EQ(seen->kept_terminals, 1u);
  EXPECT_NE(seen->terminal.find("kova"), std::string::npos) << seen->terminal;

  // The image reached the Mac's clipboard as the same bytes.
  ASSERT_TRUE(seen->clip_request);
  EXPECT_EQ(seen->clip_request->mime(), "image/png");
  // The write passes through the hub to the agent on other threads, so it may land only after the
  // viewer's session has ended.
  ASSERT_TRUE(eventually([&] { return !host.clipboard_writes().empty(); }));
  const auto writes = host.clipboard_writes();
  ASSERT_EQ(writes.back().items.size(), 1u);
  EXPECT_EQ(writes.back().items[0].mime, "image/png");
  EXPECT_EQ(writes.back().items[0].data, png);

  // The video stream as the agent reported it, then its restart.
  ASSERT_EQ(seen->video.size(), 2u);
  std::optional<msg::StartStream> asked;
  for (const auto& m : host.agent->received()) {
    if (const auto* s = std::get_if<msg::StartStream>(&m)) asked = *s;
  }
  ASSERT_TRUE(asked);
  const auto& v = seen->video[0];
  EXPECT_EQ(v.display(), 1u);
  EXPECT_EQ(v.epoch(), asked->config.epoch);
  EXPECT_EQ(v.codec(), kova::v1::Codec::CODEC_H264);
  EXPECT_EQ(v.chroma(), kova::v1::Chroma::CHROMA_420);
  EXPECT_EQ(v.size().width(), 1920u);
  EXPECT_EQ(v.size().height(), 1080u);
  EXPECT_TRUE(v.ltr());
  EXPECT_TRUE(asked->config.always_set);  // long-term references asked of the encoder
  EXPECT_EQ(seen->video[1].stream(), v.stream());
  EXPECT_EQ(seen->video[1].epoch(), v.epoch());
  EXPECT_EQ(seen->video[1].size().width(), 1280u);
  EXPECT_EQ(seen->video[1].size().height(), 720u);

  // Polled because the wake message is the last thing the script sends, and the host may count it
  // only after the viewer has finished.
  ASSERT_TRUE(eventually([&] { return host.network->metrics->count("kova.session.dropped_control") >= 1; }));
}

// ---- kova sessions ---------------------------------------------------------------

// A control stream spoken by hand, for what the test viewer does not send: a
// hello that names a kova session.
class RawViewer {
 public:
  // Says hello naming `kova_session`, answers with the device grant and
  // reads up to SessionReady.
  boost::asio::awaitable<std::expected<kova::v1::SessionReady, std::string>> join(
      std::shared_ptr<kova_net::Link> link, const Bytes& kova_session, kova_rt::Clock& clock) {
    // The control stream is opened by the viewer and kept in the object, so the session stays up
    // after join() returns. The loop answers the host's hello with the grant method, stops at
    // SessionReady or a goodbye, and passes over other messages.
    auto halves = co_await link->open_bi(0);
    if (!halves) co_return std::unexpected(std::string("no control stream"));
    send_ = std::move(halves->first);
    recv_ = std::move(halves->second);
    kova::v1::ViewerMessage hello;
    auto* h = hello.mutable_hello();
    h->set_app_version("0.1.0");
    h->set_purpose(kova::v1::SessionPurpose::SESSION_PURPOSE_DESKTOP);
    h->set_display_name("joining viewer");
    h->set_features(features({kova::v1::Feature::FEATURE_SESSIONS}));
    // The id is raw bytes carried in a string field, not text.
    h->set_kova_session(std::string(kova_session.begin(), kova_session.end()));
    if (!co_await send(hello)) co_return std::unexpected(std::string("hello not sent"));
    const auto deadline = clock.now() + 10s;
    while (clock.now() < deadline) {
      auto m = co_await next();
      if (!m) co_return std::unexpected(m.error());
      if (m->has_hello()) {
        kova::v1::ViewerMessage reply;
        reply.mutable_auth()->set_method(kova::v1::AuthMethod::AUTH_METHOD_DEVICE_GRANT);
        if (!co_await send(reply)) co_return std::unexpected(std::string("auth not sent"));
      }
      if (m->has_goodbye()) co_return std::unexpected(std::string("goodbye: ") + m->goodbye().text().code());
      if (m->has_ready()) co_return m->ready();
    }
    co_return std::unexpected(std::string("no SessionReady"));
  }

 private:
  // Frames a message as stream_open() does its header: varint length, then the encoded body.
  boost::asio::awaitable<bool> send(const kova::v1::ViewerMessage& m) {
    const std::string body = m.encode(kova_wire::Profile::Strict);
    Bytes frame;
    std::uint64_t n = body.size();
    do {
      std::uint8_t b = n & 0x7f;
      n >>= 7;
      if (n) b |= 0x80;
      frame.push_back(b);
    } while (n);
    frame.insert(frame.end(), body.begin(), body.end());
    co_return co_await write_all(*send_, frame);
  }
  // Reads until the buffer holds at least `want` bytes. A read can bring more than was asked, and
  // the surplus stays in buffer_ for the next message. False means that the stream ended or failed
  // first.
  boost::asio::awaitable<bool> fill(std::size_t want) {
    while (buffer_.size() < want) {
      std::array<std::uint8_t, 4096> chunk{};
      auto r = co_await recv_->read(chunk);
      if (!r || *r == 0) co_return false;
      buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    co_return true;
  }
  boost::asio::awaitable<std::expected<HostMessage, std::string>> next() {
    // With an incomplete prefix it asks for one byte more and tries again. For a 300-byte message
    // whose prefix is 0xAC 0x02, having just the first byte leads to fill(2); the prefix then
    // reads as 2 bytes and length 300, and fill(302) brings in the whole frame.
    for (;;) {
      const auto prefix = kova_wire::read_length_prefix(buffer_.data(), buffer_.size(), 5);
      if (prefix.status == kova_wire::LengthPrefix::Status::Malformed) co_return std::unexpected(std::string("bad frame"));
      if (prefix.status == kova_wire::LengthPrefix::Status::Ok) {
        if (!co_await fill(prefix.bytes + prefix.length)) co_return std::unexpected(std::string("stream ended"));
        // Taken after fill(), which can grow the buffer and move its contents.
        const auto* at = buffer_.data() + prefix.bytes;
        auto m = HostMessage::decode(std::string_view(reinterpret_cast<const char*>(at), prefix.length),
                                     kova_wire::Profile::Preserving);
        // Removed only after decoding, which reads straight from the buffer, and also when
        // decoding failed, so the buffer again starts at a frame boundary.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(prefix.bytes + prefix.length));
        if (!m) co_return std::unexpected(std::string("undecodable frame"));
        co_return std::move(*m);
      }
      if (!co_await fill(buffer_.size() + 1)) co_return std::unexpected(std::string("stream ended"));
    }
  }

  std::unique_ptr<kova_net::LinkSend> send_;
  std::unique_ptr<kova_net::LinkRecv> recv_;
  Bytes buffer_;
};

// Two connections of one viewer naming the same kova session both land in
// it: the daemon gives its sessions the table of kova sessions, so the
// second one joins the session the first one made.
TEST(DaemonSessions, ASecondConnectionJoinsTheKovaSession) {
  DaemonHost host({});
  ASSERT_TRUE(host.start());
  const Bytes kova_id(16, 0x5a);
  struct Joined {
    // Starts out as an error, so if dialing fails the assertions report "not run" and not an empty
    // session.
    std::expected<kova::v1::SessionReady, std::string> first = std::unexpected(std::string("not run"));
    std::expected<kova::v1::SessionReady, std::string> second = std::unexpected(std::string("not run"));
    std::size_t connections = 0;
  };
  // Captures nothing: the host pointer and the id are parameters, which the coroutine keeps in its
  // own frame.
  auto both = [](DaemonHost* host, Bytes kova_id) -> boost::asio::awaitable<Joined> {
    Joined out;
    auto first_link = co_await host->dial();
    auto second_link = co_await host->dial();
    if (!first_link || !second_link) co_return out;
    RawViewer first, second;
    out.first = co_await first.join(first_link, kova_id, host->rt->clock());
    out.second = co_await second.join(second_link, kova_id, host->rt->clock());
    // Counted while both links are open. Two separate kova sessions would also add up to 2; it is
    // the `resumed` flags checked below that show the second connection joined the first one's
    // session.
    for (const auto& k : host->state->kova_sessions->list()) out.connections += k.connections.size();
    const std::uint8_t none = 0;
    first_link->close(0, std::span(&none, 0));
    second_link->close(0, std::span(&none, 0));
    // Gives the runtime time to send both closes before the links and viewers go out of scope.
    co_await kova_rt::sleep_for(host->rt->clock(), 50ms);
    co_return out;
  };
  const Joined joined = kova_rt::testing::run_on(host.rt->make_strand(), both(&host, kova_id));
  ASSERT_TRUE(joined.first) << joined.first.error();
  ASSERT_TRUE(joined.second) << joined.second.error();
  ASSERT_TRUE(joined.first->has_join());
  ASSERT_TRUE(joined.second->has_join());
  EXPECT_EQ(joined.first->join().kova_session(), std::string(kova_id.begin(), kova_id.end()));
  EXPECT_EQ(joined.second->join().kova_session(), joined.first->join().kova_session());
  // The first connection creates the session and so resumes nothing; the second finds it already
  // there.
  EXPECT_FALSE(joined.first->join().resumed());
  EXPECT_TRUE(joined.second->join().resumed());
  EXPECT_EQ(joined.connections, 2u);
}

}  // namespace
}  // namespace kova_host
