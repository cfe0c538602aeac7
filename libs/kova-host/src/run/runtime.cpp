#include "kova_host/run/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <set>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kova_host/broker.hpp"
#include "kova_host/file_replace.hpp"
#include "kova_host/run/host_context.hpp"
#include "kova_host/instance_lock.hpp"
#include "kova_host/local/api.hpp"
#include "kova_host/local/clients.hpp"
#include "kova_host/paths.hpp"
#include "kova_host/registration.hpp"
#include "kova_host/resources.hpp"
#include "kova_host/service/console.hpp"
#include "kova_host/service/server.hpp"
#include "kova_host/settings.hpp"
#include "kova_host/shared_ref.hpp"
#include "kova_host/spawn.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/own_file.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/signal_url.hpp"
#include "kova_rt/timer.hpp"
#include "kova_rt/utf8.hpp"
#include "kova_session/handshake/session_table.hpp"
#include "kova_session/host/viewer_sessions.hpp"
#include "kova_session/kept/kept_registry.hpp"
#include "kova_session/kept/kova_sessions.hpp"
#include "kova_trust/credentials/lockout.hpp"
#include "kova_trust/credentials/password_record.hpp"
#include "kova_trust/credentials/trusted_devices.hpp"
#include "kova_trust/crypto/random.hpp"
#include "kova_trust/state/trust_state.hpp"

namespace kova_host::runtime {

namespace {

constexpr kova_rt::log::Logger kRuntimeRunLog("kova_host::runtime");
constexpr std::chrono::seconds kNetworkCloseLimit{1};
constexpr std::chrono::milliseconds kSessionClosePoll{20};
// The viewers' notice while the agent that captures their displays does not answer.
constexpr std::string_view kAgentStalledNotice = "host.capture_failed: the agent is not responding";
// Once the pictures come again (from the agent started in its place, or from
// the same one that answers again).
constexpr std::string_view kCaptureRestartedNotice = "host.capture_restarted";
constexpr std::string_view kCaptureRestartedText = "The picture is back.";

// What a restart keeps of the resumable sessions, in the data folder: written
// by a daemon stopping to come back (SIGHUP), read once and removed by the
// next one.
constexpr std::string_view kKeptResumesFile = "resume-sessions";
constexpr off_t kMaxKeptResumes = 4 * 1024 * 1024;

// Files the resumable sessions the daemon before this one kept. Only a
// regular file of this user that nobody else may write is believed: an entry
// in it lets a viewer in without asking anyone.
void restore_resumes(kova_session::SessionTable& table, const std::filesystem::path& data_dir, kova_rt::Instant now) {
  const auto path = data_dir / std::string(kKeptResumesFile);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // A link in its place is nothing this daemon wrote (it replaces the
    // file, never links it): said, and not followed.
    if (errno == ELOOP) {
      kRuntimeRunLog.warn(fmt::format("{}: a symbolic link, not a file of this daemon's; no session from before the "
                                      "restart resumes",
                                      path.string()));
    }
    return;
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);  // its tokens serve once, also when reading fails
  struct stat st {};
  std::string bytes;
  bool trusted = ::fstat(fd, &st) == 0 && !kova_rt::own_file_fault(st) && st.st_size <= kMaxKeptResumes;
  if (trusted) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    trusted = ::read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  ::close(fd);
  if (!trusted) {
    kRuntimeRunLog.warn(fmt::format("{}: not a file of this daemon's; no session from before the restart resumes",
                                    path.string()));
    return;
  }
  const auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto away = std::chrono::system_clock::now() - written;
  if (!table.restore(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                     std::chrono::duration_cast<kova_rt::Duration>(away), now)) {
    kRuntimeRunLog.warn(fmt::format("{}: not a record of resumable sessions", path.string()));
    return;
  }
  kRuntimeRunLog.info("sessions from before the restart may resume", kova_rt::log::kv("entries", table.size()));
}

// Keeps the resumable sessions for the daemon that follows a restart.
void keep_resumes(const kova_session::SessionTable& table, const std::filesystem::path& data_dir, kova_rt::Instant now) {
  if (table.size() == 0) return;
  const auto path = data_dir / std::string(kKeptResumesFile);
  auto tmp = path;
  tmp += ".tmp";
  if (auto kept = replace_file(path, tmp, table.save(now)); !kept) {
    kRuntimeRunLog.warn(fmt::format("cannot keep the resumable sessions in {}: {}", path.string(), kept.error().message()));
    return;
  }
  kRuntimeRunLog.info("resumable sessions kept for the restart", kova_rt::log::kv("entries", table.size()));
}

std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The set is registered when made, so a signal sent once the run has said
// it is running is never lost; the waiting task owns it, and leaves the
// signal's number in `which`, which it shares with the run: a run ended
// early leaves the task behind. The child server hears of the stop first of
// all: a Ctrl-C at the terminal ends the children too, and their links break
// while the stop begins.
boost::asio::awaitable<void> wait_signals(std::unique_ptr<boost::asio::signal_set> signals,
                                          std::shared_ptr<std::atomic<int>> which,
                                          std::shared_ptr<service::ChildServer> children) {
  const int got = co_await signals->async_wait(boost::asio::use_awaitable);
  children->begin_stop();
  which->store(got);
}


}  // namespace

boost::asio::awaitable<void> shutdown_signal() {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(ex, SIGTERM, SIGINT);
  co_await signals.async_wait(boost::asio::use_awaitable);
}

std::vector<std::filesystem::path> own_paths(const RunOptions& options,
                                             const std::optional<std::filesystem::path>& executable) {
  std::vector<std::filesystem::path> paths{options.data_dir};
  if (!options.dev) paths.emplace_back(std::string(kSystemLogDir));
  if (options.bin_dir) paths.push_back(*options.bin_dir);
  if (executable) {
    std::optional<std::filesystem::path> bundle;
    for (auto p = executable->parent_path(); !p.empty(); p = p.parent_path()) {
      const auto name = p.filename().string();
      if (name.size() > 4 && name.front() != '.' && p.extension() == ".app") bundle = p;
      if (p == p.parent_path()) break;
    }
    paths.push_back(bundle ? *bundle : executable->parent_path());
  }
  return resources::normalise_roots(std::move(paths));
}

kova_rt::Duration next_retry(std::optional<kova_rt::Duration> last) {
  if (!last) return kFirstRetry;
  return std::min<kova_rt::Duration>(*last * 2, kLongestRetry);
}

boost::asio::awaitable<std::optional<netstart::NetworkHandles>> network_loop(NetworkStart start,
                                                                             kova_rt::JoinHandle<void>& stop,
                                                                             kova_rt::Clock& clock) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<kova_rt::Duration> delay;
  for (;;) {
    auto attempt = kova_rt::spawn(ex, start(), "network-start");
    auto raced = co_await kova_rt::select(stop.on_join(), attempt.on_join());
    if (raced.index() == 0) {
      (void)co_await attempt.shutdown();  // the partly built network goes
      co_return std::nullopt;
    }
    auto result = std::move(std::get<1>(raced));
    if (result && *result) co_return std::move(**result);
    const std::string why = result ? result->error() : std::string("the network start failed");
    delay = next_retry(delay);
    kRuntimeRunLog.error(fmt::format("network side not running: {}", why),
                         kova_rt::log::kv("retry_in", fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(*delay).count())));
    auto waited = co_await kova_rt::select(stop.on_join(), kova_rt::on_timeout(clock, *delay));
    if (waited.index() == 0) co_return std::nullopt;
  }
}

boost::asio::awaitable<ConsoleChoice> choose_console(bool dev, std::string broker_socket,
                                                     std::shared_ptr<kova_host_macos::ConsoleSource> system,
                                                     kova_rt::Clock& clock) {
  ConsoleChoice choice{std::move(system), std::nullopt};
  struct stat st {};
  if (dev || ::stat(broker_socket.c_str(), &st) != 0) co_return choice;
  auto link = co_await broker::connect(broker_socket, clock);
  if (!link) {
    kRuntimeRunLog.warn(fmt::format("broker: {}", link.error()));
    co_return choice;
  }
  auto console = std::make_shared<broker::BrokerConsole>();
  auto ex = co_await boost::asio::this_coro::executor;
  choice.broker_watch = kova_rt::spawn(ex, broker::watch(std::move(*link), std::move(broker_socket), console, clock),
                                       "broker-watch");
  choice.source = std::move(console);
  co_return choice;
}

boost::asio::awaitable<void> close_viewer_sessions(kova_session::ViewerSessions& sessions, bool restarting,
                                                   kova_rt::Clock& clock, kova_rt::Duration limit) {
  // A viewer whose handshake was under way when the stop began is listed
  // later: every look tells the sessions it has not told yet.
  std::set<kova_session::SessionKey> told;
  auto tell_new = [&] {
    std::vector<kova_session::SessionCommandSender> controls;
    sessions.visit([&](const kova_session::SessionKey& key, const kova_session::ViewerSessionEntry& entry) {
      if (entry.control && told.insert(key).second) controls.push_back(*entry.control);
      return true;
    });
    for (auto& control : controls) (void)control.try_send(kova_session::CommandHostStop{restarting});
  };
  tell_new();
  const kova_rt::Instant until = clock.now() + limit;
  while (sessions.size() != 0 && clock.now() < until) {
    co_await kova_rt::sleep_for(clock, std::min<kova_rt::Duration>(kSessionClosePoll, until - clock.now()));
    tell_new();
  }
  if (const auto left = sessions.size(); left != 0) {
    kRuntimeRunLog.warn("viewer sessions still open at the stop's limit", kova_rt::log::kv("sessions", left));
  }
}

boost::asio::awaitable<void> stop_daemon(service::AgentHub& hub, kova_rt::Clock& clock,
                                         std::function<boost::asio::awaitable<void>()> drop_network) {
  for (const auto& agent : *hub.directory()) {
    auto queue = agent.queue;
    (void)queue.try_send(service::msg::ServiceMessage{service::msg::Exit{}});
  }
  co_await kova_rt::sleep_for(clock, kStopGrace);
  if (drop_network) co_await drop_network();
}

boost::asio::awaitable<std::expected<void, RunError>> run(RunOptions options, kova_rt::Runtime& rt,
                                                          kova_host_macos::Platform platform) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Listen for the stop signals from the start: one that comes early is
  // kept by the set until the network loop waits for it.
  auto signals = std::make_unique<boost::asio::signal_set>(ex, SIGTERM, SIGINT, kRestartSignal);
  auto stop_signal = std::make_shared<std::atomic<int>>(0);

  // 1. The data directory, and this daemon the only one on it.
  if (auto made = create_dir_all(options.data_dir); !made) {
    co_return std::unexpected(
        RunError{fmt::format("{}: cannot make the data folder: {}", options.data_dir.string(), made.error().message()), {}});
  }
  // One daemon per data folder, and none over a running one's sockets:
  // checked before anything of the folder or the sockets is touched.
  auto instance = InstanceLock::acquire(options.data_dir);
  if (!instance) co_return std::unexpected(RunError{instance.error(), {}});
  for (const auto& socket : {options.ipc, options.local_api}) {
    if (socket_in_use(socket)) {
      co_return std::unexpected(RunError{fmt::format("{}: another kova-hostd is listening there", socket.string()), {}});
    }
  }

  // Temporary files of replaces that a kill cut short serve nothing.
  (void)remove_stale_temps(options.data_dir);
  (void)remove_stale_temps(options.data_dir / "keys");
  (void)remove_stale_temp(settings::temp_path(options.config));

  // 2. Settings, then the trust state built on them. The settings are read
  // here, so that a bad file fails with the reader's own words; the loader is
  // handed the values already read.
  std::error_code looked;
  const bool settings_file = std::filesystem::exists(options.config, looked);
  auto read = settings::load_settings(options.config);
  if (!read) co_return std::unexpected(RunError{read.error().text, {}});
  // Once, which file the settings came from. A missing one means the
  // defaults, as on a first start; one named elsewhere that is not there is
  // more likely a mistyped path.
  const std::string config_text = options.config.string();
  const auto file = kova_rt::log::kv("file", config_text);
  if (settings_file) {
    kRuntimeRunLog.info("settings read", file);
  } else if (options.config.lexically_normal() == (options.data_dir / "host.toml").lexically_normal()) {
    kRuntimeRunLog.info("no settings file; the defaults apply", file);
  } else {
    kRuntimeRunLog.warn("settings file not found; the defaults apply", file);
  }
  // A signalling address of the file that the client cannot connect with
  // (edited by hand, or written by an older build) leaves signalling off,
  // said once here: every network start goes without it, and the local API
  // serves on so that the app can mend it.
  if (!options.signal_url && !read->signal_url.empty() && !kova_rt::parse_signal_url(read->signal_url)) {
    kRuntimeRunLog.error("signal_url is not a usable wss URL; signalling is off until it is changed",
                         kova_rt::log::kv("signal_url", read->signal_url), file);
  }
  kova_trust::TrustStateEnv env;
  env.admin = platform.admin;
  env.read_settings = [values = *read](const std::filesystem::path&)
      -> std::expected<kova_trust::TrustSettings, kova_trust::SettingsError> {
    return kova_trust::TrustSettings{values.approval_timeout_s, values.session_keep_s};
  };
  // The local clients are the daemon's one hub of local events.
  std::shared_ptr<local::LocalClients> made_clients;
  env.make_local_hub = [&made_clients](std::string boot_id) -> std::shared_ptr<kova_trust::LocalHub> {
    made_clients = std::make_shared<local::LocalClients>(std::move(boot_id));
    return made_clients;
  };
  auto loaded = kova_trust::load_trust_state(options.config, options.data_dir, rt.clock(), env);
  if (!loaded) co_return std::unexpected(RunError{std::string(kova_trust::to_string(loaded.error())), {}});
  const kova_trust::TrustState trust = std::move(*loaded);
  const auto local_clients = SharedRef<local::LocalClients>::of(std::move(made_clients));
  const auto settings_cell = SharedRef<settings::SettingsCell>::make(options.config, std::move(*read));

  // What the viewer sessions share across network starts, and the local API
  // lists: the sessions, the resumable ones (with those a restart kept), the
  // password lockout, the trusted devices, and the kova sessions, which
  // outlive single viewer connections.
  const auto viewer_sessions = SharedRef<kova_session::ViewerSessions>::make(trust.local_hub);
  const auto resume_table = SharedRef<kova_session::SessionTable>::make();
  restore_resumes(*resume_table, options.data_dir, rt.clock().now());
  const auto lockout = SharedRef<kova_trust::Lockout>::make();
  const auto trusted_devices = SharedRef<kova_trust::TrustedDevices>::make();
  const auto kova_sessions = SharedRef<kova_session::KovaSessionTable>::of(kova_session::KovaSessionTable::create(
      kova_session::KeptRegistry::process(), rt.clock(), std::chrono::seconds(trust.settings.session_keep_s),
      kova_trust::os_random_source()));
  // The registration as the local clients see it, and the signalling client
  // of the running network for their requests.
  const auto device_status = SharedRef<DeviceStatusCell>::make();
  const auto signal_slot = SharedRef<SignalSlot>::make();

  // The agent side: the agent hub, the resource sampler's
  // state and the context the child IPC server admits children with.
  const auto resource_state = SharedRef<resources::ResourcesState>::make();
  const auto hub = service::make_agent_hub(
      rt.make_strand(), rt.clock(), resource_state,
      service::ConsoleRecords{trust.host, trust.approvals});
  const auto hub_ref = SharedRef<service::AgentHub>::of(hub);
  const auto launch = std::make_shared<ipc::LaunchContext>();

  // 3. The product's own files, for the resource sampler.
  {
    auto roots = own_paths(options, own_executable());
    std::lock_guard lock(resource_state->m);
    resource_state->disk_roots = std::move(roots);
  }

  // 4. Whether agents started by launchd are admitted, before any child can
  // connect.
  launch->trust_launchd_agents.store(options.trust_launchd_agents);
  // The system's launcher starts an agent in every login session.
  if (options.trust_launchd_agents) hub->expect_agents(true);

  // 5. The child IPC socket and its accept loop.
  auto listener = service::bind_ipc_listener(ex, options.ipc);
  if (!listener) co_return std::unexpected(RunError{listener.error(), {}});
  auto ipc_listener = std::make_unique<boost::asio::local::stream_protocol::acceptor>(std::move(*listener));
  service::ChildServerDeps deps;
  deps.credentials = platform.peer_credentials;
  deps.signing = platform.code_signing;
  deps.console = platform.console;
  deps.clock = &rt.clock();
  deps.dev = options.dev;
  // A hung agent is noticed, its viewers told, and it is ended to be started
  // again; its sessions stay for the agent that follows.
  deps.liveness = service::AgentLiveness{};
  deps.liveness->on_holder_stalled = [sessions = viewer_sessions](std::uint64_t) {
    kova::v1::Notice notice;
    notice.set_level(kova::v1::NoticeLevel::NOTICE_LEVEL_WARNING);
    notice.mutable_text()->set_code(std::string(kAgentStalledNotice));
    kova::v1::Notice back;
    back.set_level(kova::v1::NoticeLevel::NOTICE_LEVEL_INFO);
    back.mutable_text()->set_code(std::string(kCaptureRestartedNotice));
    back.mutable_text()->set_fallback(std::string(kCaptureRestartedText));
    std::vector<kova_session::SessionCommandSender> controls;
    sessions->visit([&](const kova_session::SessionKey&, const kova_session::ViewerSessionEntry& entry) {
      if (entry.control) controls.push_back(*entry.control);
      return true;
    });
    for (auto& control : controls) (void)control.try_send(kova_session::CommandNotice{notice, back});
  };
  auto server = std::make_shared<service::ChildServer>(hub, launch, std::move(deps));
  auto ipc_task = kova_rt::spawn(ex, service::accept_children(server, *ipc_listener), "ipc-accept");

  // 6. The broker tells who owns the console, when it is there.
  auto console = co_await choose_console(options.dev, std::string(broker::kBrokerSocket), platform.console, rt.clock());

  // The console arbiter follows the console from here on.
  auto follow = kova_rt::spawn(
      ex, service::console::follow_console(service::console::kFollowPeriod, hub, console.source),
      "console-follow");

  // 7, 8. The local API over the agent side: its snapshot republishers, the
  // control socket's listener and the kova sessions task.
  local::LocalApi local_api(ex, options,
                            local::LocalApiInputs{.trust = trust,
                                                  .settings = settings_cell,
                                                  .hub = hub_ref,
                                                  .clients = local_clients,
                                                  .viewer_sessions = viewer_sessions,
                                                  .kova_sessions = kova_sessions,
                                                  .device_status = device_status,
                                                  .signal = signal_slot},
                            platform, rt);

  // 9. The children, each supervised: the agent and the worker.
  std::vector<kova_rt::JoinHandle<void>> children;
  if (options.spawn_children) {
    const auto tunnel_allow = settings_cell->settings().tunnel_allow;
    // The worker binds its socket in a folder of ours; with the IPC socket
    // elsewhere nothing else makes that folder. Without it the worker cannot
    // listen, which its supervision then reports.
    const auto worker_folder = spawn::worker_socket_path(options).parent_path();
    std::error_code made;
    std::filesystem::create_directories(worker_folder, made);
    if (made) kRuntimeRunLog.error(fmt::format("cannot make {}: {}", worker_folder.string(), made.message()));
    auto specs = spawn::daemon_children(options, paths::child_program("kova-agent", options.bin_dir),
                                        paths::child_program("kova-worker", options.bin_dir), tunnel_allow,
                                        launch);
    // The agent about to start serves the console's user: a viewer coming
    // before it holds the console waits for it.
    if (::access(specs.agent.program.c_str(), X_OK) == 0) hub->expect_agents(true);
    children.push_back(spawn::build_child(ex, std::move(specs.agent), rt.clock()));
    children.push_back(spawn::build_child(ex, std::move(specs.worker), rt.clock()));
  }

  // 10. In development, the host password from KOVA_HOST_DEV_PASSWORD.
  if (options.dev) {
    const char* value = std::getenv("KOVA_HOST_DEV_PASSWORD");
    if (value != nullptr && *value != '\0' && kova_rt::valid_utf8(value)) {
      const std::string password = value;
      auto credentials = trust.credentials;
      // A named job: a lambda temporary inside co_await is destroyed twice by this compiler.
      auto job = [credentials, password] {
        return kova_trust::write_password_record(
            *credentials, kova_trust::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(password.data()),
                                                       password.size()));
      };
      auto written = co_await rt.spawn_blocking(job);
      if (!written) co_return std::unexpected(RunError{std::string(kova_trust::to_string(written.error())), {}});
      kRuntimeRunLog.warn("development password set from KOVA_HOST_DEV_PASSWORD");
    }
  }

  // 11. Running: the children may connect, the local clients are served.
  kRuntimeRunLog.info("kova-hostd running", kova_rt::log::kv("ipc", options.ipc.string()));

  // 12. The network over the agent side and the local API, its start retried
  // until it runs, raced against one stop signal.
  auto stop = kova_rt::spawn(ex, wait_signals(std::move(signals), stop_signal, server), "shutdown-signal");
  const netstart::NetstartEnv net_env{.rt = rt};
  const netstart::NetworkInputs network_inputs{.trust = trust,
                                               .settings = settings_cell,
                                               .hub = hub_ref,
                                               .host_view = SharedRef<HostStateView>::of(hub_view(hub)),
                                               .resources = resource_state,
                                               .local = local_api.front(),
                                               .device_status = device_status,
                                               .signal = *signal_slot,
                                               .viewer_sessions = viewer_sessions,
                                               .resume_table = resume_table,
                                               .kova_sessions = kova_sessions,
                                               .lockout = lockout,
                                               .trusted_devices = trusted_devices};
  const NetworkStart start = [options, network_inputs, net_env]() {
    return netstart::run(options, network_inputs, net_env);
  };
  auto network = co_await network_loop(start, stop, rt.clock());
  if (network && options.dev) {
    // How to connect, on standard output whatever the log filter lets
    // through: scripts/dev-run and the person at the terminal read it.
    std::printf("development host port=%u host_key=%s\n", static_cast<unsigned>(network->port),
                hex(trust.identity->key_digest()).c_str());
    std::fflush(stdout);
  }
  if (network) (void)co_await stop.join();

  // The stop.
  const bool restarting = stop_signal->load() == kRestartSignal;
  kRuntimeRunLog.info("stopping", kova_rt::log::kv("restart", restarting));
  // No child is started again from here on.
  for (auto& child : children) child.abort();
  follow.abort();
  if (console.broker_watch) console.broker_watch->abort();
  local_api.stop();  // no new local client from here on
  // No new viewer from here on: a viewer told to come back must not find
  // the stopping host still admitting it, and spend its resume token there.
  // The endpoint refuses it outright, handshakes in progress included, so
  // that it tries again until the next host answers.
  if (network && network->endpoint) network->endpoint->stop_admitting();
  if (network && network->accept) {
    (void)co_await network->accept->shutdown();
    network->accept.reset();
  }
  // The viewers first, while their agent still serves: each hears why.
  co_await close_viewer_sessions(*viewer_sessions, restarting, rt.clock(), kSessionCloseLimit);
  // A restart's goodbye lets the viewers come back: the next daemon knows them.
  if (restarting) keep_resumes(*resume_table, options.data_dir, rt.clock().now());
  co_await stop_daemon(*hub, rt.clock(), [&]() -> boost::asio::awaitable<void> {
    if (!network) co_return;
    auto closing = kova_rt::spawn(ex, netstart::stop(std::move(*network)), "network-stop");
    if (auto r = co_await closing.join_for(rt.clock(), kNetworkCloseLimit); !r) (void)co_await closing.shutdown();
    network.reset();
  });
  (void)co_await ipc_task.shutdown();
  kRuntimeRunLog.info("kova-hostd stopped", kova_rt::log::kv("restart", restarting));
  co_return std::expected<void, RunError>{};
}

}  // namespace kova_host::runtime
