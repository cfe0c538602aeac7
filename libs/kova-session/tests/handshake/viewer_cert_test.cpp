/*
 * Builds viewer certificates byte by byte, signs them with a fresh Ed25519 key and checks what
 * `check_viewer_cert` makes of them. A `Body` is encoded field by field with the `put_` helpers,
 * the fixture's `sign` wraps it with an issuer id and a signature, and `check` hands the result
 * over with a peer key, the fixture's one issuer and a clock fixed at `kNow`. The tests tell three
 * outcomes apart: verified, unverified with or without a reason, and an outright error when a
 * valid certificate names another key.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>
#include <vector>

#include "kova_session/handshake/viewer_cert.hpp"
#include "kova_trust/crypto/crypto.hpp"

namespace kova_session {
namespace {

using Bytes = std::vector<std::uint8_t>;
using kova_trust::TrustError;

// Writes seven bits at a time, lowest first, with the top bit set while more follow. The cast
// keeps only the low byte: 300 | 0x80 is 0x1AC, so 0xAC goes out, then 300 >> 7 = 2 ends it as
// 0x02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// The tag is the field number shifted by three plus wire type 2, so field 1 gives 0x0A, while
// field 99 gives 794 and takes two bytes.
void put_len(std::string& out, std::uint32_t field, std::string_view value) {
  put_varint(out, field << 3 | 2);
  put_varint(out, value.size());
  out.append(value);
}
void put_uint(std::string& out, std::uint32_t field, std::uint64_t value) {
  put_varint(out, field << 3);
  put_varint(out, value);
}

// The fill byte tells keys apart: 0x11 is the one `Body` names, 0x22 a stranger's. The first byte
// is overwritten with 0x04, the mark of an uncompressed point.
std::string spki_of(std::uint8_t fill) {
  kova_trust::crypto::P256Point point;
  point.fill(fill);
  point[0] = 0x04;
  const auto spki = kova_trust::crypto::p256_spki(point);
  return {spki.begin(), spki.end()};
}

constexpr std::int64_t kNow = 1'700'000'000;

struct Body {
  std::string device_id = "123456789";
  std::string device_key = spki_of(0x11);
  std::int64_t not_before_s = kNow - 1000;
  std::int64_t not_after_s = kNow + 1000;
  std::string extra;  // appended raw

  // `extra` goes last, so a field repeated there follows the well-formed one. Negative times are
  // cast to unsigned and take ten varint bytes.
  std::string encode() const {
    std::string out;
    put_len(out, 1, device_id);
    put_len(out, 2, device_key);
    put_uint(out, 7, static_cast<std::uint64_t>(not_before_s));
    put_uint(out, 8, static_cast<std::uint64_t>(not_after_s));
    out += extra;
    return out;
  }
};

class ViewerCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `sodium_init` returns 1 when the library is already set up, which later tests in the same
    // process get, so only a negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(issuer_.ed25519.data(), secret_.data());
    issuer_.id = {1, 2, 3, 4, 5, 6, 7, 8};
  }

  // The default id equals `issuer_.id`; `\10` is octal for 8, and the length is passed explicitly.
  // The signature covers the context string, a zero byte and the body, but not the key id, so a
  // test can change the id and leave the signature valid.
  Bytes sign(const std::string& body, std::string key_id = std::string("\1\2\3\4\5\6\7\10", 8)) const {
    std::string message = std::string("kova-cert-v1") + '\0' + body;
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                         secret_.data());
    std::string out;
    put_len(out, 1, body);
    put_len(out, 2, key_id);
    put_len(out, 3, std::string(sig.begin(), sig.end()));
    return {out.begin(), out.end()};
  }

  CertCheck check(const Bytes& cert, std::optional<std::string> peer = spki_of(0x11)) const {
    // `key` owns the bytes that `peer_key` points at, so it has to outlive the call below.
    Bytes key;
    if (peer) key.assign(peer->begin(), peer->end());
    std::optional<std::span<const std::uint8_t>> peer_key;
    if (peer) peer_key = key;
    return check_viewer_cert(peer_key, cert, std::span(&issuer_, 1), clock_);
  }

  IssuerKey issuer_;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_{};
  kova_rt::ManualClock clock_{kova_rt::WallTime(std::chrono::seconds(kNow))};
};

// Unverified with the given reason (none: no reason).
std::optional<std::optional<TrustError::Kind>> unverified_reason(const CertCheck& r) {
  const auto* u = std::get_if<CertUnverified>(&r);
  if (!u) return std::nullopt;
  // The inner optional is spelled out because a plain `std::nullopt` would mean "not unverified at
  // all".
  if (!u->reason) return std::optional<TrustError::Kind>{};
  return u->reason->kind();
}

TEST_F(ViewerCertTest, VerifiedAndTheBoundariesOfItsChecks) {
  struct Case {
    const char* name;
    Body body;
    std::optional<TrustError::Kind> unverified;  // none: verified
  };
  const auto with = [](auto change) {
    Body b;
    change(b);
    return b;
  };
  // The time rows pin a leeway of 300 s, inclusive at both ends: 300 passes, 301 is Expired, also
  // for a certificate that has not started yet. The extreme row covers limits where adding or
  // subtracting 300 would overflow.
  const Case cases[] = {
      {"valid", Body{}, std::nullopt},
      {"expired 299 s ago", with([](Body& b) { b.not_after_s = kNow - 299; }), std::nullopt},
      {"expired 300 s ago", with([](Body& b) { b.not_after_s = kNow - 300; }), std::nullopt},
      {"expired 301 s ago", with([](Body& b) { b.not_after_s = kNow - 301; }), TrustError::Kind::Expired},
      {"starts in 300 s", with([](Body& b) { b.not_before_s = kNow + 300; }), std::nullopt},
      {"starts in 301 s", with([](Body& b) { b.not_before_s = kNow + 301; }), TrustError::Kind::Expired},
      {"extreme times", with([](Body& b) { b.not_before_s = INT64_MIN, b.not_after_s = INT64_MAX; }), std::nullopt},
      {"12 digits", with([](Body& b) { b.device_id = "123456789012"; }), std::nullopt},
      {"8 digits", with([](Body& b) { b.device_id = "12345678"; }), TrustError::Kind::BadSignature},
      {"13 digits", with([](Body& b) { b.device_id = "1234567890123"; }), TrustError::Kind::BadSignature},
      {"a letter", with([](Body& b) { b.device_id = "1234a6789"; }), TrustError::Kind::BadSignature},
      {"key not P-256", with([](Body& b) { b.device_key = std::string(65, '\4'); }), TrustError::Kind::BadSignature},
      {"unknown fields ignored", with([](Body& b) { put_len(b.extra, 99, "x"), put_uint(b.extra, 4, 7); }),
       std::nullopt},
      {"device_id as a varint", with([](Body& b) { put_uint(b.extra, 1, 5); }), TrustError::Kind::BadSignature},
      {"org_id not UTF-8", with([](Body& b) { put_len(b.extra, 5, "\xff"); }), TrustError::Kind::BadSignature},
      {"rotation fields without a previous key", with([](Body& b) { put_len(b.extra, 11, "sig"); }),
       TrustError::Kind::UnknownKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every body is properly signed, so a BadSignature here comes from the body's content and not
    // from the signature.
    const CertCheck r = check(sign(c.body.encode()));
    if (!c.unverified) {
      const auto* v = std::get_if<CertVerified>(&r);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->kova_id, c.body.device_id);
      EXPECT_EQ(v->peer_key.size(), 91u);
    } else {
      EXPECT_EQ(unverified_reason(r), std::optional<std::optional<TrustError::Kind>>(c.unverified));
    }
  }
}

TEST_F(ViewerCertTest, MalformedOrUnknownIssuerIsUnverified) {
  const Bytes good = sign(Body{}.encode());
  Bytes tampered = good;
  // Byte 10 is the "7" of the device id, after two bytes of outer header and two of inner.
  // Flipping its low bit makes it "6", still a well-formed id, so only the signature can give it
  // away.
  tampered[10] ^= 1;  // inside the body: the signature no longer holds
  Bytes cut(good.begin(), good.end() - 1);
  struct Case {
    const char* name;
    Bytes cert;
    std::optional<TrustError::Kind> reason;
  };
  // An empty certificate and one a byte over 16,384 are turned away without a reason. In "not a
  // message", field 1 announces 127 bytes and none follow.
  const Case cases[] = {
      {"no certificate", {}, std::nullopt},
      {"over 16 KiB", Bytes(16'385, 0), std::nullopt},
      {"truncated", cut, TrustError::Kind::BadSignature},
      {"field 0", {0x00, 0x00}, TrustError::Kind::BadSignature},
      {"not a message", {0x0a, 0x7f}, TrustError::Kind::BadSignature},
      {"tampered body", tampered, TrustError::Kind::BadSignature},
      {"7-byte issuer id", sign(Body{}.encode(), std::string(7, '\1')), TrustError::Kind::UnknownKey},
      {"other issuer id", sign(Body{}.encode(), std::string(8, '\11')), TrustError::Kind::UnknownKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CertCheck r = check(c.cert);
    EXPECT_EQ(unverified_reason(r), std::optional<std::optional<TrustError::Kind>>(c.reason));
    // The peer key is handed back either way.
    EXPECT_EQ(std::get<CertUnverified>(r).peer_key.size(), 91u);
  }
  // No directory key configured: nothing is checked.
  const CertCheck none = check_viewer_cert(std::nullopt, good, {}, clock_);
  // The outer optional is set and the inner one empty: unverified, with no reason, even though the
  // certificate is good and no peer key was given.
  EXPECT_EQ(unverified_reason(none), std::optional<std::optional<TrustError::Kind>>(std::optional<TrustError::Kind>{}));
}

// A certificate that verifies but does not match the peer's key, or has no peer key to match, ends
// in an error instead of the milder unverified result.
TEST_F(ViewerCertTest, ValidCertificateOfAnotherKeyIsRefused) {
  const Bytes cert = sign(Body{}.encode());
  for (const auto& peer : {std::optional<std::string>(spki_of(0x22)), std::optional<std::string>()}) {
    const CertCheck r = check(cert, peer);
    ASSERT_TRUE(std::holds_alternative<ErrorKind>(r));
    EXPECT_EQ(std::get<ErrorKind>(r).message(), "authentication failed: viewer KovaCert names another key");
  }
}

}  // namespace
}  // namespace kova_session
