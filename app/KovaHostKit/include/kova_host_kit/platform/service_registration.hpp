// Registration of the app's background jobs with the system: the host
// service's per-user agent, the agent of an older layout, and the app itself
// as a login item. Beside it, how the platform's launch tool addresses one
// job in the user's domain. On Linux an agent is a `systemd --user` unit and
// the login item an autostart desktop entry, both in the user's
// configuration folder; `systemctl --user` is the launch tool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova_rt/expected.hpp"

namespace kova_host_kit::platform {

class ToolRunner;

enum class ServiceStatus {
  not_registered,     // known to the app, not registered
  enabled,            // registered and allowed to run
  requires_approval,  // registered, waiting for the user to allow it
  not_found,          // the job's description is missing from the app
};

std::string_view status_name(ServiceStatus status);

// Registered: enabled or waiting for approval.
inline bool is_registered(ServiceStatus s) {
  return s == ServiceStatus::enabled || s == ServiceStatus::requires_approval;
}

// One job: an agent named by its job description ("<label>.plist"), or the
// app itself as a login item (no name).
struct ServiceJob {
  std::string agent;  // empty: the login item

  static ServiceJob login_item() { return {}; }
  bool is_login_item() const { return agent.empty(); }
  // The agent's name, or "login item".
  std::string description() const;
  friend bool operator==(const ServiceJob&, const ServiceJob&) = default;
};

enum class LaunchVerb {
  print,      // exit status 0 when the job is known to the user's domain
  bootout,    // stop the job and take it out of the domain
  kickstart,  // restart the job, ending a running instance first
};

// A launch-tool invocation; the tool's path is the runner's `launch` path.
struct LaunchCommand {
  std::vector<std::string> arguments;
  friend bool operator==(const LaunchCommand&, const LaunchCommand&) = default;
};

// "gui/<uid>/<label>": a job's service target in the graphical domain of `uid`.
std::string service_target(std::uint32_t uid, std::string_view label);

class ServiceRegistration {
 public:
  virtual ~ServiceRegistration() = default;
  // The job's current registration; synchronous.
  virtual ServiceStatus status(const ServiceJob& job) = 0;
  // Registers (or unregisters) the job; the error is a readable text.
  [[nodiscard]] virtual std::expected<void, std::string> register_job(const ServiceJob& job) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> unregister_job(const ServiceJob& job) = 0;
  // Opens the system's settings where the user allows login items and agents.
  virtual void open_login_items_settings() = 0;
  // The launch tool's arguments for `verb` on the job with `label`.
  virtual LaunchCommand launch_command(LaunchVerb verb, std::string_view label) const = 0;
};

// The Linux registration. Agent "<label>.plist" is the unit "<label>.service"
// running `daemon_program` with `daemon_arguments` (the per-user daemon runs
// with "--dev": its per-user data folder and control socket); the login
// item starts `app_program` with
// "--login-item". Files go below `config_folder` (the user's configuration
// folder); `systemctl` (through `tools` at `systemctl_path`, which must
// outlive the result) enables, starts, stops and reloads them.
struct LinuxServiceSetup {
  std::string config_folder;
  std::string daemon_program;
  std::vector<std::string> daemon_arguments = {"--dev"};
  std::string app_program;
  std::string app_name;
  std::string systemctl_path;
};
std::unique_ptr<ServiceRegistration> make_linux_service_registration(LinuxServiceSetup setup, ToolRunner& tools);

// The user's configuration folder: XDG_CONFIG_HOME when absolute, else
// HOME + "/.config" when HOME is absolute, else none.
std::optional<std::string> linux_config_folder(const char* xdg_config_home, const char* home);

// The setup of this process: the configuration folder from the environment,
// this program as the app, and `kova-hostd` beside it as the daemon. None
// without a configuration folder.
std::optional<LinuxServiceSetup> this_process_service_setup(std::string app_name);

// The quoted program word of a unit's ExecStart and of a desktop entry's
// Exec key (exposed for tests); a path with a control character is refused.
std::expected<std::string, std::string> unit_exec_word(std::string_view program);
std::expected<std::string, std::string> desktop_exec_word(std::string_view program);

// The argument that marks a start as the login item's.
inline constexpr std::string_view kLoginItemArgument = "--login-item";

}  // namespace kova_host_kit::platform
