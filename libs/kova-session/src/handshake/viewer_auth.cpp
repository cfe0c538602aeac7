/*
 * Runs the host's side of a viewer's sign-in as a state machine. `run_viewer_auth` takes the
 * current step out of `AuthState`, matches it with the reply and hands both to a handler, which
 * stores the next step and returns an outcome: carry on, ask the user at the host, authenticated,
 * failed or nothing. A device grant or an OPAQUE login may lead on to a TOTP code, while an
 * approval is finished by `approval_outcome_text`. Secret attempts are counted in the shared
 * lockout before they are evaluated, and what is granted is cut to the ceiling of the connection's
 * purpose.
 */
#include "kova_session/handshake/viewer_auth.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kova_trust/credentials/login_guard.hpp"

namespace kova_session {
namespace {

using kova::v1::AuthFailure;
using kova::v1::AuthPrompt;
using kova::v1::AuthReply;
using kova_trust::LockStatus;

constexpr std::uint32_t kSuite = 1;

kova_trust::AuthMethod trust_method(AuthMethod m) {
  // Converts by number alone, so the two enums must give each method the same number.
  return static_cast<kova_trust::AuthMethod>(kova_wire::enum_number(m));
}

AuthPrompt failure_prompt(AuthFailure failure, std::uint32_t retry_after_s = 0) {
  AuthPrompt prompt;
  auto* result = prompt.mutable_result();
  result->set_ok(false);
  result->set_failure(failure);
  result->set_retry_after_s(retry_after_s);
  return prompt;
}

// A refusal sends the failure but carries on. Its callers have put the step back to `StepStart`,
// so the viewer can try again on the same connection.
outcome::Continue refuse(AuthFailure failure, std::string why) { return {failure_prompt(failure), std::move(why)}; }

// Sends the same kind of prompt as `refuse`, but as an outcome that ends the attempt.
outcome::Fail fail(AuthFailure failure, std::string reason, std::uint32_t retry_after_s = 0) {
  return {failure_prompt(failure, retry_after_s), std::move(reason)};
}

// Whole seconds of a lock's length, at least 1.
std::uint32_t lock_seconds(MonoDuration length) {
  // Goes through a temporary `LockStatus` so that the rounding is the same as for locks that
  // `admit` reports.
  return LockStatus{LockStatus::Kind::LockedKey, length}.retry_after_s();
}

outcome::Continue second_factor_prompt(const AuthState& state, bool wrong) {
  AuthPrompt prompt;
  auto* sf = prompt.mutable_second_factor();
  sf->set_wrong(wrong);
  // Trust is remembered under the viewer's key, so a viewer without one is not offered it.
  sf->set_can_trust_device(!state.viewer_key.empty());
  return {std::move(prompt), {}};
}

// The most this connection may be granted. The device grant, the OPAQUE login and the approval
// each intersect their permissions with it.
Permissions ceiling(const AuthState& state) { return purpose_ceiling(state.purpose, state.view_only); }

bool offered(const AuthState& state, AuthMethod m) {
  return std::ranges::find(state.offered_methods, m) != state.offered_methods.end();
}

std::string_view method_words(AuthMethod m) {
  switch (m) {
    case AuthMethod::AUTH_METHOD_APPROVAL: return "approval";
    case AuthMethod::AUTH_METHOD_PASSWORD: return "password";
    case AuthMethod::AUTH_METHOD_ONE_TIME_CODE: return "one-time code";
    case AuthMethod::AUTH_METHOD_DEVICE_GRANT: return "device grant";
    case AuthMethod::AUTH_METHOD_ORG_POLICY: return "organisation policy";
    default: return "unknown method";
  }
}

// Why `m` is not among the methods offered to this viewer: the access mode
// names it not, or the host lacks what it needs for this viewer.
std::string not_offered(const AuthState& state, AuthMethod m) {
  const bool configured = std::ranges::find(state.configured_methods, m) != state.configured_methods.end();
  // Separates a method the configuration leaves out from one it names but the host cannot serve at
  // present, which the second switch words.
  if (m == AuthMethod::AUTH_METHOD_UNSPECIFIED || !configured) {
    if (m == AuthMethod::AUTH_METHOD_UNSPECIFIED) return "the viewer named no sign-in method the host knows";
    return fmt::format("the host's access mode admits no {}", method_words(m));
  }
  switch (m) {
    case AuthMethod::AUTH_METHOD_PASSWORD: return "the host has no password set";
    case AuthMethod::AUTH_METHOD_ONE_TIME_CODE: return "the host has no one-time code set";
    case AuthMethod::AUTH_METHOD_DEVICE_GRANT: return "the host holds no device grant for this viewer's key";
    default: return fmt::format("the host does not offer {} now", method_words(m));
  }
}

// After a first factor: a TOTP code unless the device is trusted. After a
// password or a one-time code (`proved_at` set) the key's recent failures are
// cleared only when nothing more is asked: wrong TOTP codes keep counting
// across password logins.
AuthOutcome finish_first_factor(AuthState& state, AuthSuccess success, std::optional<MonoInstant> proved_at) {
  const bool trusted =
      state.services.trusted->is_trusted(state.viewer_key, state.trust_scope, state.wall_clock_s);
  if (state.services.credentials->totp_enrolled() && !trusted) {
    // The finished first factor waits inside the step. `second_factor` hands it out after a right
    // code, and until then nothing is authenticated.
    state.step = StepAwaitingSecondFactor{std::move(success)};
    return second_factor_prompt(state, false);
  }
  // A device grant passes no time, so signing in with one leaves the key's failures as they are.
  if (proved_at) state.services.lockout->reset(state.key_digest(), *proved_at);
  state.step = StepDone{};
  return outcome::Authenticated{std::move(success)};
}

// Handles a choice of approval or device grant. The step goes back to `StepStart` first, so each
// refusal below lets the viewer choose again.
AuthOutcome choose_method(AuthState& state, std::int32_t number) {
  state.step = StepStart{};
  // Numbers from 6 up become the unspecified method: a viewer sending 7 is told that it named no
  // method the host knows.
  const AuthMethod method = number >= 6 ? AuthMethod::AUTH_METHOD_UNSPECIFIED
                                        : kova_wire::enum_from_number<AuthMethod>(number);
  if (!offered(state, method)) return refuse(AuthFailure::AUTH_FAILURE_POLICY, not_offered(state, method));
  // Reached when a password or one-time code is offered but was sent as a choice; those begin with
  // the message that `opaque_start` handles.
  if (method != AuthMethod::AUTH_METHOD_APPROVAL && method != AuthMethod::AUTH_METHOD_DEVICE_GRANT) {
    return refuse(AuthFailure::AUTH_FAILURE_POLICY,
                  fmt::format("a {} login starts with its OPAQUE exchange, not with a choice of method",
                              method_words(method)));
  }
  if (method == AuthMethod::AUTH_METHOD_APPROVAL) {
    ViewerApprovalRequest request;
    request.label = sanitize_display_name(state.display_name);
    request.viewer_kova_id = state.viewer_kova_id;
    request.viewer_key = state.viewer_key;
    request.purpose = state.purpose;
    request.maximum = ceiling(state);
    // What the join admission covers is left out of the question to the user.
    // `approval_outcome_text` adds the admission's own permissions to the answer.
    if (state.join_admission) request.maximum = permissions_without(request.maximum, state.join_admission->covered);
    request.no_grant = !state.grant.has_value();
    kova_trust::RandomSource& random =
        state.services.random ? *state.services.random : kova_trust::system_random_source();
    if (!kova_trust::fill_system_random(request.request_id, random)) request.request_id.fill(0);
    request.approval_timeout = state.approval_timeout;
    request.connection_info = state.connection_info;
    request.route = state.route;

    AuthPrompt prompt;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(state.approval_timeout).count();
    // The viewer is told whole seconds, rounded down, while the request keeps the exact timeout:
    // 90.5 s is announced as 90.
    prompt.mutable_awaiting_approval()->set_timeout_s(static_cast<std::uint32_t>(seconds));
    // `approval_outcome_text` accepts an answer only in this step, so it must be set before the
    // request goes out.
    state.step = StepApprovalPending{};
    return outcome::NeedApproval{std::move(prompt), std::move(request)};
  }
  // A device grant.
  if (state.viewer_key.empty()) {
    return refuse(AuthFailure::AUTH_FAILURE_REVOKED, "the viewer has no key for a device grant");
  }
  if (!state.grant) {
    return refuse(AuthFailure::AUTH_FAILURE_REVOKED, "the host holds no device grant for this viewer's key");
  }
  // `offered_auth_methods` only asks whether a grant was found, so one that has run out can still
  // be offered and is caught here.
  if (!state.valid_grant()) return refuse(AuthFailure::AUTH_FAILURE_REVOKED, "the device grant has expired");
  AuthSuccess success;
  success.grant_id = kova_trust::crypto::grant_id(state.viewer_key);
  success.method = AuthMethod::AUTH_METHOD_DEVICE_GRANT;
  // The stored grant may be wider than this connection's purpose allows, so only the common part
  // is given.
  success.granted = permissions_and(state.grant->permissions, ceiling(state));
  return finish_first_factor(state, std::move(success), std::nullopt);
}

// Answers the viewer's KE1 with a KE2. The checks that depend only on the request come first and
// cost no attempt; from `admit` on, the login counts against the viewer's key.
AuthOutcome opaque_start(AuthState& state, const kova::v1::OpaqueInit& init, MonoInstant now) {
  state.step = StepStart{};
  const AuthMethod secret = init.secret();
  if (secret != AuthMethod::AUTH_METHOD_PASSWORD && secret != AuthMethod::AUTH_METHOD_ONE_TIME_CODE) {
    return refuse(AuthFailure::AUTH_FAILURE_POLICY, "an OPAQUE login proves a password or a one-time code");
  }
  if (!offered(state, secret)) return refuse(AuthFailure::AUTH_FAILURE_POLICY, not_offered(state, secret));
  if (init.suite() != kSuite) {
    return refuse(AuthFailure::AUTH_FAILURE_POLICY,
                  fmt::format("OPAQUE suite {} is not supported (the host speaks suite {})", init.suite(), kSuite));
  }
  const bool one_time_code = secret == AuthMethod::AUTH_METHOD_ONE_TIME_CODE;
  kova_trust::Lockout& lockout = *state.services.lockout;
  CredentialStore& credentials = *state.services.credentials;

  // Checked and counted under one hold of the lockout.
  kova_trust::Admission admission = lockout.admit(state.key_digest(), state.valid_grant(), one_time_code, now);
  // A locked key is turned away before the credentials are touched, so it cannot take hold of the
  // one-time code.
  if (admission.refused.locked()) {
    return fail(AuthFailure::AUTH_FAILURE_LOCKED_OUT, "locked out", admission.refused.retry_after_s());
  }
  // A one-time code is held from here to the KE3, so that two logins whose
  // KE2 both went out cannot both use it; another login meanwhile runs
  // against the decoy. Taken before a revocation, so that the attempt that
  // caused it is answered like the others.
  std::optional<kova_trust::OpaqueRecord> record;
  CodeHold code;
  if (one_time_code) {
    if (auto hold = credentials.reserve_one_time_code()) {
      record = std::move(hold->record);
      code = CodeHold(state.services.credentials, hold->ticket);
    }
  } else {
    // An empty record does not stop the login: it goes on to a KE2 like any other, and the viewer
    // learns nothing from a missing credential at this point.
    record = credentials.credential(secret);
  }
  if (admission.failure.revoke_one_time_code) credentials.revoke_one_time_code();

  // Ties the login to this connection's exporter value, both keys, the purpose and the kind of
  // secret. The viewer must derive the same context, so changing an input or its order here breaks
  // logins unless the viewer changes with it.
  const auto context = kova_trust::crypto::auth_digest(state.exporter_binding, state.host_key, state.viewer_key,
                                                       static_cast<std::uint32_t>(state.purpose),
                                                       static_cast<std::uint32_t>(kova_wire::enum_number(secret)));
  const auto& ke1 = init.ke1();
  auto start = kova_trust::opaque_server_login(
      record, std::span(reinterpret_cast<const std::uint8_t*>(ke1.data()), ke1.size()), credentials.account_context(),
      context);
  if (!start) {
    // A KE1 that cannot be parsed tested no secret, so the attempt counted by `admit` is taken
    // back.
    lockout.withdraw(admission.attempt);
    return fail(AuthFailure::AUTH_FAILURE_POLICY, "malformed OPAQUE KE1");
  }
  AuthPrompt prompt;
  auto* os = prompt.mutable_opaque_start();
  os->set_ke2(std::string(start->ke2.begin(), start->ke2.end()));
  os->set_suite(kSuite);
  os->set_credential_id(std::string(start->credential_id.begin(), start->credential_id.end()));
  // Keeps what the KE3 needs: the login state, the attempt already counted, which secret is being
  // proved and the hold on the one-time code, if there is one.
  state.step = StepAwaitingOpaqueFinish{std::move(start->state), admission.attempt, secret, std::move(code)};
  return outcome::Continue{std::move(prompt), {}};
}

// Checks the viewer's KE3. `pending` is taken by value and the step is reset first, so each KE2
// can be answered once; after a wrong secret the viewer has to begin again with a new KE1.
AuthOutcome opaque_finish(AuthState& state, StepAwaitingOpaqueFinish pending, const kova::v1::OpaqueFinish& finish,
                          MonoInstant now) {
  state.step = StepStart{};
  const auto& ke3 = finish.ke3();
  const kova_trust::Ke3Verdict verdict = kova_trust::finish_opaque_login(
      *state.services.lockout, pending.attempt, pending.login,
      std::span(reinterpret_cast<const std::uint8_t*>(ke3.data()), ke3.size()), now);
  switch (verdict.kind) {
    case kova_trust::Ke3Verdict::Kind::LockedOut:
      return fail(AuthFailure::AUTH_FAILURE_LOCKED_OUT, "locked out", verdict.retry_after_s);
    case kova_trust::Ke3Verdict::Kind::WrongSecret:
      // Nothing is counted here, because the attempt was counted when the KE1 arrived.
      return refuse(AuthFailure::AUTH_FAILURE_WRONG_SECRET, fmt::format("wrong {}", method_words(pending.secret)));
    case kova_trust::Ke3Verdict::Kind::Accepted: break;
  }
  // A one-time code serves once: the hold taken at KE2 uses it up.
  if (pending.secret == AuthMethod::AUTH_METHOD_ONE_TIME_CODE && !pending.code.use()) {
    return refuse(AuthFailure::AUTH_FAILURE_WRONG_SECRET, "the one-time code was used meanwhile");
  }
  AuthSuccess success;
  success.method = pending.secret;
  success.granted = permissions_and(state.services.credentials->unattended_permissions(), ceiling(state));
  // Passing `now` marks a proved secret, which lets the key's failures be cleared if no TOTP code
  // is still to come.
  return finish_first_factor(state, std::move(success), now);
}

// Checks a TOTP code. The step is `StepDone` on entry and is changed only for another try, so a
// lockout also throws away the first factor held in `pending`.
AuthOutcome second_factor(AuthState& state, AuthSuccess pending, const kova::v1::SecondFactor& sf, MonoInstant now) {
  kova_trust::Lockout& lockout = *state.services.lockout;
  // Checked and counted under one hold of the lockout before the code is
  // looked at, as an OPAQUE start is: codes that many sessions send at once
  // are each paid for, so no more are evaluated than the limits allow.
  const kova_trust::Admission admission = lockout.admit(state.key_digest(), state.valid_grant(), false, now);
  if (admission.refused.locked()) {
    return fail(AuthFailure::AUTH_FAILURE_LOCKED_OUT, "locked out", admission.refused.retry_after_s());
  }
  if (!state.services.credentials->verify_totp(sf.totp_code(), state.wall_clock_s)) {
    // This lock was set off by counting the attempt itself. It matters only for a wrong code: a
    // right one passes even when it was the attempt that reached the limit.
    if (admission.attempt.lock) {
      return fail(AuthFailure::AUTH_FAILURE_LOCKED_OUT, "locked out", lock_seconds(*admission.attempt.lock));
    }
    // The first factor goes back into the step, so the viewer repeats only the code and not the
    // password.
    state.step = StepAwaitingSecondFactor{std::move(pending)};
    return second_factor_prompt(state, true);
  }
  // The whole authentication has succeeded: now the key's failures go.
  lockout.succeeded(admission.attempt, now);
  // Reached only after a right code, so a wrong one can never make a device trusted. The expiry is
  // in wall clock seconds, the same clock that `is_trusted` is asked with.
  if (sf.trust_device() && !state.viewer_key.empty()) {
    state.services.trusted->remember(state.viewer_key, state.trust_scope,
                                     state.wall_clock_s + kova_trust::kTrustedDeviceSeconds);
  }
  return outcome::Authenticated{std::move(pending)};
}

// A reply that does not fit the step. The step taken out is `taken`.
AuthOutcome unexpected(AuthState& state, AuthStep taken) {
  if (auto* opaque = std::get_if<StepAwaitingOpaqueFinish>(&taken)) {
    // The attempt was counted when its KE2 went out; it stays counted.
    opaque->login.wipe();
    if (opaque->attempt.lock) {
      return fail(AuthFailure::AUTH_FAILURE_LOCKED_OUT, "OPAQUE exchange abandoned", lock_seconds(*opaque->attempt.lock));
    }
    return fail(AuthFailure::AUTH_FAILURE_POLICY, "OPAQUE exchange abandoned");
  }
  if (std::holds_alternative<StepApprovalPending>(taken)) {
    // `run_viewer_auth` has already replaced the step, so it is put back. Otherwise a stray reply
    // from the viewer would make the user's answer arrive too late to count.
    state.step = StepApprovalPending{};
    return outcome::Nothing{};
  }
  if (std::holds_alternative<StepDone>(taken)) return outcome::Nothing{};
  return fail(AuthFailure::AUTH_FAILURE_POLICY, "unexpected authentication step");
}

}  // namespace

// This class passes the calls on to `credentials_`, converting the method number and the
// permission list on the way.
std::optional<kova_trust::OpaqueRecord> HostCredentialStore::credential(AuthMethod kind) const {
  return credentials_.opaque_record(trust_method(kind));
}
void HostCredentialStore::revoke_one_time_code() { credentials_.clear_one_time_code(); }
std::optional<kova_trust::OneTimeCodeHold> HostCredentialStore::reserve_one_time_code() {
  return credentials_.reserve_one_time_code();
}
bool HostCredentialStore::use_one_time_code(std::uint64_t ticket) { return credentials_.use_one_time_code(ticket); }
void HostCredentialStore::release_one_time_code(std::uint64_t ticket) { credentials_.release_one_time_code(ticket); }

// Lets go of the code this object holds before taking over the other's. The self check is needed
// because `release` would otherwise give up the very hold being assigned.
CodeHold& CodeHold::operator=(CodeHold&& other) noexcept {
  if (this != &other) {
    release();
    store_ = std::move(other.store_);
    // Moving from an optional leaves it engaged, so the ticket is exchanged for an empty one. If
    // both objects kept it, the code could be released while the new owner still relies on it.
    ticket_ = std::exchange(other.ticket_, std::nullopt);
  }
  return *this;
}

bool CodeHold::use() {
  if (!ticket_ || !store_) return false;
  // The ticket is cleared whether or not the store accepts it, so a second `use` returns false and
  // a later `release` has nothing to give back.
  return store_->use_one_time_code(*std::exchange(ticket_, std::nullopt));
}

void CodeHold::release() {
  // Does nothing without a ticket, so it may follow a `use` or be called twice.
  if (ticket_ && store_) store_->release_one_time_code(*ticket_);
  ticket_.reset();
}
bool HostCredentialStore::totp_enrolled() const { return credentials_.totp_enabled(); }
bool HostCredentialStore::verify_totp(std::string_view code, std::uint64_t unix_s) {
  return credentials_.verify_totp(code, unix_s);
}
Permissions HostCredentialStore::unattended_permissions() const {
  const auto f = credentials_.unattended_permissions();
  // Filled by position: each index must stand for the `Permissions` field declared at that place,
  // so reordering the fields would silently hand out other permissions.
  return {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10]};
}
const kova_trust::crypto::AccountContext& HostCredentialStore::account_context() const {
  return credentials_.account_context();
}

bool AuthState::valid_grant() const {
  // A grant without an expiry stays valid. The expiry second itself is already too late: a grant
  // that expires at 1000 holds at 999 and not at 1000.
  return grant && (!grant->expires_unix_s || *grant->expires_unix_s > wall_clock_s);
}

kova_trust::KeyDigest AuthState::key_digest() const { return kova_trust::viewer_key_digest(viewer_key); }

// Filters the configured methods down to those the host can serve for this viewer, in their
// configured order. `not_offered` later explains why one is absent.
std::vector<AuthMethod> offered_auth_methods(std::span<const AuthMethod> configured, const CredentialStore& credentials,
                                             bool grant_found, std::span<const std::uint8_t> viewer_key) {
  std::vector<AuthMethod> out;
  for (const AuthMethod m : configured) {
    bool keep = false;
    switch (m) {
      case AuthMethod::AUTH_METHOD_APPROVAL: keep = true; break;
      case AuthMethod::AUTH_METHOD_PASSWORD:
      // Needs a stored credential of that very kind; having a password set does not make the
      // one-time code available.
      case AuthMethod::AUTH_METHOD_ONE_TIME_CODE: keep = credentials.credential(m).has_value(); break;
      case AuthMethod::AUTH_METHOD_DEVICE_GRANT: keep = grant_found && !viewer_key.empty(); break;
      // Any other method, organisation policy included, is dropped even when it is configured.
      default: break;
    }
    if (keep) out.push_back(m);
  }
  return out;
}

// Entry point for each reply from the viewer. A reply is handled only in the step it belongs to;
// for example, a KE3 sent while a TOTP code is awaited breaks out of the switch and ends in
// `unexpected`.
AuthOutcome run_viewer_auth(AuthState& state, const AuthReply& reply, MonoInstant now) {
  // Leaves `StepDone` behind, so a handler that wants another reply must store a step itself.
  // Taking the step out also means that a login state or a pending success cannot be used twice.
  AuthStep taken = std::exchange(state.step, StepDone{});
  using Case = AuthReply::StepCase;
  switch (reply.step_case()) {
    case Case::kCancel:
      // A cancel field that is present but false cancels nothing and is treated as a reply that
      // does not fit.
      if (!reply.cancel()) break;
      // The login state is wiped, but the attempt is not withdrawn: cancelling after the KE2 does
      // not win back a try.
      if (auto* opaque = std::get_if<StepAwaitingOpaqueFinish>(&taken)) opaque->login.wipe();
      return fail(AuthFailure::AUTH_FAILURE_DENIED, "viewer cancelled");
    case Case::kMethod:
      if (std::holds_alternative<StepStart>(taken)) return choose_method(state, kova_wire::enum_number(reply.method()));
      break;
    case Case::kOpaqueInit:
      if (std::holds_alternative<StepStart>(taken)) return opaque_start(state, reply.opaque_init(), now);
      break;
    case Case::kOpaqueFinish:
      if (auto* opaque = std::get_if<StepAwaitingOpaqueFinish>(&taken)) {
        return opaque_finish(state, std::move(*opaque), reply.opaque_finish(), now);
      }
      break;
    case Case::kSecondFactor:
      if (auto* sf = std::get_if<StepAwaitingSecondFactor>(&taken)) {
        return second_factor(state, std::move(sf->pending), reply.second_factor(), now);
      }
      break;
    default: break;
  }
  return unexpected(state, std::move(taken));
}

AuthOutcome approval_outcome_text(AuthState& state, const ApprovalAnswer& answer) {
  // An answer that arrives after a cancel, or a second answer, finds another step and has no
  // effect.
  if (!std::holds_alternative<StepApprovalPending>(state.step)) return outcome::Nothing{};
  state.step = StepDone{};
  switch (answer.kind) {
    case ApprovalAnswer::Kind::Accepted: {
      const Permissions c = ceiling(state);
      const Permissions a = permissions_and(answer.allowed, c);
      // Without a join admission this is an empty set, and the result is just what the user
      // allowed.
      const Permissions b = permissions_and(state.join_admission ? state.join_admission->granted : Permissions{}, c);
      AuthSuccess success;
      success.method = AuthMethod::AUTH_METHOD_APPROVAL;
      success.granted = permissions_or(a, b);
      // Marks what came from the join admission alone. With a ceiling of view and control, an
      // answer of view and files and an admission of control, `a` is view, `b` is control, both
      // are granted and control is inherited.
      success.inherited = permissions_without(b, a);
      // A stored grant is found again by the viewer's key, so without a key the wish to remember
      // is dropped.
      success.store_grant = answer.remember && !state.viewer_key.empty();
      if (success.store_grant) success.grant_id = kova_trust::crypto::grant_id(state.viewer_key);
      return outcome::Authenticated{std::move(success)};
    }
    case ApprovalAnswer::Kind::Denied: return fail(AuthFailure::AUTH_FAILURE_DENIED, "denied");
    case ApprovalAnswer::Kind::NoOneThere: return fail(AuthFailure::AUTH_FAILURE_NO_ONE_THERE, "no one at the host");
    case ApprovalAnswer::Kind::TimedOut: return fail(AuthFailure::AUTH_FAILURE_TIMEOUT, "approval timed out");
    case ApprovalAnswer::Kind::Busy: return fail(AuthFailure::AUTH_FAILURE_BUSY, "host busy");
  }
  // An answer kind outside the listed ones counts as a denial.
  return fail(AuthFailure::AUTH_FAILURE_DENIED, "denied");
}

void abandon_viewer_auth(AuthState& state, MonoInstant) {
  // With `StepDone` left behind, an approval answer that comes in later is ignored.
  AuthStep taken = std::exchange(state.step, StepDone{});
  // An answered OPAQUE attempt was counted when its KE2 went out.
  if (auto* opaque = std::get_if<StepAwaitingOpaqueFinish>(&taken)) opaque->login.wipe();
}

// Counts a failure with every call, so it must not be used merely to ask about the state. Returns
// the length of the lock that this failure set off, or nothing.
std::optional<MonoDuration> check_lockout(AuthState& state, bool one_time_code, MonoInstant now) {
  const kova_trust::FailureOutcome failure =
      state.services.lockout->record_failure(state.key_digest(), state.valid_grant(), one_time_code, now);
  // The lockout's mutex is released by now.
  if (failure.revoke_one_time_code) state.services.credentials->revoke_one_time_code();
  return failure.lock;
}

AuthPrompt success_prompt(const AuthSuccess& success) {
  AuthPrompt prompt;
  auto* result = prompt.mutable_result();
  result->set_ok(true);
  result->set_failure(AuthFailure::AUTH_FAILURE_NONE);
  result->set_granted(to_message(success.granted));
  // Present after a device grant login or an approval that is to be remembered; password and
  // one-time code logins send no grant fields.
  if (success.grant_id) {
    result->set_grant_id(std::string(success.grant_id->begin(), success.grant_id->end()));
    result->set_grant_scope(kova::v1::GrantScope::GRANT_SCOPE_USER);
  }
  return prompt;
}

}  // namespace kova_session
