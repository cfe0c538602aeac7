/*
 * Pins the exact bytes of the digests derived from a public key and from login values, then checks
 * that changed inputs change the results. The fixed hex strings hold labels and layouts in place,
 * so a changed construction shows up here. The SPKI test instead encodes a freshly generated key
 * and alters it one spot at a time to see what the parser refuses.
 */
#include "kova_trust/crypto/digests.hpp"

#include <gtest/gtest.h>

#include "fakes/hex.hpp"

namespace kova_trust::crypto {
namespace {

using kova_trust::testing::hex;

// 91 bytes is the length of an uncompressed P-256 SPKI, but the bytes 0 to 90 do not form a valid
// one; the digest functions hash them as they are.
Bytes sample_key() {
  Bytes key(91);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// The expected values were computed independently (Python's hashlib) from the
// constructions; they pin the labels that viewers and the directory share.
TEST(GrantId, KnownValueAndSensitivity) {
  const Bytes key = sample_key();
  EXPECT_EQ(hex(grant_id(key)), "6d000e80e54e183c3e59bcd98ea748f7");
  EXPECT_EQ(grant_id(key), grant_id(key));
  Bytes flipped = key;
  flipped[90] ^= 1;
  const auto a = grant_id(key), b = grant_id(flipped);
  int equal_bytes = 0;
  for (std::size_t i = 0; i < a.size(); ++i) equal_bytes += a[i] == b[i];
  // Two unrelated 16-byte values agree in a given byte with chance 1/256, so four or more matches
  // are all but impossible unless the change failed to spread.
  EXPECT_LT(equal_bytes, 4);
}

TEST(AuthDigest, KnownValuesAndLayout) {
  const auto empty = auth_digest({}, {}, {}, 0, 0);
  EXPECT_EQ(hex(empty),
            "6b6f76612d617574682d76310046896c2a19538eb5423eef50f8a47bb4db7dc912ac553900de60cf05a31299ce");
  const auto full = auth_digest(as_bytes("exporter-value"), as_bytes("credential"), sample_key(), 1, 2);
  EXPECT_EQ(hex(full),
            "6b6f76612d617574682d76310012fe99728fd31b9705121746074494145efc123c1bcd56e72e370d2801ffa1b9");
  EXPECT_EQ(full.size(), 45u);
  // The explicit length 13 keeps the trailing NUL, which is part of the label; the other 32 of the
  // 45 bytes are the digest.
  EXPECT_EQ(std::string(full.begin(), full.begin() + 13), std::string("kova-auth-v1\0", 13));
  // Each input matters, including the boundary between A and the rest.
  EXPECT_NE(auth_digest(as_bytes("exporter-value"), as_bytes("credential"), sample_key(), 2, 1), full);
  // Joined, both pairs spell the same bytes, so plain concatenation of the inputs would give equal
  // digests.
  EXPECT_NE(auth_digest(as_bytes("exporter-valu"), as_bytes("ecredential"), sample_key(), 1, 2), full);
}

TEST(AccountContext, LabelAndDigest) {
  const auto ctx = account_context(sample_key());
  EXPECT_EQ(std::string(ctx.label.begin(), ctx.label.end()), "kova-account-v1");
  EXPECT_EQ(hex(ctx.digest), "58d29459b2130a2e151252d408b95e6dac424c564062eb911cc76440cb926ca0");
}

TEST(LabelledMessage, Concatenates) {
  EXPECT_EQ(labelled_message(as_bytes("ab"), as_bytes("c")), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(labelled_message(as_bytes("ab"), as_bytes(""), as_bytes("d")), (Bytes{'a', 'b', 'd'}));
  EXPECT_TRUE(labelled_message({}, {}, {}).empty());
}

TEST(SpkiP256Point, RecognisesOnlyUncompressedP256Keys) {
  const auto key = P256SigningKey::generate().value();
  const auto spki = p256_spki(key.public_point());
  const Bytes good(spki.begin(), spki.end());
  struct Case {
    const char* what;
    Bytes bytes;
    bool point;
  };
  Bytes compressed = good;
  // The header takes bytes 0 to 25, so byte 26 is the first of the 65-byte point and must be 0x04.
  compressed[26] = 0x02;
  Bytes other_curve = good;
  // Byte 24 is the length of the BIT STRING, 0x42 = 66: one unused-bits byte plus the 65-byte
  // point. The curve identifier itself stays as it was.
  other_curve[24] = 0x43;  // prefix changed
  Bytes longer = good;
  longer.push_back(0);
  const Case cases[] = {
      {"valid", good, true},
      {"90 bytes", Bytes(good.begin(), good.end() - 1), false},
      {"92 bytes", longer, false},
      {"point starts with 0x02", compressed, false},
      {"other prefix", other_curve, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto point = spki_p256_point(c.bytes);
    ASSERT_EQ(point.has_value(), c.point);
    if (c.point) {
      EXPECT_EQ(*point, key.public_point());
    }
  }
}

TEST(KeyFingerprint, FirstTenBytesOfTheKeyDigest) {
  const Bytes key = sample_key();
  const auto digest = key_digest(key);
  EXPECT_EQ(hex(key_fingerprint(key)), hex(std::span(digest).first(10)));
  // The same ten bytes open the account_context digest above, which is taken over the same key.
  EXPECT_EQ(hex(key_fingerprint(key)), "58d29459b2130a2e1512");
}

}  // namespace
}  // namespace kova_trust::crypto
