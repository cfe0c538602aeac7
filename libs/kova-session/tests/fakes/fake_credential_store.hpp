// A credential store whose records, TOTP answer and permissions a test sets.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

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
  std::optional<std::uint64_t> held;  // the ticket of the login holding the code
  std::uint64_t next_ticket = 1;
  std::optional<std::uint64_t> last_totp_time;
  int totp_checks = 0;
  // Runs once inside the next TOTP check, as if other sessions' replies
  // arrived while it is being made.
  std::function<void()> during_totp_check;

  std::optional<kova_trust::OpaqueRecord> credential(AuthMethod kind) const override {
    if (kind == AuthMethod::AUTH_METHOD_PASSWORD) return password;
    if (kind == AuthMethod::AUTH_METHOD_ONE_TIME_CODE) return one_time_code;
    return std::nullopt;
  }
  void revoke_one_time_code() override {
    ++revocations;
    one_time_code.reset();
  }
  std::optional<kova_trust::OneTimeCodeHold> reserve_one_time_code() override {
    if (!one_time_code || held) return std::nullopt;
    held = next_ticket++;
    return kova_trust::OneTimeCodeHold{*one_time_code, *held};
  }
  bool use_one_time_code(std::uint64_t ticket) override {
    if (held != ticket) return false;
    held.reset();
    one_time_code.reset();
    return true;
  }
  void release_one_time_code(std::uint64_t ticket) override {
    if (held == ticket) held.reset();
  }
  bool totp_enrolled() const override { return totp_code.has_value(); }
  bool verify_totp(std::string_view code, std::uint64_t unix_s) override {
    last_totp_time = unix_s;
    ++totp_checks;
    if (auto hook = std::exchange(during_totp_check, nullptr)) hook();
    return totp_code && code == *totp_code;
  }
  Permissions unattended_permissions() const override { return unattended; }
  const kova_trust::crypto::AccountContext& account_context() const override { return ids_; }

 private:
  kova_trust::crypto::AccountContext ids_;
};

}  // namespace kova_session::testing
