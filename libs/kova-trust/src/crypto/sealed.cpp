#include "kova_trust/crypto/sealed.hpp"

#include <array>

#include "kova_trust/crypto/digests.hpp"

namespace kova_trust {

std::expected<crypto::Bytes, std::string> seal_password(const crypto::Aes256Gcm& at_rest_key,
                                                        crypto::ByteView plaintext, RandomSource& random) {
  std::array<std::uint8_t, crypto::Aes256Gcm::kNonceSize> nonce;
  if (!fill_system_random(nonce, random)) return std::unexpected(std::string("system random failed"));
  auto ciphertext = at_rest_key.seal(nonce, crypto::as_bytes(kSealingLabel), plaintext);
  if (!ciphertext) return std::unexpected(std::string("seal failed"));
  crypto::Bytes out = crypto::labelled_message(nonce, *ciphertext);
  return out;
}

std::expected<crypto::SecretBytes, std::string> open_sealed_password(const crypto::Aes256Gcm& at_rest_key,
                                                                     crypto::ByteView sealed) {
  if (sealed.size() < kSealOverhead) return std::unexpected(std::string("sealed data truncated"));
  auto plaintext = at_rest_key.open(sealed.first(crypto::Aes256Gcm::kNonceSize), crypto::as_bytes(kSealingLabel),
                                    sealed.subspan(crypto::Aes256Gcm::kNonceSize));
  if (!plaintext) return std::unexpected(std::string("sealed data failed authentication"));
  return std::move(*plaintext);
}

}  // namespace kova_trust
