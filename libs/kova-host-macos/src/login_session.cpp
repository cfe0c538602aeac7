// The console watch thread and the Screen Recording probe.
#include "kova_host_macos/login_session.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

// POSIX has the program declare `environ` itself; the probe hands it on so that its child gets
// this process's environment.
extern char** environ;

namespace kova_host_macos::console {

namespace {
constexpr std::string_view kConsoleWatchThread = "kova-console-watch";
}  // namespace

// Blocks until the watch says whether it is armed, and returns that answer. A null port, a thread
// that cannot start and a watch that ends without an answer all give false. The detached thread
// owns the port from then on.
bool start_console_watch(std::shared_ptr<LoginSessionPort> port, std::function<void()> on_change) {
  if (!port) return false;
  auto report = std::make_shared<std::promise<bool>>();
  auto reported = report->get_future();
  try {
    std::thread([port = std::move(port), on_change = std::move(on_change), report]() mutable {
      // Linux keeps 15 characters of a thread's name.
      pthread_setname_np(pthread_self(), std::string(kConsoleWatchThread).substr(0, 15).c_str());
      // Shared, because a once_flag cannot be copied and the report function can. A second
      // set_value would throw, so later reports are dropped.
      auto once = std::make_shared<std::once_flag>();
      port->watch_console_user(std::move(on_change), [report, once](bool armed) {
        std::call_once(*once, [&] { report->set_value(armed); });
      });
      // A watch that ends without reporting breaks the promise when `report`
      // goes with this thread (its report function may still hold a copy).
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  // The thread has its own copy. If this one stayed, a watch that ended silently would leave the
  // promise alive and get() would wait for ever.
  report.reset();
  try {
    return reported.get();
  } catch (const std::future_error&) {
    return false;
  }
}

// Asks by running the executable with --check-screen: exit code 0 is Granted, another code
// NotGranted. A failed spawn or wait, or a child ended by a signal, tells nothing and gives
// Unknown.
ProbeAnswer probe_screen_permission(const std::filesystem::path& executable) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return ProbeAnswer::Unknown;
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  const std::string path = executable.string();
  std::string arg0 = path;
  char arg1[] = "--check-screen";
  char* argv[] = {arg0.data(), arg1, nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return ProbeAnswer::Unknown;
  int status = 0;
  for (;;) {
    // An interrupted wait is tried again, which also reaps the child.
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return ProbeAnswer::Unknown;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? ProbeAnswer::Granted : ProbeAnswer::NotGranted;
  return ProbeAnswer::Unknown;
}

std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace kova_host_macos::console
