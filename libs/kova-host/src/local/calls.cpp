// The local API calls that change things: settings, the host password,
// approval decisions and the session operations.
#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kova_host/local/handler.hpp"
#include "kova_host/local/sessions.hpp"
#include "kova_host/local/settings_patch.hpp"
#include "kova_host/service/agents.hpp"
#include "kova_host/service/hub.hpp"
#include "kova_host/settings.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/handshake/handshake.hpp"
#include "kova_session/kept/kova_sessions.hpp"
#include "kova_trust/approvals/approval_queue.hpp"
#include "kova_trust/approvals/permissions_message.hpp"
#include "kova_trust/crypto/crypto.hpp"
#include "kova_trust/records/audit.hpp"
#include "kova_wire/local/approval.hpp"
#include "kova_wire/local/chat.hpp"
#include "kova_wire/local/errors.hpp"
#include "kova_wire/local/operation_digest.hpp"
#include "kova_wire/names.hpp"

namespace kova_host::local {

namespace lv1 = ::kova::local::v1;
using kova_session::SessionKey;
using kova_wire::local::HandlerError;

namespace {

const kova_rt::log::Logger kSettingsUpdateLog("kova_host::local::settings");
const kova_rt::log::Logger kUsageLog("kova_host::usage");

lv1::LocalResponse call_refused(std::uint64_t id, HandlerError error) {
  return kova_wire::local::handler_error_response(id, error);
}

// Calls that leave the settings alone answer with the defaults, revision 0 and no restart.
lv1::LocalResponse mutation_success(std::uint64_t id, std::uint64_t revision = 0, bool restart = false) {
  lv1::LocalResponse response;
  response.set_id(id);
  lv1::MutationResult result;
  result.set_state_revision(revision);
  result.set_requires_service_restart(restart);
  response.set_mutation(std::move(result));
  return response;
}

// Used for session ids and kova session handles alike. The length must match exactly: a shorter
// string would leave zeros at the end of the key and a longer one would write past it.
std::optional<SessionKey> key_of(const std::string& bytes) {
  if (bytes.size() != kova_wire::local::kSessionIdSize) return std::nullopt;
  SessionKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// The age lets the client tell a cached answer from a new one. An answer that arrived at 100 s and
// is sent at 112.9 s has an age of 12, as the cast drops the fraction.
lv1::LocalResponse usage_answer(std::uint64_t id, const UsageAnswer& answer, kova_rt::Instant arrived,
                                kova_rt::Instant now) {
  lv1::HostUsage usage;
  // Just the kind of tenant is passed on, not its identifier. With an unknown prefix the field
  // keeps its default.
  if (answer.tenant.starts_with("account:")) {
    usage.set_tenant(lv1::UsageTenant::USAGE_TENANT_ACCOUNT);
  } else if (answer.tenant.starts_with("device:")) {
    usage.set_tenant(lv1::UsageTenant::USAGE_TENANT_DEVICE);
  }
  usage.set_today_bytes(answer.today_bytes);
  usage.set_today_minutes(answer.today_minutes);
  usage.set_month_bytes(answer.month_bytes);
  usage.set_relay_kbps(answer.relay_kbps);
  usage.set_day_resets_unix_s(answer.day_resets_unix_s);
  usage.set_month_resets_unix_s(answer.month_resets_unix_s);
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - arrived).count();
  // Clamped before the cast, so a negative age becomes 0 instead of wrapping to a huge number.
  usage.set_age_s(static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(age, 0, std::numeric_limits<std::uint32_t>::max())));
  lv1::LocalResponse response;
  response.set_id(id);
  response.set_usage(std::move(usage));
  return response;
}

// Closes the viewer's link as ended at the host, when the link can be closed.
void close_ended_at_host(const std::shared_ptr<kova_session::SessionLink>& link) {
  // A null link, or one of another kind, gives a null cast and is left alone.
  if (auto viewer = std::dynamic_pointer_cast<kova_session::ViewerLink>(link)) {
    viewer->close(kEndedAtHostCode, "ended at the host");
  }
}

// The task is detached from the call that starts it, so it holds the link by shared pointer. The
// clock is a reference and must outlive the delay.
boost::asio::awaitable<void> close_after(std::shared_ptr<kova_session::SessionLink> link, kova_rt::Clock& clock) {
  co_await kova_rt::sleep_for(clock, kEndAtHostDelay);
  close_ended_at_host(link);
}

}  // namespace

namespace local_sessions {

// Lists the viewer sessions a call command may go to, best target first, and is empty when the id
// is not in the table. Sessions that share a non-empty kova session count as one group.
std::vector<CallTarget> call_targets(const kova_session::ViewerSessions& sessions, const SessionKey& id) {
  std::vector<CallTarget> all;
  std::string kova_session;
  bool known = false;
  sessions.visit([&](const SessionKey& key, const kova_session::ViewerSessionEntry& entry) {
    all.push_back(CallTarget{key, kova_wire::enum_number(entry.summary.purpose())});
    if (key == id) {
      known = true;
      kova_session = entry.summary.kova_session();
    }
    return true;
  });
  if (!known) return {};
  std::vector<CallTarget> targets;
  // An empty kova session name is not a group: matching on it would join unrelated viewers. The
  // asked session is then the only target, with its purpose filled in from the first pass.
  if (kova_session.empty()) {
    targets = {CallTarget{id, 0}};
    for (const auto& t : all) {
      if (t.id == id) targets[0] = t;
    }
    return targets;
  }
  sessions.visit([&](const SessionKey& key, const kova_session::ViewerSessionEntry& entry) {
    if (entry.summary.kova_session() == kova_session) {
      targets.push_back(CallTarget{key, kova_wire::enum_number(entry.summary.purpose())});
    }
    return true;
  });
  constexpr std::int32_t kCompanion = 5;
  // Companions come first, then the asked session, then the rest in table order. Asking for A in a
  // group of A (purpose 1), B (purpose 2) and C (purpose 5) gives C, A, B. If the asked session is
  // a companion itself, it leads the other companions.
  std::stable_sort(targets.begin(), targets.end(), [&](const CallTarget& a, const CallTarget& b) {
    const bool ca = a.purpose == kCompanion;
    const bool cb = b.purpose == kCompanion;
    if (ca != cb) return ca;
    return a.id == id && b.id != id;
  });
  return targets;
}

// The sender is copied out and used after with_entry has returned. False means that the session is
// gone, has no control channel, or did not take the command; callers report each of these as an
// ended session.
bool queue_command(kova_session::ViewerSessions& sessions, const SessionKey& id, kova_session::SessionCommand command) {
  std::optional<kova_session::SessionCommandSender> sender;
  sessions.with_entry(id, [&](kova_session::ViewerSessionEntry& entry) { sender = entry.control; });
  return sender && sender->try_send(std::move(command)).has_value();
}

// The change is empty on purpose: the caller has already altered the entry, and this sends its
// summary out as it stands.
void publish_summary(kova_session::ViewerSessions& sessions, const SessionKey& id) {
  (void)sessions.update_summary(id, [](kova::local::v1::SessionSummary&) {});
}

// The timestamp is wall-clock time in milliseconds, since it is shown to people. A system clock
// set before 1970 would give a negative value, which is sent as 0.
void publish_chat(kova_session::ViewerSessions& sessions, const SessionKey& id, std::string_view text,
                  bool from_viewer) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  sessions.post_chat(id, text, from_viewer, ms < 0 ? 0 : ms);
}

namespace {

// Puts an incoming call to the person at the host as an approval prompt. The prompt is about
// permissions only and offers no more than the microphone.
class QueueCallApprover final : public kova_session::CallApprover {
 public:
  explicit QueueCallApprover(std::shared_ptr<kova_trust::approval::ApprovalQueue> queue) : queue_(std::move(queue)) {}

  boost::asio::awaitable<bool> ask_call(std::string label, SessionKey session, std::uint32_t,
                                        std::chrono::seconds limit) override {
    kova_trust::approval::ApprovalRequest request;
    request.label = std::move(label);
    request.timeout = limit;
    request.permissions_only = true;
    request.session_id = session;
    request.maximum.microphone = true;
    const auto outcome = co_await queue_->request(std::move(request));
    // Any outcome other than acceptance counts as a no.
    co_return outcome.kind == kova_trust::approval::ApprovalOutcome::Kind::Accepted;
  }

 private:
  std::shared_ptr<kova_trust::approval::ApprovalQueue> queue_;
};

}  // namespace

std::shared_ptr<kova_session::CallApprover> queue_call_approver(
    std::shared_ptr<kova_trust::approval::ApprovalQueue> queue) {
  return std::make_shared<QueueCallApprover>(std::move(queue));
}

}  // namespace local_sessions

// Spends the capability, changes and saves the settings through the store, then passes the new
// values to the running components and announces the revision. A failure at any step returns
// before the later ones, so components never receive values that were not saved.
lv1::LocalResponse LocalHandler::update_settings(const LocalPeer& peer, const lv1::LocalRequest& request) {
  const std::uint64_t id = request.id();
  const auto& update = request.update_settings();
  // 1. The capability goes whatever follows.
  const std::string digest = kova_wire::local::operation_digest(update);
  // The digest is computed from the request as received, so the capability fits only these exact
  // contents. As it is spent first, a caller refused later for a stale revision has to go through
  // begin and finish again.
  if (!admin_gate_.consume(peer, update.admin_capability(), kova_wire::local::kUpdateSettingsMethod, digest)) {
    return call_refused(id, HandlerError::AdminCapabilityRequired);
  }
  // 2 to 7 under the settings lock.
  const auto change = update.has_patch() ? settings_change(update.patch()) : settings::SettingsChange{};
  // The callback can only answer yes or no to the store, so the broken rule is carried out through
  // this variable for the reply.
  std::optional<settings::SettingRefusal> refusal;
  bool restart = false;
  settings::Settings installed;
  auto saved = state_.settings->update(update.expected_revision(), [&](settings::Settings& s) {
    if (auto broken = settings::check_change(change)) {
      refusal = broken;
      return false;
    }
    // Compared before apply_change replaces the old port. Sending the current port again needs no
    // restart; only a different one does.
    restart = change.listen_port && *change.listen_port != s.listen_port;
    s = settings::apply_change(std::move(s), change);
    // Copied while the update is in progress, so the steps after it use the values this call
    // installed without reading the store again.
    installed = s;
    return true;
  });
  if (!saved) {
    switch (saved.error().kind) {
      case settings::SaveError::Stale:
        return call_refused(id, HandlerError::SettingsChanged);
      case settings::SaveError::Refused:
      {
        // The code stays the one the app looks up; the setting and the
        // rule it breaks go with it, so that the person learns which value
        // to mend and why, not only that one was wrong.
        const auto rule = refusal.value_or(settings::SettingRefusal{});
        kSettingsUpdateLog.info("settings change refused", kova_rt::log::kv("uid", peer.uid),
                                kova_rt::log::kv("setting", rule.setting), kova_rt::log::kv("rule", rule.reason));
        auto answer = call_refused(id, HandlerError::InvalidSetting);
        if (refusal) {
          auto* text = answer.mutable_error()->mutable_text();
          (*text->mutable_args())["setting"] = std::string(rule.setting);
          (*text->mutable_args())["reason"] = std::string(rule.reason);
          // The message is extended, not replaced, so a client that shows only the fallback text
          // still gives the reason.
          text->set_fallback(fmt::format("{}: {}", text->fallback(), rule.reason));
        }
        return answer;
      }
      case settings::SaveError::NotSaved:
      {
        // The system's reason (a read-only or full disk) goes to the log and
        // to the caller, who can do something about it.
        const std::string& cause = saved.error().cause;
        kSettingsUpdateLog.warn("settings file not written", kova_rt::log::kv("uid", peer.uid),
                                kova_rt::log::kv("error", cause));
        auto answer = call_refused(id, HandlerError::SettingsNotSaved);
        auto* text = answer.mutable_error()->mutable_text();
        (*text->mutable_args())["error"] = cause;
        text->set_fallback(fmt::format("{}: {}", text->fallback(), cause));
        return answer;
      }
    }
  }
  // 8. The copies running components keep.
  state_.kova_sessions->set_keep(std::chrono::seconds(installed.session_keep_s));
  // These components keep copies of their own and do not read the settings store, so a new setting
  // of this kind needs a line here to take effect in a running host.
  state_.hub->set_console_follow(installed.allow_console_follow);
  state_.hub->set_tunnel_allow(installed.tunnel_allow);
  // 9.
  lv1::LocalEvent moved;
  // The event carries just the revision. It goes to all clients, the caller included, and tells
  // them that the settings they hold are out of date.
  moved.set_settings_revision(*saved);
  (void)state_.clients->publish(moved, LocalFilter::everyone());
  // 10.
  return mutation_success(id, *saved, restart);
}

// Takes the request by mutable reference because the secret is wiped in place. The request must
// stay alive until the coroutine ends, as the span given to the store and the wipe both point into
// it.
boost::asio::awaitable<lv1::LocalResponse> LocalHandler::write_secret(const LocalPeer& peer, lv1::LocalRequest& request) {
  const std::uint64_t id = request.id();
  auto& change = *request.mutable_write_secret();
  std::string& secret = *change.mutable_utf8_secret();
  // The secret is overwritten on every way out, the store's failure included.
  struct Wipe {
    std::string& bytes;
    // Being a destructor, this also runs when the store throws or the coroutine is destroyed while
    // suspended. The bytes are overwritten before clear, which would only reset the length and
    // leave them in the buffer.
    ~Wipe() {
      kova_trust::crypto::secure_wipe(bytes.data(), bytes.size());
      bytes.clear();
    }
  } wipe{secret};
  // 1, 2.
  const std::string digest = kova_wire::local::operation_digest(change);
  // Spent before the store is looked at, so a missing or failing store still costs the caller the
  // capability.
  if (!admin_gate_.consume(peer, change.admin_capability(), kova_wire::local::kWriteSecretMethod, digest)) {
    co_return call_refused(id, HandlerError::AdminCapabilityRequired);
  }
  // 3, 4.
  if (!state_.write_password) co_return call_refused(id, HandlerError::SecretStoreUnavailable);
  const bool stored = co_await state_.write_password(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
  // A failed write and a missing store give the same error. On success the reply carries the
  // current settings revision, which a new password does not move.
  if (!stored) co_return call_refused(id, HandlerError::SecretStoreUnavailable);
  // 5.
  co_return mutation_success(id, state_.settings->revision());
}

lv1::LocalResponse LocalHandler::decide_approval(const LocalRole& role, const lv1::LocalRequest& request) {
  const std::uint64_t id = request.id();
  if (!role.console_frontend) return call_refused(id, HandlerError::NotTheConsoleFrontend);
  // Without a queue there can be no open prompt, so the answer is the same as for one that has
  // gone.
  if (!state_.approvals) return call_refused(id, HandlerError::ApprovalWithdrawn);
  switch (state_.approvals->answer(role.uid, request.decide_approval())) {
    case kova_trust::approval::AnswerResult::Decided:
      return mutation_success(id);
    case kova_trust::approval::AnswerResult::NotYours:
      return call_refused(id, HandlerError::NotYourPrompt);
    case kova_trust::approval::AnswerResult::TooEarly:
      return call_refused(id, HandlerError::ApprovalTooEarly);
    // Leaves the switch for the shared refusal below, which also catches a result not listed here.
    case kova_trust::approval::AnswerResult::Withdrawn:
      break;
  }
  return call_refused(id, HandlerError::ApprovalWithdrawn);
}

// Handles the calls on one session. Ending a kova session comes first and apart, because its
// handle is looked up in another table; the rest share one ownership check and then branch by
// call.
lv1::LocalResponse LocalHandler::session_call(const LocalRole& role, const lv1::LocalRequest& request) {
  using Call = lv1::LocalRequest::CallCase;
  const std::uint64_t id = request.id();
  const auto call = request.call_case();

  if (call == Call::kEndKovaSession) {
    const auto handle = key_of(request.end_kova_session().handle());
    if (!handle) return call_refused(id, HandlerError::SessionHandleRequired);
    const auto owner = state_.clients->kova_owner(*handle);
    // An unknown handle and another user's handle get the same error, so the reply does not reveal
    // which handles exist. Root may end any session that has a recorded owner.
    if (!owner || (!role.root && *owner != role.uid)) return call_refused(id, HandlerError::NotYourSession);
    // The entry is taken out of the table before it is finished, so a second request for the same
    // handle finds nothing and is told that the session has ended.
    auto entry = state_.kova_sessions->take_by_id(*handle);
    if (!entry) return call_refused(id, HandlerError::SessionEnded);
    state_.kova_sessions->finish_kova_session(std::move(*entry));
    if (state_.audit) kova_trust::audit::append_audit_record(*state_.audit, "session.forget", "ended at the host", *handle, role.uid);
    return mutation_success(id);
  }

  // The ownership rule.
  const std::string* session_bytes = nullptr;
  // Only finds the session field, so that the ownership check below is written once. A new session
  // call needs a case here as well as in the second switch, or it is refused as unknown.
  switch (call) {
    case Call::kSetPermissions: session_bytes = &request.set_permissions().session(); break;
    case Call::kSendChat: session_bytes = &request.send_chat().session(); break;
    case Call::kStartCall: session_bytes = &request.start_call().session(); break;
    case Call::kEndCall: session_bytes = &request.end_call().session(); break;
    default: return call_refused(id, HandlerError::UnknownMethod);
  }
  const auto key = key_of(*session_bytes);
  // The lookup yields the owner's uid. An id of the wrong length is treated like an unknown one,
  // so both end in the same refusal as another user's session.
  const auto owner = key ? state_.sessions->contains(*key) : std::nullopt;
  if (!owner || (!role.root && *owner != role.uid)) return call_refused(id, HandlerError::NotYourSession);
  auto& sessions = *state_.sessions;

  switch (call) {
    case Call::kSetPermissions: {
      const auto& change = request.set_permissions();
      ::kova::v1::Permissions current;
      sessions.with_entry(*key, [&](kova_session::ViewerSessionEntry& e) { current = e.summary.permissions(); });
      // A request without the field is read as an empty message, one that asks for no permissions.
      const ::kova::v1::Permissions requested = change.has_requested() ? change.requested() : ::kova::v1::Permissions{};
      if (kova_wire::local::permissions_within(requested, current)) {
        // Narrowing: the entry and the command under the table lock, then its summary out.
        sessions.with_entry(*key, [&](kova_session::ViewerSessionEntry& e) {
          // Combined with the entry's permissions at this moment, not with the earlier copy. If
          // the copy held a and b, another call has since cut the entry to b, and this one
          // requests a and b, the result is b: narrowing cannot bring back what was just removed.
          const auto narrowed = kova_wire::local::permissions_and(e.summary.permissions(), requested);
          e.summary.set_permissions(narrowed);
          if (e.control) {
            (void)e.control->try_send(kova_session::CommandSetPermissions{kova_trust::grants::from_message(narrowed)});
          }
        });
        local_sessions::publish_summary(sessions, *key);
        return mutation_success(id);
      }
      // Root is not exempt here: adding has to come from the console's front end. The summary
      // stays untouched on this path, and success means that the command was queued, not that the
      // permissions have changed.
      if (!role.console_frontend) return call_refused(id, HandlerError::AddingPermissionsNeedsTheConsoleFrontend);
      if (!local_sessions::queue_command(sessions, *key,
                                         kova_session::CommandSetPermissions{kova_trust::grants::from_message(requested)})) {
        return call_refused(id, HandlerError::SessionEnded);
      }
      return mutation_success(id);
    }
    case Call::kSendChat: {
      const auto text = kova_wire::local::check_chat_text(request.send_chat().text());
      if (!text) return call_refused(id, text.error());
      // Queued before it is published, so a message the session did not take never appears in the
      // chat as sent.
      if (!local_sessions::queue_command(sessions, *key, kova_session::CommandChat{std::string(*text)})) {
        return call_refused(id, HandlerError::SessionEnded);
      }
      local_sessions::publish_chat(sessions, *key, *text, false);
      return mutation_success(id);
    }
    case Call::kStartCall:
    case Call::kEndCall: {
      const bool start = call == Call::kStartCall;
      const auto targets = local_sessions::call_targets(sessions, *key);
      bool queued = false;
      // Ringing tries the first target only, the companion if there is one, and stops even when
      // that fails. Hanging up goes to the whole group, since any of its sessions may carry the
      // call.
      for (const auto& target : targets) {
        // The send stands on the left of the or, so an earlier success does not short-circuit it.
        // With the operands swapped, hanging up would stop at the first session that took the
        // command.
        queued = local_sessions::queue_command(sessions, target.id, kova_session::CommandHostVoice{start}) || queued;
        if (start) break;
      }
      // Also the result when the session left the table after the ownership check, as the target
      // list is then empty. The audit record is written only for a command that was queued.
      if (!queued) return call_refused(id, HandlerError::SessionEnded);
      if (state_.audit) {
        kova_trust::audit::append_audit_record(*state_.audit, "session.voice",
                                               start ? "host rang the viewer" : "host hung up", *key, role.uid);
      }
      return mutation_success(id);
    }
    // The first switch has already refused the other calls.
    default:
      return call_refused(id, HandlerError::UnknownMethod);
  }
}

boost::asio::awaitable<lv1::LocalResponse> LocalHandler::get_usage(const LocalRole& role, std::uint64_t id) {
  if (!role.console_frontend && !role.root) co_return call_refused(id, HandlerError::ConsoleFrontendOrAdminOnly);
  // Asked before the cache, so a host without a client is told it is not registered even if an
  // older answer is still held.
  auto fetch = state_.usage_source ? state_.usage_source() : std::nullopt;
  if (!fetch) co_return call_refused(id, HandlerError::NotRegistered);
  kova_rt::Clock& clock = state_.clock;
  auto& cache = usage_;
  // Held across the fetch, so simultaneous callers cause one request: those that waited find the
  // new answer in the cache and return it with its age.
  auto guard = co_await cache.lock.lock();
  if (cache.last && clock.now() - cache.last->second < kUsageFresh) {
    co_return usage_answer(id, cache.last->first, cache.last->second, clock.now());
  }
  auto answer = co_await (*fetch)();
  if (answer) {
    // The clock is read after the answer is in, so the time spent fetching does not count towards
    // its age.
    cache.last.emplace(std::move(*answer), clock.now());
    co_return usage_answer(id, cache.last->first, cache.last->second, clock.now());
  }
  kUsageLog.warn(fmt::format("relay usage not answered: {}", answer.error()));
  // An old answer is better than none, whatever its age, and age_s shows how old it is. Its
  // arrival time is not renewed, so the next call tries the server again.
  if (cache.last) co_return usage_answer(id, cache.last->first, cache.last->second, clock.now());
  co_return call_refused(id, HandlerError::KovaServerUnreachable);
}

boost::asio::awaitable<lv1::LocalResponse> LocalHandler::request_os_permission(const LocalRole& role, std::uint64_t id,
                                                                               lv1::OsPermission permission) {
  // Root alone is not enough: the system's prompt appears in the console user's session.
  if (!role.console_frontend) co_return call_refused(id, HandlerError::ConsoleUserOnly);
  const auto holder = service::console_holder(*state_.hub);
  if (!holder) co_return call_refused(id, HandlerError::NoConsoleAgent);
  bool done = false;
  // When this hook is set it replaces the handoff to the agent, but a console agent must be
  // present in either case.
  if (state_.request_os_permission) {
    done = co_await state_.request_os_permission(permission);
  } else {
    service::agents::HandoffRequest handoff;
    handoff.timeout = kOsPermissionRequestTimeout;
    handoff.request = service::msg::RequestOsPermission{kova_wire::enum_number(permission)};
    handoff.hub = state_.hub.shared();
    // Agent and lease both come from the holder found above, so the request names that one tenure
    // of the console and not whichever agent holds it later.
    handoff.agent_id = holder->agent_id;
    handoff.lease_id = holder->lease_id;
    done = (co_await service::agents::await_handoff(std::move(handoff))).has_value();
  }
  if (!done) co_return call_refused(id, HandlerError::OsPermissionRequestFailed);
  co_return mutation_success(id);
}

// Ends a viewer session in two ways at once: it asks the session to finish by itself, and it makes
// sure that the link is closed even if the session does not.
boost::asio::awaitable<lv1::LocalResponse> LocalHandler::disconnect(const LocalRole& role, std::uint64_t id,
                                                                    const std::string& session) {
  // 1, 2.
  const auto key = key_of(session);
  if (!key) co_return call_refused(id, HandlerError::SessionIdRequired);
  const auto owner = state_.sessions->contains(*key);
  if (!owner || (!role.root && *owner != role.uid)) co_return call_refused(id, HandlerError::NotYourSession);
  // 3. End at host.
  std::shared_ptr<kova_session::SessionLink> link;
  std::optional<kova_session::SessionCommandSender> sender;
  // Link and sender are copied out because both are used after the lookup, and the link may be
  // needed after end_session has dealt with the entry.
  state_.sessions->with_entry(*key, [&](kova_session::ViewerSessionEntry& e) {
    link = e.link;
    sender = e.control;
  });
  const bool queued = sender && sender->try_send(kova_session::CommandEnd{}).has_value();
  if (link) {
    // A session that took the end command gets kEndAtHostDelay to finish before its link is
    // closed. One that did not take it has nothing to wait for, so its link is closed at once.
    if (queued) {
      const auto executor = co_await boost::asio::this_coro::executor;
      // Detached so that the reply does not wait for the delay; the task holds its own reference
      // to the link.
      kova_rt::spawn(executor, close_after(link, state_.clock), "end-at-host").detach();
    } else {
      close_ended_at_host(link);
    }
  }
  // 4.
  state_.sessions->end_session(*key);
  co_return mutation_success(id);
}

}  // namespace kova_host::local
