/*
 * Runs a command-line tool and waits for it, blocking the calling thread. An exit status is
 * returned as a value even when it is not 0; errors are kept for a tool that did not start, could
 * not be waited for or was ended by a signal.
 */
#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <fmt/format.h>

#include "kova_host_kit/platform/tool_runner.hpp"

extern char** environ;

namespace kova_host_kit::platform {
namespace {

class LinuxToolRunner final : public ToolRunner {
 public:
  std::expected<int, std::string> run(const std::string& path, const std::vector<std::string>& arguments) override {
    std::vector<char*> argv;
    // Two extra places: the path as argv[0] and the closing null pointer.
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The tool gets no input and its output is discarded.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, so rc is what gets
    // translated.
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(fmt::format("waiting for it failed: {}", std::strerror(errno)));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::unexpected(fmt::format("ended by signal {}", WTERMSIG(status)));
  }
};

}  // namespace

ToolPaths linux_tool_paths() { return ToolPaths{.launch = "/usr/bin/systemctl", .permission_reset = {}, .quarantine_clear = {}}; }

std::unique_ptr<ToolRunner> make_linux_tool_runner() { return std::make_unique<LinuxToolRunner>(); }

}  // namespace kova_host_kit::platform
