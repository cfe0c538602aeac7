// The agent's side of the console service: its own login session (whether
// it holds the console, whether its screen is locked), the console watch run
// on a thread of its own, and the Screen Recording probe of a fresh process.
//
// The system facility is the `LoginSessionPort`; the algorithms here are the
// same for every port. Linux stand-in: logind (src/linux/login_session_linux.cpp):
// the audit session from /proc/self/sessionid, sessions and their state from
// logind's records, the screen lock from its LockedHint, the watch on the
// sd-login monitor. Where logind does not run (containers, CI) it reports
// one session, ours, on the console, and the watch is not armed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kova_host_macos/console.hpp"

namespace kova_host_macos::console {

// The caller's own graphical login session.
struct CurrentSession {
  std::optional<std::uint32_t> user_id;
  bool on_console = false;
  bool screen_locked = false;
  bool login_done = false;

  bool operator==(const CurrentSession&) const = default;
};

class LoginSessionPort {
 public:
  virtual ~LoginSessionPort() = default;

  // The audit session of this process; none when it cannot be read.
  [[nodiscard]] virtual std::optional<std::uint32_t> own_audit_session() = 0;
  // The console user's session list, in the system's order.
  [[nodiscard]] virtual std::vector<ConsoleSession> read_console_sessions() = 0;
  // The caller's own session; no user id and all flags false when unknown.
  [[nodiscard]] virtual CurrentSession current_session() = 0;
  // Runs the console watch on the calling thread: calls `report` once with
  // whether the watch is armed, then, when armed, `on_change` once per change
  // of the console user, for the life of the process (a port may return when
  // what it watches goes away). Returns at once when not armed.
  virtual void watch_console_user(std::function<void()> on_change, std::function<void(bool)> report) = 0;
};

// The port of this build.
[[nodiscard]] std::shared_ptr<LoginSessionPort> make_login_session_port();

// The caller's own session, read through this build's port.
[[nodiscard]] CurrentSession current_session();

// Starts the detached thread "kova-console-watch" running the port's watch
// with `on_change`, and waits for its report: true when armed; false when the
// watch could not be set up, the thread could not start, or it ended without
// reporting. The thread keeps the port alive.
[[nodiscard]] bool start_console_watch(std::shared_ptr<LoginSessionPort> port, std::function<void()> on_change);

// What a fresh process says about Screen Recording.
enum class ProbeAnswer : std::uint8_t { Granted, NotGranted, Unknown };

// Runs `executable` with the single argument "--check-screen", its standard
// streams on the null device, and waits: exit status 0 is granted, another
// status not granted, a signal or a failure to run it unknown.
[[nodiscard]] ProbeAnswer probe_screen_permission(const std::filesystem::path& executable);

// This process's executable (/proc/self/exe); none when it cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> own_executable();

}  // namespace kova_host_macos::console
