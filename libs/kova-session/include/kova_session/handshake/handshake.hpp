// The session handshake: one viewer link from its first byte to its last.
//
// It takes the control stream, reads and checks ViewerHello, answers with
// HostHello, resumes or reattaches the viewer when it may, otherwise runs the
// authentication steps (with the approval wait when they ask for it), checks
// that someone is at the console, sends SessionReady and hands the session to
// the main loop. When the loop returns, it ends the session in order: held
// input released, Goodbye, the writer drained, the viewer given a moment to
// close, the link closed.
//
// Every wait is bounded; the limits are arguments so tests can shorten them
// or run them on a manual clock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/hello.kova.hpp"
#include "kova/v1/command.kova.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova/v1/input.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/task.hpp"
#include "kova_session/control/control_reader.hpp"
#include "kova_session/control/control_writer.hpp"
#include "kova_session/error_kind.hpp"
#include "kova_session/handshake/features.hpp"
#include "kova_session/host/host_context.hpp"
#include "kova_session/handshake/join_admission.hpp"
#include "kova_session/kept/kept_registry.hpp"
#include "kova_session/kept/kova_sessions.hpp"
#include "kova_session/handshake/runner.hpp"
#include "kova_session/link/session_link.hpp"
#include "kova_session/link/viewer_link.hpp"
#include "kova_session/handshake/session_table.hpp"
#include "kova_session/handshake/viewer_auth.hpp"
#include "kova_session/handshake/viewer_cert.hpp"
#include "kova_session/handshake/viewer_slots.hpp"

namespace kova_trust::approval {
class Approver;
}

namespace kova_session {


// What the handshake asks of the approver: the device grant of a key, the
// grant store for remembered approvals, the console check of join admission,
// and the approval of the person at the Mac.
class ViewerApprover : public ConsoleCheck {
 public:
  virtual std::optional<GrantSnapshot> find_grant(std::span<const std::uint8_t> viewer_key) = 0;
  // Null when grants cannot be stored.
  virtual kova_trust::grants::GrantStore* grant_store() = 0;
  // Whether a request now would reach someone who can answer it.
  virtual bool anyone_to_ask() const = 0;
  virtual boost::asio::awaitable<ApprovalAnswer> request(ViewerApprovalRequest request) = 0;
};

// The daemon's approval queue and grant store behind ViewerApprover.
std::shared_ptr<ViewerApprover> queue_approver(std::shared_ptr<kova_trust::approval::Approver> approver,
                                               std::shared_ptr<kova_trust::grants::GrantStore> grants);

struct HandshakeTimes {
  kova_rt::Duration hello = std::chrono::seconds(5);
  kova_rt::Duration auth_step = std::chrono::seconds(60);
  // Added to the approval time-out for the approval wait.
  kova_rt::Duration approval_grace = std::chrono::seconds(1);
  kova_rt::Duration writer_flush = std::chrono::seconds(1);
  kova_rt::Duration linger = std::chrono::seconds(2);
  kova_rt::Duration input_release = std::chrono::seconds(2);
};

// What SessionReady tells the viewer about the Mac.
struct SessionHostFacts {
  std::string hostname;
  std::string os_version;
  std::string os_username;
  std::vector<std::string> mac_addresses;
  std::optional<kova::v1::KeyboardInfo> keyboard;
};

// Asks the path-upgrade handle once for the host's candidates and queues
// them to the viewer; nothing is sent when the attempt is gone, and a closed
// queue drops them.
boost::asio::awaitable<void> run_candidates_forward(std::shared_ptr<PathUpgrade> source, OutboundSender outbound);

namespace detail {
// `seam` as given; a null one is a fault of the code that builds the
// services and ends the process, naming `what` is missing.
template <class T>
T required_seam(T seam, std::string_view what) {
  if (!seam) kova_rt::detail::contract_failure(what);
  return seam;
}
}  // namespace detail

// The daemon-wide services every handshake shares. What a running host must
// give is a constructor argument, none of it empty, and stays as given; only
// what a host may lack is settable after, and says what its absence means.
struct HandshakeServices {
  HandshakeServices(std::shared_ptr<HostContext> host, std::shared_ptr<ViewerApprover> approver, AuthServices auth,
                    std::shared_ptr<SessionTable> sessions, std::shared_ptr<KovaSessionTable> kova,
                    std::shared_ptr<KeptRegistry> kept, kova_rt::Clock& clock,
                    std::function<void(std::string_view counter)> count,
                    std::function<SessionHostFacts(std::uint32_t console_uid)> host_facts,
                    std::function<kova::v1::DisplayLayout()> display_layout,
                    std::shared_ptr<ViewerSlots> viewer_slots);

  const std::shared_ptr<HostContext> host;
  const std::shared_ptr<ViewerApprover> approver;
  // Credentials, lockout and trusted devices, none of them null.
  const AuthServices auth;
  const std::shared_ptr<SessionTable> sessions;
  // The kova sessions a viewer may join, and the kept terminals of every
  // session (the registry the kova table keeps its entries in).
  const std::shared_ptr<KovaSessionTable> kova;
  const std::shared_ptr<KeptRegistry> kept;
  kova_rt::Clock& clock;
  // Counts a named event on the daemon's metrics sink.
  const std::function<void(std::string_view counter)> count;
  // The Mac's facts as SessionReady tells them to a viewer admitted under
  // `console_uid`.
  const std::function<SessionHostFacts(std::uint32_t console_uid)> host_facts;
  // The Mac's display layout for SessionReady.
  const std::function<kova::v1::DisplayLayout()> display_layout;
  // The most viewers admitted at once (the max_viewers setting).
  const std::shared_ptr<ViewerSlots> viewer_slots;

  // The directory keys viewer certificates are checked against; empty: no
  // certificate is ever verified.
  std::vector<IssuerKey> issuers;
  std::vector<std::uint8_t> device_cert;  // the host's, possibly empty
  kova_trust::RandomSource* random = nullptr;  // null: the system source
  HandshakeTimes times;
};

// Everything the main loop takes over once the viewer is admitted.
struct HandshakeResult {
  HandshakeResult(OutboundSender out, ControlQueueReceiver in) : outbound(std::move(out)), control(std::move(in)) {}

  SessionId session_id{};
  // The id the runner lists the session under (the app, the audit log).
  SessionKey listed_id{};
  std::shared_ptr<ViewerLink> link;
  OutboundSender outbound;
  ControlQueueReceiver control;
  kova::v1::ViewerHello hello;
  FeatureMap features;
  Permissions granted;
  AuthMethod method = AuthMethod::AUTH_METHOD_UNSPECIFIED;
  std::vector<std::uint8_t> viewer_key;
  std::optional<std::string> viewer_kova_id;
  std::uint32_t console_uid = 0;
  // The session's desktop, which the session takes over.
  std::unique_ptr<SessionDesktop> desktop;
  bool resumed = false;
  bool reattached = false;
  // The display selection a resumed session takes over (empty otherwise),
  // and the settings the session starts with: a resumed session's own, else
  // those of the hello. Both are applied before the main loop starts.
  std::vector<std::uint32_t> displays;
  std::optional<kova::v1::SessionSettings> settings;
  // Where a resumed session's numbering goes on from (ResumeValues): the
  // old session's own while it still runs, else these.
  Numbering numbering;
  std::shared_ptr<RunningNumbering> running_from;
  std::optional<ResumeToken> resume_token;
  // Set when the viewer negotiated path upgrades and one is possible: the
  // session forwards the host's candidates once.
  std::shared_ptr<PathUpgrade> candidates;
  // Whether the host saves CPU now (a virtual machine, or the setting).
  std::function<bool()> low_cpu;
  std::optional<KeptKeys> kept;
  std::optional<JoinedSession> joined;
  // Events of the joined kova session for the session's inbox.
  std::optional<kova_rt::mpsc::Receiver<JoinedEvent>> joined_events;
  // The runner's queues, handed on, and the daemon's commands that came
  // while the viewer logged in, for the session to handle first.
  std::optional<SessionCommandReceiver> commands;
  std::vector<SessionCommand> early_commands;
  std::optional<ActivitySender> activity;
  std::shared_ptr<PathUpgrade> path_upgrade;
  // The session's flow trace, for its data plane; null: none.
  std::unique_ptr<FlowTrace> flow_trace;
};

// How the main loop ended the session.
struct SessionEnd {
  std::optional<ErrorKind> error;
  kova::v1::CloseReason reason = kova::v1::CloseReason::CLOSE_REASON_NORMAL;
  std::string text;  // the close text, e.g. "viewer.goodbye"
  bool resumable = false;
  // A resume over another link took the session over: the successor's
  // listed id.
  std::optional<SessionKey> replaced_by;
  // Keys and buttons still held, as release events in the agent's form,
  // under the input lease.
  std::vector<EncodedInputEvent> held_releases;
  std::uint32_t input_lease = 0;
  // Optional: the main loop's session tasks to stop before Goodbye.
  std::function<boost::asio::awaitable<void>()> stop_tasks;
};

// Runs the session once the viewer is admitted; owns what it needs of the
// result (the result outlives the call).
using MainLoop = std::function<boost::asio::awaitable<SessionEnd>(HandshakeResult&)>;

// The whole life of one viewer link. `link` is the same link as
// `params.link`, seen with its handshake operations.
boost::asio::awaitable<SessionOutcome> session_handshake(SessionParams params, std::shared_ptr<ViewerLink> link,
                                                        const HandshakeServices& services, MainLoop main_loop);

// The runner's Handshake for one connection.
Handshake make_handshake(std::shared_ptr<ViewerLink> link, std::shared_ptr<const HandshakeServices> services,
                         MainLoop main_loop);

}  // namespace kova_session
