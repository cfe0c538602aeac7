// The device identity: the host's P-256 key pair, kept in the secret store as
// a PKCS#8 document, and the self-signed certificate generated from it at
// every start.
//
// The identity is created once during start-up and shared by reference count
// for the life of the process. Only the key persists; the certificate's
// serial number is derived from the key, its signature changes every start.
// The device certificate slot holds a certificate issued by the directory,
// stored there by whoever obtains one.
#pragma once

#include <array>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "kova_rt/expected.hpp"
#include "kova_trust/crypto/crypto.hpp"
#include "kova_trust/crypto/digests.hpp"
#include "kova_trust/credentials/secret_store.hpp"
#include "kova_trust/trust_error.hpp"

namespace kova_trust {

// Common name of the device certificate's subject and issuer.
inline constexpr std::string_view kDeviceCertCommonName = "Kova device";
// The single DNS name of the device certificate.
inline constexpr std::string_view kDeviceCertDnsName = "kova-device.invalid";

using Spki = std::array<std::uint8_t, crypto::kP256SpkiSize>;

// What the signalling client needs of the identity: its key and signatures.
class Signer {
 public:
  virtual ~Signer() = default;
  // ECDSA P-256 SHA-256 over `context`, 0x00, `message`; 64 bytes r then s,
  // or BadSignature. Safe on any thread.
  [[nodiscard]] virtual std::expected<crypto::P256Signature, TrustError> sign(crypto::ByteView context,
                                                                              crypto::ByteView message) const = 0;
  // The 91-byte SubjectPublicKeyInfo of the key.
  virtual const Spki& spki() const = 0;
};

class DeviceIdentity final : public Signer {
 public:
  // Built by load_identity_key.
  DeviceIdentity(crypto::SecretBytes pkcs8, crypto::P256SigningKey key, crypto::Bytes certificate);

  // Signer
  [[nodiscard]] std::expected<crypto::P256Signature, TrustError> sign(crypto::ByteView context,
                                                                      crypto::ByteView message) const override;
  const Spki& spki() const override { return spki_; }

  // The SPKI under the name the session side uses.
  const Spki& public_key() const { return spki_; }
  const crypto::P256Point& public_point() const { return key_.public_point(); }
  // The stored key exactly as read from or written to the store.
  const crypto::SecretBytes& pkcs8() const { return pkcs8_; }
  // DER of the self-signed certificate made at start.
  const crypto::Bytes& certificate() const { return certificate_; }
  crypto::Sha256Digest key_digest() const { return crypto::key_digest(spki_); }
  crypto::KeyFingerprint fingerprint() const { return crypto::key_fingerprint(spki_); }

  // A copy of the device certificate slot (empty until something is stored).
  crypto::Bytes device_cert() const;
  // Replaces the device certificate slot; allowed at any time.
  void set_device_cert(crypto::Bytes cert);

 private:
  crypto::SecretBytes pkcs8_;
  crypto::P256SigningKey key_;
  Spki spki_;
  crypto::Bytes certificate_;
  mutable std::shared_mutex slot_mutex_;
  crypto::Bytes device_cert_;
};

// Reads the device key from `store` (creating and storing a fresh one when
// the entry is absent), checks it and generates the certificate. Errors are
// `KeyStore` with the failing step's text; a damaged entry is never replaced.
[[nodiscard]] std::expected<std::shared_ptr<DeviceIdentity>, TrustError> load_identity_key(SecretStore& store);

// The self-signed certificate of `pkcs8` (a P-256 PKCS#8 document): v3,
// subject and issuer CN kDeviceCertCommonName, one DNS name, valid from
// 1975-01-01 to 4096-01-01, serial from the public point, ecdsa-with-SHA256.
// Fails with `KeyStore` "device certificate generation failed" (the failed
// step and the library's reason are logged).
[[nodiscard]] std::expected<crypto::Bytes, TrustError> make_device_certificate(crypto::ByteView pkcs8);

}  // namespace kova_trust
