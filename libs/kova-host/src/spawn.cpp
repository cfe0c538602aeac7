#include "kova_host/spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kova_rt/log.hpp"
#include "kova_rt/timer.hpp"

extern char** environ;

namespace kova_host::spawn {

namespace asio = boost::asio;

namespace {

const kova_rt::log::Logger kSpawnLog("kova_host::runtime");

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

struct Started {
  pid_t pid = -1;
  int stdin_fd = -1;  // the daemon's end of the child's standard input
  int pidfd = -1;
};

struct StartFailure {
  std::string text;
  int error = 0;  // the system error of the start, 0 for a failure after it
};

// Starts the program with a fresh pipe as standard input; standard output and
// error, environment, working directory and process group are inherited.
// Nothing else is: the daemon's listening sockets and links stay its own.
std::expected<Started, StartFailure> start_process(const ChildSpec& spec) {
  const std::string program = spec.program.string();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const int error = errno;
    return std::unexpected(StartFailure{fmt::format("{}: {}", program, errno_text(error)), error});
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<std::string> args;
  args.push_back(program);
  args.insert(args.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // A bare name is looked up through PATH, as the daemon's resolution intends.
  const int error = program.find('/') == std::string::npos
                        ? ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                        : ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  if (error != 0) {
    ::close(pipe_fds[1]);
    return std::unexpected(StartFailure{fmt::format("{}: {}", program, errno_text(error)), error});
  }
  // The exit is learnt from a process descriptor that becomes readable.
  Started s{pid, pipe_fds[1], static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  return s;
}

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

// Waits, without holding a thread, until the child has exited, and collects
// it. The outcome in its log form: the wait status, or the wait's error.
asio::awaitable<std::string> wait_exit(pid_t pid, int pidfd) {
  if (pidfd >= 0) {
    asio::posix::stream_descriptor exit_fd(co_await asio::this_coro::executor, pidfd);
    boost::system::error_code ec;
    co_await exit_fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
  int status = 0;
  for (;;) {
    // With a pidfd the child has exited and this returns at once; without one
    // (a kernel before 5.3) the status is polled.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) co_return wait_status_text(status);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) co_return fmt::format("wait failed: {}", errno_text(errno));
    asio::steady_timer poll(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await poll.async_wait(asio::use_awaitable);
  }
}

// A child let go after a failed hand-over is still collected once it exits.
void reap_in_background(asio::any_io_executor executor, pid_t pid, int pidfd) {
  asio::co_spawn(executor, [](pid_t p, int fd) -> asio::awaitable<void> { (void)co_await wait_exit(p, fd); }(pid, pidfd),
                 asio::detached);
}

}  // namespace

std::string stdin_payload(const ipc::auth::LaunchCapability& capability, const std::vector<std::string>& lines) {
  std::string out = ipc::auth::capability_hex(capability);
  for (const std::string& line : lines) {
    out += '\n';
    out += line;
  }
  out += '\n';
  return out;
}

std::string_view missing_child_effect(ipc::ChildKind kind) {
  switch (kind) {
    case ipc::ChildKind::Worker: return "file transfer is off";
    case ipc::ChildKind::Gui:
    case ipc::ChildKind::Login: return "viewers get no screen, input or sound";
  }
  return "its features are off";
}

asio::awaitable<void> spawn_child(ChildSpec spec, kova_rt::Clock& clock, kova_trust::RandomSource& random) {
  const auto executor = co_await asio::this_coro::executor;
  const std::string program = spec.program.string();
  const std::string_view kind = kova_wire::compact::ipc::to_string(spec.kind);
  // The failure last logged, when it was, and how often it came again since.
  std::string last_failure;
  kova_rt::Instant last_logged{};
  std::uint64_t repeats = 0;
  for (;;) {
    const std::uint32_t uid = ::geteuid();
    std::optional<std::string> failure;
    bool missing = false;
    auto started = start_process(spec);
    if (!started) {
      failure = started.error().text;
      missing = started.error().error == ENOENT;
    } else {
      const Started child = *started;
      ipc::auth::LaunchCapability capability{};
      if (auto drawn = random.fill(capability); !drawn) {
        ::close(child.stdin_fd);
        reap_in_background(executor, child.pid, child.pidfd);
        kSpawnLog.error(fmt::format("OS random source failed: {}", errno_text(drawn.error().os_error)),
                        kova_rt::log::kv("kind", kind));
        co_return;
      }
      // The record goes in before the child can read its capability, so a
      // child that connects at once finds it.
      spec.context->append(ipc::LaunchRecord{static_cast<std::uint32_t>(child.pid), uid, capability, spec.kind});
      const std::string payload = stdin_payload(capability, spec.stdin_lines);
      ::fcntl(child.stdin_fd, F_SETFL, ::fcntl(child.stdin_fd, F_GETFL) | O_NONBLOCK);
      asio::posix::stream_descriptor input(executor, child.stdin_fd);
      boost::system::error_code ec;
      const std::size_t written =
          co_await asio::async_write(input, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      boost::system::error_code ignored;
      input.close(ignored);
      int status = 0;
      if (ec || written != payload.size()) {
        failure = ec ? ec.message() : std::string("failed to write whole buffer");
        spec.context->forget(static_cast<std::uint32_t>(child.pid), capability);
        reap_in_background(executor, child.pid, child.pidfd);
      } else if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
        failure = "child exited at once";
        spec.context->forget(static_cast<std::uint32_t>(child.pid), capability);
        if (child.pidfd >= 0) ::close(child.pidfd);
      } else {
        const std::string outcome = co_await wait_exit(child.pid, child.pidfd);
        // No other process holds the capability once its child is gone.
        spec.context->forget(static_cast<std::uint32_t>(child.pid), capability);
        // Said once the restart is due: a child that Ctrl-C at the terminal
        // ended together with the daemon is not restarted, and the daemon's
        // stop ends this supervision within the delay.
        co_await kova_rt::sleep_for(clock, kRestartDelay);
        kSpawnLog.warn("child exited; restarting", kova_rt::log::kv("kind", kind), kova_rt::log::kv("status", outcome));
        continue;
      }
    }
    if (failure) {
      // Tried again every 200 ms, for as long as it fails; the log has the
      // first failure at once and then, while the same one repeats, one line
      // with its count at most every 10 s (each repeat at debug level): a
      // missing program as a warning that says what is off without it.
      const std::string text = fmt::format("cannot start {}: {}", program, *failure);
      const auto now = clock.now();
      const auto log_failure = [&](std::optional<std::uint64_t> again) {
        const auto fields = [&](auto&&... more) {
          if (missing) {
            kSpawnLog.warn(text, kova_rt::log::kv("kind", kind), kova_rt::log::kv("effect", missing_child_effect(spec.kind)),
                           more...);
          } else {
            kSpawnLog.error(text, kova_rt::log::kv("kind", kind), more...);
          }
        };
        if (again) {
          fields(kova_rt::log::kv("failed_again", *again));
        } else {
          fields();
        }
        last_logged = now;
      };
      if (text != last_failure) {
        log_failure(std::nullopt);
        last_failure = text;
        repeats = 0;
      } else {
        ++repeats;
        kSpawnLog.debug(text, kova_rt::log::kv("kind", kind));
        if (now - last_logged >= kFailureLogInterval) {
          log_failure(repeats);
          repeats = 0;
        }
      }
    } else {
      last_failure.clear();
      repeats = 0;
    }
    co_await kova_rt::sleep_for(clock, kRestartDelay);
  }
}

std::filesystem::path worker_socket_path(const RunOptions& options) {
  return options.data_dir / "run" / fmt::format("worker-{}.sock", ::geteuid());
}

DaemonChildren daemon_children(const RunOptions& options, const std::filesystem::path& agent_program,
                               const std::filesystem::path& worker_program,
                               const std::vector<std::string>& tunnel_allow,
                               std::shared_ptr<ipc::LaunchContext> context) {
  const std::string euid = std::to_string(::geteuid());
  ChildSpec agent{agent_program, {"--ipc", options.ipc.string()}, {}, ipc::ChildKind::Gui, context};
  if (options.fake_agent) {
    agent.arguments.push_back("--fake");
    if (options.synthetic_display) agent.arguments.push_back("--synthetic-vt");
  }
  ChildSpec worker{worker_program,
                   {"--ipc", options.ipc.string(), "--socket", worker_socket_path(options).string()},
                   {euid, fmt::format("{}", fmt::join(tunnel_allow, ","))},
                   ipc::ChildKind::Worker,
                   std::move(context)};
  return DaemonChildren{std::move(agent), std::move(worker)};
}

kova_rt::JoinHandle<void> build_child(asio::any_io_executor executor, ChildSpec spec, kova_rt::Clock& clock,
                                      kova_trust::RandomSource& random) {
  std::string name = fmt::format("spawn {}", spec.program.filename().string());
  return kova_rt::spawn(executor, spawn_child(std::move(spec), clock, random), std::move(name));
}

}  // namespace kova_host::spawn
