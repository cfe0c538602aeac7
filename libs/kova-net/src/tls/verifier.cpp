/*
 * Decides whether a peer's certificate is acceptable by its public key alone. Both verifiers go
 * through check_pin(): one with the identity it was built with, the other with AnyCertified. Both
 * announce the same single signature scheme, and their provider is used only for descriptions.
 */
#include "kova_net/tls/verifier.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kova_net/tls/tls_peer_key.hpp"

namespace kova_net::tls {
namespace {

// The only scheme the device verifiers announce: device keys are P-256.
constexpr SignatureScheme kDeviceSchemes[] = {SignatureScheme::EcdsaSecp256r1Sha256};

// The key is the certificate's whole SubjectPublicKeyInfo. The two refusals stay distinct:
// BadEncoding when no key can be cut out, the other when a readable key does not match.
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
  return "unknown";
}

// The provider must not be null, because describe() dereferences it.
PeerVerifier::PeerVerifier(PinnedIdentity expect, std::shared_ptr<const CryptoProvider> provider)
    : expect_(std::move(expect)), provider_(std::move(provider)) {}

std::expected<void, CertRefusal> PeerVerifier::verify(crypto::ByteView end_entity) const {
  return check_pin(expect_, end_entity);
}

std::span<const SignatureScheme> PeerVerifier::supported_schemes() const { return kDeviceSchemes; }

std::string PeerVerifier::describe() const {
  return fmt::format("PeerVerifier {{ expect: {}, provider: {} }}", to_string(expect_), provider_->describe());
}

ClientVerifier::ClientVerifier(std::shared_ptr<const CryptoProvider> provider) : provider_(std::move(provider)) {}

std::expected<void, CertRefusal> ClientVerifier::verify(crypto::ByteView end_entity) const {
  // Even with no particular identity expected, a certificate whose key cannot be read is refused
  // before matches() is asked.
  return check_pin(PinnedIdentity::AnyCertified{}, end_entity);
}

std::span<const SignatureScheme> ClientVerifier::supported_schemes() const { return kDeviceSchemes; }

std::string ClientVerifier::describe() const {
  return fmt::format("ClientVerifier {{ provider: {} }}", provider_->describe());
}

}  // namespace kova_net::tls
