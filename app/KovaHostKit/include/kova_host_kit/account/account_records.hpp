// The account web service's records, the error of every account operation
// and the account date rule. Plain values: decoding, encoding and equality,
// nothing more.
#pragma once

#include <chrono>
#include <cstdint>
#include "kova_rt/expected.hpp"
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova_host_kit::account {

// An instant, to the microsecond, since 1970-01-01T00:00:00Z.
using AccountDate = std::chrono::sys_time<std::chrono::microseconds>;

// The session the service hands out. Held in memory only.
struct SessionTokens {
  std::string access_token;
  AccountDate access_expires_at;
  std::string refresh_token;
  friend bool operator==(const SessionTokens&, const SessionTokens&) = default;
};

// One machine of the account; `device_key_hash` is its identity.
struct AccountHost {
  std::string device_key_hash;
  std::string name;
  std::optional<AccountDate> added_at;
  std::optional<AccountDate> last_seen_at;
  const std::string& id() const { return device_key_hash; }
  friend bool operator==(const AccountHost&, const AccountHost&) = default;
};

struct AccountInfo {
  std::string id;
  std::vector<AccountHost> hosts;  // in the order of the answer
  friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

// The answer to sign-in and refresh.
struct AuthReply {
  SessionTokens session;
  AccountInfo account;
  friend bool operator==(const AuthReply&, const AuthReply&) = default;
};

// What a finished web sign-in hands to the account model.
struct AppleCredential {
  std::string identity_token;
  std::optional<std::string> authorization_code;
  std::string nonce;  // the raw nonce of this attempt
  friend bool operator==(const AppleCredential&, const AppleCredential&) = default;
};

// The failure of an account operation. It carries no text of its own: the
// account model turns the cases into what the person reads.
class AccountAPIError {
 public:
  enum class Kind : std::uint8_t { Server, Network, Unauthorized, RateLimited, InvalidResponse };

  static AccountAPIError server(int status, std::optional<std::string> code) {
    return AccountAPIError(Kind::Server, status, std::move(code));
  }
  static AccountAPIError network() { return AccountAPIError(Kind::Network); }
  static AccountAPIError unauthorized() { return AccountAPIError(Kind::Unauthorized); }
  static AccountAPIError rate_limited() { return AccountAPIError(Kind::RateLimited); }
  static AccountAPIError invalid_response() { return AccountAPIError(Kind::InvalidResponse); }

  Kind kind() const { return kind_; }
  // For Server: the HTTP status and the service's error code, when it sent one.
  int status() const { return status_; }
  const std::optional<std::string>& code() const { return code_; }

  friend bool operator==(const AccountAPIError&, const AccountAPIError&) = default;

 private:
  explicit AccountAPIError(Kind kind, int status = 0, std::optional<std::string> code = std::nullopt)
      : kind_(kind), status_(status), code_(std::move(code)) {}
  Kind kind_;
  int status_;
  std::optional<std::string> code_;
};

// Why a body did not decode (for tests and fuzzing; the client maps every
// one of them to invalidResponse).
struct DecodeError {
  std::string what;
};

// The account date rule for a JSON number: above 10^12 it counts
// milliseconds, else seconds, fractions kept. Fails for values that are not
// finite or lie outside the years 0 to 9999, which the ISO form writes.
std::optional<AccountDate> date_from_number(double x);
// "YYYY-MM-DDTHH:MM:SSZ", or the same with fractional seconds before the Z.
std::optional<AccountDate> parse_iso_date(std::string_view text);
// The ISO form, with fractional seconds only when the instant has them.
std::string format_iso_date(AccountDate date);

std::expected<AuthReply, DecodeError> decode_auth_reply(std::string_view json);
std::expected<AccountInfo, DecodeError> decode_account_info(std::string_view json);
// The "code" of {"error":{"code":"..."}}; absent when the body is not that
// shape or the code is not a string.
std::optional<std::string> decode_error_code(std::string_view json);

// Every field under its key in field order; absent dates left out; "hosts"
// always written.
std::string encode(const SessionTokens& session);
std::string encode(const AccountHost& host);
std::string encode(const AccountInfo& account);
std::string encode(const AuthReply& reply);

// The request bodies: the sign-in body ("authorizationCode" only when there
// is one, "client" = "host") and {"refreshToken": ...}.
std::string sign_in_body(const AppleCredential& credential);
std::string refresh_token_body(std::string_view refresh_token);

}  // namespace kova_host_kit::account
