// The daemon's host-wide authentication secrets.
#include "kova_trust/credentials/host_credentials.hpp"

namespace kova_trust {

namespace {

PermissionFlags all_permissions() {
  PermissionFlags flags;
  flags.fill(true);
  return flags;
}

}  // namespace

// Unattended access starts with every permission flag on.
HostCredentials::HostCredentials(crypto::Aes256Gcm at_rest_key, crypto::AccountContext account,
                                 std::unique_ptr<SecretStore> store, std::optional<OpaqueRecord> password,
                                 std::optional<crypto::SecretBytes> totp_secret)
    : at_rest_key_(std::move(at_rest_key)),
      account_(std::move(account)),
      store_(std::move(store)),
      password_(std::move(password)),
      totp_(totp_secret ? TotpState(std::move(*totp_secret)) : TotpState()),
      unattended_permissions_(all_permissions()) {}

// Returns a copy taken under the mutex of that record, so the caller can keep using it after the
// stored one is replaced or cleared. An unset record and a method without a record both give
// nullopt.
std::optional<OpaqueRecord> HostCredentials::opaque_record(AuthMethod method) const {
  switch (method) {
    case AuthMethod::Password: {
      std::lock_guard lock(password_mu_);
      return password_;
    }
    case AuthMethod::OneTimeCode: {
      std::lock_guard lock(one_time_code_mu_);
      return one_time_code_;
    }
    case AuthMethod::Unspecified:
    case AuthMethod::Approval:
    case AuthMethod::DeviceGrant:
      break;
  }
  return std::nullopt;
}

void HostCredentials::set_password_record(std::optional<OpaqueRecord> record) {
  // The old record is destroyed (and wiped) after the lock is released.
  std::optional<OpaqueRecord> old;
  {
    std::lock_guard lock(password_mu_);
    old.swap(password_);
    password_ = std::move(record);
  }
}

void HostCredentials::clear_one_time_code() {
  // Declared before the lock, so it is destroyed only after the mutex has been released.
  std::optional<OpaqueRecord> old;
  std::lock_guard lock(one_time_code_mu_);
  old.swap(one_time_code_);
}

// Gives the code to one holder at a time: while a hold is out, further calls get nullopt.
// Reserving leaves the code stored; use_one_time_code removes it, while release_one_time_code only
// ends the hold.
std::optional<OneTimeCodeHold> HostCredentials::reserve_one_time_code() {
  std::lock_guard lock(one_time_code_mu_);
  if (!one_time_code_ || one_time_hold_) return std::nullopt;
  // Each hold gets a new number, so a late call with an earlier ticket cannot match a newer hold.
  one_time_hold_ = next_hold_++;
  return OneTimeCodeHold{*one_time_code_, *one_time_hold_};
}

bool HostCredentials::use_one_time_code(std::uint64_t ticket) {
  std::optional<OpaqueRecord> old;
  std::lock_guard lock(one_time_code_mu_);
  // An empty hold is unequal to every ticket, so using the same ticket twice returns false the
  // second time.
  if (one_time_hold_ != ticket) return false;
  one_time_hold_.reset();
  old.swap(one_time_code_);
  return true;
}

void HostCredentials::release_one_time_code(std::uint64_t ticket) {
  std::lock_guard lock(one_time_code_mu_);
  if (one_time_hold_ == ticket) one_time_hold_.reset();
}

PermissionFlags HostCredentials::unattended_permissions() const {
  std::lock_guard lock(permissions_mu_);
  return unattended_permissions_;
}

}  // namespace kova_trust
