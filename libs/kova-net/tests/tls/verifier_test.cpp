// Pin rules, the peer key of a certificate, and the three verifiers, on
// certificates made in the test.
#include "kova_net/tls/verifier.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_tls_peer.hpp"
#include "kova_net/tls/tls_peer_key.hpp"
#include "kova_net/tls/verifier_pinned.hpp"

namespace kova_net::tls {
namespace {

using crypto::Bytes;
using kova_net::tls::peer_key_from_cert;
using testing::Key;
using testing::KeyKind;

// Returns the key info of whatever kind is passed, without checking it; a test below relies on
// this to get the 59-byte compressed form.
Bytes p256_spki(const Key& key) { return key.spki(); }

// --- PinnedIdentity::matches ---------------------------------------------------

TEST(PinnedIdentity, MatchesByFingerprintDigestListOrAnyKey) {
  const Bytes key = p256_spki(testing::make_key(KeyKind::P256));
  const Bytes other = p256_spki(testing::make_key(KeyKind::P256));
  // An uncompressed P-256 key info is 26 bytes of DER header plus a 65-byte point: 0x04, then two
  // coordinates of 32 bytes.
  ASSERT_EQ(key.size(), 91u);
  const auto digest = crypto::key_digest(key);
  auto flipped_fingerprint = crypto::key_fingerprint(key);
  // Index 9 is the tenth byte. Flipping one bit there catches a comparison that stops early.
  flipped_fingerprint[9] ^= 0x01;

  struct Case {
    const char* name;
    PinnedIdentity pin;
    bool matches;
  };
  // The same key is tried against each variant. With digests listed, one match is enough wherever
  // it stands; with none listed, a KovaId puts no limit on which P-256 key is accepted.
  const Case cases[] = {
      {"own fingerprint", PinnedIdentity::Fingerprint{crypto::key_fingerprint(key)}, true},
      {"fingerprint differing in byte 10", PinnedIdentity::Fingerprint{flipped_fingerprint}, false},
      {"fingerprint of another key", PinnedIdentity::Fingerprint{crypto::key_fingerprint(other)}, false},
      {"kova id, digest listed second", PinnedIdentity::KovaId{"K", {crypto::key_digest(other), digest}}, true},
      {"kova id, other digests only", PinnedIdentity::KovaId{"K", {crypto::key_digest(other)}}, false},
      {"kova id, no digests", PinnedIdentity::KovaId{"K", {}}, true},
      {"any certified", PinnedIdentity::AnyCertified{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.pin.matches(key), c.matches);
  }
}

TEST(PinnedIdentity, KeysOtherThanUncompressedP256NeverMatch) {
  const Bytes valid = p256_spki(testing::make_key(KeyKind::P256));
  Bytes point_02 = valid;
  // Offset 26 is the first byte of the point, its format marker. The total stays at 91 bytes, so a
  // check of the length alone would let this key through.
  point_02[26] = 0x02;
  const Bytes compressed = p256_spki(testing::make_key(KeyKind::P256Compressed));
  // The same 26 header bytes with a 33-byte compressed point: one marker byte and one coordinate.
  ASSERT_EQ(compressed.size(), 59u);
  Bytes longer = valid;
  // The first 91 bytes remain a valid key, so matching must look at the exact length and not only
  // at the start.
  longer.push_back(0);

  const std::pair<const char*, Bytes> keys[] = {
      {"empty", {}},
      {"compressed point", compressed},
      {"91 bytes, point starting 0x02", point_02},
      {"a trailing byte", longer},
      {"RSA", testing::make_key(KeyKind::Rsa2048).spki()},
      {"Ed25519", testing::make_key(KeyKind::Ed25519).spki()},
      {"P-384", testing::make_key(KeyKind::P384).spki()},
  };
  for (const auto& [name, key] : keys) {
    SCOPED_TRACE(name);
    // Even pins made from the key's own digest do not make it acceptable.
    EXPECT_FALSE(PinnedIdentity(PinnedIdentity::AnyCertified{}).matches(key));
    // An empty pin list accepts every well-formed P-256 key, so a refusal here can only come from
    // the form of the key.
    EXPECT_FALSE(PinnedIdentity(PinnedIdentity::KovaId{"K", {}}).matches(key));
    EXPECT_FALSE(PinnedIdentity(PinnedIdentity::KovaId{"K", {crypto::key_digest(key)}}).matches(key));
    EXPECT_FALSE(PinnedIdentity(PinnedIdentity::Fingerprint{crypto::key_fingerprint(key)}).matches(key));
  }
}

// Nonzero bytes at opposite ends, the first of the fingerprint and the last of the pin, show that
// bytes print in order, in lower case and with leading zeros kept. The pin's 31 zero bytes give
// the 62 zeros expected below.
TEST(PinnedIdentity, PrintsItsVariantAndFields) {
  crypto::KeyFingerprint fp{};
  fp[0] = 0xab;
  crypto::Sha256Digest pin{};
  pin[31] = 0x01;
  EXPECT_EQ(to_string(PinnedIdentity::Fingerprint{fp}), "Fingerprint(ab000000000000000000)");
  EXPECT_EQ(to_string(PinnedIdentity::KovaId{"123 456", {pin}}),
            "KovaId { id: \"123 456\", pins: [" + std::string(62, '0') + "01] }");
  EXPECT_EQ(to_string(PinnedIdentity::AnyCertified{}), "AnyCertified");
}

// --- The peer key of a certificate -------------------------------------------

TEST(PeerKey, IsTheCertificatesOwnSubjectPublicKeyInfo) {
  struct Case {
    KeyKind kind;
    Bytes header;
  };
  // The headers cover DER lengths of different widths. For P-256, 0x59 means 89 bytes of content,
  // which with the two header bytes makes the 91 seen above; the RSA keys need longer length
  // fields.
  const Case cases[] = {
      {KeyKind::P256, {0x30, 0x59}},
      {KeyKind::Rsa1024, {0x30, 0x81, 0x9f}},
      {KeyKind::Rsa2048, {0x30, 0x82, 0x01, 0x22}},
      {KeyKind::Ed25519, {0x30, 0x2a}},
  };
  for (const auto& c : cases) {
    Key key = testing::make_key(c.kind);
    testing::CertSpec spec;
    spec.dns_name = "peer.test";
    const Bytes cert = testing::self_signed(key, spec);
    auto spki = peer_key_from_cert(cert);
    ASSERT_TRUE(spki);
    // The whole structure must come back byte for byte, header included, because pins are digests
    // over exactly these bytes.
    EXPECT_EQ(*spki, key.spki());
    EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), spki->begin()));
  }
}

TEST(PeerKey, NothingForBytesThatAreNotOneCertificate) {
  const Bytes cert = testing::self_signed(testing::make_key(KeyKind::P256));
  Bytes trailing = cert;
  // A complete certificate followed by one more byte: the parser must insist on using up its
  // input.
  trailing.push_back(0);
  Bytes corrupted = cert;
  // Byte 1 belongs to the length field of the outer DER element, so the stated length no longer
  // agrees with the data.
  corrupted[1] ^= 0x01;
  // The last row is well-formed DER of another type: a bare public key must not pass for a
  // certificate.
  const Bytes cases[] = {
      {},
      {0x30, 0x00},
      Bytes(cert.begin(), cert.end() - 1),
      trailing,
      corrupted,
      testing::make_key(KeyKind::P256).spki(),
  };
  // The rows have no names, so the size is printed to tell which one failed.
  for (const auto& bytes : cases) EXPECT_FALSE(peer_key_from_cert(bytes)) << bytes.size();
}

// --- Verifiers -----------------------------------------------------------------

TEST(Verifiers, RefuseByEncodingOrByKey) {
  auto provider = crypto_provider();
  Key p256 = testing::make_key(KeyKind::P256);
  Key rsa = testing::make_key(KeyKind::Rsa2048);
  Key issuer = testing::make_key(KeyKind::P256);
  testing::CertSpec expired;
  expired.not_before_days = -900;
  expired.not_after_days = -400;
  // Expired and signed by an unrelated key: neither is looked at.
  const Bytes p256_cert = testing::make_cert(p256, issuer, nullptr, expired);
  const Bytes rsa_cert = testing::self_signed(rsa);
  const Bytes ed_cert = testing::self_signed(testing::make_key(KeyKind::Ed25519));
  const Bytes compressed_cert = testing::self_signed(testing::make_key(KeyKind::P256Compressed));
  const Bytes other_cert = testing::self_signed(testing::make_key(KeyKind::P256));
  // Well-formed DER that is not a certificate, so the refusal has to come from parsing the
  // certificate structure.
  const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x00};

  const PeerVerifier pinned_peer(PinnedIdentity::KovaId{"K", {crypto::sha256(p256.spki())}}, provider);
  // Takes no pins: any uncompressed P-256 key passes, and who the client is must be decided
  // elsewhere, from its key.
  const ClientVerifier client(provider);
  // Listing an RSA key shows that this verifier goes by the digest alone and does not insist on
  // P-256 as the other two do.
  const kova_net::tls::Pinned pinned({crypto::sha256(p256.spki()), crypto::sha256(rsa.spki())}, provider);
  // An empty list refuses everyone here, the opposite of a KovaId without digests, which accepts
  // any P-256 key. Swapping one verifier for the other would turn that case around.
  const kova_net::tls::Pinned pinned_none({}, provider);

  using R = CertRefusal;
  constexpr auto ok = std::nullopt;
  // Verifier and certificate are held by reference, so the locals above must outlive the table. An
  // empty refusal means the certificate is accepted.
  struct Case {
    const char* name;
    const CertVerifier& verifier;
    const Bytes& cert;
    std::optional<CertRefusal> refusal;
  };
  // BadEncoding stands for input from which no key can be read; ApplicationVerificationFailure
  // stands for a key that was read and then turned down.
  const Case cases[] = {
      {"peer: pinned key", pinned_peer, p256_cert, ok},
      {"peer: other key", pinned_peer, other_cert, R::ApplicationVerificationFailure},
      {"peer: garbage", pinned_peer, garbage, R::BadEncoding},
      {"client: P-256", client, p256_cert, ok},
      {"client: RSA", client, rsa_cert, R::ApplicationVerificationFailure},
      {"client: Ed25519", client, ed_cert, R::ApplicationVerificationFailure},
      {"client: compressed point", client, compressed_cert, R::ApplicationVerificationFailure},
      {"client: garbage", client, garbage, R::BadEncoding},
      {"pinned: P-256 listed", pinned, p256_cert, ok},
      {"pinned: RSA listed", pinned, rsa_cert, ok},
      {"pinned: not listed", pinned, other_cert, R::ApplicationVerificationFailure},
      {"pinned: garbage", pinned, garbage, R::BadEncoding},
      {"pinned, empty list", pinned_none, p256_cert, R::ApplicationVerificationFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = c.verifier.verify(c.cert);
    if (c.refusal) {
      // Stops before error() is read, which is valid only when the verdict holds no value.
      ASSERT_FALSE(verdict.has_value());
      EXPECT_EQ(verdict.error(), *c.refusal);
    } else {
      EXPECT_TRUE(verdict.has_value());
    }
  }
}

TEST(Verifiers, AnnounceTheirSchemesAndPrintTheirFields) {
  auto provider = crypto_provider();
  const PeerVerifier peer(PinnedIdentity::AnyCertified{}, provider);
  const ClientVerifier client(provider);
  const kova_net::tls::Pinned pinned({}, provider);

  const std::vector<SignatureScheme> device = {SignatureScheme::EcdsaSecp256r1Sha256};
  // std::span has no equality operator, so the schemes are copied into vectors to compare their
  // content and order.
  auto as_vector = [](std::span<const SignatureScheme> s) { return std::vector<SignatureScheme>(s.begin(), s.end()); };
  EXPECT_EQ(as_vector(peer.supported_schemes()), device);
  EXPECT_EQ(as_vector(client.supported_schemes()), device);
  // Without a rule on the key type, this verifier announces the provider's full list instead of
  // the single device scheme.
  EXPECT_EQ(as_vector(pinned.supported_schemes()), as_vector(provider->signature_schemes()));

  // The provider's text is taken from the provider itself, so a change to its wording does not
  // break these lines.
  EXPECT_EQ(peer.describe(), "PeerVerifier { expect: AnyCertified, provider: " + provider->describe() + " }");
  EXPECT_EQ(client.describe(), "ClientVerifier { provider: " + provider->describe() + " }");
  EXPECT_EQ(pinned.describe(), "Pinned { pins: [], provider: " + provider->describe() + " }");
  EXPECT_EQ(to_string(CertRefusal::BadEncoding), "bad encoding");
  EXPECT_EQ(to_string(CertRefusal::ApplicationVerificationFailure), "application verification failure");
}

// Comparing whole vectors fixes the order as well as the content: an added, missing or moved suite
// or group fails the test.
TEST(CryptoProvider, OffersTls13SuitesAndGroupsInOrder) {
  auto provider = crypto_provider();
  const std::vector<CipherSuite> suites(provider->cipher_suites().begin(), provider->cipher_suites().end());
  EXPECT_EQ(suites, (std::vector<CipherSuite>{CipherSuite::Aes128GcmSha256, CipherSuite::Chacha20Poly1305Sha256}));
  const std::vector<NamedGroup> groups(provider->groups().begin(), provider->groups().end());
  EXPECT_EQ(groups, (std::vector<NamedGroup>{NamedGroup::X25519, NamedGroup::Secp256r1}));
  // Searching backwards from position 0 can match only at the start, so this is a prefix check and
  // the rest of the description may change.
  EXPECT_EQ(provider->describe().rfind("CryptoProvider { cipher_suites: [TLS_AES_128_GCM_SHA256, "
                                       "TLS_CHACHA20_POLY1305_SHA256], kx_groups: [x25519, secp256r1]",
                                       0),
            0u);
}

}  // namespace
}  // namespace kova_net::tls
