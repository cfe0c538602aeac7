// The viewer's device certificate: a KovaCert signed by a directory key,
// naming the viewer's Kova ID and its key. A certificate is only worth
// something when the key it names is the key the viewer used in this link's
// TLS handshake; otherwise a certificate copied from another device would
// lend its Kova ID to whoever presents it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kova_rt/clock.hpp"
#include "kova_session/error_kind.hpp"
#include "kova_trust/trust_error.hpp"

namespace kova_session {

inline constexpr std::size_t kMaxViewerCert = 16'384;
// Clock difference allowed in both directions.
inline constexpr std::int64_t kCertClockSkewS = 300;

// A directory key that may sign viewer certificates.
struct IssuerKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> ed25519{};
};

struct CertVerified {
  std::string kova_id;
  std::vector<std::uint8_t> peer_key;
};

struct CertUnverified {
  // None when no certificate was checked.
  std::optional<kova_trust::TrustError> reason;
  std::vector<std::uint8_t> peer_key;
};

// Verified, unverified, or refused (a valid certificate for another key).
using CertCheck = std::variant<CertVerified, CertUnverified, ErrorKind>;

// Checks `cert` against the directory keys and ties it to `peer_key`, the
// SubjectPublicKeyInfo of the viewer's TLS key (none counts as empty).
CertCheck check_viewer_cert(std::optional<std::span<const std::uint8_t>> peer_key, std::span<const std::uint8_t> cert,
                            std::span<const IssuerKey> issuers, const kova_rt::Clock& clock);

}  // namespace kova_session
