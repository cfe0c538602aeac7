// MacPlatform: console session, permissions, the Screen Recording probe, the
// console watch and power actions.
#include "kova_agent/mac_platform.hpp"
#include "kova_agent/power.hpp"
#include "kova_rt/notify.hpp"

namespace kova_agent {

namespace console = kova_host_macos::console;

// Finds this process's entry by its audit session id. The session port is preferred and, if
// present, decides alone: an unreadable id or no match gives nullopt without trying the console
// list.
std::optional<kova_host_macos::ConsoleSession> MacPlatform::own_entry() const {
  if (ports_.session) {
    const auto own = ports_.session->own_audit_session();
    if (!own) return std::nullopt;
    for (auto& s : ports_.session->read_console_sessions()) {
      if (s.audit_session_id == *own) return s;
    }
    return std::nullopt;
  }
  // Without a session port: the daemon's console list and /proc's session.
  if (!console_) return std::nullopt;
  for (auto& s : console_->read_console_sessions()) {
    if (s.audit_session_id == audit_session_) return s;
  }
  return std::nullopt;
}

std::optional<ConsoleSession> MacPlatform::console_session() {
  auto entry = own_entry();
  if (!entry) return std::nullopt;
  return ConsoleSession{entry->audit_session_id, entry->session_id, entry->session_uuid, entry->on_console};
}

PermissionState MacPlatform::permissions() {
  // Capture and input on this build need no grant the agent could lack.
  if (!ports_.permissions) return {true, true, std::nullopt};
  return {ports_.permissions->screen_recording(), ports_.permissions->accessibility(),
          ports_.permissions->microphone()};
}

// Asks about the configured executable, or this process's own when none is set. Without a path the
// answer is Unknown, which must not be read as a refusal.
ScreenProbe MacPlatform::probe_screen_permission() {
  const auto executable = ports_.executable ? ports_.executable : console::own_executable();
  if (!executable) return ScreenProbe::Unknown;
  switch (console::probe_screen_permission(*executable)) {
    case console::ProbeAnswer::Granted: return ScreenProbe::Granted;
    case console::ProbeAnswer::NotGranted: return ScreenProbe::NotGranted;
    case console::ProbeAnswer::Unknown: break;
  }
  return ScreenProbe::Unknown;
}

// A session missing from the console list counts as not on the console.
bool MacPlatform::session_on_console() {
  if (ports_.session) return ports_.session->current_session().on_console;
  auto entry = own_entry();
  return entry && entry->on_console;
}

// The callback shares ownership of the notify, so it stays valid for as long as the watch keeps
// it. False means that no watch runs, and the caller gets no wake-ups.
bool MacPlatform::start_console_watch(std::shared_ptr<kova_rt::Notify> notify) {
  auto wake = [notify = std::move(notify)] { notify->notify_one(); };
  if (ports_.session) return console::start_console_watch(ports_.session, std::move(wake));
  if (!console_) return false;
  return console_->watch_console(std::move(wake));
}

// Without a session port the result is a default-constructed value and not a measured state.
console::CurrentSession MacPlatform::current_session() {
  if (!ports_.session) return {};
  return ports_.session->current_session();
}

// Without a permission port there is nothing to ask, so access counts as given, matching
// permissions().
bool MacPlatform::accessibility_trusted() { return !ports_.permissions || ports_.permissions->accessibility(); }

std::expected<void, kova_host_macos::AgentError> MacPlatform::power(std::int32_t action) {
  if (!ports_.commands) return std::unexpected(kova_host_macos::AgentError::not_implemented());
  return power_action(action, uid_, *ports_.commands);
}

}  // namespace kova_agent
