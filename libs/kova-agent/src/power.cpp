/*
 * Turns a numeric power action into a system command and runs it: power_action refuses the numbers
 * that have no command, takes program and arguments from power_command and hands them to the given
 * CommandPort.
 */
#include "kova_agent/power.hpp"

#include <fmt/format.h>

namespace kova_agent {

using kova_host_macos::AgentError;

// Action 2 with uid 1000 gives loginctl terminate-user 1000, which ends that user's sessions.
std::optional<PowerCommand> power_command(std::int32_t action, std::uint32_t uid) {
  switch (action) {
    case 2: return PowerCommand{"/bin/loginctl", {"terminate-user", std::to_string(uid)}};
    case 3: return PowerCommand{"/sbin/shutdown", {"-r", "now"}};
    case 4: return PowerCommand{"/sbin/shutdown", {"-h", "now"}};
    default: return std::nullopt;
  }
}

std::expected<void, AgentError> power_action(std::int32_t action, std::uint32_t uid,
                                             kova_host_macos::CommandPort& commands) {
  if (action == 0) return std::unexpected(AgentError::unsupported("no power action"));
  if (action == 1) return std::unexpected(AgentError::unsupported("lock goes through the console agent"));
  const auto command = power_command(action, uid);
  if (!command) return std::unexpected(AgentError::unsupported("Ctrl+Alt+Del is Windows-only"));
  // No result means that the command could not be run; a result without success names the program
  // and how it ended.
  const auto ran = commands.run(command->program, command->args);
  if (!ran) return std::unexpected(AgentError::failed(ran.error()));
  if (!ran->success()) return std::unexpected(AgentError::failed(fmt::format("{} exited with {}", command->program, ran->text())));
  return {};
}

}  // namespace kova_agent
