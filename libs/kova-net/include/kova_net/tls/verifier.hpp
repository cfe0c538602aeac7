// Certificate verifiers of the host's TLS configurations.
//
// A verifier sees the peer's end-entity certificate exactly as received and
// accepts or refuses it; the TLS library then checks the handshake signature
// against that certificate's key, with one of the schemes the verifier
// announces. No chain is built here and neither the certificate's signature,
// nor its validity period, nor its names are looked at: the peer's key is
// what is trusted. Verifiers are immutable and called from whatever thread
// runs a handshake.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kova_rt/expected.hpp"
#include "kova_trust/crypto/crypto.hpp"
#include "kova_net/tls/pinned_identity.hpp"
#include "kova_net/tls/tls_provider.hpp"

namespace kova_net::tls {

namespace crypto = kova_trust::crypto;

// Why a certificate was refused.
enum class CertRefusal : std::uint8_t {
  BadEncoding,                     // "bad encoding"
  ApplicationVerificationFailure,  // "application verification failure"
};

std::string_view to_string(CertRefusal refusal);

// One side's check of the other side's certificate.
class CertVerifier {
 public:
  virtual ~CertVerifier() = default;
  // Accepts or refuses the peer's end-entity certificate (DER as received).
  [[nodiscard]] virtual std::expected<void, CertRefusal> verify(crypto::ByteView end_entity) const = 0;
  // The handshake signature schemes announced to the peer, in order.
  virtual std::span<const SignatureScheme> supported_schemes() const = 0;
  // For logs: the type and its fields.
  virtual std::string describe() const = 0;
};

// Verifies a server for the client configuration of the device identity.
class PeerVerifier final : public CertVerifier {
 public:
  PeerVerifier(PinnedIdentity expect, std::shared_ptr<const CryptoProvider> provider);

  [[nodiscard]] std::expected<void, CertRefusal> verify(crypto::ByteView end_entity) const override;
  std::span<const SignatureScheme> supported_schemes() const override;
  std::string describe() const override;

  const PinnedIdentity& expect() const { return expect_; }

 private:
  PinnedIdentity expect_;
  std::shared_ptr<const CryptoProvider> provider_;
};

// Verifies a client for the server configuration: any certificate carrying an
// uncompressed P-256 key. The server requires a client certificate.
class ClientVerifier final : public CertVerifier {
 public:
  explicit ClientVerifier(std::shared_ptr<const CryptoProvider> provider);

  [[nodiscard]] std::expected<void, CertRefusal> verify(crypto::ByteView end_entity) const override;
  std::span<const SignatureScheme> supported_schemes() const override;
  std::string describe() const override;

 private:
  std::shared_ptr<const CryptoProvider> provider_;
};

}  // namespace kova_net::tls
