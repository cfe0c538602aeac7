// A credential store whose records, TOTP answer and permissions a test sets.
#pragma once

#include <optional>
#include <string>

#include "kova_session/handshake/viewer_auth.hpp"

namespace kova_session::testing {

class FakeCredentialStore final : public CredentialStore {
 public:
  explicit FakeCredentialStore(kova_trust::crypto::AccountContext ids) : ids_(std::move(ids)) {}

  std::optional<kova_trust::OpaqueRecord> password;
  std::optional<kova_trust::OpaqueRecord> one_time_code;
  // The one code verify_totp accepts; none: TOTP not enrolled.
  std::optional<std::string> totp_code;
  Permissions unattended{true, true, true, true, true, true, true, true, true, true, true};
  int revocations = 0;
  std::optional<std::uint64_t> last_totp_time;

  std::optional<kova_trust::OpaqueRecord> credential(AuthMethod kind) const override {
    if (kind == AuthMethod::AUTH_METHOD_PASSWORD) return password;
    if (kind == AuthMethod::AUTH_METHOD_ONE_TIME_CODE) return one_time_code;
    return std::nullopt;
  }
  void revoke_one_time_code() override {
    ++revocations;
    one_time_code.reset();
  }
  bool totp_enrolled() const override { return totp_code.has_value(); }
  bool verify_totp(std::string_view code, std::uint64_t unix_s) override {
    last_totp_time = unix_s;
    return totp_code && code == *totp_code;
  }
  Permissions unattended_permissions() const override { return unattended; }
  const kova_trust::crypto::AccountContext& account_context() const override { return ids_; }

 private:
  kova_trust::crypto::AccountContext ids_;
};

}  // namespace kova_session::testing
