// Running the platform's command-line tools (the launch tool, the privacy
// reset, the quarantine removal) and waiting for them. The tools' places are
// data, so tests point them anywhere and platforms without a tool leave it out.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kova_rt/expected.hpp"

namespace kova_host_kit::platform {

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Starts `path` with `arguments`, its standard output and error on the null
  // device, and waits until it exits. Returns its exit status, or the reason
  // it could not be started (or was ended by a signal) as a readable text.
  [[nodiscard]] virtual std::expected<int, std::string> run(const std::string& path,
                                                            const std::vector<std::string>& arguments) = 0;
};

// Where the tools are. An absent tool has no equivalent on this platform and
// the step that would run it is skipped.
struct ToolPaths {
  // Looks at, restarts and stops the host service's job.
  std::string launch;
  // Resets the privacy permissions of one code-signing identifier.
  std::optional<std::string> permission_reset;
  // Removes the download quarantine from a folder tree.
  std::optional<std::string> quarantine_clear;
};

// The tools of this platform: `systemctl` for the launch tool; neither
// privacy permissions nor a quarantine exist here.
ToolPaths linux_tool_paths();

// Runs tools as child processes (posix_spawn and waitpid).
std::unique_ptr<ToolRunner> make_linux_tool_runner();

}  // namespace kova_host_kit::platform
