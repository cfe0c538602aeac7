/*
 * Checks verify_key_rotation and the wire codec of KeyRotationBody. A Fixture holds certificate
 * fields and a rotation record that agree with each other; a test alters it, calls verify(), and
 * expects a rotation, an empty optional or a TrustError kind. Changes to the record reach the
 * verifier only after resign() has encoded and signed it again, while changes to the certificate
 * fields are picked up by the next verify(). The codec tests feed bytes straight to decode() and
 * cover round trips, skipped fields and malformed input.
 */
#include "kova_trust/credentials/key_rotation.hpp"

#include <gtest/gtest.h>

#include "fakes/hex.hpp"
#include "kova_trust/crypto/digests.hpp"

namespace kova_trust {
namespace {

using crypto::as_bytes;
using crypto::Bytes;
using testing::unhex;

Bytes to_bytes(crypto::ByteView v) { return Bytes(v.begin(), v.end()); }

// The bytes are copied within this expression, so the returned key does not depend on any
// temporary made here.
Bytes spki_of(const crypto::P256SigningKey& key) { return to_bytes(crypto::p256_spki(key.public_point())); }

Bytes sign_rotation(const crypto::P256SigningKey& key, const Bytes& body) {
  static constexpr std::uint8_t kZero[1] = {0};
  // The signed message is the label, one zero byte and the body, not the body alone; the case
  // "signed without the label" relies on that difference.
  const auto sig = key.sign(crypto::labelled_message(as_bytes("kova-rotation-v1"), kZero, body)).value();
  return Bytes(sig.begin(), sig.end());
}

// A consistent certificate body with a rotation from `previous` to `current`;
// tests change one thing at a time.
struct Fixture {
  // The two keys must stay declared before device_key and previous_key, whose initialisers read
  // them.
  crypto::P256SigningKey previous = crypto::P256SigningKey::generate().value();
  crypto::P256SigningKey current = crypto::P256SigningKey::generate().value();
  Bytes issuer = unhex("0102030405060708");
  std::string device_id = "123456789";
  Bytes device_key = spki_of(current);
  Bytes noise_key = Bytes(32, 0x4e);
  std::uint64_t key_generation = 2;
  Bytes previous_key = spki_of(previous);
  KeyRotationBody rotation;
  Bytes rotation_body;
  Bytes rotation_sig;

  Fixture() {
    rotation.directory_key_id = issuer;
    rotation.device_id = device_id;
    rotation.previous_device_key = previous_key;
    // The certificate view has no field for the previous noise key, so this value can be seen only
    // in the rotation that verify() returns.
    rotation.previous_noise_key = Bytes(32, 0x6f);
    rotation.new_device_key = device_key;
    rotation.new_noise_key = noise_key;
    rotation.generation = 2;
    rotation.not_before_s = 1'600'000'000;
    rotation.not_after_s = 1'700'000'000;
    // Must come last: it encodes the record as it stands, so a field assigned later would be
    // missing from the signed body.
    resign();
  }
  // Re-encodes `rotation` and signs it with the previous key.
  void resign(const crypto::P256SigningKey* signer = nullptr) {
    rotation_body = rotation.encode();
    rotation_sig = sign_rotation(signer ? *signer : previous, rotation_body);
  }
  CertBodyView view() const {
    // The fields are given by position and five of them are Bytes, so swapping two would still
    // compile.
    return CertBodyView{device_id, device_key, noise_key, key_generation, previous_key, rotation_body, rotation_sig};
  }
  // An error means refused, an empty optional means the certificate carries no rotation, and a
  // value is the verified record.
  std::expected<std::optional<KeyRotation>, TrustError> verify() const { return verify_key_rotation(view(), issuer); }
};

TEST(KeyRotation, AcceptsAConsistentRotation) {
  Fixture f;
  auto result = f.verify();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->previous_device_key, f.previous_key);
  EXPECT_EQ((*result)->previous_noise_key, Bytes(32, 0x6f));
  EXPECT_EQ((*result)->generation, 2u);
}

TEST(KeyRotation, NoRotation) {
  Fixture f;
  // All three parts have to go together; Refusals shows that a lone body or signature is an error.
  f.previous_key.clear();
  f.rotation_body.clear();
  f.rotation_sig.clear();
  auto result = f.verify();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

TEST(KeyRotation, Refusals) {
  using Kind = TrustError::Kind;
  struct Case {
    const char* what;
    // The lambdas below capture nothing, so they convert to a plain function pointer.
    void (*change)(Fixture&);
    Kind expected;
  };
  // An unusable previous key gives UnknownKey, the other refusals BadSignature. A P-256 SPKI has
  // 91 bytes: 26 of header, then a 65-byte point whose first byte, at index 26, is 0x04 when
  // uncompressed. Writing 0x02 there keeps the length and spoils only the point format.
  const Case cases[] = {
      {"only a signature", [](Fixture& f) { f.previous_key.clear(), f.rotation_body.clear(); }, Kind::UnknownKey},
      {"only a body", [](Fixture& f) { f.previous_key.clear(), f.rotation_sig.clear(); }, Kind::UnknownKey},
      {"previous key of 90 bytes", [](Fixture& f) { f.previous_key.pop_back(); }, Kind::UnknownKey},
      {"previous key of 92 bytes", [](Fixture& f) { f.previous_key.push_back(0); }, Kind::UnknownKey},
      {"compressed previous point", [](Fixture& f) { f.previous_key[26] = 0x02; }, Kind::UnknownKey},
      {"signed by the new key", [](Fixture& f) { f.resign(&f.current); }, Kind::BadSignature},
      {"signature of 63 bytes", [](Fixture& f) { f.rotation_sig.pop_back(); }, Kind::BadSignature},
      {"no signature", [](Fixture& f) { f.rotation_sig.clear(); }, Kind::BadSignature},
      {"body changed after signing", [](Fixture& f) { f.rotation_body.back() ^= 1; }, Kind::BadSignature},
      {"signed without the label",
       [](Fixture& f) {
         const auto sig = f.previous.sign(f.rotation_body).value();
         f.rotation_sig.assign(sig.begin(), sig.end());
       },
       Kind::BadSignature},
      {"generation 0",
       [](Fixture& f) {
         // Both generations become 0 and so still agree, which leaves the zero itself as the
         // reason for refusal.
         f.rotation.generation = 0, f.key_generation = 0;
         f.resign();
       },
       Kind::BadSignature},
      {"generation differs from the certificate", [](Fixture& f) { f.key_generation = 3; }, Kind::BadSignature},
      {"directory key id of 7 bytes",
       [](Fixture& f) {
         // Record and issuer are shortened alike and signed again, so they match and only the
         // length is wrong.
         f.rotation.directory_key_id.pop_back();
         f.issuer.pop_back();
         f.resign();
       },
       Kind::BadSignature},
      {"directory key id of 9 bytes",
       [](Fixture& f) {
         f.rotation.directory_key_id.push_back(9);
         f.issuer.push_back(9);
         f.resign();
       },
       Kind::BadSignature},
      {"another issuer", [](Fixture& f) { f.issuer[7] ^= 1; }, Kind::BadSignature},
      {"another device id", [](Fixture& f) { f.device_id = "123456780"; }, Kind::BadSignature},
      {"previous key differs from the record",
       [](Fixture& f) {
         // The signature still comes from the previous key and verifies; only the key named inside
         // the record disagrees with the certificate.
         f.rotation.previous_device_key = spki_of(f.current);
         f.resign();
       },
       Kind::BadSignature},
      {"new device key differs", [](Fixture& f) { f.device_key[50] ^= 1; }, Kind::BadSignature},
      {"new noise key differs", [](Fixture& f) { f.noise_key.push_back(0); }, Kind::BadSignature},
      {"empty but signed body",
       [](Fixture& f) {
         // The previous key and signature stay set, so this is not the accepted case of no
         // rotation.
         f.rotation = KeyRotationBody{};
         f.resign();
       },
       Kind::BadSignature},
      {"undecodable but signed body",
       [](Fixture& f) {
         f.rotation_body = {0x0a, 0x05, 0x01};  // field 1 claims 5 bytes, has 1
         // Signed by hand because resign() would replace these bytes with a fresh encoding of
         // `rotation`.
         f.rotation_sig = sign_rotation(f.previous, f.rotation_body);
       },
       Kind::BadSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case keeps one change from leaking into the next.
    Fixture f;
    c.change(f);
    auto result = f.verify();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.expected);
  }
}

TEST(KeyRotation, ValidityWindowOfTheRecordTakesNoPart) {
  Fixture f;
  // The window starts after it ends, so no moment lies inside it, yet the rotation is accepted.
  f.rotation.not_before_s = 4'000'000'000;
  f.rotation.not_after_s = 1;
  f.resign();
  auto result = f.verify();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
}

TEST(KeyRotationBody, DecodesProto3) {
  KeyRotationBody body;
  body.directory_key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  body.device_id = "123456789";
  body.previous_device_key = Bytes(91, 3);
  // The largest 64-bit value needs a ten-byte varint, the longest form allowed.
  body.generation = 0xFFFFFFFFFFFFFFFFull;
  body.not_after_s = 300;
  const Bytes encoded = body.encode();
  auto decoded = KeyRotationBody::decode(encoded);
  ASSERT_TRUE(decoded.has_value());
  // Comparing encodings also covers the fields that are not checked one by one below.
  EXPECT_EQ(decoded->encode(), encoded);
  EXPECT_EQ(decoded->generation, body.generation);
  EXPECT_EQ(decoded->device_id, "123456789");

  // Empty input gives all defaults.
  auto empty = KeyRotationBody::decode({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->generation, 0u);
  EXPECT_TRUE(empty->directory_key_id.empty());

  // Unknown fields of every wire type are skipped; the last value wins.
  Bytes with_unknown = encoded;
  // A tag is the field number times 8 plus the wire type: field 100 as a varint is 800, written a0
  // 06.
  const Bytes extra = unhex(
      "a00601"                // field 100, varint 1
      "a9060102030405060708"  // field 101, fixed64
      "b2060161"              // field 102, 1 byte
      "bd0601020304"          // field 103, fixed32
      "c30608011b1cc406"      // field 104, a group holding field 1 varint and an empty group 3
      "3805");                // field 7 again: generation 5
  with_unknown.insert(with_unknown.end(), extra.begin(), extra.end());
  auto skipped = KeyRotationBody::decode(with_unknown);
  ASSERT_TRUE(skipped.has_value());
  // Reaching 5 also proves that each unknown field before it was skipped by its exact length.
  EXPECT_EQ(skipped->generation, 5u);
  EXPECT_EQ(skipped->device_id, "123456789");
}

TEST(KeyRotationBody, MalformedInputs) {
  // In the overflowing varint nine ff bytes fill 63 bits, so the tenth may add only bit 63; 02
  // would set bit 64. The tag f8ffffff7f carries 35 bits.
  const std::pair<const char*, std::string> cases[] = {
      {"truncated length", "0a05010203"},
      {"truncated varint", "3880"},
      {"eleven-byte varint", "38ffffffffffffffffffff01"},
      {"varint overflowing 64 bits", "38ffffffffffffffffff02"},
      {"field number 0", "0001"},
      {"bytes field as varint", "0801"},
      {"varint field as bytes", "3a0101"},
      {"device id not UTF-8", "1201ff"},
      {"truncated tag", "80"},
      {"wire type 6", "a6060100"},
      {"wire type 7", "a7060100"},
      {"stray end group", "a406"},
      {"unterminated group", "a3060801"},
      {"group closed by another number", "a3060801ac06"},
      {"tag beyond 32 bits", "f8ffffff7f00"},
      {"truncated fixed64", "a906010203"},
  };
  for (const auto& [what, hexed] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(KeyRotationBody::decode(unhex(hexed)).has_value());
  }
  // Groups nest at most 100 deep.
  auto nested = [](int depth) {
    Bytes b;
    // a3 06 opens group 100 (803 = 100 * 8 + 3) and a4 06 closes it, so the input is well formed
    // at any depth and only the limit can refuse it.
    for (int i = 0; i < depth; ++i) b.insert(b.end(), {0xa3, 0x06});
    for (int i = 0; i < depth; ++i) b.insert(b.end(), {0xa4, 0x06});
    return b;
  };
  EXPECT_TRUE(KeyRotationBody::decode(nested(100)).has_value());
  EXPECT_FALSE(KeyRotationBody::decode(nested(101)).has_value());
}

}  // namespace
}  // namespace kova_trust
