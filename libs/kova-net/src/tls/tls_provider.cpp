/*
 * Two sets of names hang off the same enums: the keywords GnuTLS reads in a priority string and
 * the TLS-style names shown in descriptions. The provider fixes which cipher suites, key exchange
 * groups and signature schemes are offered. priority() takes suites and groups from those lists
 * but signature schemes from its caller, so a verifier can narrow them. describe() prints the
 * lists in readable form. A new algorithm needs an entry in both name functions as well as in the
 * constructor.
 */
#include "kova_net/tls/tls_provider.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kova_net::tls {
namespace {

// Names in GnuTLS priority strings.
std::string_view gnutls_name(CipherSuite suite) {
  // Each suite put in cipher_suites_ needs a case here. A value that falls through yields an empty
  // name, and priority() would then append a bare ":+". The same goes for groups and schemes
  // below.
  switch (suite) {
    case CipherSuite::Aes128GcmSha256:
      return "AES-128-GCM";
    case CipherSuite::Chacha20Poly1305Sha256:
      return "CHACHA20-POLY1305";
  }
  return "";
}

std::string_view gnutls_name(NamedGroup group) {
  switch (group) {
    case NamedGroup::X25519:
      return "GROUP-X25519";
    case NamedGroup::Secp256r1:
      return "GROUP-SECP256R1";
  }
  return "";
}

std::string_view gnutls_name(SignatureScheme scheme) {
  switch (scheme) {
    case SignatureScheme::EcdsaSecp256r1Sha256:
      return "SIGN-ECDSA-SECP256R1-SHA256";
    case SignatureScheme::EcdsaSecp384r1Sha384:
      return "SIGN-ECDSA-SECP384R1-SHA384";
    case SignatureScheme::EcdsaSecp521r1Sha512:
      return "SIGN-ECDSA-SECP521R1-SHA512";
    case SignatureScheme::Ed25519:
      return "SIGN-EdDSA-Ed25519";
    // RSAE means PSS signatures made with an ordinary rsaEncryption key, as opposed to a key
    // marked for PSS only.
    case SignatureScheme::RsaPssRsaeSha256:
      return "SIGN-RSA-PSS-RSAE-SHA256";
    case SignatureScheme::RsaPssRsaeSha384:
      return "SIGN-RSA-PSS-RSAE-SHA384";
    case SignatureScheme::RsaPssRsaeSha512:
      return "SIGN-RSA-PSS-RSAE-SHA512";
    // TLS 1.3 allows the PKCS#1 v1.5 schemes only for signatures inside certificates, not for the
    // handshake signature itself.
    case SignatureScheme::RsaPkcs1Sha256:
      return "SIGN-RSA-SHA256";
    case SignatureScheme::RsaPkcs1Sha384:
      return "SIGN-RSA-SHA384";
    case SignatureScheme::RsaPkcs1Sha512:
      return "SIGN-RSA-SHA512";
  }
  return "";
}

}  // namespace

std::string_view to_string(CipherSuite suite) {
  switch (suite) {
    case CipherSuite::Aes128GcmSha256:
      return "TLS_AES_128_GCM_SHA256";
    case CipherSuite::Chacha20Poly1305Sha256:
      return "TLS_CHACHA20_POLY1305_SHA256";
  }
  return "unknown";
}

std::string_view to_string(NamedGroup group) {
  switch (group) {
    case NamedGroup::X25519:
      return "x25519";
    case NamedGroup::Secp256r1:
      return "secp256r1";
  }
  return "unknown";
}

std::string_view to_string(SignatureScheme scheme) {
  switch (scheme) {
    case SignatureScheme::EcdsaSecp256r1Sha256:
      return "ecdsa_secp256r1_sha256";
    case SignatureScheme::EcdsaSecp384r1Sha384:
      return "ecdsa_secp384r1_sha384";
    case SignatureScheme::EcdsaSecp521r1Sha512:
      return "ecdsa_secp521r1_sha512";
    case SignatureScheme::Ed25519:
      return "ed25519";
    case SignatureScheme::RsaPssRsaeSha256:
      return "rsa_pss_rsae_sha256";
    case SignatureScheme::RsaPssRsaeSha384:
      return "rsa_pss_rsae_sha384";
    case SignatureScheme::RsaPssRsaeSha512:
      return "rsa_pss_rsae_sha512";
    case SignatureScheme::RsaPkcs1Sha256:
      return "rsa_pkcs1_sha256";
    case SignatureScheme::RsaPkcs1Sha384:
      return "rsa_pkcs1_sha384";
    case SignatureScheme::RsaPkcs1Sha512:
      return "rsa_pkcs1_sha512";
  }
  return "unknown";
}

// Order matters: priority() writes the entries as listed and GnuTLS reads earlier ones as
// preferred, so AES-128-GCM comes before ChaCha20 and X25519 before secp256r1.
CryptoProvider::CryptoProvider()
    : cipher_suites_{CipherSuite::Aes128GcmSha256, CipherSuite::Chacha20Poly1305Sha256},
      groups_{NamedGroup::X25519, NamedGroup::Secp256r1},
      signature_schemes_{SignatureScheme::EcdsaSecp256r1Sha256, SignatureScheme::EcdsaSecp384r1Sha384,
                         SignatureScheme::EcdsaSecp521r1Sha512, SignatureScheme::Ed25519,
                         SignatureScheme::RsaPssRsaeSha256,     SignatureScheme::RsaPssRsaeSha384,
                         SignatureScheme::RsaPssRsaeSha512,     SignatureScheme::RsaPkcs1Sha256,
                         SignatureScheme::RsaPkcs1Sha384,       SignatureScheme::RsaPkcs1Sha512} {}

bool CryptoProvider::has_cipher_suite(CipherSuite suite) const {
  return std::find(cipher_suites_.begin(), cipher_suites_.end(), suite) != cipher_suites_.end();
}

// For the single scheme EcdsaSecp256r1Sha256, the fixed prefix is followed by
// ":+AES-128-GCM:+CHACHA20-POLY1305:+GROUP-X25519:+GROUP-SECP256R1:+SIGN-ECDSA-SECP256R1-SHA256".
// An empty span names no signature algorithm at all.
std::string CryptoProvider::priority(std::span<const SignatureScheme> schemes) const {
  // Starting from NONE leaves out everything not named here: older versions,
  // other suites and groups, certificate types other than X.509.
  std::string out = "NONE:+VERS-TLS1.3:+AEAD:+CTYPE-X509:+COMP-NULL";
  for (auto suite : cipher_suites_) fmt::format_to(std::back_inserter(out), ":+{}", gnutls_name(suite));
  for (auto group : groups_) fmt::format_to(std::back_inserter(out), ":+{}", gnutls_name(group));
  for (auto scheme : schemes) fmt::format_to(std::back_inserter(out), ":+{}", gnutls_name(scheme));
  return out;
}

std::string CryptoProvider::describe() const {
  // Views are enough here, since to_string() returns string literals.
  std::vector<std::string_view> suites, group_names, schemes;
  for (auto s : cipher_suites_) suites.push_back(to_string(s));
  for (auto g : groups_) group_names.push_back(to_string(g));
  for (auto s : signature_schemes_) schemes.push_back(to_string(s));
  return fmt::format("CryptoProvider {{ cipher_suites: [{}], kx_groups: [{}], signature_schemes: [{}] }}",
                     fmt::join(suites, ", "), fmt::join(group_names, ", "), fmt::join(schemes, ", "));
}

// Every call builds a separate object with the same lists, so pointer equality says nothing about
// two providers being alike.
std::shared_ptr<const CryptoProvider> crypto_provider() { return std::make_shared<const CryptoProvider>(); }

}  // namespace kova_net::tls
