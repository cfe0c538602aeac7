/*
 * Exercises a device identity from end to end: a P-256 key is created in or read back from a
 * secret store, signs messages, and is wrapped in a self-signed certificate. The certificate is
 * parsed by both OpenSSL and GnuTLS, so an encoding that one of them tolerates still has to
 * satisfy the other, and the expected serial, name and times are worked out here rather than taken
 * from the identity. Small wrappers own the parsed library objects until a test ends. The loading
 * tests then cover first start, restart, damaged entries and store failures, followed by
 * concurrent access to the device certificate slot and the error texts.
 */
#include "kova_trust/credentials/identity.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <sys/stat.h>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "fakes/fake_secret_store.hpp"
#include "fakes/hex.hpp"
#include "fakes/temp_dir.hpp"

namespace kova_trust {
namespace {

using crypto::as_bytes;
using crypto::Bytes;
using testing::hex;

// Reports a load error as a non-fatal failure and returns null, because gtest's ASSERT macros
// cannot be used in a function that returns a value. Callers therefore check the pointer with
// ASSERT_TRUE before they use it.
std::shared_ptr<DeviceIdentity> load(SecretStore& store) {
  auto identity = load_identity_key(store);
  if (!identity) ADD_FAILURE() << identity.error().message();
  return identity ? *identity : nullptr;
}

// Recomputes the serial from the public point alone, so it stays the same across restarts.
// Clearing the top bit keeps the DER INTEGER positive without an extra leading zero byte: a digest
// starting with 0xf3 gives a serial starting with 0x73, still 20 bytes long.
Bytes expected_serial(const crypto::P256Point& point) {
  auto digest = crypto::sha256(point);
  digest[0] &= 0x7f;
  return Bytes(digest.begin(), digest.begin() + 20);
}

// DER of Name { CN = UTF8String "Kova device" }.
Bytes expected_name_der() {
  // The DER lengths are nested, so a different name text means changing all four: 11 characters
  // (0x0b), 18 with the string header and the 5-byte OID (0x12), then 20 (0x14) and 22 (0x16) for
  // the enclosing set and sequence.
  Bytes der = {0x30, 0x16, 0x31, 0x14, 0x30, 0x12, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x0b};
  for (char c : std::string_view("Kova device")) der.push_back(static_cast<std::uint8_t>(c));
  return der;
}

// Midnight UTC of the given date, counted by the C++20 calendar types without any time zone
// lookup. For example, 1 January 1975 is 1826 days after the epoch, which gives 157766400. The
// 64-bit result also holds the year 4096.
std::int64_t unix_seconds(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_seconds(sys_days(year{y} / month{m} / day{d})).time_since_epoch().count();
}

// --- The certificate read back by OpenSSL ---------------------------------

struct OpenSslCert {
  X509* x = nullptr;
  explicit OpenSslCert(const Bytes& der) {
    const unsigned char* p = der.data();
    // d2i_X509 moves p past what it parsed, so comparing p with the end of the buffer shows that
    // no bytes trail the certificate. On a parse error x stays null, which the destructor accepts.
    x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_EQ(p, der.data() + der.size());
  }
  ~OpenSslCert() { X509_free(x); }
};

Bytes openssl_serial(X509* x) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);  // positive
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  Bytes out(20);
  EXPECT_EQ(BN_bn2binpad(bn, out.data(), 20), 20);
  BN_free(bn);
  return out;
}

// Goes through the certificate field by field, checking the ASN.1 types as well as the values,
// since a wrong string or time type could still print the same text.
TEST(DeviceCertificate, FieldsAsReadByOpenSsl) {
  MemorySecretStore store;
  auto identity = load(store);
  ASSERT_TRUE(identity);
  OpenSslCert cert(identity->certificate());
  ASSERT_NE(cert.x, nullptr);
  X509* x = cert.x;

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);

  // The certificate is self-signed, so subject and issuer have to be the same name, with the
  // common name as the sole entry.
  for (const X509_NAME* name : {X509_get_subject_name(x), X509_get_issuer_name(x)}) {
    ASSERT_EQ(X509_NAME_entry_count(name), 1);
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)),
              "Kova device");
  }

  // The two ends of the validity period need different ASN.1 types. UTCTime has a two-digit year
  // covering 1950 to 2049, so 75 reads as 1975, while the year 4096 fits only in GeneralizedTime
  // with its four digits.
  const ASN1_TIME* not_before = X509_get0_notBefore(x);
  const ASN1_TIME* not_after = X509_get0_notAfter(x);
  EXPECT_EQ(ASN1_STRING_type(not_before), V_ASN1_UTCTIME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(not_before))), "750101000000Z");
  EXPECT_EQ(ASN1_STRING_type(not_after), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(not_after))), "40960101000000Z");

  EXPECT_EQ(hex(openssl_serial(x)), hex(expected_serial(identity->public_point())));

  // Starting from a null pointer makes i2d_X509_PUBKEY allocate the buffer, which then has to be
  // released with OPENSSL_free.
  unsigned char* spki = nullptr;
  const int spki_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
  EXPECT_EQ(hex(Bytes(spki, spki + spki_len)), hex(identity->spki()));
  OPENSSL_free(spki);

  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(&signature, &algorithm, x);
  // The parser advances this copy of the pointer, leaving signature->data in place for the end
  // check below.
  const unsigned char* sig_der = signature->data;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &sig_der, signature->length);
  EXPECT_NE(sig, nullptr);
  EXPECT_EQ(sig_der, signature->data + signature->length);  // the whole value is one DER signature
  ECDSA_SIG_free(sig);
  // V_ASN1_UNDEF means the parameters field is absent, which differs from an explicit ASN.1 NULL.
  int param_type = 0;
  X509_ALGOR_get0(nullptr, &param_type, nullptr, algorithm);
  EXPECT_EQ(param_type, V_ASN1_UNDEF);  // ecdsa-with-SHA256 has no parameters

  // One extension only: the subject alternative name with one DNS name.
  ASSERT_EQ(X509_get_ext_count(x), 1);
  X509_EXTENSION* ext = X509_get_ext(x, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
  // The decoded list is a new object owned by the test, unlike ext above, which still belongs to
  // the certificate.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* dns = sk_GENERAL_NAME_value(names, 0);
  EXPECT_EQ(dns->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns->d.dNSName)),
                        ASN1_STRING_length(dns->d.dNSName)),
            "kova-device.invalid");
  GENERAL_NAMES_free(names);

  // Self-signed by the identity's key.
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
}

// --- The certificate read back by GnuTLS ----------------------------------

struct GnuTlsCert {
  gnutls_x509_crt_t crt = nullptr;
  explicit GnuTlsCert(const Bytes& der) {
    gnutls_x509_crt_init(&crt);
    // gnutls_datum_t has a non-const pointer even for input, hence the const_cast here and in the
    // later calls. The import only reads the bytes.
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    EXPECT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
  }
  ~GnuTlsCert() { gnutls_x509_crt_deinit(crt); }
};

// Holds the public key taken from a certificate, so signatures are checked against what a peer
// would see rather than against the identity object.
struct GnuTlsPubkey {
  gnutls_pubkey_t key = nullptr;
  explicit GnuTlsPubkey(gnutls_x509_crt_t crt) {
    gnutls_pubkey_init(&key);
    EXPECT_EQ(gnutls_pubkey_import_x509(key, crt, 0), 0);
  }
  ~GnuTlsPubkey() { gnutls_pubkey_deinit(key); }

  // Checks a raw 64-byte signature, r in the first 32 bytes and s in the last 32. GnuTLS verifies
  // DER signatures, so the halves are encoded first into a buffer that GnuTLS allocates. It
  // reports failure with negative codes, so any result from zero up counts as valid.
  bool verify(const Bytes& data, const crypto::P256Signature& rs) const {
    gnutls_datum_t r{const_cast<unsigned char*>(rs.data()), 32};
    gnutls_datum_t s{const_cast<unsigned char*>(rs.data() + 32), 32};
    gnutls_datum_t sig{};
    EXPECT_EQ(gnutls_encode_rs_value(&sig, &r, &s), 0);
    gnutls_datum_t d{const_cast<unsigned char*>(data.data()), static_cast<unsigned>(data.size())};
    const int rc = gnutls_pubkey_verify_data2(key, GNUTLS_SIGN_ECDSA_SHA256, 0, &d, &sig);
    gnutls_free(sig.data);
    return rc >= 0;
  }
};

// The to-be-signed part and the signature value of a DER certificate.
struct TbsAndSignature {
  Bytes tbs, signature;
};

// Walks the outer DER structure by hand to get the exact bytes that were signed. Reads go through
// at(), so truncated input throws instead of running past the end.
TbsAndSignature split_certificate(const Bytes& der) {
  std::size_t pos = 0;
  // Checks the tag, leaves pos at the first content byte and returns the content length. In the
  // long form the low seven bits give the number of length bytes: 0x82 0x01 0x23 means two bytes
  // follow, giving 0x0123, or 291.
  auto header = [&](std::uint8_t tag) {
    EXPECT_EQ(der.at(pos), tag);
    ++pos;
    std::size_t len = der.at(pos++);
    if (len & 0x80) {
      const std::size_t n = len & 0x7f;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | der.at(pos++);
    }
    return len;
  };
  header(0x30);
  // Taken before the inner header is read, because the signature covers the to-be-signed part
  // including its own tag and length.
  const std::size_t tbs_start = pos;
  // The right side of += is evaluated first, so header() has already moved pos to the content when
  // the length is added. That leaves pos just after the element.
  pos += header(0x30);
  TbsAndSignature out;
  out.tbs.assign(der.begin() + tbs_start, der.begin() + pos);
  pos += header(0x30);  // signature algorithm
  // This length includes the leading byte that counts unused bits. The signature therefore starts
  // at pos + 1 and ends at pos + bits: a length of 71 holds a 70-byte signature.
  const std::size_t bits = header(0x03);
  EXPECT_EQ(der.at(pos), 0);  // no unused bits
  out.signature.assign(der.begin() + pos + 1, der.begin() + pos + bits);
  return out;
}

// Repeats the field checks with a second parser, then has GnuTLS verify the self-signature and
// load the certificate together with its private key.
TEST(DeviceCertificate, FieldsAsReadByGnuTls) {
  MemorySecretStore store;
  auto identity = load(store);
  ASSERT_TRUE(identity);
  GnuTlsCert cert(identity->certificate());
  gnutls_x509_crt_t crt = cert.crt;

  EXPECT_EQ(gnutls_x509_crt_get_version(crt), 3);

  gnutls_datum_t dn{};
  // GnuTLS allocates the name bytes on each call, so dn is freed before it is reused for the
  // issuer.
  ASSERT_EQ(gnutls_x509_crt_get_raw_dn(crt, &dn), 0);
  EXPECT_EQ(hex(Bytes(dn.data, dn.data + dn.size)), hex(expected_name_der()));
  gnutls_free(dn.data);
  ASSERT_EQ(gnutls_x509_crt_get_raw_issuer_dn(crt, &dn), 0);
  EXPECT_EQ(hex(Bytes(dn.data, dn.data + dn.size)), hex(expected_name_der()));
  gnutls_free(dn.data);

  char san[256];
  size_t san_size = sizeof san;
  unsigned int critical = 0;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 0, san, &san_size, &critical), GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(san, san_size), "kova-device.invalid");
  // The size is the buffer's capacity on entry and the length of the result on return, so it is
  // reset before the next call. Asking for index 1 shows that there is no second name.
  san_size = sizeof san;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 1, san, &san_size, nullptr),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);

  EXPECT_EQ(static_cast<std::int64_t>(gnutls_x509_crt_get_activation_time(crt)), unix_seconds(1975, 1, 1));
  EXPECT_EQ(static_cast<std::int64_t>(gnutls_x509_crt_get_expiration_time(crt)), unix_seconds(4096, 1, 1));

  unsigned char serial[64];
  size_t serial_size = sizeof serial;
  ASSERT_EQ(gnutls_x509_crt_get_serial(crt, serial, &serial_size), 0);
  // The serial may come back shorter than 20 bytes if it begins with zeros, so it is padded at the
  // front to match the fixed width of expected_serial().
  Bytes serial_bytes(serial, serial + serial_size);
  while (serial_bytes.size() < 20) serial_bytes.insert(serial_bytes.begin(), 0);
  EXPECT_EQ(hex(serial_bytes), hex(expected_serial(identity->public_point())));

  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_SIGN_ECDSA_SHA256);
  unsigned int bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_ECDSA);
  gnutls_ecc_curve_t curve{};
  // The coordinates are requested only along with the curve and are freed unread. The key itself
  // is compared as a whole SPKI further down.
  gnutls_datum_t x{}, y{};
  ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y), 0);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
  gnutls_free(x.data);
  gnutls_free(y.data);

  char oid[128];
  size_t oid_size = sizeof oid;
  // Starts at a value that is neither 0 nor 1, so the check for 0 below passes only if GnuTLS
  // really wrote the flag.
  critical = 7;
  ASSERT_EQ(gnutls_x509_crt_get_extension_info(crt, 0, oid, &oid_size, &critical), 0);
  EXPECT_EQ(std::string(oid), "2.5.29.17");
  EXPECT_EQ(critical, 0u);
  oid_size = sizeof oid;
  EXPECT_EQ(gnutls_x509_crt_get_extension_info(crt, 1, oid, &oid_size, &critical),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);

  GnuTlsPubkey pub(crt);
  gnutls_datum_t spki{};
  ASSERT_EQ(gnutls_pubkey_export2(pub.key, GNUTLS_X509_FMT_DER, &spki), 0);
  EXPECT_EQ(hex(Bytes(spki.data, spki.data + spki.size)), hex(identity->spki()));
  gnutls_free(spki.data);

  // The self-signature, checked by GnuTLS over the to-be-signed bytes.
  const auto parts = split_certificate(identity->certificate());
  gnutls_datum_t tbs{const_cast<unsigned char*>(parts.tbs.data()), static_cast<unsigned>(parts.tbs.size())};
  // The certificate already carries its signature in DER, so it goes to GnuTLS as it is, without
  // the r and s encoding that GnuTlsPubkey::verify needs.
  gnutls_datum_t sig{const_cast<unsigned char*>(parts.signature.data()), static_cast<unsigned>(parts.signature.size())};
  EXPECT_GE(gnutls_pubkey_verify_data2(pub.key, GNUTLS_SIGN_ECDSA_SHA256, 0, &tbs, &sig), 0);

  // GnuTLS accepts the certificate with the stored key for presenting in TLS
  // (it checks that the two belong together).
  gnutls_certificate_credentials_t creds = nullptr;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&creds), 0);
  gnutls_datum_t cert_der{const_cast<unsigned char*>(identity->certificate().data()),
                          static_cast<unsigned>(identity->certificate().size())};
  gnutls_datum_t key_der{const_cast<unsigned char*>(identity->pkcs8().data()),
                         static_cast<unsigned>(identity->pkcs8().size())};
  EXPECT_GE(gnutls_certificate_set_x509_key_mem2(creds, &cert_der, &key_der, GNUTLS_X509_FMT_DER, nullptr,
                                                 GNUTLS_PKCS_PLAIN),
            0);
  gnutls_certificate_free_credentials(creds);
}

// --- Key, SPKI and signatures ---------------------------------------------

TEST(DeviceIdentity, SpkiDigestAndFingerprint) {
  MemorySecretStore store;
  auto identity = load(store);
  ASSERT_TRUE(identity);
  const Spki& spki = identity->spki();
  EXPECT_TRUE(std::equal(crypto::kP256SpkiPrefix.begin(), crypto::kP256SpkiPrefix.end(), spki.begin()));
  // In a P-256 SPKI the point begins at offset 26, and 0x04 marks the uncompressed form that
  // carries both coordinates.
  EXPECT_EQ(spki[26], 0x04);
  EXPECT_EQ(crypto::spki_p256_point(spki).value(), identity->public_point());
  EXPECT_EQ(identity->public_key(), spki);
  const auto digest = crypto::sha256(spki);
  EXPECT_EQ(identity->key_digest(), digest);
  // The fingerprint is the first 10 bytes of the SHA-256 over the whole SPKI, not over the bare
  // point that the certificate serial is made from.
  EXPECT_EQ(hex(identity->fingerprint()), hex(std::span(digest).first(10)));
}

TEST(DeviceIdentity, SignaturesVerifyIndependently) {
  MemorySecretStore store;
  auto identity = load(store);
  ASSERT_TRUE(identity);
  GnuTlsCert cert(identity->certificate());
  GnuTlsPubkey pub(cert.crt);

  // Signs the same context and message twice. Both signatures have to verify although they differ,
  // so callers cannot compare signatures to tell whether two messages are equal.
  const auto sig1 = identity->sign(as_bytes("kova-signal-prove-v1"), as_bytes("transcript")).value();
  const auto sig2 = identity->sign(as_bytes("kova-signal-prove-v1"), as_bytes("transcript")).value();
  EXPECT_NE(sig1, sig2);  // randomised

  // Rebuilds the signed bytes separately from sign(): the context, one zero byte, then the
  // message. Peers have to build the same bytes to verify.
  const Bytes signed_message = crypto::labelled_message(as_bytes("kova-signal-prove-v1"), std::array<std::uint8_t, 1>{0},
                                                        as_bytes("transcript"));
  EXPECT_TRUE(pub.verify(signed_message, sig1));
  EXPECT_TRUE(pub.verify(signed_message, sig2));
  EXPECT_TRUE(crypto::p256_verify(identity->public_point(), signed_message, sig1));
  // The zero byte separates context and message: moving the boundary breaks it.
  const Bytes shifted = crypto::labelled_message(as_bytes("kova-signal-prove-v1t"), std::array<std::uint8_t, 1>{0},
                                                 as_bytes("ranscript"));
  EXPECT_FALSE(pub.verify(shifted, sig1));
  // Leaving the zero byte out altogether has to fail as well.
  EXPECT_FALSE(pub.verify(crypto::labelled_message(as_bytes("kova-signal-prove-v1"), as_bytes("transcript")), sig1));
  // Empty context and message are signable.
  EXPECT_TRUE(pub.verify(Bytes{0}, identity->sign({}, {}).value()));
}

// One identity is shared by four threads that each sign 25 distinct messages, so 4 * 25 = 100
// signatures must be valid. The threads only count successes in an atomic, and the total is
// checked once they have all been joined.
TEST(DeviceIdentity, SignsFromManyThreadsAtOnce) {
  MemorySecretStore store;
  auto identity = load(store);
  ASSERT_TRUE(identity);
  std::atomic<int> valid{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const Bytes message{static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)};
        const auto sig = identity->sign(as_bytes("ctx"), message);
        const Bytes signed_message = crypto::labelled_message(as_bytes("ctx"), Bytes{0}, message);
        // sig is tested before it is dereferenced, so a failed signing just lowers the count.
        if (sig && crypto::p256_verify(identity->public_point(), signed_message, *sig)) ++valid;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(valid.load(), 100);
}

// --- Loading from the store ------------------------------------------------

std::set<std::string> names_in(const std::filesystem::path& dir) {
  // A set makes the comparison independent of directory order, and listing every entry means a
  // leftover temporary file would show up too.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(LoadIdentityKey, FirstStartCreatesTheKeyAndLaterStartsReuseIt) {
  testing::TempDir dir;
  auto store = open_secret_store(dir.path()).value();
  auto first = load(*store);
  ASSERT_TRUE(first);
  const auto keys = dir.path() / "keys";
  EXPECT_EQ(names_in(keys), std::set<std::string>{"kova-identity-p256"});
  struct stat st {};
  ASSERT_EQ(::stat((keys / "kova-identity-p256").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits. The private key may be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(store->get("kova-identity-p256").value().value(), first->pkcs8());

  // A second store opened on the same directory plays the part of a restarted process. Key, serial
  // and name have to survive, while the certificate is made anew and differs in its signature.
  auto restarted = open_secret_store(dir.path()).value();
  auto second = load(*restarted);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->spki(), first->spki());
  EXPECT_EQ(second->pkcs8(), first->pkcs8());
  OpenSslCert a(first->certificate()), b(second->certificate());
  EXPECT_EQ(hex(openssl_serial(a.x)), hex(openssl_serial(b.x)));
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(a.x), X509_get_subject_name(b.x)), 0);
  EXPECT_NE(first->certificate(), second->certificate());  // fresh signature each start
  EXPECT_EQ(names_in(keys), std::set<std::string>{"kova-identity-p256"});
}

// With no directory the key lives only as long as its store, so two stores stand for two runs and
// get different keys. Loading again from the same store has to return the key it already holds.
TEST(LoadIdentityKey, WithoutDataDirectoryEveryStartHasANewKey) {
  auto a = open_secret_store(std::nullopt).value();
  auto b = open_secret_store(std::nullopt).value();
  auto first = load(*a);
  auto second = load(*b);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->spki(), second->spki());
  EXPECT_EQ(load(*a)->spki(), first->spki());  // same run, same key
}

// Encodes a key as unencrypted PKCS#8 DER and frees it. It takes ownership of pkey, so the key
// generators can be called directly in the argument.
Bytes identity_pkcs8_of(EVP_PKEY* pkey) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey);
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(pkey);
  return out;
}

// An entry that exists but cannot be used must stop loading with an error. Replacing it with a new
// key would silently change the device's identity, so each case also checks that the stored bytes
// are unchanged.
TEST(LoadIdentityKey, DamagedEntriesStopStartUpAndStayUntouched) {
  MemorySecretStore source;
  const auto good = load(source)->pkcs8();
  const Bytes good_bytes(good.view().begin(), good.view().end());
  struct Case {
    const char* what;
    Bytes entry;
  };
  // The first three entries are not valid PKCS#8. The last two are well-formed but hold another
  // kind of key, so decoding without an error is not enough for an entry to be accepted.
  const Case cases[] = {
      {"empty", {}},
      {"truncated", Bytes(good_bytes.begin(), good_bytes.begin() + good_bytes.size() / 2)},
      {"garbage", Bytes(64, 0xA5)},
      {"Ed25519 key", identity_pkcs8_of(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"))},
      {"P-384 key", identity_pkcs8_of(EVP_EC_gen("P-384"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    auto store = open_secret_store(dir.path()).value();
    // The bad entry is written before the first load, so loading finds it rather than creating a
    // key.
    ASSERT_TRUE(store->put("kova-identity-p256", c.entry).has_value());
    auto identity = load_identity_key(*store);
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().kind(), TrustError::Kind::KeyStore);
    EXPECT_EQ(identity.error().message(), "key store: stored identity key is not a P-256 PKCS#8 key");
    const auto kept = store->get("kova-identity-p256").value().value();
    EXPECT_EQ(Bytes(kept.view().begin(), kept.view().end()), c.entry);
  }
}

TEST(LoadIdentityKey, StoreFailuresBecomeKeyStoreErrors) {
  testing::FakeSecretStore failing_get;
  failing_get.get_error = SecretStoreError::ReadFailed;
  auto a = load_identity_key(failing_get);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), TrustError::key_store("secret entry could not be read"));
  EXPECT_EQ(a.error().message(), "key store: secret entry could not be read");
  // A failed read is not the same as a missing entry. Writing a new key here could overwrite a
  // good one that was only temporarily unreadable, so no put may happen.
  EXPECT_EQ(failing_get.puts, 0);

  testing::FakeSecretStore failing_put;
  failing_put.put_error = SecretStoreError::WriteFailed;
  // The read finds no entry, so a key is generated and stored. When that write fails, the load
  // fails too, since the identity would be lost at the next start.
  auto b = load_identity_key(failing_put);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "key store: secret entry could not be written");
}

// The slot starts empty and can be replaced while other threads read it. A reader has to see one
// complete value, old or new, never a mixture.
TEST(DeviceIdentity, DeviceCertificateSlot) {
  MemorySecretStore store;
  auto identity = load(store);
  ASSERT_TRUE(identity);
  EXPECT_TRUE(identity->device_cert().empty());
  std::thread writer([&] {
    // Each value is i bytes long and filled with i, so its length tells what its bytes must be:
    // three bytes must all be 3. The parentheses matter, as braces would make a two-element list.
    for (std::uint8_t i = 1; i <= 100; ++i) identity->set_device_cert(Bytes(i, i));
  });
  for (int i = 0; i < 100; ++i) {
    // Takes its own copy, which later writes cannot change during the loop. A read before the
    // first write gives an empty value, which passes because there are no bytes to compare.
    const Bytes seen = identity->device_cert();
    for (auto b : seen) ASSERT_EQ(b, seen.size());  // never a torn value
  }
  writer.join();
  EXPECT_EQ(identity->device_cert(), Bytes(100, 100));
}

// Pins the exact wording of the messages. Key store errors add their detail after a fixed prefix,
// while the other kinds listed here have a fixed text.
TEST(TrustError, Texts) {
  EXPECT_EQ(TrustError(TrustError::Kind::BadSignature).message(), "bad signature");
  EXPECT_EQ(TrustError(TrustError::Kind::Expired).message(), "certificate expired or not yet valid");
  EXPECT_EQ(TrustError(TrustError::Kind::PinMismatch).message(), "pinned key mismatch");
  EXPECT_EQ(TrustError(TrustError::Kind::UnknownKey).message(), "unknown key");
  EXPECT_EQ(TrustError::key_store("x").message(), "key store: x");
  EXPECT_EQ(TrustError(TrustError::Kind::Unimplemented).message(), "not implemented yet");
}

}  // namespace
}  // namespace kova_trust
