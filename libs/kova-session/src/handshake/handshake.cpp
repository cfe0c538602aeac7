#include "kova_session/files/clip.hpp"
#include "kova_session/handshake/handshake.hpp"

#include <algorithm>
#include <atomic>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/select_from.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/control/control_frames.hpp"
#include "kova_trust/approvals/approval_queue.hpp"
#include "kova_trust/crypto/digests.hpp"

namespace kova_session {
namespace {

constexpr kova_rt::log::Logger kHandshakeLog("kova_host::net::session");
constexpr std::int32_t kFeatureSessionResume = 34;
constexpr std::int32_t kFeaturePathUpgradeReady = 44;
constexpr std::size_t kFrameLimit = 65'536;
// How long a session whose daemon stops waits for its viewer to close after
// the goodbye (the stop as a whole has 2 s for every session).
constexpr kova_rt::Duration kStopLinger = std::chrono::milliseconds(300);

// A wait of the session's end, held to the stop's linger when the daemon stops.
kova_rt::Duration held_to_stop(bool stopping, kova_rt::Duration d) { return stopping ? std::min(d, kStopLinger) : d; }

using kova::v1::HostMessage;
using kova::v1::ViewerMessage;
using Result = std::expected<void, ErrorKind>;
using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint64_t wall_seconds(const kova_rt::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void queue(OutboundSender& out, HostMessage m) { queue_host_message(out, std::move(m)); }

HostMessage auth_message(kova::v1::AuthPrompt prompt) {
  HostMessage m;
  *m.mutable_auth() = std::move(prompt);
  return m;
}

HostMessage goodbye_message(kova::v1::CloseReason reason, std::optional<std::string> text, bool retry) {
  HostMessage m;
  auto* g = m.mutable_goodbye();
  g->set_reason(reason);
  if (text) g->mutable_text()->set_code(std::move(*text));
  g->set_retry(retry);
  return m;
}

// The Goodbye of a viewer beyond the most viewers the host allows: a
// refusal of policy that names the limit.
HostMessage max_viewers_goodbye(std::uint32_t limit) {
  HostMessage m;
  auto* g = m.mutable_goodbye();
  g->set_reason(kova::v1::CloseReason::CLOSE_REASON_POLICY);
  auto* text = g->mutable_text();
  text->set_code("host.max_viewers");
  (*text->mutable_args())["max_viewers"] = std::to_string(limit);
  text->set_fallback("This Mac already has the most viewers it allows (" + std::to_string(limit) + ").");
  g->set_retry(false);
  return m;
}

boost::asio::awaitable<void> read_control(std::shared_ptr<ControlRecv> stream, ControlQueueSender queue) {
  co_await run_control_reader(
      *stream, [](std::span<const std::uint8_t> payload) { return decode_control_frame(payload); }, std::move(queue));
}

boost::asio::awaitable<void> write_control(std::shared_ptr<ControlSend> stream, OutboundReceiver outbound,
                                           WriterFailure on_failure) {
  co_await write_session_stream(*stream, kFrameLimit, std::move(outbound), std::move(on_failure));
}

// The daemon's commands to a session whose viewer is still logging in. A
// stop or an end finishes the handshake at once: a viewer that may never
// answer must not hold up the daemon's stop. Any other command is kept for
// the session to handle as it starts.
class LoginCommands {
 public:
  explicit LoginCommands(std::optional<SessionCommandReceiver>& queue) : queue_(queue) {}

  auto on_command() {
    return kova_rt::maybe_branch(queue_.has_value(), [this] { return queue_->on_recv(); });
  }
  // Takes what on_command() gave: the error that ends the handshake when it
  // was a stop or an end, nothing when the handshake goes on.
  std::optional<ErrorKind> take(std::expected<SessionCommand, kova_rt::RecvError> got) {
    if (!got) {
      queue_.reset();
      return std::nullopt;
    }
    if (const auto* stop = std::get_if<CommandHostStop>(&*got)) {
      // A restart comes back: the viewer may log in again then.
      goodbye_ = stop->restarting
                     ? goodbye_message(kova::v1::CloseReason::CLOSE_REASON_HOST_RESTARTING, "host.restarting", true)
                     : goodbye_message(kova::v1::CloseReason::CLOSE_REASON_HOST_SHUTDOWN, "host.shutdown", false);
      return ErrorKind::policy(stop->restarting ? "the host is restarting" : "the host is shutting down");
    }
    if (std::holds_alternative<CommandEnd>(*got)) {
      goodbye_ = goodbye_message(kova::v1::CloseReason::CLOSE_REASON_NORMAL, "host.ended", false);
      return ErrorKind::policy("ended by the host");
    }
    kept_.push_back(std::move(*got));
    return std::nullopt;
  }
  // The goodbye of the stop or end that came, if one did.
  const std::optional<HostMessage>& goodbye() const { return goodbye_; }
  std::vector<SessionCommand> take_kept() { return std::exchange(kept_, {}); }

 private:
  std::optional<SessionCommandReceiver>& queue_;
  std::optional<HostMessage> goodbye_;
  std::vector<SessionCommand> kept_;
};

// Waits for the branch `make()` gives until `deadline`, taking the daemon's
// commands that come meanwhile: the branch's result, nullopt from the
// deadline, or the error of a stop or an end.
template <class Make, class Got = typename std::invoke_result_t<Make&>::result_type>
boost::asio::awaitable<std::expected<std::optional<Got>, ErrorKind>> wait_or_command(LoginCommands& commands,
                                                                                     kova_rt::Clock& clock,
                                                                                     kova_rt::Instant deadline,
                                                                                     Make make) {
  for (;;) {
    auto r = co_await kova_rt::select(make(), kova_rt::on_deadline(clock, deadline), commands.on_command());
    if (r.index() == 0) co_return std::optional<Got>(std::move(std::get<0>(r)));
    if (r.index() == 1) co_return std::optional<Got>();
    if (auto ends = commands.take(std::move(std::get<2>(r)))) co_return std::unexpected(std::move(*ends));
  }
}

// The per-connection state the steps share.
struct Handshaking {
  SessionParams& params;
  const HandshakeServices& services;
  std::shared_ptr<ViewerLink> link;
  kova_rt::Clock& clock;
  LoginCommands& commands;
  std::optional<OutboundSender> outbound;
  kova_rt::JoinHandle<void> writer;
  kova_rt::JoinHandle<void> reader;

  // The next viewer message within `limit`: Timeout `what` when it passes
  // first, PeerClosed "control stream ended" when the queue closed; a stop or
  // an end of the daemon's that comes first ends the wait.
  boost::asio::awaitable<std::expected<ViewerMessage, ErrorKind>> recv(ControlQueueReceiver& control,
                                                                       kova_rt::Duration limit,
                                                                       std::string_view what) {
    auto got = co_await wait_or_command(commands, clock, clock.now() + limit, [&] { return control.on_recv(); });
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) co_return std::unexpected(ErrorKind::timeout(what));
    auto& item = **got;
    if (!item) co_return std::unexpected(ErrorKind::peer_closed("control stream ended"));
    co_return std::move(*item);
  }

  // Ends the viewer's stream in order: what is queued goes out, then the
  // viewer gets a moment to close by itself. A daemon that stops holds both
  // to its own limit.
  boost::asio::awaitable<void> drain(bool linger) {
    outbound.reset();
    const bool stopping = commands.goodbye().has_value();
    co_await startup::timeout_poll(std::move(writer), clock, held_to_stop(stopping, services.times.writer_flush));
    if (linger) co_await linger_until_closed(link, clock, held_to_stop(stopping, services.times.linger));
  }

  // The handshake failed before the session started, or the daemon ended it.
  boost::asio::awaitable<Result> refuse(ErrorKind error) {
    if (outbound && commands.goodbye()) {
      queue(*outbound, *commands.goodbye());
    } else if (outbound) {
      queue(*outbound, goodbye_message(handshake_goodbye_reason(error.variant()), std::nullopt, false));
    }
    const bool gone = error.variant() == ErrorKind::Variant::Link || error.variant() == ErrorKind::Variant::PeerClosed;
    co_await drain(!gone);
    link->close(close_code(error), error.message());
    co_return std::unexpected(std::move(error));
  }
};

// Every viewer slot is taken: the Goodbye above, then the close.
boost::asio::awaitable<Result> refuse_full(Handshaking& h, std::uint32_t limit) {
  if (h.outbound) queue(*h.outbound, max_viewers_goodbye(limit));
  co_await h.drain(true);
  auto error = ErrorKind::policy("the most viewers are connected");
  h.link->close(close_code(error), error.message());
  co_return std::unexpected(std::move(error));
}

std::atomic<unsigned> g_rotation{0};

// The approval wait: the answer, the deadline or a viewer message, whichever
// comes first; an error ends the handshake.
boost::asio::awaitable<std::expected<AuthOutcome, ErrorKind>> approval_wait(Handshaking& h, AuthState& state,
                                                                            ControlQueueReceiver& control,
                                                                            ViewerApprovalRequest request) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto approver = h.services.approver;
  request.session = h.params.session_id;
  auto answer = kova_rt::spawn(
      ex,
      [](std::shared_ptr<ViewerApprover> a, ViewerApprovalRequest r) -> boost::asio::awaitable<ApprovalAnswer> {
        co_return co_await a->request(std::move(r));
      }(approver, std::move(request)),
      "approval");
  const auto deadline = h.clock.now() + h.params.approval_wait + h.services.times.approval_grace;
  std::optional<std::expected<AuthOutcome, ErrorKind>> result;
  while (!result) {
    // Each round starts polling at the next source, so that a stream of
    // viewer messages cannot starve the answer or the deadline.
    auto r = co_await kova_rt::select_from(g_rotation.fetch_add(1, std::memory_order_relaxed), answer.on_join(),
                                           kova_rt::on_deadline(h.clock, deadline), control.on_recv(),
                                           h.commands.on_command());
    switch (r.index()) {
      case 0: {
        const auto& joined = std::get<0>(r);
        ApprovalAnswer a = joined ? *joined : ApprovalAnswer{ApprovalAnswer::Kind::NoOneThere, {}, false};
        result = approval_outcome_text(state, a);
        break;
      }
      case 1:
        result = approval_outcome_text(state, ApprovalAnswer{ApprovalAnswer::Kind::TimedOut, {}, false});
        break;
      case 2: {
        auto& item = std::get<2>(r);
        if (!item) {
          result = std::unexpected(ErrorKind::peer_closed("viewer left while waiting for approval"));
        } else if (!*item) {
          result = std::unexpected((*item).error());
        } else if ((*item)->has_auth()) {
          AuthOutcome o = run_viewer_auth(state, (*item)->auth(), h.clock.now());
          if (std::holds_alternative<outcome::Fail>(o)) result = std::move(o);
        }
        break;
      }
      default:
        if (auto ends = h.commands.take(std::move(std::get<3>(r)))) result = std::unexpected(std::move(*ends));
        break;
    }
  }
  // Dropping the wait withdraws the request from the person at the Mac.
  if (!answer.is_finished()) answer.abort();
  co_return std::move(*result);
}

// A resume taken for a session that has yet to start. Until the session
// runs, the entry goes back to the table whatever ends the handshake, so
// that a viewer turned away by a host not yet able to serve it comes back
// with the same token.
class HeldResume {
 public:
  explicit HeldResume(SessionTable& table) : table_(table) {}
  HeldResume(const HeldResume&) = delete;
  HeldResume& operator=(const HeldResume&) = delete;
  ~HeldResume() {
    if (taken_) table_.give_back(std::move(*taken_));
  }
  void hold(std::optional<TakenResume> taken) { taken_ = std::move(taken); }
  // The session runs: the token is spent.
  void spend() { taken_.reset(); }

 private:
  SessionTable& table_;
  std::optional<TakenResume> taken_;
};

struct Admission {
  AuthSuccess success;
  bool resumed = false;
  bool reattached = false;
  std::vector<std::uint32_t> displays;
  std::optional<kova::v1::SessionSettings> settings;
  std::uint64_t next_sequence = 0;
  std::uint32_t next_epoch = 1;
  std::shared_ptr<RunningNumbering> running_from;
};

// The authentication steps: replies until the viewer is authenticated or refused.
boost::asio::awaitable<std::expected<AuthSuccess, ErrorKind>> authenticate(Handshaking& h, AuthState& state,
                                                                           ControlQueueReceiver& control) {
  for (;;) {
    auto next = co_await h.recv(control, h.services.times.auth_step, "authentication step");
    if (!next) {
      abandon_viewer_auth(state, h.clock.now());
      co_return std::unexpected(next.error());
    }
    const ViewerMessage& m = *next;
    if (m.has_link_limits() || m.msg_case() == ViewerMessage::MsgCase::kNotSet) continue;
    if (m.has_goodbye()) {
      abandon_viewer_auth(state, h.clock.now());
      co_return std::unexpected(ErrorKind::peer_closed("viewer left during authentication"));
    }
    if (!m.has_auth()) {
      abandon_viewer_auth(state, h.clock.now());
      co_return std::unexpected(ErrorKind::protocol("feature message before authentication"));
    }
    AuthOutcome o = run_viewer_auth(state, m.auth(), h.clock.now());
    for (bool again = true; again;) {
      again = false;
      if (auto* c = std::get_if<outcome::Continue>(&o)) {
        queue(*h.outbound, auth_message(std::move(c->prompt)));
      } else if (auto* a = std::get_if<outcome::Authenticated>(&o)) {
        // A remembered approval's grant was stored by the approval queue,
        // limited to the user who answered; `store_grant` says it was saved.
        queue(*h.outbound, auth_message(success_prompt(a->success)));
        co_return std::move(a->success);
      } else if (auto* f = std::get_if<outcome::Fail>(&o)) {
        queue(*h.outbound, auth_message(std::move(f->prompt)));
        co_return std::unexpected(ErrorKind::auth(f->reason));
      } else if (auto* n = std::get_if<outcome::NeedApproval>(&o)) {
        queue(*h.outbound, auth_message(std::move(n->prompt)));
        auto waited = co_await approval_wait(h, state, control, std::move(n->request));
        if (!waited) co_return std::unexpected(waited.error());
        o = std::move(*waited);
        again = true;
      }
    }
  }
}

}  // namespace

boost::asio::awaitable<Result> session_handshake(SessionParams params, std::shared_ptr<ViewerLink> link,
                                                 const HandshakeServices& services, MainLoop main_loop) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (!main_loop) {
    // Admitted, the viewer would have no session to run: none starts.
    const auto error = ErrorKind::internal("session services missing: main loop");
    kHandshakeLog.error(error.message());
    link->close(close_code(error), "host not ready");
    co_return std::unexpected(error);
  }
  kova_rt::Clock& clock = services.clock;
  kova_trust::RandomSource& random = services.random ? *services.random : kova_trust::system_random_source();

  // The control stream.
  // A viewer that never opens its stream is held to the hello wait too: QUIC
  // shows the host no stream before its first byte.
  auto accept = kova_rt::spawn(
      ex, [](std::shared_ptr<ViewerLink> l) { return l->accept_control(); }(link), "control-accept");
  LoginCommands commands(params.control);
  auto accepted = co_await wait_or_command(commands, clock, clock.now() + services.times.hello,
                                           [&] { return accept.on_join(); });
  if (!accepted || !*accepted) {
    // No stream to say goodbye on: the close says why.
    (void)co_await accept.shutdown();
    const auto error = accepted ? ErrorKind::timeout("ViewerHello") : std::move(accepted.error());
    link->close(close_code(error), error.message());
    co_return std::unexpected(error);
  }
  auto joined = std::move(**accepted);
  if (!joined || !*joined) {
    link->close(0, "control stream");
    co_return std::unexpected(ErrorKind::link(joined ? to_string(joined->error()) : std::string_view("control stream")));
  }
  auto halves = std::move(*joined);
  std::shared_ptr<ControlSend> send = std::move(halves->send);
  std::shared_ptr<ControlRecv> recv = std::move(halves->recv);
  auto [control_tx, control] = make_control_queue();
  auto [outbound_tx, outbound_rx] = make_outbound_queue();
  Handshaking h{params, services, link, clock, commands, std::move(outbound_tx), {}, {}};
  h.reader = kova_rt::spawn(ex, read_control(recv, std::move(control_tx)), "control-reader");
  std::weak_ptr<ViewerLink> weak_link = link;
  h.writer = kova_rt::spawn(ex,
                            write_control(send, std::move(outbound_rx),
                                          [weak_link](ErrorKind e) {
                                            // A session that cannot speak to its viewer is over.
                                            if (auto l = weak_link.lock()) l->close(close_code(e), e.message());
                                          }),
                            "control-writer");

  // ViewerHello.
  auto first = co_await h.recv(control, services.times.hello, "ViewerHello");
  if (!first) co_return co_await h.refuse(first.error());
  if (!first->has_hello()) co_return co_await h.refuse(ErrorKind::protocol("first control message is not ViewerHello"));
  kova::v1::ViewerHello hello = first->hello();
  const std::int32_t purpose = kova_wire::enum_number(hello.purpose());
  if (purpose < 1 || purpose > 5) co_return co_await h.refuse(ErrorKind::protocol("ViewerHello without a purpose"));
  if (hello.device_cert().size() > kMaxViewerCert) {
    co_return co_await h.refuse(ErrorKind::protocol("viewer certificate too large"));
  }
  auto viewer_features = negotiate_features(hello.features());
  if (!viewer_features) co_return co_await h.refuse(viewer_features.error());
  // A full host says so before the viewer goes through authentication; the
  // slot itself is taken at admission. A viewer coming back to a session that
  // still holds its slot (its old link not yet found dead) is no new viewer.
  const auto peer = link->peer_key();
  if (services.viewer_slots->full()) {
    const auto resuming =
        peer ? services.sessions->session_of(bytes_of(hello.resume_token()), *peer) : std::nullopt;
    if (!resuming || !services.viewer_slots->holds(*resuming)) {
      co_return co_await refuse_full(h, services.viewer_slots->limit());
    }
  }

  // Certificate and trust.
  std::optional<std::span<const std::uint8_t>> peer_span;
  if (peer) peer_span = std::span<const std::uint8_t>(*peer);
  CertCheck cert = check_viewer_cert(peer_span, bytes_of(hello.device_cert()), services.issuers, clock);
  if (auto* refused = std::get_if<ErrorKind>(&cert)) co_return co_await h.refuse(*refused);
  Bytes viewer_key;
  std::optional<std::string> kova_id;
  if (auto* v = std::get_if<CertVerified>(&cert)) {
    viewer_key = v->peer_key;
    kova_id = v->kova_id;
  } else {
    viewer_key = std::get<CertUnverified>(cert).peer_key;
  }
  std::optional<GrantSnapshot> grant;
  if (!viewer_key.empty()) grant = services.approver->find_grant(viewer_key);

  // Features and HostHello.
  auto host_features = negotiate_features(params.host_features);
  if (!host_features) co_return co_await h.refuse(host_features.error());
  const FeatureMap negotiated = intersect_features(*host_features, *viewer_features);
  const auto offered =
      offered_auth_methods(params.auth_methods, *services.auth.credentials, grant.has_value(), viewer_key);
  auto session_id = new_session_id(random);
  if (!session_id) co_return co_await h.refuse(session_id.error());
  queue(*h.outbound, build_host_hello(services.device_cert, *session_id, offered, *host_features));

  // Authentication state.
  auto binding = export_channel_binding(*link);
  if (!binding) co_return co_await h.refuse(binding.error());
  AuthState state;
  state.grant = grant;
  state.display_name = hello.display_name();
  state.viewer_kova_id = kova_id;
  state.exporter_binding.assign(binding->begin(), binding->end());
  state.offered_methods = offered;
  state.viewer_key = viewer_key;
  state.account_binding = params.account_binding;
  state.host_key = link->local_key();
  state.wall_clock_s = wall_seconds(clock);
  state.purpose = purpose;
  state.view_only = hello.view_only();
  state.approval_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(params.approval_wait);
  state.connection_info = params.connection;
  state.route = static_cast<std::uint8_t>(params.route);
  state.services = services.auth;

  const auto join_handle = join_session_handle(bytes_of(hello.kova_session()), negotiated, viewer_key);
  std::optional<std::vector<GrantRecord>> records;
  if (join_handle) {
    records = services.kova->grants_for(viewer_key, params.account_binding, *join_handle);
  }
  std::optional<ResumeValues> resumed_values;
  std::optional<SessionId> resumed_from;
  HeldResume held_resume(*services.sessions);
  if (has_feature(negotiated, kFeatureSessionResume) && !hello.resume_token().empty()) {
    resumed_from = services.sessions->session_of(bytes_of(hello.resume_token()), viewer_key);
    auto taken =
        services.sessions->take_held(bytes_of(hello.resume_token()), viewer_key, params.console_uid, clock.now());
    if (taken) resumed_values = taken->values;
    held_resume.hold(std::move(taken));
  }

  // Admission.
  const Permissions ceiling = purpose_ceiling(purpose, hello.view_only());
  Admission admitted;
  if (resumed_values) {
    admitted.success.granted = resumed_values->granted;
    admitted.resumed = true;
    admitted.displays = std::move(resumed_values->displays);
    admitted.settings = std::move(resumed_values->settings);
    admitted.next_sequence = resumed_values->next_sequence;
    admitted.next_epoch = resumed_values->next_epoch;
    admitted.running_from = resumed_values->running;
    kova::v1::AuthPrompt prompt;
    prompt.mutable_result()->set_ok(true);
    prompt.mutable_result()->set_granted(to_message(admitted.success.granted));
    queue(*h.outbound, auth_message(std::move(prompt)));
  } else {
    const ConsoleCheck& console = *services.approver;
    JoinContext context{ceiling, offered, grant, state.wall_clock_s, params.account_binding};
    JoinAdmission join = check_join_admission(records, context, console);
    if (auto* a = std::get_if<join::Admitted>(&join)) {
      JoinResult r = join_admission_result(a->granted, a->method);
      queue(*h.outbound, auth_message(std::move(r.prompt)));
      admitted.success = std::move(r.success);
      admitted.reattached = true;
    } else {
      if (auto* n = std::get_if<join::NotCovered>(&join)) state.join_admission = JoinSets{n->granted, n->covered};
      auto success = co_await authenticate(h, state, control);
      if (!success) co_return co_await h.refuse(success.error());
      admitted.success = std::move(*success);
    }
  }
  // A new session starts from the settings of its hello; a resumed one keeps
  // those of the session it takes over, and the hello's only when that one
  // had none.
  if (!admitted.settings && hello.has_settings()) admitted.settings = hello.settings();

  // Start of the session: one of the viewer slots, held to the session's end.
  // A resumed session carries on in the slot its old session still holds.
  auto take_slot = [&]() -> std::optional<ViewerSlots::Slot> {
    if (resumed_values && resumed_from) {
      if (auto held = services.viewer_slots->take_over(*resumed_from, *session_id)) return held;
    }
    return services.viewer_slots->try_take(*session_id);
  };
  std::optional<ViewerSlots::Slot> slot = take_slot();
  if (!slot) co_return co_await refuse_full(h, services.viewer_slots->limit());
  std::unique_ptr<Desktop> desktop = services.host->open_desktop();
  if (!desktop) {
    // No desktop to show: no Goodbye, the close code says it all.
    co_await h.drain(true);
    link->close(close_code(ErrorKind::policy("no console user")), "no console user");
    co_return std::unexpected(ErrorKind::policy("no console user"));
  }
  const Permissions granted = permissions_and(admitted.success.granted, ceiling);

  HandshakeResult result(*h.outbound, std::move(control));
  result.session_id = *session_id;
  result.link = link;
  result.hello = hello;
  result.features = negotiated;
  result.granted = granted;
  result.method = admitted.resumed ? AuthMethod::AUTH_METHOD_UNSPECIFIED : admitted.success.method;
  result.viewer_key = viewer_key;
  result.viewer_kova_id = kova_id;
  result.console_uid = params.console_uid;
  result.desktop = std::make_unique<SessionDesktop>(std::move(desktop));
  // The release of held input at the end reaches the desktop through this,
  // whoever holds it by then.
  const DesktopUser desktop_user = result.desktop->user();
  result.resumed = admitted.resumed;
  result.reattached = admitted.reattached;
  result.displays = admitted.displays;
  result.settings = admitted.settings;
  result.next_sequence = admitted.next_sequence;
  result.next_epoch = admitted.next_epoch;
  result.running_from = admitted.running_from;
  // The login is over: the session reads the daemon's commands from here on.
  result.commands = std::move(params.control);
  params.control.reset();
  result.early_commands = commands.take_kept();
  result.activity = std::move(params.activity);
  result.path_upgrade = params.path_upgrade;
  result.flow_trace = std::move(params.flow_trace);

  auto owner = std::make_shared<const Bytes>(viewer_key);
  if (join_handle) {
    auto [events_tx, events_rx] = kova_rt::mpsc::unbounded_channel<JoinedEvent>();
    KovaJoin request;
    request.viewer_name = sanitize_display_name(hello.display_name());
    const auto fp = kova_trust::crypto::key_fingerprint(viewer_key);
    request.viewer_fingerprint = Bytes(fp.begin(), fp.end());
    request.viewer_identity = owner;
    request.host_identity.assign(params.account_binding.begin(), params.account_binding.end());
    request.kova_id = *join_handle;
    request.connection = *session_id;
    if (!admitted.resumed && !admitted.reattached) {
      Permissions later = ceiling;
      if (admitted.success.method == AuthMethod::AUTH_METHOD_APPROVAL && state.join_admission) {
        later = permissions_without(ceiling, state.join_admission->covered);
      }
      request.permissions = permissions_and(later, ceiling);
      request.granted = permissions_and(permissions_without(granted, admitted.success.inherited), ceiling);
    }
    request.grant_key = admitted.resumed ? 0 : static_cast<std::uint32_t>(kova_wire::enum_number(admitted.success.method));
    request.reattached = admitted.reattached;
    request.inbox = [tx = std::move(events_tx)](JoinedEvent e) mutable { return tx.try_send(std::move(e)).has_value(); };
    request.executor = ex;
    auto joined = services.kova->join(std::move(request));
    if (joined) {
      result.kept = services.kept->insert(joined->handle, joined->kova_id, owner, clock.now());
      result.joined = std::move(*joined);
      result.joined_events = std::move(events_rx);
    }
  }
  if (!result.kept) {
    auto kept = services.kept->attach(bytes_of(hello.terminal_service_id()), owner, clock.now());
    if (!kept) co_return co_await h.refuse(kept.error());
    result.kept = std::move(*kept);
  }

  // SessionReady, and the entry a later connection may resume from.
  HostMessage ready;
  auto* r = ready.mutable_ready();
  r->set_permissions(to_message(granted));
  r->set_features(feature_list(negotiated));
  r->set_layout(services.display_layout());
  if (has_feature(negotiated, kFeatureSessionResume)) {
    ResumeToken token{};
    // A failed random source or a full table: the session goes on without
    // a token.
    if (random.fill(token)) {
      const kova_rt::Instant now = clock.now();
      ResumeEntry entry;
      entry.key_digest = kova_trust::crypto::key_digest(viewer_key);
      entry.session_id = *session_id;
      entry.console_uid = params.console_uid;
      entry.last_activity = now;
      entry.window = params.resume_window;
      entry.values = ResumeValues{granted, result.displays, result.settings};
      if (services.sessions->issue(token, std::move(entry), now)) {
        r->set_resume_token(std::string(token.begin(), token.end()));
        r->set_resume_window_s(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(params.resume_window).count()));
        result.resume_token = token;
      }
    }
  }
  {
    SessionHostFacts facts = services.host_facts(params.console_uid);
    if (facts.keyboard) r->set_keyboard(std::move(*facts.keyboard));
    r->set_mac_addresses(std::move(facts.mac_addresses));
    r->set_os_username(std::move(facts.os_username));
    r->set_hostname(std::move(facts.hostname));
    r->set_os_version(std::move(facts.os_version));
  }
  r->set_input_epoch(1);
  if (result.joined) {
    auto* j = r->mutable_join();
    j->set_kova_session(std::string(result.joined->kova_id.begin(), result.joined->kova_id.end()));
    j->set_resumed(result.joined->resumed);
    j->set_reattached(result.joined->reattached);
    const auto keep_s = std::chrono::duration_cast<std::chrono::seconds>(services.kova->keep()).count();
    j->set_keep_s(static_cast<std::uint32_t>(std::clamp<std::int64_t>(keep_s, 0, 0xFFFF'FFFF)));
    if (result.kept) j->set_kept_terminals(services.kept->kept_terminals(result.kept->key));
    j->set_granted(to_message(result.joined->granted));
  }
  if (params.path_upgrade && has_feature(negotiated, kFeaturePathUpgradeReady)) result.candidates = params.path_upgrade;
  result.low_cpu = params.low_cpu;
  queue(*h.outbound, std::move(ready));
  if (result.activity) {
    activity::Authenticated a;
    std::copy(session_id->begin(), session_id->end(), a.session_id.begin());
    a.viewer_id = kova_id;
    a.viewer_name = sanitize_display_name(hello.display_name());
    a.method = result.resumed ? 0 : kova_wire::enum_number(admitted.success.method);
    a.permissions = granted;
    a.resumed = result.resumed;
    a.purpose = purpose;
    a.reattached = result.reattached;
    (void)result.activity->try_send(std::move(a));
  }
  if (result.joined) {
    // A resumed kova session's chat so far, once, and the join's record.
    std::optional<PendingJoin> pending(PendingJoin{});
    for (auto& line : std::exchange(result.joined->history, {})) {
      kova::v1::ChatEntry entry;
      entry.set_id(line.id);
      entry.set_text(std::move(line.text));
      entry.set_sent_ms(line.sent_ms);
      entry.set_from_viewer(line.from_viewer);
      pending->history.push_back(std::move(entry));
    }
    std::copy(result.joined->kova_id.begin(), result.joined->kova_id.end(), pending->handle.begin());
    pending->resumed = result.joined->resumed;
    flush_pending(pending, result.reattached, negotiated, *h.outbound, result.activity);
  }
  h.outbound.reset();  // the result holds the session's sender now
  held_resume.spend();

  // The main loop.
  SessionEnd end;
  if (main_loop) end = co_await main_loop(result);

  // The ordered end.
  if (!end.resumable) services.sessions->remove(*session_id);
  if (!end.held_releases.empty()) {
    using Released = std::expected<void, HostError>;
    auto release_task = desktop_user.use<Released>([&](Desktop& d) {
      return d.send_input_batch(end.input_lease, std::move(end.held_releases), std::nullopt);
    });
    bool released = false;
    if (release_task) {
      auto release = kova_rt::spawn(ex, std::move(*release_task), "input-release");
      auto done = co_await kova_rt::select(release.on_join(), kova_rt::on_timeout(clock, services.times.input_release));
      released = done.index() == 0 && std::get<0>(done) && *std::get<0>(done);
      if (done.index() != 0) release.abort();
    }
    if (!released) services.count("kova.session.input_release_lost");
  }
  if (end.stop_tasks) co_await end.stop_tasks();
  const bool gone = end.error && (end.error->variant() == ErrorKind::Variant::Link ||
                                  end.error->variant() == ErrorKind::Variant::PeerClosed);
  if (!gone) queue(result.outbound, goodbye_message(end.reason, end.text, end.resumable));
  if (result.kept) services.kept->detach(result.kept->key, clock.now());
  {
    // Dropping the record leaves the kova session and lets the writer finish.
    HandshakeResult done = std::move(result);
  }
  // A daemon that stops holds every session's end to its own limit: the
  // viewer still gets its goodbye, but a viewer that has gone silent is not
  // waited for as long to take it or to close.
  const bool host_stops = end.reason == kova::v1::CloseReason::CLOSE_REASON_HOST_SHUTDOWN ||
                          end.reason == kova::v1::CloseReason::CLOSE_REASON_HOST_RESTARTING;
  co_await startup::timeout_poll(std::move(h.writer), clock, held_to_stop(host_stops, services.times.writer_flush));
  if (!gone) co_await linger_until_closed(link, clock, held_to_stop(host_stops, services.times.linger));
  link->close(close_code(end.error), end.text);
  kHandshakeLog.debug("session handshake ended");
  if (end.error) co_return std::unexpected(std::move(*end.error));
  co_return Result{};
}

Handshake make_handshake(std::shared_ptr<ViewerLink> link, std::shared_ptr<const HandshakeServices> services,
                         MainLoop main_loop) {
  return [link = std::move(link), services = std::move(services),
          main_loop = std::move(main_loop)](SessionParams params) -> boost::asio::awaitable<Result> {
    co_return co_await session_handshake(std::move(params), link, *services, main_loop);
  };
}

namespace {

class QueueApprover final : public ViewerApprover {
 public:
  QueueApprover(std::shared_ptr<kova_trust::approval::Approver> approver,
                std::shared_ptr<kova_trust::grants::GrantStore> grants)
      : approver_(std::move(approver)), grants_(std::move(grants)) {}

  bool console_check(std::span<const std::uint8_t, 4> console) const override {
    return approver_->is_console_user(console);
  }
  std::optional<GrantSnapshot> find_grant(std::span<const std::uint8_t> viewer_key) override {
    if (!grants_) return std::nullopt;
    auto g = grants_->find(viewer_key);
    if (!g) return std::nullopt;
    return GrantSnapshot{g->permissions, g->expires_unix_s};
  }
  kova_trust::grants::GrantStore* grant_store() override { return grants_.get(); }
  boost::asio::awaitable<ApprovalAnswer> request(ViewerApprovalRequest request) override {
    kova_trust::approval::ApprovalRequest r;
    r.label = std::move(request.label);
    r.viewer_key = std::move(request.viewer_key);
    r.attempt = request.connection_info;
    r.session_id = request.session;
    r.timeout = std::chrono::duration_cast<kova_rt::Duration>(request.approval_timeout);
    r.purpose = static_cast<std::uint32_t>(request.purpose);
    r.maximum = request.maximum;
    r.detail = std::move(request.viewer_kova_id);
    auto outcome = co_await approver_->request(std::move(r));
    using K = kova_trust::approval::ApprovalOutcome::Kind;
    ApprovalAnswer a;
    switch (outcome.kind) {
      case K::Accepted:
        a.kind = ApprovalAnswer::Kind::Accepted;
        a.allowed = outcome.granted;
        a.remember = outcome.remember;
        break;
      case K::Denied:
        a.kind = ApprovalAnswer::Kind::Denied;
        break;
      case K::NoOneThere:
        a.kind = ApprovalAnswer::Kind::NoOneThere;
        break;
      case K::TimedOut:
        a.kind = ApprovalAnswer::Kind::TimedOut;
        break;
    }
    co_return a;
  }

 private:
  std::shared_ptr<kova_trust::approval::Approver> approver_;
  std::shared_ptr<kova_trust::grants::GrantStore> grants_;
};

}  // namespace

std::shared_ptr<ViewerApprover> queue_approver(std::shared_ptr<kova_trust::approval::Approver> approver,
                                               std::shared_ptr<kova_trust::grants::GrantStore> grants) {
  return std::make_shared<QueueApprover>(std::move(approver), std::move(grants));
}

boost::asio::awaitable<void> run_candidates_forward(std::shared_ptr<PathUpgrade> source, OutboundSender outbound) {
  auto candidates = co_await source->local_candidates();
  if (!candidates) co_return;
  kova::v1::HostMessage m;
  m.set_candidates(std::move(*candidates));
  queue_host_message(outbound, std::move(m));
}

HandshakeServices::HandshakeServices(std::shared_ptr<HostContext> host, std::shared_ptr<ViewerApprover> approver,
                                     AuthServices auth, std::shared_ptr<SessionTable> sessions,
                                     std::shared_ptr<KovaSessionTable> kova, std::shared_ptr<KeptRegistry> kept,
                                     kova_rt::Clock& clock, std::function<void(std::string_view counter)> count,
                                     std::function<SessionHostFacts(std::uint32_t console_uid)> host_facts,
                                     std::function<kova::v1::DisplayLayout()> display_layout,
                                     std::shared_ptr<ViewerSlots> viewer_slots)
    : host(detail::required_seam(std::move(host), "handshake services built without the host context")),
      approver(detail::required_seam(std::move(approver), "handshake services built without the approver")),
      auth{detail::required_seam(std::move(auth.credentials), "handshake services built without the credentials"),
           detail::required_seam(std::move(auth.lockout), "handshake services built without the lockout"),
           detail::required_seam(std::move(auth.trusted), "handshake services built without the trusted devices"),
           auth.random},
      sessions(detail::required_seam(std::move(sessions), "handshake services built without the session table")),
      kova(detail::required_seam(std::move(kova), "handshake services built without the kova sessions")),
      kept(detail::required_seam(std::move(kept), "handshake services built without the kept registry")),
      clock(clock),
      count(detail::required_seam(std::move(count), "handshake services built without the metrics")),
      host_facts(detail::required_seam(std::move(host_facts), "handshake services built without the host facts")),
      display_layout(
          detail::required_seam(std::move(display_layout), "handshake services built without the display layout")),
      viewer_slots(
          detail::required_seam(std::move(viewer_slots), "handshake services built without the viewer limit")) {}

}  // namespace kova_session
