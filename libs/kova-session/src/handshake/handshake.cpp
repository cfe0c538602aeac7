#include "kova_session/files/clip.hpp"
#include "kova_session/handshake/handshake.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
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
#include "kova_wire/names.hpp"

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
using Result = SessionOutcome;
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

// What the Goodbye of a refused login says: the failure's code
// ("auth.no_one_there" for AUTH_FAILURE_NO_ONE_THERE) and why, in words.
kova::v1::LocalizedText refusal_text(kova::v1::AuthFailure failure, std::string_view why) {
  std::string code(kova_wire::enum_name(failure));
  constexpr std::string_view kPrefix = "AUTH_FAILURE_";
  if (code.starts_with(kPrefix)) code.erase(0, kPrefix.size());
  std::ranges::transform(code, code.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  kova::v1::LocalizedText text;
  text.set_code("auth." + code);
  text.set_fallback(std::string(why));
  return text;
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
  // Why the host refused the login, for the Goodbye of an authentication
  // failure.
  std::optional<kova::v1::LocalizedText> refusal;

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
      HostMessage goodbye = goodbye_message(handshake_goodbye_reason(error.variant()), std::nullopt, false);
      if (refusal && error.variant() == ErrorKind::Variant::Auth) *goodbye.mutable_goodbye()->mutable_text() = *refusal;
      queue(*outbound, std::move(goodbye));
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
  Numbering numbering;
  std::shared_ptr<RunningNumbering> running_from;
};

// A step the host refused and the viewer may follow with another one.
struct Refused {
  kova::v1::AuthFailure failure;
  std::string why;
};

// The authentication steps: replies until the viewer is authenticated or refused.
boost::asio::awaitable<std::expected<AuthSuccess, ErrorKind>> authenticate(Handshaking& h, AuthState& state,
                                                                           ControlQueueReceiver& control) {
  // A viewer that leaves on a refusal was turned away by the host: it is
  // the host's refusal that ends the login, and the Goodbye says why.
  std::optional<Refused> standing;
  const auto refused = [&](ErrorKind left) -> ErrorKind {
    if (!standing) return left;
    h.refusal = refusal_text(standing->failure, standing->why);
    return ErrorKind::auth(standing->why);
  };
  for (;;) {
    auto next = co_await h.recv(control, h.services.times.auth_step, "authentication step");
    if (!next) {
      abandon_viewer_auth(state, h.clock.now());
      const bool left = next.error().variant() == ErrorKind::Variant::PeerClosed;
      co_return std::unexpected(left ? refused(next.error()) : next.error());
    }
    const ViewerMessage& m = *next;
    if (m.has_link_limits() || m.msg_case() == ViewerMessage::MsgCase::kNotSet) continue;
    if (m.has_goodbye()) {
      abandon_viewer_auth(state, h.clock.now());
      co_return std::unexpected(refused(ErrorKind::peer_closed("viewer left during authentication")));
    }
    if (!m.has_auth()) {
      abandon_viewer_auth(state, h.clock.now());
      co_return std::unexpected(ErrorKind::protocol("feature message before authentication"));
    }
    AuthOutcome o = run_viewer_auth(state, m.auth(), h.clock.now());
    standing.reset();
    for (bool again = true; again;) {
      again = false;
      if (auto* c = std::get_if<outcome::Continue>(&o)) {
        if (!c->refusal.empty()) standing = Refused{c->prompt.result().failure(), std::move(c->refusal)};
        queue(*h.outbound, auth_message(std::move(c->prompt)));
      } else if (auto* a = std::get_if<outcome::Authenticated>(&o)) {
        // A remembered approval's grant was stored by the approval queue,
        // limited to the user who answered; `store_grant` says it was saved.
        queue(*h.outbound, auth_message(success_prompt(a->success)));
        co_return std::move(a->success);
      } else if (auto* f = std::get_if<outcome::Fail>(&o)) {
        h.refusal = refusal_text(f->prompt.result().failure(), f->reason);
        queue(*h.outbound, auth_message(std::move(f->prompt)));
        co_return std::unexpected(ErrorKind::auth(f->reason));
      } else if (auto* n = std::get_if<outcome::NeedApproval>(&o)) {
        if (!h.services.approver->anyone_to_ask()) {
          // Nobody can answer: refused now, rather than after a prompt that
          // promises the viewer a wait.
          o = approval_outcome_text(state, ApprovalAnswer{ApprovalAnswer::Kind::NoOneThere, {}, false});
          again = true;
          continue;
        }
        queue(*h.outbound, auth_message(std::move(n->prompt)));
        auto waited = co_await approval_wait(h, state, control, std::move(n->request));
        if (!waited) co_return std::unexpected(waited.error());
        o = std::move(*waited);
        again = true;
      }
    }
  }
}

// What the viewer's hello says, as the later steps read it.
struct Hello {
  kova::v1::ViewerHello message;
  std::int32_t purpose = 0;
  FeatureMap features;  // the viewer's own
};

// Who the viewer is: its key (possibly empty), its Kova ID when its
// certificate verified, and the device grant of its key.
struct ViewerIdentity {
  Bytes key;
  std::optional<std::string> kova_id;
  std::optional<GrantSnapshot> grant;
};

// What the host hello settled.
struct Settled {
  FeatureMap negotiated;
  std::vector<AuthMethod> offered;
  SessionId session_id{};
};

// The kova session the viewer asks to join, with its grant records, and the
// session it resumes.
struct Returning {
  std::optional<std::array<std::uint8_t, 16>> join_handle;
  std::optional<std::vector<GrantRecord>> records;
  std::optional<ResumeValues> resumed_values;
  std::optional<SessionId> resumed_from;
};

// The control stream: the first stream the viewer opens, then its reader and
// writer. A viewer that never opens its stream is held to the hello wait too:
// QUIC shows the host no stream before its first byte. With no stream to say
// goodbye on, a failure closes the link itself and says why there.
boost::asio::awaitable<std::expected<ControlQueueReceiver, ErrorKind>> open_control_stream(Handshaking& h) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto accept = kova_rt::spawn(
      ex, [](std::shared_ptr<ViewerLink> l) { return l->accept_control(); }(h.link), "control-accept");
  auto accepted = co_await wait_or_command(h.commands, h.clock, h.clock.now() + h.services.times.hello,
                                           [&] { return accept.on_join(); });
  if (!accepted || !*accepted) {
    (void)co_await accept.shutdown();
    const auto error = accepted ? ErrorKind::timeout("ViewerHello") : std::move(accepted.error());
    h.link->close(close_code(error), error.message());
    co_return std::unexpected(error);
  }
  auto joined = std::move(**accepted);
  if (!joined || !*joined) {
    h.link->close(0, "control stream");
    co_return std::unexpected(ErrorKind::link(joined ? to_string(joined->error()) : std::string_view("control stream")));
  }
  auto halves = std::move(*joined);
  std::shared_ptr<ControlSend> send = std::move(halves->send);
  std::shared_ptr<ControlRecv> recv = std::move(halves->recv);
  auto [control_tx, control] = make_control_queue();
  auto [outbound_tx, outbound_rx] = make_outbound_queue();
  h.outbound = std::move(outbound_tx);
  h.reader = kova_rt::spawn(ex, read_control(recv, std::move(control_tx)), "control-reader");
  std::weak_ptr<ViewerLink> weak_link = h.link;
  h.writer = kova_rt::spawn(ex,
                            write_control(send, std::move(outbound_rx),
                                          [weak_link](ErrorKind e) {
                                            // A session that cannot speak to its viewer is over.
                                            if (auto l = weak_link.lock()) l->close(close_code(e), e.message());
                                          }),
                            "control-writer");
  co_return std::move(control);
}

// ViewerHello: the first message, with a purpose, a certificate of bounded
// size and a feature list of its own.
boost::asio::awaitable<std::expected<Hello, ErrorKind>> read_viewer_hello(Handshaking& h,
                                                                          ControlQueueReceiver& control) {
  auto first = co_await h.recv(control, h.services.times.hello, "ViewerHello");
  if (!first) co_return std::unexpected(first.error());
  if (!first->has_hello()) co_return std::unexpected(ErrorKind::protocol("first control message is not ViewerHello"));
  Hello hello;
  hello.message = first->hello();
  hello.purpose = kova_wire::enum_number(hello.message.purpose());
  if (hello.purpose < 1 || hello.purpose > 5) co_return std::unexpected(ErrorKind::protocol("ViewerHello without a purpose"));
  if (hello.message.device_cert().size() > kMaxViewerCert) {
    co_return std::unexpected(ErrorKind::protocol("viewer certificate too large"));
  }
  auto features = negotiate_features(hello.message.features());
  if (!features) co_return std::unexpected(features.error());
  hello.features = std::move(*features);
  co_return hello;
}

// A full host says so before the viewer goes through authentication; the
// slot itself is taken at admission. A viewer coming back to a session that
// still holds its slot (its old link not yet found dead) is no new viewer.
bool full_for(Handshaking& h, const kova::v1::ViewerHello& hello, const std::optional<Bytes>& peer) {
  if (!h.services.viewer_slots->full()) return false;
  const auto resuming = peer ? h.services.sessions->session_of(bytes_of(hello.resume_token()), *peer) : std::nullopt;
  return !resuming || !h.services.viewer_slots->holds(*resuming);
}

// Certificate and trust: the viewer's key and Kova ID by its certificate,
// then the device grant of that key.
std::expected<ViewerIdentity, ErrorKind> check_trust(Handshaking& h, const Hello& hello,
                                                     const std::optional<Bytes>& peer) {
  std::optional<std::span<const std::uint8_t>> peer_span;
  if (peer) peer_span = std::span<const std::uint8_t>(*peer);
  CertCheck cert = check_viewer_cert(peer_span, bytes_of(hello.message.device_cert()), h.services.issuers, h.clock);
  if (auto* refused = std::get_if<ErrorKind>(&cert)) return std::unexpected(*refused);
  ViewerIdentity viewer;
  if (auto* v = std::get_if<CertVerified>(&cert)) {
    viewer.key = v->peer_key;
    viewer.kova_id = v->kova_id;
  } else {
    viewer.key = std::get<CertUnverified>(cert).peer_key;
  }
  if (!viewer.key.empty()) viewer.grant = h.services.approver->find_grant(viewer.key);
  return viewer;
}

// Features and HostHello: the session's features, the methods offered to
// this viewer, the session's id, and the hello that names them.
std::expected<Settled, ErrorKind> send_host_hello(Handshaking& h, const Hello& hello, const ViewerIdentity& viewer,
                                                  kova_trust::RandomSource& random) {
  auto host_features = negotiate_features(h.params.host_features);
  if (!host_features) return std::unexpected(host_features.error());
  Settled settled;
  settled.negotiated = intersect_features(*host_features, hello.features);
  settled.offered =
      offered_auth_methods(h.params.auth_methods, *h.services.auth.credentials, viewer.grant.has_value(), viewer.key);
  auto session_id = new_session_id(random);
  if (!session_id) return std::unexpected(session_id.error());
  settled.session_id = *session_id;
  queue(*h.outbound, build_host_hello(h.services.device_cert, settled.session_id, settled.offered, *host_features));
  return settled;
}

// Authentication state: what the authentication steps know of the viewer,
// of this link and of the host.
std::expected<AuthState, ErrorKind> authentication_state(Handshaking& h, const Hello& hello,
                                                         const ViewerIdentity& viewer, const Settled& settled) {
  auto binding = export_channel_binding(*h.link);
  if (!binding) return std::unexpected(binding.error());
  const SessionParams& params = h.params;
  AuthState state;
  state.grant = viewer.grant;
  state.display_name = hello.message.display_name();
  state.viewer_kova_id = viewer.kova_id;
  state.exporter_binding.assign(binding->begin(), binding->end());
  state.offered_methods = settled.offered;
  state.configured_methods = params.auth_methods;
  state.viewer_key = viewer.key;
  state.account_binding = params.account_binding;
  state.host_key = h.link->local_key();
  state.wall_clock_s = wall_seconds(h.clock);
  state.purpose = hello.purpose;
  state.view_only = hello.message.view_only();
  state.approval_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(params.approval_wait);
  state.connection_info = params.connection;
  state.route = static_cast<std::uint8_t>(params.route);
  state.services = h.services.auth;
  return state;
}

// The kova session the viewer asks to join and its grant records, and the
// session it resumes: that one's entry is taken and held until the session
// runs.
Returning find_returning(Handshaking& h, const Hello& hello, const ViewerIdentity& viewer, const Settled& settled,
                         HeldResume& held_resume) {
  Returning back;
  back.join_handle = join_session_handle(bytes_of(hello.message.kova_session()), settled.negotiated, viewer.key);
  if (back.join_handle) {
    back.records = h.services.kova->grants_for(viewer.key, h.params.account_binding, *back.join_handle);
  }
  const std::string& token = hello.message.resume_token();
  if (has_feature(settled.negotiated, kFeatureSessionResume) && !token.empty()) {
    back.resumed_from = h.services.sessions->session_of(bytes_of(token), viewer.key);
    auto taken = h.services.sessions->take_held(bytes_of(token), viewer.key, h.params.console_uid, h.clock.now());
    if (taken) back.resumed_values = taken->values;
    held_resume.hold(std::move(taken));
  }
  return back;
}

// Admission: a resumed viewer, or one its kova session's grants cover, is let
// in without a prompt; any other goes through the authentication steps. A new
// session starts from the settings of its hello; a resumed one keeps those of
// the session it takes over, and the hello's only when that one had none.
boost::asio::awaitable<std::expected<Admission, ErrorKind>> admit(Handshaking& h, AuthState& state,
                                                                  ControlQueueReceiver& control, const Hello& hello,
                                                                  const ViewerIdentity& viewer,
                                                                  const Settled& settled, Returning& back,
                                                                  const Permissions& ceiling) {
  Admission admitted;
  if (back.resumed_values) {
    ResumeValues& values = *back.resumed_values;
    admitted.success.granted = values.granted;
    admitted.resumed = true;
    admitted.displays = std::move(values.displays);
    admitted.settings = std::move(values.settings);
    admitted.numbering = values.numbering;
    admitted.running_from = values.running;
    kova::v1::AuthPrompt prompt;
    prompt.mutable_result()->set_ok(true);
    prompt.mutable_result()->set_granted(to_message(admitted.success.granted));
    queue(*h.outbound, auth_message(std::move(prompt)));
  } else {
    const ConsoleCheck& console = *h.services.approver;
    JoinContext context{ceiling, settled.offered, viewer.grant, state.wall_clock_s, h.params.account_binding};
    JoinAdmission join = check_join_admission(back.records, context, console);
    if (auto* a = std::get_if<join::Admitted>(&join)) {
      JoinResult r = join_admission_result(a->granted, a->method);
      queue(*h.outbound, auth_message(std::move(r.prompt)));
      admitted.success = std::move(r.success);
      admitted.reattached = true;
    } else {
      if (auto* n = std::get_if<join::NotCovered>(&join)) state.join_admission = JoinSets{n->granted, n->covered};
      auto success = co_await authenticate(h, state, control);
      if (!success) co_return std::unexpected(success.error());
      admitted.success = std::move(*success);
    }
  }
  if (!admitted.settings && hello.message.has_settings()) admitted.settings = hello.message.settings();
  co_return admitted;
}

// One of the viewer slots, held to the session's end. A resumed session
// carries on in the slot its old session still holds.
std::optional<ViewerSlots::Slot> take_viewer_slot(Handshaking& h, const Returning& back, const SessionId& session_id) {
  if (back.resumed_values && back.resumed_from) {
    if (auto held = h.services.viewer_slots->take_over(*back.resumed_from, session_id)) return held;
  }
  return h.services.viewer_slots->try_take(session_id);
}

// The console user's desktop. Without one there is nothing to show: no
// Goodbye, the close code says it all.
boost::asio::awaitable<std::expected<std::unique_ptr<Desktop>, ErrorKind>> open_console_desktop(Handshaking& h) {
  std::unique_ptr<Desktop> desktop = h.services.host->open_desktop();
  if (desktop) co_return std::move(desktop);
  co_await h.drain(true);
  h.link->close(close_code(ErrorKind::policy("no console user")), "no console user");
  co_return std::unexpected(ErrorKind::policy("no console user"));
}

// The session record, from everything gathered. The login is over: the
// session reads the daemon's commands from here on.
HandshakeResult session_record(Handshaking& h, ControlQueueReceiver control, const Hello& hello,
                               const ViewerIdentity& viewer, const Settled& settled, const Admission& admitted,
                               const Permissions& ceiling, std::unique_ptr<Desktop> desktop) {
  SessionParams& params = h.params;
  HandshakeResult result(*h.outbound, std::move(control));
  result.session_id = settled.session_id;
  result.listed_id = params.session_id;
  result.link = h.link;
  result.hello = hello.message;
  result.features = settled.negotiated;
  result.granted = permissions_and(admitted.success.granted, ceiling);
  result.method = admitted.resumed ? AuthMethod::AUTH_METHOD_UNSPECIFIED : admitted.success.method;
  result.viewer_key = viewer.key;
  result.viewer_kova_id = viewer.kova_id;
  result.console_uid = params.console_uid;
  result.desktop = std::make_unique<SessionDesktop>(std::move(desktop));
  result.resumed = admitted.resumed;
  result.reattached = admitted.reattached;
  result.displays = admitted.displays;
  result.settings = admitted.settings;
  result.numbering = admitted.numbering;
  result.running_from = admitted.running_from;
  result.commands = std::move(params.control);
  params.control.reset();
  result.early_commands = h.commands.take_kept();
  result.activity = std::move(params.activity);
  result.path_upgrade = params.path_upgrade;
  result.flow_trace = std::move(params.flow_trace);
  return result;
}

// The kova session the viewer joins, when it asked to, and its kept
// terminals: the joined kova session's, else those its hello names.
std::expected<void, ErrorKind> register_session(Handshaking& h, HandshakeResult& result, const Returning& back,
                                                const Admission& admitted, const AuthState& state,
                                                const Permissions& ceiling, const boost::asio::any_io_executor& ex) {
  const HandshakeServices& services = h.services;
  auto owner = std::make_shared<const Bytes>(result.viewer_key);
  if (back.join_handle) {
    auto [events_tx, events_rx] = kova_rt::mpsc::unbounded_channel<JoinedEvent>();
    KovaJoin request;
    request.viewer_name = sanitize_display_name(result.hello.display_name());
    const auto fp = kova_trust::crypto::key_fingerprint(result.viewer_key);
    request.viewer_fingerprint = Bytes(fp.begin(), fp.end());
    request.viewer_identity = owner;
    request.host_identity.assign(h.params.account_binding.begin(), h.params.account_binding.end());
    request.kova_id = *back.join_handle;
    request.connection = result.session_id;
    if (!admitted.resumed && !admitted.reattached) {
      Permissions later = ceiling;
      if (admitted.success.method == AuthMethod::AUTH_METHOD_APPROVAL && state.join_admission) {
        later = permissions_without(ceiling, state.join_admission->covered);
      }
      request.permissions = permissions_and(later, ceiling);
      request.granted = permissions_and(permissions_without(result.granted, admitted.success.inherited), ceiling);
    }
    request.grant_key = admitted.resumed ? 0 : static_cast<std::uint32_t>(kova_wire::enum_number(admitted.success.method));
    request.reattached = admitted.reattached;
    request.inbox = [tx = std::move(events_tx)](JoinedEvent e) mutable { return tx.try_send(std::move(e)).has_value(); };
    request.executor = ex;
    auto joined = services.kova->join(std::move(request));
    if (joined) {
      result.kept = services.kept->insert(joined->handle, joined->kova_id, owner, h.clock.now());
      result.joined = std::move(*joined);
      result.joined_events = std::move(events_rx);
    }
  }
  if (!result.kept) {
    auto kept = services.kept->attach(bytes_of(result.hello.terminal_service_id()), owner, h.clock.now());
    if (!kept) return std::unexpected(kept.error());
    result.kept = std::move(*kept);
  }
  return {};
}

// The entry a later connection may resume from, its token in SessionReady. A
// failed random source or a full table: the session goes on without a token.
void issue_resume_token(Handshaking& h, HandshakeResult& result, kova::v1::SessionReady& ready,
                        kova_trust::RandomSource& random) {
  ResumeToken token{};
  if (!random.fill(token)) return;
  const kova_rt::Instant now = h.clock.now();
  ResumeEntry entry;
  entry.key_digest = kova_trust::crypto::key_digest(result.viewer_key);
  entry.session_id = result.session_id;
  entry.console_uid = h.params.console_uid;
  entry.last_activity = now;
  entry.window = h.params.resume_window;
  entry.values.emplace();
  entry.values->granted = result.granted;
  entry.values->displays = result.displays;
  entry.values->settings = result.settings;
  if (!h.services.sessions->issue(token, std::move(entry), now)) return;
  ready.set_resume_token(std::string(token.begin(), token.end()));
  ready.set_resume_window_s(
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(h.params.resume_window).count()));
  result.resume_token = token;
}

// The session start: SessionReady, then the Authenticated activity, then
// the joined kova session's chat so far and the join's record.
void send_ready(Handshaking& h, HandshakeResult& result, const Admission& admitted, std::int32_t purpose,
                kova_trust::RandomSource& random) {
  const HandshakeServices& services = h.services;
  const FeatureMap& negotiated = result.features;
  HostMessage ready;
  auto* r = ready.mutable_ready();
  r->set_permissions(to_message(result.granted));
  r->set_features(feature_list(negotiated));
  r->set_layout(services.display_layout());
  if (has_feature(negotiated, kFeatureSessionResume)) issue_resume_token(h, result, *r, random);
  {
    SessionHostFacts facts = services.host_facts(h.params.console_uid);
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
  if (h.params.path_upgrade && has_feature(negotiated, kFeaturePathUpgradeReady)) result.candidates = h.params.path_upgrade;
  result.low_cpu = h.params.low_cpu;
  queue(*h.outbound, std::move(ready));
  if (result.activity) {
    activity::Authenticated a;
    std::copy(result.session_id.begin(), result.session_id.end(), a.session_id.begin());
    a.viewer_id = result.viewer_kova_id;
    a.viewer_name = sanitize_display_name(result.hello.display_name());
    a.method = result.resumed ? 0 : kova_wire::enum_number(admitted.success.method);
    a.permissions = result.granted;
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
}

// The ordered end: the session's entry goes unless it may be resumed, held
// input is released through the desktop (whoever holds it by then), the
// session's tasks stop, the viewer gets its Goodbye, the record goes, and the
// link closes.
boost::asio::awaitable<Result> end_session(Handshaking& h, HandshakeResult& result, SessionEnd& end,
                                           const DesktopUser& desktop_user) {
  auto ex = co_await boost::asio::this_coro::executor;
  const HandshakeServices& services = h.services;
  kova_rt::Clock& clock = h.clock;
  if (!end.resumable) services.sessions->remove(result.session_id);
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
  if (!gone) co_await linger_until_closed(h.link, clock, held_to_stop(host_stops, services.times.linger));
  h.link->close(close_code(end.error), end.text);
  kHandshakeLog.debug("session handshake ended");
  if (end.error) co_return std::unexpected(std::move(*end.error));
  co_return SessionEnded{end.replaced_by};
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
  kova_trust::RandomSource& random = services.random ? *services.random : kova_trust::system_random_source();
  LoginCommands commands(params.control);
  Handshaking h{params, services, link, services.clock, commands, std::nullopt, {}, {}, std::nullopt};

  auto control = co_await open_control_stream(h);
  if (!control) co_return std::unexpected(std::move(control.error()));

  auto hello = co_await read_viewer_hello(h, *control);
  if (!hello) co_return co_await h.refuse(hello.error());
  const std::optional<Bytes> peer = link->peer_key();
  if (full_for(h, hello->message, peer)) co_return co_await refuse_full(h, services.viewer_slots->limit());

  auto viewer = check_trust(h, *hello, peer);
  if (!viewer) co_return co_await h.refuse(viewer.error());
  auto settled = send_host_hello(h, *hello, *viewer, random);
  if (!settled) co_return co_await h.refuse(settled.error());
  auto state = authentication_state(h, *hello, *viewer, *settled);
  if (!state) co_return co_await h.refuse(state.error());
  HeldResume held_resume(*services.sessions);
  Returning back = find_returning(h, *hello, *viewer, *settled, held_resume);

  const Permissions ceiling = purpose_ceiling(hello->purpose, hello->message.view_only());
  auto admitted = co_await admit(h, *state, *control, *hello, *viewer, *settled, back, ceiling);
  if (!admitted) co_return co_await h.refuse(admitted.error());

  std::optional<ViewerSlots::Slot> slot = take_viewer_slot(h, back, settled->session_id);
  if (!slot) co_return co_await refuse_full(h, services.viewer_slots->limit());
  auto desktop = co_await open_console_desktop(h);
  if (!desktop) co_return std::unexpected(std::move(desktop.error()));
  HandshakeResult result =
      session_record(h, std::move(*control), *hello, *viewer, *settled, *admitted, ceiling, std::move(*desktop));
  // The release of held input at the end reaches the desktop through this,
  // whoever holds it by then.
  const DesktopUser desktop_user = result.desktop->user();
  if (auto registered = register_session(h, result, back, *admitted, *state, ceiling, ex); !registered) {
    co_return co_await h.refuse(registered.error());
  }
  send_ready(h, result, *admitted, hello->purpose, random);
  h.outbound.reset();  // the result holds the session's sender now
  held_resume.spend();

  SessionEnd end = co_await main_loop(result);
  co_return co_await end_session(h, result, end, desktop_user);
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
  bool anyone_to_ask() const override { return approver_->anyone_to_ask(); }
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
