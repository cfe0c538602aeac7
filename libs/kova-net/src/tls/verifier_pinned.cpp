/*
 * Accepts a certificate when the SHA-256 digest of its public key is among the configured pins.
 * With no pins, every certificate is refused.
 */
#include "kova_net/tls/verifier_pinned.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kova_net/tls/tls_peer_key.hpp"

namespace kova_net::tls {

Pinned::Pinned(std::vector<crypto::Sha256Digest> pins,
               std::shared_ptr<const CryptoProvider> provider)
    : pins_(std::move(pins)), provider_(std::move(provider)) {}

std::expected<void, CertRefusal> Pinned::verify(crypto::ByteView end_entity) const {
  auto key = peer_key_from_cert(end_entity);
  if (!key) return std::unexpected(CertRefusal::BadEncoding);
  // The digest covers the complete SubjectPublicKeyInfo element, header included, so pins must be
  // computed over the same bytes. A renewed certificate that keeps its key still matches.
  const auto digest = crypto::sha256(*key);
  if (std::find(pins_.begin(), pins_.end(), digest) == pins_.end()) {
    return std::unexpected(CertRefusal::ApplicationVerificationFailure);
  }
  return {};
}

std::span<const SignatureScheme> Pinned::supported_schemes() const {
  return provider_->signature_schemes();
}

std::string Pinned::describe() const {
  std::vector<std::string> pins;
  for (const auto& pin : pins_) {
    std::string hex;
    // Two digits per byte keep leading zeros: 0x0a prints as "0a".
    for (auto b : pin) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
    pins.push_back(std::move(hex));
  }
  return fmt::format("Pinned {{ pins: [{}], provider: {} }}", fmt::join(pins, ", "), provider_->describe());
}

}  // namespace kova_net::tls
