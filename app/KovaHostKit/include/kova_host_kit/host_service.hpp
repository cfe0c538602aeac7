// Keeps the per-user host service registered for the app's current build
// and place: removes the agent of the older layout, re-registers after an
// update or a move, makes the app a login item, and undoes all of it for the
// uninstall. Also chooses the control socket the app talks to. Everything
// here runs on the main thread and blocks while the launch tool runs;
// failures are logged, never shown, and never stop the launch.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova_host_kit/control_socket.hpp"

namespace kova_host_kit {

class DefaultsStore;
namespace platform {
class ServiceRegistration;
class ToolRunner;
}  // namespace platform

using Environment = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kServiceAgent = "io.orvane.kovahost.service.plist";
inline constexpr std::string_view kServiceLabel = "io.orvane.kovahost.service";
inline constexpr std::string_view kLegacyAgent = "io.orvane.kova.host.app.plist";
inline constexpr std::string_view kLegacyLabel = "io.orvane.kova.host.app";
inline constexpr std::string_view kStartedPathKey = "HostServiceStartedPath";
inline constexpr std::string_view kStartedBuildKey = "HostServiceStartedBuild";
inline constexpr std::string_view kSocketVariable = "KOVA_HOST_SOCKET";

// The folder in which `kova-hostd`, run for one user, keeps its data and its
// control socket: `home` + "Library/Application Support/Kova Host Dev".
std::string per_user_data_folder(std::string_view home);
std::string per_user_control_socket(std::string_view home);

// The user's home folder from the environment's HOME; none when it is
// missing or not an absolute path.
std::optional<std::string> home_folder(const Environment& environment);

// KOVA_HOST_SOCKET when set (as it stands); else the system socket only when
// it exists and the per-user one does not; else the per-user socket.
std::string control_socket_path(const Environment& environment, std::string_view per_user_socket,
                                std::string_view system_socket = kSystemControlSocket);

class HostService {
 public:
  struct Context {
    platform::ServiceRegistration& registration;
    platform::ToolRunner& tools;
    DefaultsStore& defaults;
    std::string launch_tool;  // the launch tool's path
    std::string build;        // the app's build; empty when the bundle has none
    std::string bundle_path;  // where the app runs from; empty when unknown
  };

  // Every reference in `context` must outlive the HostService.
  explicit HostService(Context context) : c_(std::move(context)) {}

  // Runs the launch tool and waits: its exit status, or none when it could
  // not be started (logged).
  std::optional<int> run_launch_tool(const std::vector<std::string>& arguments);
  // Whether the launch domain knows the service job.
  bool host_service_loaded();
  // Restarts the service job; true on exit status 0.
  bool kickstart_host_service();
  void remove_legacy_agent();
  // At launch, unless KOVA_HOST_SOCKET is set.
  void register_host_service();
  // For the uninstall.
  void unregister_host_services();

 private:
  // The launch tool's "print" on `label`, and "bootout" when that found it.
  void boot_out_if_loaded(std::string_view label);

  Context c_;
};

}  // namespace kova_host_kit
