// Offers, once per location, to move the app into the Applications folder
// when it runs from anywhere else (a disk image, Downloads), then starts the
// moved copy and quits. Runs at launch before anything else exists. There is
// no translocation on Linux: the lookup of a translocated bundle's original
// place is a function the platform may leave empty.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kova_rt/expected.hpp"

namespace kova_host_kit {

class DefaultsStore;
namespace platform {
class ActivationPolicySwitch;
class ToolRunner;
class Workspace;
}  // namespace platform

inline constexpr std::string_view kDeclinedPathKey = "AppMoverDeclinedPath";

struct AlertText {
  std::string message;
  std::string details;
};

// The two modal alerts of the move.
class MoverPrompts {
 public:
  virtual ~MoverPrompts() = default;
  // A modal question; true only when the person chose `first`.
  virtual bool ask(const AlertText& text, std::string_view first, std::string_view second) = 0;
  // A modal notice with the standard single button.
  virtual void tell(const AlertText& text) = 0;
};

struct AppMoverContext {
  std::string bundle_path;                  // where the app runs from
  std::optional<std::string> display_name;  // the bundle's display name, when it has one
  std::optional<std::string> bundle_name;   // the bundle's name, when it has one
  std::optional<std::string> home;          // absolute; none: only the system folder counts
  std::string applications = "/Applications";
  // The place a translocated bundle was started from; empty on platforms
  // without translocation.
  std::function<std::optional<std::string>(const std::string&)> translocation_origin;
  DefaultsStore& defaults;
  MoverPrompts& prompts;
  platform::ActivationPolicySwitch& activation;
  platform::Workspace& workspace;
  platform::ToolRunner& tools;
  std::optional<std::string> quarantine_tool;  // none where there is no quarantine
  std::function<void()> terminate;             // ends the app (posts to the main loop)
};

namespace app_mover {

// The display name, else the name, else "The app".
std::string app_name(const std::optional<std::string>& display_name, const std::optional<std::string>& bundle_name);

// True when the app asked to be moved and a new instance is being started:
// the caller then stops its own launch.
bool move_if_needed(AppMoverContext& context);

// `bundle_path`, symbolic links resolved, lies inside `applications` or the
// Applications folder of `home`.
bool is_in_applications(const std::string& bundle_path, std::string_view applications,
                        const std::optional<std::string>& home);

// For a path with "/AppTranslocation/" in it, where `origin` says it came from.
std::optional<std::string> untranslocated_path(
    const std::string& bundle_path, const std::function<std::optional<std::string>(const std::string&)>& origin);

// Puts `from` in place at `to`. The new copy is first placed beside `to`
// under a temporary name (moved, or copied when it cannot be moved), then an
// existing `to` goes to the Trash and the new copy takes its name; a failure
// before that point leaves both places as they were. Then the quarantine is
// removed (when the platform has one; a failure there is ignored).
std::expected<void, std::string> move_bundle(const std::string& from, const std::string& to,
                                             platform::Workspace& workspace, platform::ToolRunner& tools,
                                             const std::optional<std::string>& quarantine_tool);

// Starts the app at `at`; `terminate` runs in every case.
void relaunch(const std::string& at, platform::Workspace& workspace, const std::function<void()>& terminate);

}  // namespace app_mover
}  // namespace kova_host_kit
