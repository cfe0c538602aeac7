// ECDSA P-256 keys and signatures of crypto.hpp.
#include <cstring>
#include <string>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "kova_trust/crypto/crypto.hpp"

namespace kova_trust::crypto {

// Held through a shared_ptr, so the EVP_PKEY is freed when its last holder goes away. A null pkey
// is fine here, as early returns can leave one.
struct P256SigningKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

// Users must check ctx for null, since the allocation can fail.
struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

// Also frees the r and s that the signature object owns.
struct Sig {
  ECDSA_SIG* sig = nullptr;
  ~Sig() { ECDSA_SIG_free(sig); }
};

// Tests the key type first, because the group name exists only for EC keys. A name that does not
// fit the buffer makes the query fail and counts as not P-256.
bool is_p256(EVP_PKEY* pkey) {
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  // OpenSSL's own name for P-256, also when the key was generated under the name "P-256".
  return std::string(group, len) == "prime256v1";
}

// The uncompressed point of an EC key on P-256, read from its SPKI.
std::optional<P256Point> uncompressed_point(EVP_PKEY* pkey) {
  // An imported key may be set to encode compressed points, which would give a shorter SPKI and
  // fail the size check below.
  if (EVP_PKEY_set_utf8_string_param(pkey, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1) {
    return std::nullopt;
  }
  // A null pointer asks the encoder to allocate the buffer, which is why it is released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(pkey, &der);
  std::optional<P256Point> point;
  // The size goes first: on failure len is negative and der may still be null, so memcmp must not
  // run.
  if (len == static_cast<int>(kP256SpkiSize) &&
      std::memcmp(der, kP256SpkiPrefix.data(), kP256SpkiPrefix.size()) == 0 && der[kP256SpkiPrefix.size()] == 0x04) {
    point.emplace();
    std::memcpy(point->data(), der + kP256SpkiPrefix.size(), point->size());
  }
  OPENSSL_free(der);
  return point;
}

}  // namespace

// The reverse of spki_p256_point. The point is copied without being checked; p256_verify leaves
// that to the parser it passes the result to.
std::array<std::uint8_t, kP256SpkiSize> p256_spki(const P256Point& point) {
  std::array<std::uint8_t, kP256SpkiSize> spki;
  std::memcpy(spki.data(), kP256SpkiPrefix.data(), kP256SpkiPrefix.size());
  std::memcpy(spki.data() + kP256SpkiPrefix.size(), point.data(), point.size());
  return spki;
}

std::expected<P256SigningKey, CryptoError> P256SigningKey::generate() {
  auto key = std::make_shared<Key>();
  key->pkey = EVP_EC_gen("P-256");
  if (key->pkey == nullptr) {
    ERR_clear_error();
    return std::unexpected(CryptoError::LibraryFailure);
  }
  // Computed once here and stored beside the key, so a key whose point cannot be encoded is never
  // handed out.
  auto point = uncompressed_point(key->pkey);
  if (!point) return std::unexpected(CryptoError::LibraryFailure);
  return P256SigningKey(std::move(key), *point);
}

// Accepts only a single PKCS#8 document holding a P-256 key whose two halves match. Failures of
// these checks come back as BadKey.
std::expected<P256SigningKey, CryptoError> P256SigningKey::from_pkcs8(ByteView der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = der.empty() ? nullptr : d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  // The parser moves p past what it consumed, so a p short of the end means trailing bytes.
  if (info == nullptr || p != der.data() + der.size()) {
    PKCS8_PRIV_KEY_INFO_free(info);
    ERR_clear_error();
    return std::unexpected(CryptoError::BadKey);
  }
  auto key = std::make_shared<Key>();
  key->pkey = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key->pkey == nullptr || !is_p256(key->pkey)) {
    ERR_clear_error();
    return std::unexpected(CryptoError::BadKey);
  }
  // The public half, when the document carries one, must belong to the private one.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key->pkey, nullptr);
  // Without this check, a document with a mismatched public half would yield a key whose
  // signatures do not verify under its own point.
  const bool consistent = check != nullptr && EVP_PKEY_pairwise_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  // The error queue belongs to the thread and outlives the call; entries left behind could be
  // taken for the cause of a later failure, for example by code that reads ERR_get_error.
  ERR_clear_error();
  if (!consistent) return std::unexpected(CryptoError::BadKey);
  auto point = uncompressed_point(key->pkey);
  if (!point) return std::unexpected(CryptoError::BadKey);
  return P256SigningKey(std::move(key), *point);
}

std::expected<SecretBytes, CryptoError> P256SigningKey::to_pkcs8() const {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key_->pkey);
  if (info == nullptr) {
    ERR_clear_error();
    return std::unexpected(CryptoError::LibraryFailure);
  }
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) {
    ERR_clear_error();
    return std::unexpected(CryptoError::LibraryFailure);
  }
  // Copied into a buffer that wipes itself; the library's own copy also contains the private key,
  // so it is cleansed before being freed.
  SecretBytes out(ByteView(der, static_cast<std::size_t>(len)));
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return out;
}

// Signs the SHA-256 of the message and returns r and s as two 32-byte big-endian numbers, not the
// DER that OpenSSL produces.
std::expected<P256Signature, CryptoError> P256SigningKey::sign(ByteView message) const {
  MdCtx md;
  // Large enough for P-256, where DER needs at most 2 + 2 * (2 + 33) = 72 bytes.
  std::uint8_t der[80];
  std::size_t der_len = sizeof der;
  if (md.ctx == nullptr || EVP_DigestSignInit(md.ctx, nullptr, EVP_sha256(), nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(md.ctx, der, &der_len, message.empty() ? der : message.data(), message.size()) != 1) {
    ERR_clear_error();
    return std::unexpected(CryptoError::LibraryFailure);
  }
  const unsigned char* p = der;
  Sig sig{d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len))};
  P256Signature out;
  // Pads on the left with zeros: an r of 31 significant bytes gets one leading zero, so s always
  // starts at offset 32.
  if (sig.sig == nullptr || BN_bn2binpad(ECDSA_SIG_get0_r(sig.sig), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.sig), out.data() + 32, 32) != 32) {
    ERR_clear_error();
    return std::unexpected(CryptoError::LibraryFailure);
  }
  return out;
}

// Takes an uncompressed point and a 64-byte r and s. Malformed input, a library failure and a
// wrong signature all return false, with no way to tell them apart.
bool p256_verify(ByteView point, ByteView message, ByteView signature) {
  if (point.size() != 65 || point[0] != 0x04 || signature.size() != 64) return false;
  P256Point pt;
  std::memcpy(pt.data(), point.data(), pt.size());
  const auto spki = p256_spki(pt);
  const unsigned char* p = spki.data();
  // The parser also refuses coordinates that are not on the curve.
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (pkey == nullptr) {
    ERR_clear_error();
    return false;
  }
  bool ok = false;
  Sig sig{ECDSA_SIG_new()};
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // Ownership of r and s passes to sig only if set0 succeeds. They are nulled after that so the
  // frees at the end do nothing; on failure those frees release them.
  if (sig.sig != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(sig.sig, r, s) == 1) {
    r = s = nullptr;  // owned by sig now
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(sig.sig, &der);
    MdCtx md;
    // Compares with 1 exactly, because the verify call can return a negative value for errors. The
    // der_len test comes first, so der is valid when it stands in for the pointer of an empty
    // message.
    ok = der_len > 0 && md.ctx != nullptr && EVP_DigestVerifyInit(md.ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
         EVP_DigestVerify(md.ctx, der, static_cast<std::size_t>(der_len), message.empty() ? der : message.data(),
                          message.size()) == 1;
    OPENSSL_free(der);
  }
  BN_free(r);
  BN_free(s);
  EVP_PKEY_free(pkey);
  ERR_clear_error();
  return ok;
}

}  // namespace kova_trust::crypto
