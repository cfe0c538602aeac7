#include "kova_agent/entry.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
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
#include "kova_host_macos/clipboard.hpp"
#include "kova_host_macos/encode/x264_backend.hpp"
#include "kova_host_macos/linux/pulse_audio.hpp"
#include "kova_host_macos/linux/x11_capture.hpp"
#include "kova_host_macos/linux/x11_display.hpp"
#include "kova_host_macos/linux/x11_pasteboard.hpp"
#include "kova_host_macos/permission_requests.hpp"
#include "kova_host_macos/platform.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/runtime.hpp"

namespace kova_agent {

namespace {

using namespace kova_host::agent;

void print(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// The clipboard on the X server's CLIPBOARD selection (in memory without
// one), sound on PulseAudio (voice on the sink named by KOVA_VOICE_SINK, else
// the default sink), permissions as this machine grants them.
void add_request_ports(MacPorts& ports, std::shared_ptr<kova_host_macos::display::DisplayPort> displays) {
  if (auto board = kova_host_macos::clipboard::make_x11_pasteboard("")) {
    ports.pasteboard = std::move(*board);
  } else {
    kova_rt::log::Logger("kova_host::agent").debug(fmt::format("clipboard kept in memory: {}", board.error()));
  }
  ports.permission_requests = kova_host_macos::permission_requests::make_request_port();
  ports.pane_opener = kova_host_macos::permission_requests::make_pane_opener();
  kova_host_macos::audio::PulseOptions pulse;
  if (const char* sink = std::getenv("KOVA_VOICE_SINK")) pulse.voice_sink = sink;
  ports.audio = kova_host_macos::audio::make_pulse_audio_devices(pulse);
  ports.system_audio = kova_host_macos::audio::make_pulse_system_audio_backend(displays, pulse);
  ports.displays = std::move(displays);
}

// The platform over this machine's X server and the software encoder. Without
// an X server the agent still runs; its capture starts fail with the reason.
std::shared_ptr<AgentPlatform> make_mac_platform(const kova_rt::Clock& clock,
                                                 std::shared_ptr<kova_host_macos::Qos> qos) {
  auto backend = kova_host_macos::capture::make_x11_capture_backend("");
  auto displays = kova_host_macos::display::make_x11_display_port("");
  std::string error;
  std::optional<mac_capture::CaptureDeps> deps;
  if (!backend) {
    error = backend.error().text();
  } else if (!displays) {
    error = displays.error().text();
  } else {
    deps = mac_capture::CaptureDeps{};
    deps->backend = std::move(*backend);
    deps->displays = std::shared_ptr<kova_host_macos::display::DisplayPort>(std::move(*displays));
    deps->make_encoder =
        mac_capture::encoder_factory(std::shared_ptr(kova_host_macos::encode::make_x264_backend()), &clock);
    deps->clock = &clock;
    deps->raise_thread = [qos] { qos->raise_user_interactive(); };
  }
  // A machine whose login manager shows no console session at all (a bare X
  // server) lets the agent's own session stand in, as the daemon does in
  // development: otherwise every lease would end at once.
  kova_host_macos::PlatformOptions options;
  options.own_session_stands_in = true;
  MacPorts ports = make_mac_ports("");
  ports.clock = &clock;
  add_request_ports(ports, deps ? deps->displays : nullptr);
  return std::make_shared<MacPlatform>(kova_host_macos::make_console(options), ::geteuid(), std::move(deps),
                                       std::move(error), std::move(ports));
}

boost::asio::awaitable<int> run(kova_rt::Runtime& rt, std::shared_ptr<kova_host_macos::Qos> qos,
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
    platform = std::make_shared<fake::FakePlatform>(size.width, size.height, args.synthetic_vt, std::move(claimed));
  } else {
    platform = make_mac_platform(rt.clock(), qos);
  }

  PoolRunner blocking(rt.blocking_pool(), [qos] { qos->raise_user_interactive(); });
  RunArgs run_args{std::move(args.ipc), std::move(platform), static_cast<std::uint32_t>(::geteuid()),
                   capability, args.login_window ? ChildKind::Login : ChildKind::Gui};
  LinkEnv env{rt.executor(), &rt.clock(), &blocking, std::random_device{}()};
  auto result = co_await kova_host::agent::run(std::move(run_args), env);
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
  pthread_setname_np(pthread_self(), "main");
}

void keep_frame_memory() {
  ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
  // A thread's own arena never gives its free top back, not even to a trim:
  // with one arena per encoder thread, every stream that ever ran left its
  // frames' memory behind. Two arenas serve the threads, and the loop hands
  // the free memory back once the streams are over.
  ::mallopt(M_ARENA_MAX, 2);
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
    return (*rt)->block_on(run(**rt, qos, std::move(args)));
  } catch (const std::exception& e) {
    print(stderr, fmt::format("kova-agent: {}\n", e.what()));
    return 1;
  }
}

}  // namespace kova_agent
