// The daemon run: prepares the data directory, loads the settings and the
// trust state, opens the child IPC socket, starts the children, then keeps
// the network side running until SIGTERM, SIGINT or SIGHUP (a stop for a
// restart) and stops in order, its viewers told why first.
// Returns after an orderly stop, or with the first start-up error as it came.
#pragma once

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova_host/run/netstart.hpp"
#include "kova_host/run_options.hpp"
#include "kova_host_macos/platform.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/runtime.hpp"

namespace kova_host::service {
class AgentHub;
}
namespace kova_session {
class ViewerSessions;
}

namespace kova_host::runtime {

inline constexpr std::chrono::seconds kFirstRetry{2};
inline constexpr std::chrono::seconds kLongestRetry{60};
inline constexpr std::chrono::milliseconds kStopGrace{100};
// How long the stop waits for the viewer sessions to have said goodbye.
inline constexpr std::chrono::seconds kSessionCloseLimit{2};
// The signal that stops the daemon for a restart (SIGTERM and SIGINT stop it
// for good): its viewers hear that the host is restarting.
inline constexpr int kRestartSignal = SIGHUP;
inline constexpr std::string_view kSystemLogDir = "/Library/Logs/Kova Host";

// `rt` and the platform objects must outlive the run.
boost::asio::awaitable<std::expected<void, RunError>> run(RunOptions options, kova_rt::Runtime& rt,
                                                          kova_host_macos::Platform platform);

// Completes on the first SIGTERM or SIGINT after it starts waiting.
boost::asio::awaitable<void> shutdown_signal();

// The paths whose files count as the product's own: the data folder, the
// system log folder (not in development), the program folder when given, and
// the application bundle around `executable` (else its folder); normalised.
[[nodiscard]] std::vector<std::filesystem::path> own_paths(const RunOptions& options,
                                                           const std::optional<std::filesystem::path>& executable);

// The wait after a failed network start that waited `last` (none: the first).
[[nodiscard]] kova_rt::Duration next_retry(std::optional<kova_rt::Duration> last);

using NetworkStart = std::function<boost::asio::awaitable<std::expected<netstart::NetworkHandles, std::string>>()>;

// Starts the network side, retrying after 2, 4, 8 ... 60 s, until it runs or
// `stop` ends; each start and each wait is raced against `stop`, and a start
// that loses is dropped. None when the stop came first.
boost::asio::awaitable<std::optional<netstart::NetworkHandles>> network_loop(NetworkStart start,
                                                                             kova_rt::JoinHandle<void>& stop,
                                                                             kova_rt::Clock& clock);

// The console source of the run. Outside development, when the broker's
// socket is there and the link comes up, the broker's: its watch is started
// and returned with it. A failed link logs "broker: {}"; in every other case
// `system` serves, without a log line.
struct ConsoleChoice {
  std::shared_ptr<kova_host_macos::ConsoleSource> source;
  std::optional<kova_rt::JoinHandle<void>> broker_watch;
};
boost::asio::awaitable<ConsoleChoice> choose_console(bool dev, std::string broker_socket,
                                                     std::shared_ptr<kova_host_macos::ConsoleSource> system,
                                                     kova_rt::Clock& clock);

// The first step of the stop: every listed viewer session is told that the
// host shuts down (or restarts, when `restarting`), ends with that reason and
// says goodbye; waits until none is listed, at most `limit`.
boost::asio::awaitable<void> close_viewer_sessions(kova_session::ViewerSessions& sessions, bool restarting,
                                                   kova_rt::Clock& clock, kova_rt::Duration limit);

// The stop: `Exit` to every registered agent, 100 ms for them to act on it,
// then `drop_network`.
boost::asio::awaitable<void> stop_daemon(service::AgentHub& hub, kova_rt::Clock& clock,
                                         std::function<boost::asio::awaitable<void>()> drop_network);

}  // namespace kova_host::runtime
