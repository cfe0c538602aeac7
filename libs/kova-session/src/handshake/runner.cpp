#include "kova_session/handshake/runner.hpp"

#include <cstdlib>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kova_rt/log.hpp"
#include "kova_rt/task.hpp"
#include "kova_session/handshake/features.hpp"
#include "kova_trust/crypto/crypto.hpp"
#include "kova_trust/crypto/random.hpp"
#include "kova_trust/records/audit.hpp"

namespace kova_session {
namespace {

constexpr kova_rt::log::Logger kRunnerLog("kova_host::net");

// A session its viewer's resume replaced ended without an error, but not as
// every other one does: the log, the app and the audit log name the
// session that took over. None for the ordinary end.
std::optional<std::string> replacement_text(const SessionOutcome& outcome) {
  if (!outcome || !outcome->replaced_by) return std::nullopt;
  return "replaced by its resumed session " + session_id_hex(*outcome->replaced_by);
}

}  // namespace

// How a session ended, in words for the log: a viewer that leaves is the
// ordinary end, not an error.
std::string outcome_text(const SessionOutcome& outcome) {
  if (outcome) return replacement_text(outcome).value_or("ended");
  const ErrorKind& e = outcome.error();
  if (e.variant() == ErrorKind::Variant::PeerClosed) {
    return e.text().empty() ? std::string("the viewer closed it") : "the viewer closed it (" + e.text() + ")";
  }
  return e.message();
}

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

EnvSwitches read_env_switches(const EnvLookup& env) {
  EnvSwitches s;
  s.adaptive_display = env("KOVA_ADAPTIVE_DISPLAY") == std::optional<std::string>("1");
  s.viewport = env("KOVA_VIEWPORT") == std::optional<std::string>("1");
  s.flow_trace_dir = env("KOVA_FLOW_TRACE");
  return s;
}

std::array<std::uint8_t, 10> viewer_fingerprint(std::span<const std::uint8_t> viewer_key) {
  const auto digest = kova_trust::crypto::sha256(viewer_key);
  std::array<std::uint8_t, 10> out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}


boost::asio::awaitable<void> run_viewer_session(RunnerInputs in) {
  auto ex = co_await boost::asio::this_coro::executor;
  kova_rt::Clock& clock = *in.clock;

  // 1. Identity.
  SessionKey session_id{};
  kova_trust::RandomSource& random = in.random ? *in.random : kova_trust::os_random_source();
  if (auto drawn = random.fill(session_id); !drawn) {
    kRunnerLog.error(fmt::format("OS random source failed: {}", std::strerror(drawn.error().os_error)));
    co_return;
  }
  const auto fingerprint = viewer_fingerprint(in.viewer_key);
  // A viewer that comes while the host is starting, or just after it
  // restarted, is served by the console user about to be granted rather
  // than turned away for having come too early.
  if (in.console_settled) co_await in.console_settled();
  const std::uint32_t uid = in.console_uid ? in.console_uid() : 0;

  // 2. The session's control channel and activity queue.
  auto [control_tx, control_rx] = kova_rt::mpsc::unbounded_channel<SessionCommand>();
  auto activity_queue = kova_rt::mpsc::unbounded_channel<SessionActivity>();
  // Plain variables, not a structured binding: the end report captures it.
  std::optional<ActivitySender> activity_tx(std::move(activity_queue.first));
  auto activity_rx = std::move(activity_queue.second);

  // 3 and 4. List the session and announce it.
  ViewerSessionEntry entry;
  entry.summary.set_session(std::string(session_id.begin(), session_id.end()));
  entry.summary.set_viewer_fingerprint(std::string(fingerprint.begin(), fingerprint.end()));
  entry.summary.set_purpose(kova::v1::SessionPurpose::SESSION_PURPOSE_DESKTOP);
  entry.link = in.link;
  entry.control = control_tx;
  entry.uid = uid;
  in.sessions->insert(session_id, std::move(entry));

  // 5. Connect record.
  if (in.audit) {
    kova_trust::audit::append_audit_record(
        *in.audit, "session.connect",
        fmt::format("viewer {} via {}", fingerprint_hex(fingerprint), kova_net::to_string(in.route)), session_id, uid);
  }

  // 6. The activity task.
  ActivityContext context;
  context.fingerprint = fingerprint;
  context.viewer_key = in.viewer_key;
  context.session_id = session_id;
  context.console_uid = uid;
  context.audit = in.audit;
  context.approver = in.approver;
  context.notice_hub = in.notice_hub;
  context.sessions = in.sessions;
  context.control = control_tx;
  context.clock = &clock;
  auto activity_task = kova_rt::spawn(ex, run_activity_task(std::move(context), std::move(activity_rx)),
                                      "session-activity");

  // 7. What the handshake consumes.
  const auto env = read_env_switches(in.env ? in.env : process_env());
  SessionParams params;
  params.session_id = session_id;
  params.link = in.link;
  params.route = in.route;
  params.viewer_key = in.viewer_key;
  params.connection = in.connection;
  params.version = std::string(kHostAppVersion);
  params.host_features = host_feature_list(env.viewport, env.adaptive_display);
  if (in.auth_methods) params.auth_methods = in.auth_methods();
  if (in.path_upgrade_lookup) params.path_upgrade = in.path_upgrade_lookup(in.connection);
  using std::chrono::milliseconds;
  params.display_durations = {std::chrono::seconds(1), milliseconds(500), std::chrono::seconds(2),
                              std::chrono::seconds(3), std::chrono::seconds(48), std::chrono::seconds(15)};
  params.account_binding = {static_cast<std::uint8_t>(uid >> 24), static_cast<std::uint8_t>(uid >> 16),
                            static_cast<std::uint8_t>(uid >> 8), static_cast<std::uint8_t>(uid)};
  params.console_uid = uid;
  if (env.flow_trace_dir) params.flow_trace = FlowTrace::open(*env.flow_trace_dir, clock.wall_now());
  params.control = std::move(control_rx);
  params.activity = *activity_tx;
  if (in.account_name) params.account_name = in.account_name();
  params.low_cpu = in.low_cpu;
  // The table entry and the activity task keep their own senders.
  { auto drop = std::move(control_tx); }

  // 8. The session itself.
  SessionOutcome outcome = std::unexpected(ErrorKind::internal("handshake missing"));
  // The end as the app, the activity task and the audit log learn it; runs
  // once, without waiting, so that it also serves a runner being aborted.
  const auto report_end = [&](const SessionOutcome& how) {
    const std::string reason = how ? replacement_text(how).value_or("normal") : how.error().message();
    if (activity_tx) (void)activity_tx->try_send(activity::Closed{reason});
    activity_tx.reset();
    const auto sent = in.link ? in.link->stats().sent_bytes : 0;
    kRunnerLog.info("session ended", kova_rt::log::kv("outcome", outcome_text(how)), kova_rt::log::kv("sent", sent));
    return sent;
  };
  const auto remove_entry = [&](const SessionOutcome& how, std::uint64_t sent) {
    if (in.audit) {
      const auto replaced = replacement_text(how);
      const std::string ended = how ? (replaced ? "ended: " + *replaced : std::string("ended"))
                                    : "ended: " + how.error().message();
      kova_trust::audit::append_audit_record(*in.audit, "session.end", fmt::format("{} ({} bytes sent)", ended, sent),
                                             session_id, uid);
    }
    in.sessions->end_session(session_id);
  };
  try {
    if (in.handshake) outcome = co_await in.handshake(std::move(params));
  } catch (...) {
    // Aborted (the daemon stopping) or failed: the session is over all the
    // same, and the app and the audit log must hear so. Every later wait of
    // an aborted task fails, so the activity task is left to drain alone.
    const SessionOutcome cut = std::unexpected(ErrorKind::internal("session task cancelled"));
    remove_entry(cut, report_end(cut));
    throw;
  }

  // 9 to 11. The end report, then the runner's sender goes.
  const auto sent = report_end(outcome);

  // 12. Let the activity task drain what the session queued (files,
  // permissions, the end) for a bounded time once every sender is gone; only
  // a task still stuck after that is cancelled.
  if (auto drained = co_await activity_task.join_for(clock, in.activity_drain);
      !drained && drained.error() == kova_rt::JoinError::TimedOut) {
    (void)co_await activity_task.shutdown();
  }

  // 13 and 14. End record, and off the list.
  remove_entry(outcome, sent);
}

}  // namespace kova_session
