/*
 * Checks P-256 signing, verification and key encoding. A published signature fixes what
 * verification accepts, and copies of its point and signature, each altered in one way, must be
 * refused. Freshly generated keys then cover signing and the PKCS#8 and SPKI round trips, while
 * OpenSSL supplies well-formed keys of other kinds that the PKCS#8 reader has to turn down.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "fakes/hex.hpp"
#include "kova_trust/crypto/crypto.hpp"
#include "kova_trust/crypto/digests.hpp"

namespace kova_trust::crypto {
namespace {

using kova_trust::testing::hex;
using kova_trust::testing::unhex;

// RFC 6979 A.2.5: P-256, SHA-256, message "sample".
const std::string kRfcPoint =
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// r followed by s, 32 big-endian bytes each, with no DER wrapping.
const std::string kRfcSignature =
    "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
    "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";

TEST(P256, VerifiesAPublishedSignature) {
  EXPECT_TRUE(p256_verify(unhex(kRfcPoint), as_bytes("sample"), unhex(kRfcSignature)));
  EXPECT_FALSE(p256_verify(unhex(kRfcPoint), as_bytes("samplf"), unhex(kRfcSignature)));
}

TEST(P256, MalformedInputsNeverVerify) {
  const Bytes point = unhex(kRfcPoint);
  const Bytes sig = unhex(kRfcSignature);
  Bytes off_curve = point;
  // Flips the lowest bit of y while x stays; for a given x only y and p - y lie on the curve.
  off_curve[64] ^= 1;
  Bytes compressed(point.begin(), point.begin() + 33);
  // Builds the correct compressed form of the same point: y ends in 0x99, which is odd, so the
  // prefix is 0x03. It is refused for its format, not for naming another point.
  compressed[0] = 0x02 | (point[64] & 1);
  Bytes r_zero = sig;
  // Both r and s must lie in 1 to n - 1; this puts r just below that range.
  std::fill(r_zero.begin(), r_zero.begin() + 32, 0);
  Bytes s_order = sig;  // s = n, the group order: out of range
  const Bytes n = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  std::copy(n.begin(), n.end(), s_order.begin() + 32);
  struct Case {
    const char* what;
    Bytes point, sig;
  };
  const Case cases[] = {
      {"point off the curve", off_curve, sig},
      {"compressed point", compressed, sig},
      {"empty point", {}, sig},
      {"short signature", point, Bytes(sig.begin(), sig.end() - 1)},
      {"long signature", point, [&] { Bytes b = sig; b.push_back(0); return b; }()},
      {"r zero", point, r_zero},
      {"s equal to the order", point, s_order},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(p256_verify(c.point, as_bytes("sample"), c.sig));
  }
}

TEST(P256, SignsAndRoundTripsPkcs8) {
  auto key = P256SigningKey::generate();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->public_point()[0], 0x04);
  auto sig1 = key->sign(as_bytes("message")).value();
  auto sig2 = key->sign(as_bytes("message")).value();
  EXPECT_NE(sig1, sig2);  // randomised
  EXPECT_TRUE(p256_verify(key->public_point(), as_bytes("message"), sig1));
  EXPECT_TRUE(p256_verify(key->public_point(), as_bytes("message"), sig2));
  EXPECT_TRUE(p256_verify(key->public_point(), {}, key->sign({}).value()));

  auto der = key->to_pkcs8().value();
  auto again = P256SigningKey::from_pkcs8(der);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_point(), key->public_point());
  EXPECT_EQ(hex(spki_p256_point(p256_spki(key->public_point())).value()), hex(key->public_point()));
}

// Takes ownership of pkey and frees it, so callers can pass a fresh key straight in. With der
// null, i2d allocates the buffer itself, which is why it is copied and then released with
// OPENSSL_free.
Bytes pkcs8_of(EVP_PKEY* pkey) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey);
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(pkey);
  return out;
}

TEST(P256, RefusesOtherKeysAsPkcs8) {
  const SecretBytes good = P256SigningKey::generate()->to_pkcs8().value();
  const Bytes good_bytes(good.view().begin(), good.view().end());
  // A whole valid key with one byte after it: parsing must also check that it used up the input.
  Bytes trailing = good_bytes;
  trailing.push_back(0);
  const Bytes truncated(good_bytes.begin(), good_bytes.end() - 1);
  const Bytes cases[] = {
      {},
      truncated,
      trailing,
      Bytes(100, 0x30),
      pkcs8_of(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")),
      pkcs8_of(EVP_EC_gen("P-384")),
      pkcs8_of(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024))),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto key = P256SigningKey::from_pkcs8(cases[i]);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), CryptoError::BadKey);
  }
}

}  // namespace
}  // namespace kova_trust::crypto
