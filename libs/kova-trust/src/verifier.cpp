/*
 * Decides whether to accept a TLS peer from the key in its end-entity certificate. PeerVerifier
 * and ClientVerifier share check_pin, the first with the identity it was built with, the second
 * with AnyCertified, while Pinned looks for the key's SHA-256 digest in a list. A key that cannot
 * be read gives BadEncoding, and one that does not match gives ApplicationVerificationFailure.
 */
#include "kova_trust/verifier.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kova_trust/tls_peer_key.hpp"
#include "kova_trust/verifier_pinned.hpp"

namespace kova_trust {
namespace {

// The only scheme the device verifiers announce: device keys are P-256.
constexpr SignatureScheme kDeviceSchemes[] = {SignatureScheme::EcdsaSecp256r1Sha256};

// Keeps the two device verifiers on the same refusal codes; the comparison itself is left to
// PinnedIdentity::matches.
std::expected<void, CertRefusal> check_pin(const PinnedIdentity& expect, crypto::ByteView end_entity) {
  auto key = kova_net::tls::peer_key_from_cert(end_entity);
  if (!key) return std::unexpected(CertRefusal::BadEncoding);
  if (!expect.matches(*key)) return std::unexpected(CertRefusal::ApplicationVerificationFailure);
  return {};
}

}  // namespace

std::string_view to_string(CertRefusal refusal) {
  switch (refusal) {
    case CertRefusal::BadEncoding:
      return "bad encoding";
    case CertRefusal::ApplicationVerificationFailure:
      return "application verification failure";
  }
  // Reached only by a value outside the enum.
  return "unknown";
}

PeerVerifier::PeerVerifier(PinnedIdentity expect, std::shared_ptr<const CryptoProvider> provider)
    : expect_(std::move(expect)), provider_(std::move(provider)) {}

std::expected<void, CertRefusal> PeerVerifier::verify(crypto::ByteView end_entity) const {
  return check_pin(expect_, end_entity);
}

// The array has static storage, so the returned span stays valid even after the verifier is gone.
std::span<const SignatureScheme> PeerVerifier::supported_schemes() const { return kDeviceSchemes; }

std::string PeerVerifier::describe() const {
  return fmt::format("PeerVerifier {{ expect: {}, provider: {} }}", to_string(expect_), provider_->describe());
}

ClientVerifier::ClientVerifier(std::shared_ptr<const CryptoProvider> provider) : provider_(std::move(provider)) {}

std::expected<void, CertRefusal> ClientVerifier::verify(crypto::ByteView end_entity) const {
  // ClientVerifier stores no expected identity, so a temporary one made from AnyCertified is
  // passed for the length of the call.
  return check_pin(PinnedIdentity::AnyCertified{}, end_entity);
}

std::span<const SignatureScheme> ClientVerifier::supported_schemes() const { return kDeviceSchemes; }

std::string ClientVerifier::describe() const {
  return fmt::format("ClientVerifier {{ provider: {} }}", provider_->describe());
}

}  // namespace kova_trust

namespace kova_net::tls {

Pinned::Pinned(std::vector<kova_trust::crypto::Sha256Digest> pins,
               std::shared_ptr<const kova_trust::CryptoProvider> provider)
    : pins_(std::move(pins)), provider_(std::move(provider)) {}

std::expected<void, kova_trust::CertRefusal> Pinned::verify(kova_trust::crypto::ByteView end_entity) const {
  auto key = peer_key_from_cert(end_entity);
  if (!key) return std::unexpected(kova_trust::CertRefusal::BadEncoding);
  // The digest covers the extracted key and not the whole certificate, so a reissued certificate
  // with the same key still matches its pin.
  const auto digest = kova_trust::crypto::sha256(*key);
  if (std::find(pins_.begin(), pins_.end(), digest) == pins_.end()) {
    return std::unexpected(kova_trust::CertRefusal::ApplicationVerificationFailure);
  }
  return {};
}

std::span<const kova_trust::SignatureScheme> Pinned::supported_schemes() const {
  // Unlike the device verifiers, which announce one fixed scheme, this one offers what its
  // provider supports.
  return provider_->signature_schemes();
}

std::string Pinned::describe() const {
  std::vector<std::string> pins;
  for (const auto& pin : pins_) {
    std::string hex;
    for (auto b : pin) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
    pins.push_back(std::move(hex));
  }
  return fmt::format("Pinned {{ pins: [{}], provider: {} }}", fmt::join(pins, ", "), provider_->describe());
}

}  // namespace kova_net::tls
