// The host's side of viewer authentication: a synchronous step machine fed one
// AuthReply at a time. It never waits; the handshake sends what it returns,
// runs the approval wait and applies the time limits.
//
// Password and one-time-code guesses are paid for when the host answers them:
// an attempt is checked and counted against the shared lockout under one hold
// of its mutex before its KE2 is computed, because a viewer learns from KE2
// alone whether its guess was right. A right KE3 takes that count back; the
// key's other failures are cleared only when the whole authentication has
// succeeded, the second factor included.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kova/v1/auth.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova_session/permissions.hpp"
#include "kova_trust/credentials/host_credentials.hpp"
#include "kova_trust/credentials/lockout.hpp"
#include "kova_trust/credentials/trusted_devices.hpp"
#include "kova_trust/crypto/digests.hpp"
#include "kova_trust/crypto/random.hpp"
#include "kova_trust/opaque/opaque.hpp"

namespace kova_session {

using kova::v1::AuthMethod;
using kova_trust::MonoDuration;
using kova_trust::MonoInstant;

// The host's secrets as authentication sees them. Each operation takes the
// store's own lock for its run only.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The OPAQUE record of the host password or the current one-time code;
  // none for another method or an empty slot.
  virtual std::optional<kova_trust::OpaqueRecord> credential(AuthMethod kind) const = 0;
  // Forgets the current one-time code.
  virtual void revoke_one_time_code() = 0;
  // Holds the one-time code for one login from its KE2 to its KE3, so that
  // it is used once: nothing when there is none or another login holds it.
  virtual std::optional<kova_trust::OneTimeCodeHold> reserve_one_time_code() = 0;
  // The holder proved the code: it is used up. False when not held by `ticket`.
  virtual bool use_one_time_code(std::uint64_t ticket) = 0;
  // The holder ended without proving it: the code is free again.
  virtual void release_one_time_code(std::uint64_t ticket) = 0;
  virtual bool totp_enrolled() const = 0;
  // Checks a typed code at `unix_s`; a step is accepted at most once.
  virtual bool verify_totp(std::string_view code, std::uint64_t unix_s) = 0;
  // What a password or one-time-code login may receive.
  virtual Permissions unattended_permissions() const = 0;
  // The OPAQUE identities every registration and login of this host uses.
  virtual const kova_trust::crypto::AccountContext& account_context() const = 0;
};

// The daemon's credentials behind the interface above. `credentials` must
// outlive the adapter.
class HostCredentialStore final : public CredentialStore {
 public:
  explicit HostCredentialStore(kova_trust::HostCredentials& credentials) : credentials_(credentials) {}
  std::optional<kova_trust::OpaqueRecord> credential(AuthMethod kind) const override;
  void revoke_one_time_code() override;
  std::optional<kova_trust::OneTimeCodeHold> reserve_one_time_code() override;
  bool use_one_time_code(std::uint64_t ticket) override;
  void release_one_time_code(std::uint64_t ticket) override;
  bool totp_enrolled() const override;
  bool verify_totp(std::string_view code, std::uint64_t unix_s) override;
  Permissions unattended_permissions() const override;
  const kova_trust::crypto::AccountContext& account_context() const override;

 private:
  kova_trust::HostCredentials& credentials_;
};

// The device grant the grant store found for the viewer's key.
struct GrantSnapshot {
  Permissions permissions;
  std::optional<std::uint64_t> expires_unix_s;  // none: never expires
};

// The kova-session sets left by the join admission check.
struct JoinSets {
  Permissions granted;
  Permissions covered;
};

struct AuthSuccess {
  std::optional<kova_trust::crypto::GrantId> grant_id;
  AuthMethod method = AuthMethod::AUTH_METHOD_UNSPECIFIED;
  Permissions granted;
  bool store_grant = false;
  // Flags that came from the kova session, not from this approval.
  Permissions inherited;
};

struct ViewerApprovalRequest {
  std::string label;  // the display name, sanitised
  std::optional<std::string> viewer_kova_id;
  std::vector<std::uint8_t> viewer_key;
  std::int32_t purpose = 0;
  Permissions maximum;
  bool no_grant = false;
  std::array<std::uint8_t, 32> request_id{};  // all zero when the random source failed
  std::chrono::nanoseconds approval_timeout{0};
  std::array<std::uint8_t, 16> connection_info{};
  std::uint8_t route = 0;
  std::array<std::uint8_t, 16> session{};  // the listed session the approval would admit
};

struct ApprovalAnswer {
  enum class Kind : std::uint8_t { Accepted, Denied, NoOneThere, TimedOut, Busy };
  Kind kind = Kind::Denied;
  Permissions allowed;  // Accepted only
  bool remember = false;
};

// The one-time code a login holds between its KE2 and its KE3; freed for
// other logins when dropped unused (a wrong KE3, an abandoned exchange).
class CodeHold {
 public:
  CodeHold() = default;
  CodeHold(std::shared_ptr<CredentialStore> store, std::uint64_t ticket)
      : store_(std::move(store)), ticket_(ticket) {}
  CodeHold(CodeHold&& other) noexcept
      : store_(std::move(other.store_)), ticket_(std::exchange(other.ticket_, std::nullopt)) {}
  CodeHold& operator=(CodeHold&& other) noexcept;
  ~CodeHold() { release(); }

  // Uses the code up; false when nothing is held.
  bool use();

 private:
  void release();

  std::shared_ptr<CredentialStore> store_;
  std::optional<std::uint64_t> ticket_;
};

// The step the exchange is in.
struct StepStart {};  // no method under way
struct StepAwaitingOpaqueFinish {  // OpaqueStart was sent
  kova_trust::LoginState login;
  kova_trust::Attempt attempt;  // the counted attempt; a right KE3 takes it back
  AuthMethod secret = AuthMethod::AUTH_METHOD_PASSWORD;
  CodeHold code;  // with a one-time code: the code, held since KE2
};
struct StepApprovalPending {};  // an approval request is out
struct StepAwaitingSecondFactor {  // a first factor passed; a TOTP code is due
  AuthSuccess pending;
};
struct StepDone {};  // finished, failed or abandoned: later replies are ignored
using AuthStep = std::variant<StepStart, StepAwaitingOpaqueFinish, StepApprovalPending, StepAwaitingSecondFactor,
                              StepDone>;

struct AuthServices {
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<kova_trust::Lockout> lockout;
  std::shared_ptr<kova_trust::TrustedDevices> trusted;
  // Draws approval request ids; null means the system generator.
  kova_trust::RandomSource* random = nullptr;
};

struct AuthState {
  std::optional<GrantSnapshot> grant;
  std::string display_name;  // as the viewer sent it
  std::optional<std::string> viewer_kova_id;
  std::vector<std::uint8_t> exporter_binding;
  std::vector<AuthMethod> offered_methods;
  // The methods the access mode names (offered_methods is what of them the
  // host can serve this viewer), to say why a method is not offered.
  std::vector<AuthMethod> configured_methods;
  std::optional<std::uint32_t> trust_scope;
  std::vector<std::uint8_t> viewer_key;
  // The console uid, 4 bytes big-endian.
  std::array<std::uint8_t, 4> account_binding{};
  // The host's SubjectPublicKeyInfo: the host input of the login context, the
  // same value the account context is built over.
  std::vector<std::uint8_t> host_key;
  std::uint64_t wall_clock_s = 0;
  std::int32_t purpose = 0;  // SessionPurpose number, 0 to 5
  bool view_only = false;
  std::optional<JoinSets> join_admission;
  std::chrono::nanoseconds approval_timeout{0};
  std::array<std::uint8_t, 16> connection_info{};
  std::uint8_t route = 0;
  AuthStep step = StepStart{};
  AuthServices services;

  // A grant that exists and has not expired at wall_clock_s.
  bool valid_grant() const;
  kova_trust::KeyDigest key_digest() const;
};

namespace outcome {
struct Continue {
  kova::v1::AuthPrompt prompt;
  // Why, when the prompt is a failing AuthResult the viewer may answer with
  // another step; empty for any other prompt.
  std::string refusal;
};
struct NeedApproval {
  kova::v1::AuthPrompt prompt;
  ViewerApprovalRequest request;
};
struct Authenticated {
  AuthSuccess success;
};
struct Fail {
  kova::v1::AuthPrompt prompt;
  std::string reason;
};
struct Nothing {};
}  // namespace outcome
using AuthOutcome =
    std::variant<outcome::Continue, outcome::NeedApproval, outcome::Authenticated, outcome::Fail, outcome::Nothing>;

// The methods to offer in HostHello, in the configured order.
std::vector<AuthMethod> offered_auth_methods(std::span<const AuthMethod> configured, const CredentialStore& credentials,
                                             bool grant_found, std::span<const std::uint8_t> viewer_key);

// One step of the exchange.
AuthOutcome run_viewer_auth(AuthState& state, const kova::v1::AuthReply& reply, MonoInstant now);
// The end of the approval wait.
AuthOutcome approval_outcome_text(AuthState& state, const ApprovalAnswer& answer);
// The viewer left the exchange (time limit, departure, another message).
void abandon_viewer_auth(AuthState& state, MonoInstant now);

// Records one failed attempt of the state's viewer; returns the lock it
// started for the viewer's key. A third failed one-time code revokes the code.
std::optional<MonoDuration> check_lockout(AuthState& state, bool one_time_code, MonoInstant now);

// The successful AuthResult of an Authenticated outcome.
kova::v1::AuthPrompt success_prompt(const AuthSuccess& success);

}  // namespace kova_session
