// Supervision of the children the daemon starts itself (--spawn-children):
// each start hands the child a fresh launch capability on its standard input
// and records it for the IPC server; a child that exits is started again after
// 200 ms, for as long as the daemon runs, and so is a launch that fails (a
// missing program, a child that exits at once). A failure is logged at once;
// the same failure again is counted, and told at most once every 10 s with
// its count.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kova_host/ipc/launch.hpp"
#include "kova_host/run_options.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/task.hpp"
#include "kova_trust/crypto/random.hpp"

namespace kova_host::spawn {

inline constexpr std::chrono::milliseconds kRestartDelay{200};
// The shortest time between two log lines of the same launch failure.
inline constexpr std::chrono::seconds kFailureLogInterval{10};

struct ChildSpec {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::vector<std::string> stdin_lines;  // written after the capability, one per "\n"
  ipc::ChildKind kind = ipc::ChildKind::Gui;
  std::shared_ptr<ipc::LaunchContext> context;
};

// The bytes a child reads on its standard input: the capability as 64
// lowercase hex digits, "\n" and each line, then a final "\n".
std::string stdin_payload(const ipc::auth::LaunchCapability& capability, const std::vector<std::string>& lines);

// The supervision loop of one child; ends only when the random source fails
// ("OS random source failed: {}") or the task is aborted. `clock` times the
// restart delay; `random` must outlive the task.
boost::asio::awaitable<void> spawn_child(ChildSpec spec, kova_rt::Clock& clock, kova_trust::RandomSource& random);

// The two children of --spawn-children: the agent (kind Gui; `--ipc` and the
// socket path, then `--fake`, then `--synthetic-vt` when both fake options
// are set) and the worker (kind Worker; `--ipc` and the socket path, `--socket`
// and "run/worker-{euid}.sock" in the data folder; its standard input lines
// are the euid and the tunnel allow list joined with ","). The programs come
// resolved; the allow list as read once from the settings.
// The worker's listening socket: <data-dir>/run/worker-<euid>.sock, wherever
// the IPC socket lies.
[[nodiscard]] std::filesystem::path worker_socket_path(const RunOptions& options);

struct DaemonChildren {
  ChildSpec agent;
  ChildSpec worker;
};
[[nodiscard]] DaemonChildren daemon_children(const RunOptions& options, const std::filesystem::path& agent_program,
                                             const std::filesystem::path& worker_program,
                                             const std::vector<std::string>& tunnel_allow,
                                             std::shared_ptr<ipc::LaunchContext> context);

// Starts spawn_child as a task of its own and returns its handle at once.
[[nodiscard]] kova_rt::JoinHandle<void> build_child(boost::asio::any_io_executor executor, ChildSpec spec,
                                                    kova_rt::Clock& clock,
                                                    kova_trust::RandomSource& random = kova_trust::os_random_source());

}  // namespace kova_host::spawn
