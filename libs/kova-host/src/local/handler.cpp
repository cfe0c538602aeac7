/*
 * Answers the requests of local clients and opens their event streams. For each request, handle
 * works out the peer's role from the current console holder and settings, awaits the calls that
 * may take time and passes the rest to answer, which replies at once. Failures travel back as
 * responses under the request's own id. Streams start in subscribe, which builds a first snapshot
 * for the role and hands it to LocalClients together with the connection.
 */
#include "kova_host/local/handler.hpp"

#include <algorithm>

#include "kova_host/service/hub.hpp"
#include "kova_host/settings.hpp"
#include "kova_trust/crypto/random.hpp"
#include "kova_trust/records/audit.hpp"
#include "kova_wire/local/errors.hpp"
#include "kova_wire/local/hello.hpp"

namespace kova_host::local {

namespace lv1 = ::kova::local::v1;
using kova_wire::local::HandlerError;

namespace {

lv1::LocalResponse handler_failure(std::uint64_t id, HandlerError error) {
  return kova_wire::local::handler_error_response(id, error);
}

// Copies one page into its message form. The next and more fields are passed on unchanged, so the
// client can ask for the following page.
lv1::AuditPage audit_page(const kova_trust::audit::Page& page) {
  lv1::AuditPage out;
  for (const auto& record : page.records) {
    lv1::AuditRecord r;
    r.set_sequence(record.sequence);
    r.set_unix_ms(record.unix_ms);
    r.set_kind(record.kind);
    r.mutable_text()->set_code(record.text_code);
    r.mutable_text()->set_fallback(record.text_fallback);
    r.set_session(std::string(record.session.begin(), record.session.end()));
    out.add_records(std::move(r));
  }
  out.set_next(page.next);
  out.set_more(page.more);
  return out;
}

}  // namespace

// Root and console frontend are decided separately. With uid 501 holding the console, a peer with
// uid 0 is root but no frontend, and a peer with uid 502 is neither.
LocalRole local_role(const LocalPeer& peer, const std::optional<service::ConsoleHolder>& holder,
                     const std::vector<std::string>& frontend_ids, const std::string& team_id) {
  LocalRole role{peer.uid, false, peer.uid == 0};
  // With no console holder, nobody is a frontend.
  if (!holder || holder->session.uid != peer.uid) return role;
  // An empty list admits every program of the console user. Once it has entries, the peer needs
  // both a listed signing identifier and the configured team; a peer that lacks either value does
  // not qualify.
  if (frontend_ids.empty()) {
    role.console_frontend = true;
  } else {
    const bool listed = peer.signing_identifier &&
                        std::find(frontend_ids.begin(), frontend_ids.end(), *peer.signing_identifier) !=
                            frontend_ids.end();
    role.console_frontend = listed && peer.team_identifier && *peer.team_identifier == team_id;
  }
  return role;
}

// The gate is built from state_, not from the parameter, which has been moved from by then. This
// needs state_ to be declared before admin_gate_, since members are initialised in declaration
// order.
LocalHandler::LocalHandler(LocalState state)
    : state_(std::move(state)), admin_gate_(state_.admin, state_.clock, kova_trust::os_random_source()) {}

// Nothing is cached here, so a new console holder or changed frontend settings count from the next
// call on.
LocalRole LocalHandler::role_of(const LocalPeer& peer) const {
  const auto holder = service::console_holder(*state_.hub);
  const auto settings = state_.settings->settings();
  return local_role(peer, holder, settings.frontend_ids, settings.team_id);
}

// Counts listed subscribers by the role stored with them, not by a fresh look at each peer.
// Without a holder the answer is 0.
std::size_t LocalHandler::console_frontends() const {
  const auto holder = service::console_holder(*state_.hub);
  return holder ? state_.clients->count_frontends(holder->session.uid) : 0;
}

// Without a build_snapshot callback the client still gets the boot id, and nothing else is filled
// in.
lv1::LocalSnapshot LocalHandler::snapshot_for(const LocalRole& role, std::size_t frontends) const {
  if (state_.build_snapshot) return state_.build_snapshot(role, frontends);
  lv1::LocalSnapshot snapshot;
  snapshot.set_daemon_boot_id(state_.clients->boot_id());
  return snapshot;
}

// The snapshot has to be built first, because LocalClients queues it as event 1 before it lists
// the subscriber.
kova_rt::mpsc::Receiver<lv1::LocalEvent> LocalHandler::subscribe(
    const LocalPeer& peer, std::shared_ptr<kova_host_api::writer::QueueCounters> connection) {
  const LocalRole role = role_of(peer);
  // The new subscriber counts among the console user's frontends already.
  const std::size_t frontends = console_frontends() + (role.console_frontend ? 1 : 0);
  auto snapshot = snapshot_for(role, frontends);
  return state_.clients->subscribe(peer, role, std::move(snapshot), std::move(connection));
}

// Handles the calls that need no waiting. The role is taken as given, so the caller must derive it
// from the same peer.
lv1::LocalResponse LocalHandler::answer(const LocalPeer& peer, const LocalRole& role, const lv1::LocalRequest& request) {
  const std::uint64_t id = request.id();
  lv1::LocalResponse response;
  response.set_id(id);
  switch (request.call_case()) {
    case lv1::LocalRequest::CallCase::kHello: {
      const auto& hello = request.hello();
      // The major version must match exactly; a newer client is refused just like an older one.
      if (hello.major_() != kova_wire::local::kLocalApiMajor) return handler_failure(id, HandlerError::ApiMajor);
      response.set_hello(
          kova_wire::local::hello_result(hello, state_.clients->boot_id(), role.console_frontend, role.root));
      return response;
    }
    // Both calls are answered with a snapshot here; the stream of events itself comes from
    // subscribe().
    case lv1::LocalRequest::CallCase::kSubscribe:
    case lv1::LocalRequest::CallCase::kGetSnapshot:
      response.set_snapshot(snapshot_for(role, console_frontends()));
      return response;
    case lv1::LocalRequest::CallCase::kReadAudit: {
      if (!state_.audit) return handler_failure(id, HandlerError::AuditLogNotKept);
      const auto& read = request.read_audit();
      // Root passes no uid and so sets no limit by user, while other clients pass their own uid.
      const auto page = state_.audit->read_page(read.since(), read.limit(),
                                                role.root ? std::nullopt : std::optional<std::uint32_t>(role.uid));
      response.set_audit_page(audit_page(page));
      return response;
    }
    case lv1::LocalRequest::CallCase::kExtension:
      return handler_failure(id, HandlerError::Extension);
    case lv1::LocalRequest::CallCase::kBeginAdmin: {
      // Both admin steps pass the peer itself, not the role, and an error from the gate becomes
      // the failure response.
      auto challenge = admin_gate_.begin(peer, request.begin_admin());
      if (!challenge) return handler_failure(id, challenge.error());
      response.set_admin_challenge(std::move(*challenge));
      return response;
    }
    case lv1::LocalRequest::CallCase::kFinishAdmin: {
      auto capability = admin_gate_.finish(peer, request.finish_admin());
      if (!capability) return handler_failure(id, capability.error());
      response.set_admin_capability(std::move(*capability));
      return response;
    }
    case lv1::LocalRequest::CallCase::kUpdateSettings:
      return update_settings(peer, request);
    case lv1::LocalRequest::CallCase::kDecideApproval:
      return decide_approval(role, request);
    case lv1::LocalRequest::CallCase::kSetPermissions:
    case lv1::LocalRequest::CallCase::kSendChat:
    case lv1::LocalRequest::CallCase::kStartCall:
    case lv1::LocalRequest::CallCase::kEndCall:
    case lv1::LocalRequest::CallCase::kEndKovaSession:
      return session_call(role, request);
    default:
      // No call, or one that waits (handle() answers those).
      return handler_failure(id, HandlerError::UnknownMethod);
  }
}

// Peer and request are taken by value because the coroutine may be suspended after the caller's
// objects are gone. The role is fixed at the start and does not follow a console change during the
// wait.
boost::asio::awaitable<lv1::LocalResponse> LocalHandler::handle(LocalPeer peer, lv1::LocalRequest request) {
  const LocalRole role = role_of(peer);
  switch (request.call_case()) {
    case lv1::LocalRequest::CallCase::kWriteSecret:
      co_return co_await write_secret(peer, request);
    case lv1::LocalRequest::CallCase::kGetUsage:
      co_return co_await get_usage(role, request.id());
    case lv1::LocalRequest::CallCase::kRequestOsPermission:
      co_return co_await request_os_permission(role, request.id(), request.request_os_permission().permission());
    case lv1::LocalRequest::CallCase::kDisconnect:
      co_return co_await disconnect(role, request.id(), request.disconnect().session());
    default:
      co_return answer(peer, role, request);
  }
}

}  // namespace kova_host::local
