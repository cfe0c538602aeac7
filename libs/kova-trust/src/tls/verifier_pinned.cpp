/*
 * Accepts a certificate by its key alone: the key is extracted, hashed with SHA-256 and looked up
 * among the pins given at construction. An unreadable key and an unlisted one are refused with
 * different codes.
 */
#include "kova_trust/tls/verifier_pinned.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kova_trust/tls/tls_peer_key.hpp"

namespace kova_net::tls {

Pinned::Pinned(std::vector<kova_trust::crypto::Sha256Digest> pins,
               std::shared_ptr<const kova_trust::CryptoProvider> provider)
    : pins_(std::move(pins)), provider_(std::move(provider)) {}

std::expected<void, kova_trust::CertRefusal> Pinned::verify(kova_trust::crypto::ByteView end_entity) const {
  auto key = peer_key_from_cert(end_entity);
  if (!key) return std::unexpected(kova_trust::CertRefusal::BadEncoding);
  const auto digest = kova_trust::crypto::sha256(*key);
  // With an empty pin list the search ends at once and the certificate is refused.
  if (std::find(pins_.begin(), pins_.end(), digest) == pins_.end()) {
    return std::unexpected(kova_trust::CertRefusal::ApplicationVerificationFailure);
  }
  return {};
}

std::span<const kova_trust::SignatureScheme> Pinned::supported_schemes() const {
  return provider_->signature_schemes();
}

std::string Pinned::describe() const {
  std::vector<std::string> pins;
  for (const auto& pin : pins_) {
    std::string hex;
    // The leading zero matters: byte 0x0a prints as 0a, which keeps each digest at 64 digits.
    for (auto b : pin) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
    pins.push_back(std::move(hex));
  }
  return fmt::format("Pinned {{ pins: [{}], provider: {} }}", fmt::join(pins, ", "), provider_->describe());
}

}  // namespace kova_net::tls
