// Power actions (`kova_agent::power_action`): sign out,
// restart and shut down through a system tool, run and waited for on the
// caller's thread (the request job, never the message loop's task).
//
// This build's tools: sign-out is `/bin/loginctl terminate-user {uid}`
// (launchctl's "bootout gui/{uid}" on the Mac), restart and shut-down are
// `/sbin/shutdown -r now` and `/sbin/shutdown -h now`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kova_host_macos/command.hpp"
#include "kova_host_macos/platform_error.hpp"

namespace kova_agent {

// The tool a power action runs.
struct PowerCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const PowerCommand&) const = default;
};

// The command of action 2 (sign out), 3 (restart) or 4 (shut down); none for
// the others.
[[nodiscard]] std::optional<PowerCommand> power_command(std::int32_t action, std::uint32_t uid);

// Carries out `action` (a `kova.v1` PowerAction value) for the user `uid`:
// 0 "no power action", 1 "lock goes through the console agent", 5 and above
// "Ctrl+Alt+Del is Windows-only" (all `Unsupported`); 2 to 4 run their tool,
// which must exit with status 0 (`Failed` with the system's error text, or
// "{program} exited with {status}").
[[nodiscard]] std::expected<void, kova_host_macos::AgentError> power_action(std::int32_t action, std::uint32_t uid,
                                                                            kova_host_macos::CommandPort& commands);

}  // namespace kova_agent
