// Sealed values: small secrets kept in the secret store encrypted and
// authenticated under the host's at-rest key (AES-256-GCM) and bound to a
// fixed label passed as associated data.
//
// Layout: 12-byte random nonce, ciphertext, 16-byte tag (plaintext + 28
// bytes); no version, key id or length. A value copied from another host,
// altered, or sealed under another key or label does not open.
#pragma once

#include <cstdint>
#include <string_view>

#include "kova_rt/expected.hpp"
#include "kova_trust/crypto/crypto.hpp"
#include "kova_trust/crypto/random.hpp"

namespace kova_trust {

// The associated data of every sealed value (21 bytes). Stored values depend
// on it: never change it.
inline constexpr std::string_view kSealingLabel = "kova-sealed-secret-v1";
static_assert(kSealingLabel.size() == 21);

enum class SealedError : std::uint8_t {
  SystemRandomFailed,    // "system random failed"
  SealFailed,            // "seal failed"
  Truncated,             // "sealed data truncated"
  AuthenticationFailed,  // "sealed data failed authentication"
};

std::string_view to_string(SealedError error);

inline constexpr std::size_t kSealOverhead = crypto::Aes256Gcm::kNonceSize + crypto::Aes256Gcm::kTagSize;

// Seals `plaintext` under `at_rest_key` with a fresh nonce drawn from
// `random` (the crypto library's generator). Errors: SystemRandomFailed,
// SealFailed.
[[nodiscard]] std::expected<crypto::Bytes, SealedError> seal_password(
    const crypto::Aes256Gcm& at_rest_key, crypto::ByteView plaintext, RandomSource& random = system_random_source());

// Opens a sealed value. Errors: Truncated (27 bytes or fewer),
// AuthenticationFailed (anything else that does not verify).
[[nodiscard]] std::expected<crypto::SecretBytes, SealedError> open_sealed_password(const crypto::Aes256Gcm& at_rest_key,
                                                                                  crypto::ByteView sealed);

}  // namespace kova_trust
