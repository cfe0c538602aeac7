// Linux stand-in of the command port: posix_spawn with the caller's standard
// streams, then waitpid.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kova_host_macos/command.hpp"

extern char** environ;

namespace kova_host_macos {
namespace {

class SpawnCommandPort final : public CommandPort {
 public:
  std::expected<CommandExit, std::string> run(const std::string& program,
                                              const std::vector<std::string>& args) override {
    // posix_spawn wants writable char pointers, so the program and arguments are copied first. All
    // copies must be in place before the pointers are taken, because a growing vector would move
    // the strings and leave argv dangling.
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (std::string& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The error comes back as the return value, not through errno. The program is taken as a path,
    // with no PATH search.
    if (const int e = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); e != 0)
      return std::unexpected(std::string(std::strerror(e)));
    int status = 0;
    // A signal handler can interrupt the wait. Giving up then would leave the child unreaped and
    // its exit unknown.
    for (;;) {
      if (::waitpid(pid, &status, 0) == pid) break;
      if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    }
    // Without WUNTRACED, waitpid reports only ended children, so whatever was not signalled has
    // exited.
    if (WIFSIGNALED(status)) return CommandExit{CommandExit::Kind::Signalled, WTERMSIG(status)};
    return CommandExit{CommandExit::Kind::Exited, WEXITSTATUS(status)};
  }
};

}  // namespace

std::string CommandExit::text() const {
  if (kind == Kind::Signalled) return fmt::format("signal: {} ({})", code, ::strsignal(code));
  return fmt::format("exit status: {}", code);
}

std::shared_ptr<CommandPort> make_command_port() { return std::make_shared<SpawnCommandPort>(); }

}  // namespace kova_host_macos
