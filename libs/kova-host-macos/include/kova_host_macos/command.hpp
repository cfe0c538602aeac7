// Running a system tool and waiting for it: the power actions (sign out,
// restart, shut down) and other requests that hand work to a program.
//
// The program runs with the caller's standard streams and is waited for.
// Linux stand-in: posix_spawn and waitpid (src/linux/command_linux.cpp);
// tests use kova_test::FakeCommandPort, which records and answers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace kova_host_macos {

// How a program ended.
struct CommandExit {
  enum class Kind : std::uint8_t { Exited, Signalled };
  Kind kind = Kind::Exited;
  int code = 0;  // the exit status, or the signal number

  bool success() const { return kind == Kind::Exited && code == 0; }
  // The system's text of the status: "exit status: 1", "signal: 9 (Killed)".
  [[nodiscard]] std::string text() const;

  bool operator==(const CommandExit&) const = default;
};

class CommandPort {
 public:
  virtual ~CommandPort() = default;

  // Runs `program` (a path) with `args` and waits for it; the operating
  // system's error text when it cannot be started or waited for.
  [[nodiscard]] virtual std::expected<CommandExit, std::string> run(const std::string& program,
                                                                    const std::vector<std::string>& args) = 0;
};

// The command runner of this build.
[[nodiscard]] std::shared_ptr<CommandPort> make_command_port();

}  // namespace kova_host_macos
