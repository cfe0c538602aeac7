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
    KeyStore,       // "key store: " and the fixed text of the cause
    Unimplemented,  // "not implemented yet"
  };

  explicit TrustError(Kind kind) : kind_(kind) {}
  // `detail` is one of the system's fixed texts (a string literal or the
  // text of another error enum), never a run-time string.
  static TrustError key_store(std::string_view detail) { return TrustError(Kind::KeyStore, detail); }

  Kind kind() const { return kind_; }
  // The text carried by `KeyStore`; empty for the other kinds.
  std::string_view detail() const { return detail_; }
  // The display text.
  std::string message() const;

  friend bool operator==(const TrustError& a, const TrustError& b) {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_;
  }

 private:
  TrustError(Kind kind, std::string_view detail) : kind_(kind), detail_(detail) {}
  Kind kind_;
  std::string_view detail_;
};

}  // namespace kova_trust
