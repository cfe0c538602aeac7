/*
 * Loads or creates the device's P-256 key and builds the self-signed certificate that goes with
 * it. load_identity_key takes the PKCS#8 document from the store, has make_device_certificate
 * issue a certificate for it, and moves both into a shared DeviceIdentity. The certificate is made
 * anew on each load and not written to the store. Within DeviceIdentity, the separate device_cert_
 * slot can be replaced later and therefore has its own lock.
 */
#include "kova_trust/credentials/identity.hpp"

#include <cstring>
#include <mutex>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "kova_rt/log.hpp"

namespace kova_trust {
namespace {

constexpr kova_rt::log::Logger kIdentityLog{"kova_trust::identity"};

// The library's last error as text, and the queue cleared.
std::string library_message() {
  // A zero code means the queue is empty, as when a step failed without OpenSSL reporting an
  // error; the default text then stands.
  const unsigned long code = ERR_peek_last_error();
  std::string text = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

// The step and the library's message go to the log only; callers get the same error text whichever
// step failed.
std::unexpected<TrustError> step_failed(std::string_view step) {
  kIdentityLog.warn("device certificate generation failed", kova_rt::log::kv("step", step),
                    kova_rt::log::kv("error", library_message()));
  return std::unexpected(TrustError::key_store("device certificate generation failed"));
}

// Frees the certificate on every return path. p is null when allocation failed, which the caller
// has to check; X509_free accepts null.
struct X509Ptr {
  X509* p = X509_new();
  ~X509Ptr() { X509_free(p); }
};

struct PkeyPtr {
  EVP_PKEY* p = nullptr;
  ~PkeyPtr() { EVP_PKEY_free(p); }
};

// Fills the certificate's fields; false with the library's error queue set
// when one is refused.
bool set_fields(X509* cert, EVP_PKEY* pkey, const crypto::P256Point& point) {
  if (X509_set_version(cert, X509_VERSION_3) != 1) return false;

  // Serial: the first 20 bytes of SHA-256 over the point, top bit cleared so
  // the INTEGER is positive.
  crypto::Sha256Digest digest = crypto::sha256(point);
  digest[0] &= 0x7f;
  // The serial depends on the public point alone, so one key gets the same serial each time.
  // X509_set_serialNumber copies the value, which is why both temporaries are freed here, on
  // success and on failure.
  BIGNUM* serial_bn = BN_bin2bn(digest.data(), 20, nullptr);
  ASN1_INTEGER* serial = serial_bn != nullptr ? BN_to_ASN1_INTEGER(serial_bn, nullptr) : nullptr;
  BN_free(serial_bn);
  const bool serial_ok = serial != nullptr && X509_set_serialNumber(cert, serial) == 1;
  ASN1_INTEGER_free(serial);
  if (!serial_ok) return false;

  X509_NAME* name = X509_NAME_new();
  // Subject and issuer are the same name, as a self-signed certificate needs. Both setters copy
  // it, so it is freed below in either case.
  const bool name_ok =
      name != nullptr &&
      X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(kDeviceCertCommonName.data()),
                                 static_cast<int>(kDeviceCertCommonName.size()), -1, 0) == 1 &&
      X509_set_subject_name(cert, name) == 1 && X509_set_issuer_name(cert, name) == 1;
  X509_NAME_free(name);
  if (!name_ok) return false;

  // RFC 5280: UTCTime through 2049, GeneralizedTime after.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), "40960101000000Z") != 1) {
    return false;
  }

  if (X509_set_pubkey(cert, pkey) != 1) return false;

  // Ownership moves inwards step by step: dns takes host, then names takes dns. Each pointer is
  // set to null once handed over, so the three frees at the end release everything exactly once,
  // wherever the chain stopped.
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* host = ASN1_IA5STRING_new();
  bool san_ok = names != nullptr && dns != nullptr && host != nullptr &&
                ASN1_STRING_set(host, kDeviceCertDnsName.data(), static_cast<int>(kDeviceCertDnsName.size())) == 1;
  if (san_ok) {
    GENERAL_NAME_set0_value(dns, GEN_DNS, host);
    host = nullptr;
    san_ok = sk_GENERAL_NAME_push(names, dns) > 0;
    if (san_ok) dns = nullptr;
  }
  // The 0 marks the extension as non-critical. X509_add1_ext_i2d encodes the names into the
  // certificate, so the list stays ours to free.
  san_ok = san_ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  ASN1_IA5STRING_free(host);
  GENERAL_NAME_free(dns);
  GENERAL_NAMES_free(names);
  return san_ok;
}

}  // namespace

// The key is parsed twice: as an EVP_PKEY, which OpenSSL needs for the public key field and for
// signing, and as a P256SigningKey, which confirms the curve and supplies the point for the
// serial.
std::expected<crypto::Bytes, TrustError> make_device_certificate(crypto::ByteView pkcs8) {
  // Drops errors left by earlier calls on this thread, so that step_failed does not report one of
  // them as its own.
  ERR_clear_error();
  PkeyPtr pkey;
  {
    // d2i advances the pointer it is given, so it works on a local copy.
    const unsigned char* p = pkcs8.data();
    PKCS8_PRIV_KEY_INFO* info =
        pkcs8.empty() ? nullptr : d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size()));
    if (info != nullptr) pkey.p = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  // The uncompressed form makes the certificate carry the full 65-byte point instead of a
  // compressed one.
  if (pkey.p == nullptr ||
      EVP_PKEY_set_utf8_string_param(pkey.p, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1) {
    return step_failed("loading the key");
  }
  auto key = crypto::P256SigningKey::from_pkcs8(pkcs8);
  if (!key) return step_failed("loading the key as P-256");

  X509Ptr cert;
  if (cert.p == nullptr || !set_fields(cert.p, pkey.p, key->public_point())) {
    return step_failed("setting the parameters");
  }
  if (X509_sign(cert.p, pkey.p, EVP_sha256()) <= 0) return step_failed("signing");

  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself; it is copied into out and must be
  // released with OPENSSL_free.
  const int len = i2d_X509(cert.p, &der);
  if (len <= 0) return step_failed("signing");
  crypto::Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// spki_ is computed from the member key_, since the parameter has been moved from by then; key_
// must therefore stay declared before spki_.
DeviceIdentity::DeviceIdentity(crypto::SecretBytes pkcs8, crypto::P256SigningKey key, crypto::Bytes certificate)
    : pkcs8_(std::move(pkcs8)),
      key_(std::move(key)),
      spki_(crypto::p256_spki(key_.public_point())),
      certificate_(std::move(certificate)) {}

// Signs the context, a single zero byte and the message as one labelled message, so a verifier
// must rebuild the same three parts.
std::expected<crypto::P256Signature, TrustError> DeviceIdentity::sign(crypto::ByteView context,
                                                                      crypto::ByteView message) const {
  static constexpr std::uint8_t kZero[1] = {0};
  const crypto::Bytes signed_message = crypto::labelled_message(context, kZero, message);
  auto signature = key_.sign(signed_message);
  if (!signature) return std::unexpected(TrustError(TrustError::Kind::BadSignature));
  return *signature;
}

// Returns a copy, because set_device_cert may replace the slot as soon as the lock is released.
crypto::Bytes DeviceIdentity::device_cert() const {
  std::shared_lock lock(slot_mutex_);
  return device_cert_;
}

void DeviceIdentity::set_device_cert(crypto::Bytes cert) {
  std::unique_lock lock(slot_mutex_);
  device_cert_ = std::move(cert);
}

std::expected<std::shared_ptr<DeviceIdentity>, TrustError> load_identity_key(SecretStore& store) {
  auto stored = store.get(kIdentityKeyEntry);
  // A failed read is an error and not a missing key; treating it as missing would go on to
  // generate a new identity.
  if (!stored) return std::unexpected(TrustError::key_store(to_string(stored.error())));

  crypto::SecretBytes document;
  if (stored->has_value()) {
    document = std::move(**stored);
  } else {
    auto fresh = crypto::P256SigningKey::generate();
    auto der = fresh ? fresh->to_pkcs8() : std::unexpected(fresh.error());
    if (!der) return std::unexpected(TrustError::key_store("P-256 key generation failed"));
    // Another process may be making the key of this folder at the same
    // time: whichever key the store kept is the one both use.
    auto stored_key = store.put_if_absent(kIdentityKeyEntry, *der);
    if (!stored_key) return std::unexpected(TrustError::key_store(to_string(stored_key.error())));
    // Continues with the bytes the store returned, not with the key generated above, which is
    // dropped if another process was first.
    document = std::move(stored_key->bytes);
    if (stored_key->put) kIdentityLog.info("device key created");
    else kIdentityLog.info("device key made meanwhile by another process; using it");
  }

  auto key = crypto::P256SigningKey::from_pkcs8(document);
  if (!key) return std::unexpected(TrustError::key_store("stored identity key is not a P-256 PKCS#8 key"));
  const crypto::P256Point& point = key->public_point();
  // 65 bytes are the 0x04 marker followed by two 32-byte coordinates.
  if (point.size() != 65 || point[0] != 0x04) {
    return std::unexpected(TrustError::key_store("identity public key is not an uncompressed P-256 point"));
  }

  auto certificate = make_device_certificate(document);
  if (!certificate) return std::unexpected(certificate.error());

  // The document is moved only here, after the key and the certificate have both been read from
  // it.
  auto identity = std::make_shared<DeviceIdentity>(std::move(document), std::move(*key), std::move(*certificate));
  const auto fingerprint = identity->fingerprint();
  kIdentityLog.info("device identity ready",
                    kova_rt::log::kv("fingerprint", fmt::format("{:02x}", fmt::join(fingerprint, ""))));
  return identity;
}

}  // namespace kova_trust
