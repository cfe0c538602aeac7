// The per-viewer session runner: the one place that knows a session from its
// first moment to its last. It gives the session its identity, lists it for
// the app, writes the connect and end records of the audit log, runs the
// activity task, prepares what the handshake consumes, runs the handshake
// (which runs the main loop) and cleans up whatever the outcome.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/common.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova_rt/clock.hpp"
#include "kova_session/error_kind.hpp"
#include "kova_session/media/flow_trace.hpp"
#include "kova_session/host/session_activity.hpp"
#include "kova_session/link/session_link.hpp"
#include "kova_session/handshake/session_table.hpp"
#include "kova_session/host/viewer_sessions.hpp"

namespace kova_trust {
class RandomSource;
}

namespace kova_session {

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

// The switches a runner reads when it prepares its session.
struct EnvSwitches {
  bool adaptive_display = false;  // KOVA_ADAPTIVE_DISPLAY is exactly "1"
  bool viewport = false;          // KOVA_VIEWPORT is exactly "1"
  std::optional<std::string> flow_trace_dir;  // KOVA_FLOW_TRACE, any value
};
EnvSwitches read_env_switches(const EnvLookup& env);

// Everything the runner prepares for the handshake.
struct SessionParams {
  SessionKey session_id{};
  std::shared_ptr<SessionLink> link;
  RouteKind route = RouteKind::DirectLan;
  std::vector<std::uint8_t> viewer_key;
  SessionKey connection{};
  std::string version;
  std::vector<kova::v1::FeatureVersion> host_features;
  std::vector<kova::v1::AuthMethod> auth_methods;
  std::shared_ptr<PathUpgrade> path_upgrade;  // null: none
  kova_rt::Duration approval_wait = std::chrono::seconds(30);
  kova_rt::Duration resume_window = kResumeWindow;
  std::array<kova_rt::Duration, 6> display_durations{};
  std::int32_t platform = 1;  // PLATFORM_MACOS
  std::array<std::uint8_t, 4> account_binding{};
  std::uint32_t console_uid = 0;
  // For the flow controller to own; null when no trace is written.
  std::unique_ptr<FlowTrace> flow_trace;
  std::optional<SessionCommandReceiver> control;
  std::optional<ActivitySender> activity;
  std::optional<std::string> account_name;
  // Whether the host saves CPU at each call; empty: it never does.
  std::function<bool()> low_cpu;
};

// A session that ended without an error: in the ordinary way, or replaced
// by the session its viewer resumed over another link while it still ran.
struct SessionEnded {
  std::optional<SessionKey> replaced_by;  // the successor's id, as it is listed
};
using SessionOutcome = std::expected<SessionEnded, ErrorKind>;

using Handshake = std::function<boost::asio::awaitable<SessionOutcome>(SessionParams)>;

// What the accept loop hands a runner for one connection.
struct RunnerInputs {
  std::shared_ptr<SessionLink> link;
  RouteKind route = RouteKind::DirectLan;
  std::vector<std::uint8_t> viewer_key;
  SessionKey connection{};
  std::function<std::shared_ptr<PathUpgrade>(const SessionKey&)> path_upgrade_lookup;  // may be empty
  std::function<bool()> low_cpu;  // whether the host saves CPU now; empty: never
  std::shared_ptr<ViewerSessions> sessions;
  std::shared_ptr<kova_trust::audit::AuditLog> audit;  // may be null
  std::shared_ptr<CallApprover> approver;              // may be null
  std::shared_ptr<kova_trust::LocalHub> notice_hub;  // may be null
  std::function<std::uint32_t()> console_uid;
  // Waits (bounded) while the host does not yet know who is on its console,
  // so that console_uid reads its decision; empty: nothing to wait for.
  std::function<boost::asio::awaitable<void>()> console_settled;
  std::function<std::vector<kova::v1::AuthMethod>()> auth_methods;
  std::function<std::optional<std::string>()> account_name;  // may be empty
  EnvLookup env;                                              // empty: the process's
  kova_trust::RandomSource* random = nullptr;                 // null: the OS source
  kova_rt::Clock* clock = nullptr;                            // must be set; outlives the runner
  // How long the activity task may drain its queue after the session.
  kova_rt::Duration activity_drain = std::chrono::seconds(2);
  Handshake handshake;
};

// Runs one viewer connection to its end and cleans up after it.
boost::asio::awaitable<void> run_viewer_session(RunnerInputs inputs);

// The first 10 bytes of SHA-256 over the viewer's key.
std::array<std::uint8_t, 10> viewer_fingerprint(std::span<const std::uint8_t> viewer_key);

// The outcome as the "session ended" log line shows it, in words: "ended",
// "replaced by its resumed session {id}", "the viewer closed it (...)" or
// the error's message.
std::string outcome_text(const SessionOutcome& outcome);

}  // namespace kova_session
