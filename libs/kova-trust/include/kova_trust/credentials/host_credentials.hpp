// The daemon's host-wide authentication secrets.
//
// One HostCredentials exists per daemon, built at start from the secret store
// and shared by reference count with every session's authentication state.
// Each slot (host password record, one-time-code record, TOTP, unattended
// permissions) has its own mutex; no operation holds one while taking
// another, and records are copied out so that no lock is held while a login
// computes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "kova_trust/crypto/crypto.hpp"
#include "kova_trust/crypto/digests.hpp"
#include "kova_trust/opaque/opaque.hpp"
#include "kova_trust/credentials/secret_store.hpp"
#include "kova_trust/credentials/totp.hpp"

namespace kova_trust {

// The secrets a viewer can prove, numbered as `kova.v1.AuthMethod`.
enum class AuthMethod : std::uint32_t {
  Unspecified = 0,
  Approval = 1,
  Password = 2,
  OneTimeCode = 3,
  DeviceGrant = 4,
};

// The one-time code as one login holds it from its KE2 to its KE3.
struct OneTimeCodeHold {
  OpaqueRecord record;
  std::uint64_t ticket = 0;
};

// The eleven `Permissions` flags in field order: view, control, clipboard,
// files, audio, microphone, terminal, tunnel, power, privacy, record.
using PermissionFlags = std::array<bool, 11>;

class HostCredentials {
 public:
  // `store` addresses the secret-store entries the password writer replaces
  // (it may be null where nothing is ever written, as in tests). The
  // one-time-code slot starts empty and every unattended permission set.
  HostCredentials(crypto::Aes256Gcm at_rest_key, crypto::AccountContext account,
                  std::unique_ptr<SecretStore> store, std::optional<OpaqueRecord> password,
                  std::optional<crypto::SecretBytes> totp_secret);
  HostCredentials(const HostCredentials&) = delete;
  HostCredentials& operator=(const HostCredentials&) = delete;

  // The AES-256-GCM context of the at-rest key, for sealing entries.
  const crypto::Aes256Gcm& at_rest_key() const { return at_rest_key_; }
  // The OPAQUE identities of every registration and login.
  const crypto::AccountContext& account_context() const { return account_; }
  // The store that holds "password.record" and "totp.secret"; null if none.
  SecretStore* secret_store() const { return store_.get(); }

  // A copy of the password record for Password, of the one-time-code record
  // for OneTimeCode; nothing for any other method or an empty slot.
  std::optional<OpaqueRecord> opaque_record(AuthMethod method) const;

  // Replaces the password slot (nullopt empties it).
  void set_password_record(std::optional<OpaqueRecord> record);

  // Empties the one-time-code slot. A login holding the code may still use it.
  void clear_one_time_code();

  // Holds the one-time code for one login, so that it is used once however
  // many logins reach their KE3 together: a copy of its record, or nothing
  // when the slot is empty or another login holds it (that login then runs
  // against the decoy and fails).
  std::optional<OneTimeCodeHold> reserve_one_time_code();
  // The login holding `ticket` proved the code: it is used up. False when
  // that login does not hold it.
  bool use_one_time_code(std::uint64_t ticket);
  // The login holding `ticket` ended without proving the code: the code, if
  // still there, is free for another login.
  void release_one_time_code(std::uint64_t ticket);

  // The permissions a password or one-time-code login starts from.
  PermissionFlags unattended_permissions() const;

  // The TOTP key and its replay guard (own mutex inside).
  TotpState& totp() { return totp_; }
  // True when a TOTP key is loaded.
  bool totp_enabled() const { return totp_.enabled(); }
  // Checks a typed code at the authentication time; records the step on success.
  bool verify_totp(std::string_view code, std::uint64_t auth_time_s) { return totp_.verify(code, auth_time_s); }

  // Held for a whole password write (registration, sealing, the store write
  // and the slot update), so that the stored entry and the slot always hold
  // the same record.
  std::unique_lock<std::mutex> lock_password_writes() { return std::unique_lock(password_write_mu_); }

 private:
  crypto::Aes256Gcm at_rest_key_;
  const crypto::AccountContext account_;
  std::unique_ptr<SecretStore> store_;

  std::mutex password_write_mu_;
  mutable std::mutex password_mu_;
  std::optional<OpaqueRecord> password_;

  mutable std::mutex one_time_code_mu_;
  std::optional<OpaqueRecord> one_time_code_;
  std::optional<std::uint64_t> one_time_hold_;  // the ticket of the login holding it
  std::uint64_t next_hold_ = 1;

  TotpState totp_;

  mutable std::mutex permissions_mu_;
  PermissionFlags unattended_permissions_;
};

}  // namespace kova_trust
