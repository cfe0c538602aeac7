#include "kova_agent/entry.hpp"

#include <fcntl.h>
#include <malloc.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kova_agent/args.hpp"
#include "kova_agent/link.hpp"
#include "kova_agent/fake_platform.hpp"
#include "kova_agent/mac_platform.hpp"
#include "kova_host_macos/agent_ports.hpp"
#include "kova_host_macos/platform.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/runtime.hpp"

namespace kova_agent {

namespace {

void print(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// The platform over what the platform layer makes for an agent: the
// console (this process's own login session standing in when the machine
// shows no console session at all, as the daemon does in development, so
// that leases do not end at once), capture, input, the clipboard, sound
// (voice on the sink named by KOVA_VOICE_SINK, else the default sink) and
// permissions. Without a display server the agent still runs; its capture
// starts fail with the reason.
std::shared_ptr<AgentPlatform> make_platform(const kova_rt::Clock& clock, std::shared_ptr<kova_host_macos::Qos> qos) {
  kova_host_macos::AgentPortOptions options;
  options.console.own_session_stands_in = true;
  if (const char* sink = std::getenv("KOVA_VOICE_SINK")) options.voice_sink = sink;
  return make_mac_platform(kova_host_macos::make_agent_ports(options), ::geteuid(), clock,
                           [qos] { qos->raise_user_interactive(); });
}

boost::asio::awaitable<int> run_program(kova_rt::Runtime& rt, std::shared_ptr<kova_host_macos::Qos> qos,
                                        std::vector<std::string_view> argv) {
  kova_rt::log::init_from_env();
  auto parsed = parse_agent_args(std::span<const std::string_view>(argv).subspan(1));
  if (auto* exit = std::get_if<ArgsExit>(&parsed)) {
    if (!exit->out.empty()) print(stdout, exit->out);
    if (!exit->err.empty()) print(stderr, exit->err);
    co_return exit->status;
  }
  AgentArgs args = std::move(std::get<AgentArgs>(parsed));

  // Standard input is read to its end (or eight lines), whatever the options say.
  auto lines = co_await rt.spawn_blocking([] { return read_input_lines(STDIN_FILENO); });
  std::optional<LaunchCapability> capability = parse_capability(lines);

  std::optional<ConsoleSession> claimed;
  if (args.fake_session) {
    if (auto s = parse_fake_session(*args.fake_session)) claimed = ConsoleSession{0, s->session_id, s->uuid, true};
  }

  std::shared_ptr<AgentPlatform> platform;
  if (args.fake) {
    const SyntheticSize size = parse_synthetic_size(std::getenv("KOVA_SYNTHETIC_SIZE"));
    auto encoder = args.synthetic_vt ? kova_host_macos::make_encoder_backend() : nullptr;
    platform = std::make_shared<fake::FakePlatform>(size.width, size.height, std::move(encoder), std::move(claimed));
  } else {
    platform = make_platform(rt.clock(), qos);
  }

  PoolRunner blocking(rt.blocking_pool(), [qos] { qos->raise_user_interactive(); });
  RunArgs run_args{std::move(args.ipc), std::move(platform), static_cast<std::uint32_t>(::geteuid()),
                   capability, args.login_window ? ChildKind::Login : ChildKind::Gui};
  LinkEnv env{rt.executor(), &rt.clock(), &blocking, std::random_device{}()};
  auto result = co_await run(std::move(run_args), env);
  if (!result) {
    print(stderr, fmt::format("kova-agent: {}\n", result.error()));
    co_return 1;
  }
  co_return 0;
}

}  // namespace

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = ::open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  keep_frame_memory();
  kova_host_macos::name_main_thread();
}

void keep_frame_memory() {
  ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
  // A thread's own arena never gives its free top back, not even to a trim:
  // with one arena per encoder thread, every stream that ever ran left its
  // frames' memory behind. Two arenas serve the threads, and the loop hands
  // the free memory back once the streams are over.
  ::mallopt(M_ARENA_MAX, 2);
#if defined(__linux__)
  // The encoder asks for huge pages on its buffers, and the flag stays on the
  // arena once they are freed: after the trim the kernel's background
  // collapsing filled each 2 MiB range that kept one page back to the whole
  // huge page, so the memory handed back returned within a minute with no
  // stream running. The helper commands the agent starts inherit the
  // setting; they lose nothing by it.
  ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
#endif
}

int main(int argc, char** argv) {
  // The probe a parent runs in a fresh process: nothing else is looked at.
  if (argc >= 2 && std::string_view(argv[1]) == "--check-screen") return screen_capture_preflight() ? 0 : 1;

  auto qos = kova_host_macos::make_qos();
  qos->raise_user_interactive();
  kova_rt::RuntimeConfig config;
  config.workers = 2;
  config.before_first_wait = [qos] { qos->raise_user_interactive(); };
  auto rt = kova_rt::Runtime::create(std::move(config));
  if (!rt) {
    print(stderr, fmt::format("kova-agent: runtime: {}\n", rt.error().message()));
    return 1;
  }
  std::vector<std::string_view> args(argv, argv + argc);
  try {
    return (*rt)->block_on(run_program(**rt, qos, std::move(args)));
  } catch (const std::exception& e) {
    print(stderr, fmt::format("kova-agent: {}\n", e.what()));
    return 1;
  }
}

}  // namespace kova_agent
