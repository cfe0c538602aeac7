// Who owns the physical console, and when that changes.
//
// The daemon reads the console user each time its console service is woken,
// and the watch wakes it whenever the system's console state changes. The
// watch reads nothing into a change: callers read the console again and decide.
// `read_console_sessions` is the raw list behind the answer; child admission
// uses it to place an agent in its login session.
//
// Linux stand-in: logind's session files (seat0 sessions are the console),
// watched with inotify (console_linux.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kova_host_macos {

// One entry of the system's console session list.
struct ConsoleSession {
  std::string user_name;
  std::string session_uuid;
  std::uint32_t uid = 0;
  std::uint32_t audit_session_id = 0;
  std::uint32_t session_id = 0;
  bool on_console = false;
  bool login_done = false;

  bool operator==(const ConsoleSession&) const = default;
};

// The console user: the one login session that holds the console.
struct ConsoleUser {
  std::string session_uuid;
  std::uint32_t uid = 0;
  std::uint32_t session_id = 0;

  bool operator==(const ConsoleUser&) const = default;
};

// Called on every console change; runs on the watch thread, so it must be
// thread-safe and must not block.
using ConsoleCallback = std::function<void()>;

class ConsoleSource {
 public:
  virtual ~ConsoleSource() = default;

  // The current console user, or none (login window, a session still logging
  // in, or an inconsistent list). Synchronous; any thread.
  [[nodiscard]] virtual std::optional<ConsoleUser> current_console_user() const = 0;

  // Starts watching and blocks until the watch reports; true when change
  // notifications will come. `callback` is owned by the watch from then on.
  // Meant to be called once per daemon run.
  virtual bool watch_console(ConsoleCallback callback) = 0;
};

// The system's own console: the source above plus the raw session list.
class SystemConsole : public ConsoleSource {
 public:
  // The console sessions in the system's order (possibly empty). Synchronous.
  [[nodiscard]] virtual std::vector<ConsoleSession> read_console_sessions() const = 0;
};

namespace console {

// The selection rule: of the entries on the console, logged in and not root,
// exactly one gives the console user; none or several give none.
[[nodiscard]] std::optional<ConsoleUser> select_console_user(std::span<const ConsoleSession> sessions);

}  // namespace console

}  // namespace kova_host_macos
