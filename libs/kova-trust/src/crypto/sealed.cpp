/*
 * Encrypts a password for storage under an AES-256-GCM key and opens it again. Sealing draws a new
 * nonce and puts it in front of the ciphertext; opening cuts the input at kNonceSize to get both
 * back. Each direction passes the same kSealingLabel, so data sealed under another label fails
 * authentication.
 */
#include "kova_trust/crypto/sealed.hpp"

#include <array>

#include "kova_trust/crypto/digests.hpp"

namespace kova_trust {

std::string_view to_string(SealedError error) {
  switch (error) {
    case SealedError::SystemRandomFailed:
      return "system random failed";
    case SealedError::SealFailed:
      return "seal failed";
    case SealedError::Truncated:
      return "sealed data truncated";
    case SealedError::AuthenticationFailed:
      return "sealed data failed authentication";
  }
  // Reached only by a value outside the enumerators.
  return "seal failed";
}

std::expected<crypto::Bytes, SealedError> seal_password(const crypto::Aes256Gcm& at_rest_key,
                                                        crypto::ByteView plaintext, RandomSource& random) {
  std::array<std::uint8_t, crypto::Aes256Gcm::kNonceSize> nonce;
  // Reusing a nonce under one GCM key breaks its protection, so a failed draw ends the call.
  if (!fill_system_random(nonce, random)) return std::unexpected(SealedError::SystemRandomFailed);
  auto ciphertext = at_rest_key.seal(nonce, crypto::as_bytes(kSealingLabel), plaintext);
  if (!ciphertext) return std::unexpected(SealedError::SealFailed);
  crypto::Bytes out = crypto::labelled_message(nonce, *ciphertext);
  return out;
}

std::expected<crypto::SecretBytes, SealedError> open_sealed_password(const crypto::Aes256Gcm& at_rest_key,
                                                                     crypto::ByteView sealed) {
  // Checked before the split, since first() and subspan() require enough bytes.
  if (sealed.size() < kSealOverhead) return std::unexpected(SealedError::Truncated);
  auto plaintext = at_rest_key.open(sealed.first(crypto::Aes256Gcm::kNonceSize), crypto::as_bytes(kSealingLabel),
                                    sealed.subspan(crypto::Aes256Gcm::kNonceSize));
  if (!plaintext) return std::unexpected(SealedError::AuthenticationFailed);
  return std::move(*plaintext);
}

}  // namespace kova_trust
