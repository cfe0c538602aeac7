// Host control requests: the viewer's display-mode changes and
// host commands, each carried out by a task of its own so the session loop
// never waits on the agent.
//
// One `HostControlLock` per session orders them: every task holds it for its
// whole request, so the requests reach the agent one at a time and in the
// order their tasks asked for the lock (the runtime's mutex is FIFO).
//
// A host command may carry the OS password (`type_os_password`, and the
// password of `elevate`). Nothing here logs or prints a command or its
// encoding; the command task wipes its copy once the host has answered, and
// the outcome it reports (`inbox::CommandOutcome`) carries the op and its
// flags only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/command.kova.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova_rt/mutex.hpp"
#include "kova_rt/watch.hpp"
#include "kova_session/control/control_writer.hpp"
#include "kova_session/feature_map.hpp"
#include "kova_session/host/desktop.hpp"
#include "kova_session/permissions.hpp"
#include "kova_session/session_post.hpp"

namespace kova_session {

// One per session; see above.
using HostControlLock = kova_rt::Mutex;

// What the tasks report to the session loop.
namespace inbox {
// A display-mode change the host carried out.
struct DisplayModeResult {
  std::uint32_t display = 0;
};
// How a host command ended. `refusal` is the LocalizedText code of a
// failure ("unsupported", "permission", or the service's own).
struct CommandOutcome {
  std::uint64_t id = 0;
  kova::v1::HostCommand::OpCase op = kova::v1::HostCommand::OpCase::kNotSet;
  bool value = false;  // the privacy-mode or block-input value asked for
  bool power_restart = false;
  std::optional<std::string> refusal;
};
}  // namespace inbox

// Whether `command` may run under `permissions` and the negotiated
// `features`: none when allowed, else the reason word "unsupported" (the
// arm's feature is not negotiated with a non-zero version, or the arm is
// `switch_user_session` or unset) or "permission". No side effects.
std::optional<std::string_view> command_gate(const kova::v1::HostCommand& command, const Permissions& permissions,
                                             const FeatureMap& features);

// The error text a failed command reports: the bare word "unsupported" for
// `Unsupported` (its detail is dropped), the display text otherwise.
std::string command_error_text(const HostError& error);

// What the session loop reports for `command`: its id, op and flags (the
// privacy or block-input value, whether it is a restart) and `error` (none:
// success). Never the command's contents.
inbox::CommandOutcome command_outcome(const kova::v1::HostCommand& command, std::optional<std::string> error);

// Zeroes the bytes of the secrets `command` carries (the OS password, the
// elevation password) in place, including what a move left behind in a
// moved-from command; their lengths stay, so they read as zeros.
void wipe_command_secrets(kova::v1::HostCommand& command);
// Moves `command` into the one heap copy the command task keeps, and wipes
// what the move left in `command`. Moving the pointer on copies no secret.
std::unique_ptr<kova::v1::HostCommand> take_command(kova::v1::HostCommand& command);

// The display-mode task: waits for the lock, asks the host, and on failure
// queues the warning notice "host.display_mode_failed: {error}" (dropped when
// the queue is closed). On success nothing goes to the viewer; the session
// hears of it as `DisplayModeResult` through `done` when one is given.
boost::asio::awaitable<void> display_mode_task(std::shared_ptr<HostControlLock> lock, Desktop& host,
                                               OutboundSender outbound, kova::v1::SetDisplayMode request,
                                               SessionPost<inbox::DisplayModeResult> done);
// The same without a desktop: after the lock, the request fails as "no
// console user session".
boost::asio::awaitable<void> display_mode_without_desktop(std::shared_ptr<HostControlLock> lock,
                                                          OutboundSender outbound, kova::v1::SetDisplayMode request,
                                                          SessionPost<inbox::DisplayModeResult> done);

// One host command while the caller holds the lock: the gate again, against
// the permissions in force now and `features`; when allowed the host's call.
// `command` is the caller's copy and reads zero where it held a secret
// afterwards, whatever the outcome.
boost::asio::awaitable<inbox::CommandOutcome> run_host_command(Desktop& host, const Permissions& permissions,
                                                               const FeatureMap& features,
                                                               kova::v1::HostCommand& command);

// The host-command task: waits for the lock, runs the command against the
// permissions `permissions` holds at that moment and the feature table copy
// taken when the task was started, posts exactly one `CommandOutcome`
// through `report` (dropped when the inbox is closed), then releases the lock. The
// command (from `take_command`) is wiped however the task ends.
boost::asio::awaitable<void> host_command_task(std::shared_ptr<HostControlLock> lock, Desktop& host,
                                               SessionPost<inbox::CommandOutcome> report,
                                               kova_rt::watch::Receiver<Permissions> permissions, FeatureMap features,
                                               std::unique_ptr<kova::v1::HostCommand> command);
// The same without a desktop: after the lock, the command's one outcome is
// "no console user session". The command is wiped however the task ends.
boost::asio::awaitable<void> host_command_without_desktop(std::shared_ptr<HostControlLock> lock,
                                                          SessionPost<inbox::CommandOutcome> report,
                                                          std::unique_ptr<kova::v1::HostCommand> command);

}  // namespace kova_session
