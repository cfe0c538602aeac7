/*
 * Keeps the kova-hostd agent and the login item registered with the platform, and works out which
 * control socket path to use. Registration first clears the legacy agent, then acts on the current
 * agent's status. The build and bundle path kept in the defaults store tell it whether an enabled
 * agent belongs to this copy of the app. Unregistering takes the jobs down and drops both stored
 * values. Launch tool runs go through run_launch_tool, where nullopt means that no exit status was
 * obtained.
 */
#include "kova_host_kit/host_service.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "kova_host_kit/defaults_store.hpp"
#include "kova_host_kit/platform/service_registration.hpp"
#include "kova_host_kit/platform/tool_runner.hpp"
#include "kova_rt/log.hpp"

namespace kova_host_kit {
namespace {

constexpr kova_rt::log::Logger kServiceLog("kova_host_kit::service");

using platform::LaunchVerb;
using platform::ServiceJob;
using platform::ServiceStatus;

// With the error_code overload, a check that fails counts as "does not exist" instead of throwing.
bool file_exists(std::string_view path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(path), ec);
}

}  // namespace

std::string per_user_data_folder(std::string_view home) {
  return (std::filesystem::path(home) / "Library/Application Support/Kova Host Dev").string();
}

std::string per_user_control_socket(std::string_view home) {
  return (std::filesystem::path(per_user_data_folder(home)) / "run/control.sock").string();
}

// Only an absolute path is accepted: "/home/me" is returned, while "home/me", an empty value and
// an unset variable give nullopt.
std::optional<std::string> home_folder(const Environment& environment) {
  auto it = environment.find("HOME");
  if (it == environment.end() || it->second.empty() || it->second.front() != '/') return std::nullopt;
  return it->second;
}

// The environment variable wins as soon as it is set, whether or not its value names an existing
// file. Otherwise the system socket is chosen only when it exists and the per-user one does not.
// With neither present the per-user path is returned, so the result may name a socket that is not
// there yet.
std::string control_socket_path(const Environment& environment, std::string_view per_user_socket,
                                std::string_view system_socket) {
  if (auto it = environment.find(kSocketVariable); it != environment.end()) return it->second;
  if (!file_exists(system_socket)) return std::string(per_user_socket);
  if (file_exists(per_user_socket)) return std::string(per_user_socket);
  return std::string(system_socket);
}

std::optional<int> HostService::run_launch_tool(const std::vector<std::string>& arguments) {
  auto status = c_.tools.run(c_.launch_tool, arguments);
  if (!status) {
    kServiceLog.error(fmt::format("launchctl failed: {}", status.error()));
    return std::nullopt;
  }
  return *status;
}

bool HostService::host_service_loaded() {
  // An empty optional never equals 0, so a tool that could not be run counts as not loaded.
  return run_launch_tool(c_.registration.launch_command(LaunchVerb::print, kServiceLabel).arguments) == 0;
}

bool HostService::kickstart_host_service() {
  const auto status = run_launch_tool(c_.registration.launch_command(LaunchVerb::kickstart, kServiceLabel).arguments);
  // Here -1 marks a run that gave no exit status.
  kServiceLog.info(fmt::format("restarted kova-hostd after an update (status {})", status.value_or(-1)));
  return status == 0;
}

// A print that exits with 0 is the test for "loaded"; otherwise no bootout is tried.
void HostService::boot_out_if_loaded(std::string_view label) {
  if (run_launch_tool(c_.registration.launch_command(LaunchVerb::print, label).arguments) == 0) {
    (void)run_launch_tool(c_.registration.launch_command(LaunchVerb::bootout, label).arguments);
  }
}

void HostService::remove_legacy_agent() {
  const ServiceJob legacy{std::string(kLegacyAgent)};
  if (platform::is_registered(c_.registration.status(legacy))) {
    if (auto r = c_.registration.unregister_job(legacy); r) {
      kServiceLog.info("unregistered the legacy kova-hostd agent");
    } else {
      kServiceLog.error(fmt::format("unregistering the legacy agent failed: {}", r.error()));
    }
  }
  // Runs whatever the registration status was, since a job can be loaded without being registered
  // through this interface.
  boot_out_if_loaded(kLegacyLabel);
}

void HostService::register_host_service() {
  remove_legacy_agent();
  const ServiceJob agent{std::string(kServiceAgent)};
  const ServiceStatus status = c_.registration.status(agent);
  const bool same_place = c_.defaults.string(kStartedPathKey) == c_.bundle_path;
  // Called only after register_job succeeds. A failed update thus leaves the old build and path in
  // place, and the next call still sees the mismatch.
  auto remember = [&] {
    c_.defaults.set_string(kStartedBuildKey, c_.build);
    c_.defaults.set_string(kStartedPathKey, c_.bundle_path);
  };

  switch (status) {
    case ServiceStatus::requires_approval:
      // Nothing is registered here, as the approval has to come from the user in the settings.
      c_.registration.open_login_items_settings();
      break;
    case ServiceStatus::enabled: {
      // Loaded is asked first, as it always runs the launch tool.
      const bool up_to_date =
          host_service_loaded() && c_.defaults.string(kStartedBuildKey) == c_.build && same_place;
      // All three must hold: loaded, same build, same path. With stored build "41" and running
      // build "42", the agent is unregistered and registered again even if it is running.
      if (up_to_date) break;
      (void)c_.registration.unregister_job(agent);
      if (auto r = c_.registration.register_job(agent); r) {
        remember();
        kServiceLog.info(fmt::format("registered kova-hostd for build {}", c_.build));
      } else {
        // The agent was already unregistered above, so a kickstart is attempted as a fallback.
        kServiceLog.error(fmt::format("re-registering kova-hostd failed: {}", r.error()));
        (void)kickstart_host_service();
      }
      break;
    }
    case ServiceStatus::not_registered:
    case ServiceStatus::not_found:
      if (auto r = c_.registration.register_job(agent); r) {
        remember();
      } else {
        kServiceLog.error(fmt::format("registering kova-hostd failed: {}", r.error()));
      }
      break;
  }

  // Handled after the switch, so a failure to register the agent does not hold back the login
  // item.
  const ServiceJob login = ServiceJob::login_item();
  if (c_.registration.status(login) != ServiceStatus::enabled) {
    if (auto r = c_.registration.register_job(login); !r) {
      kServiceLog.error(fmt::format("login item failed: {}", r.error()));
    }
  }
}

void HostService::unregister_host_services() {
  // Failures are only logged, so one job that cannot be unregistered does not stop the later
  // steps.
  for (std::string_view name : {kServiceAgent, kLegacyAgent}) {
    const ServiceJob job{std::string(name)};
    if (!platform::is_registered(c_.registration.status(job))) continue;
    if (auto r = c_.registration.unregister_job(job); !r) {
      kServiceLog.error(fmt::format("unregistering {} failed: {}", job.description(), r.error()));
    }
  }
  // Works by label rather than by registration, so it also reaches jobs the loop above skipped.
  for (std::string_view label : {kServiceLabel, kLegacyLabel}) boot_out_if_loaded(label);
  if (auto r = c_.registration.unregister_job(ServiceJob::login_item()); !r) {
    kServiceLog.error(fmt::format("removing the login item failed: {}", r.error()));
  }
  c_.defaults.remove(kStartedBuildKey);
  c_.defaults.remove(kStartedPathKey);
}

}  // namespace kova_host_kit
