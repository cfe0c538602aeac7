// The TLS crypto provider: the one list of protocol parameters that every TLS
// configuration of the host is built from (cipher suites, key-exchange groups,
// the signature schemes the provider can verify).
//
// One provider is made with each device identity and shared by its server and
// client configurations and their verifiers. It holds no TLS library state,
// so this header stays free of GnuTLS; tls.hpp turns it into priorities.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kova_net::tls {

enum class CipherSuite : std::uint8_t {
  Aes128GcmSha256,         // TLS_AES_128_GCM_SHA256
  Chacha20Poly1305Sha256,  // TLS_CHACHA20_POLY1305_SHA256
};

// X25519MLKEM768 would come first; GnuTLS 3.7 has no hybrid group.
enum class NamedGroup : std::uint8_t {
  X25519,
  Secp256r1,
};

enum class SignatureScheme : std::uint8_t {
  EcdsaSecp256r1Sha256,
  EcdsaSecp384r1Sha384,
  EcdsaSecp521r1Sha512,
  Ed25519,
  RsaPssRsaeSha256,
  RsaPssRsaeSha384,
  RsaPssRsaeSha512,
  RsaPkcs1Sha256,
  RsaPkcs1Sha384,
  RsaPkcs1Sha512,
};

std::string_view to_string(CipherSuite suite);
std::string_view to_string(NamedGroup group);
std::string_view to_string(SignatureScheme scheme);

// Immutable once made; shared by reference count.
class CryptoProvider {
 public:
  CryptoProvider();

  // In order of preference; all TLS 1.3 suites.
  std::span<const CipherSuite> cipher_suites() const { return cipher_suites_; }
  std::span<const NamedGroup> groups() const { return groups_; }
  // Every scheme the provider verifies, in order of preference.
  std::span<const SignatureScheme> signature_schemes() const { return signature_schemes_; }

  bool has_cipher_suite(CipherSuite suite) const;

  // The GnuTLS priority string: TLS 1.3 only, these suites and groups, and
  // `schemes` as the signature algorithms announced.
  std::string priority(std::span<const SignatureScheme> schemes) const;

  // For logs: the field names and values.
  std::string describe() const;

 private:
  std::array<CipherSuite, 2> cipher_suites_;
  std::array<NamedGroup, 2> groups_;
  std::array<SignatureScheme, 10> signature_schemes_;
};

// A new provider with the fixed lists above.
std::shared_ptr<const CryptoProvider> crypto_provider();

}  // namespace kova_net::tls
