// The error type shared by the trust code: signing, key checks, the secret
// store behind the device identity, and the session's certificate checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kova_trust {

class TrustError {
 public:
  enum class Kind : std::uint8_t {
    BadSignature,   // "bad signature"
    Expired,        // "certificate expired or not yet valid"
    PinMismatch,    // "pinned key mismatch"
    UnknownKey,     // "unknown key"
    KeyStore,       // "key store: " and the detail
    Unimplemented,  // "not implemented yet"
  };

  explicit TrustError(Kind kind) : kind_(kind) {}
  static TrustError key_store(std::string detail) { return TrustError(Kind::KeyStore, std::move(detail)); }

  Kind kind() const { return kind_; }
  // The text carried by `KeyStore`; empty for the other kinds.
  const std::string& detail() const { return detail_; }
  // The display text.
  std::string message() const;

  friend bool operator==(const TrustError& a, const TrustError& b) {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_;
  }

 private:
  TrustError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace kova_trust
