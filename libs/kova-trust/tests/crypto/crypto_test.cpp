/*
 * Runs the hashing, MAC, key-derivation, AES-GCM, secret-buffer and random-source functions
 * against fixed answers and bad arguments. Larger vector sets come from JSON files under
 * KOVA_TEST_DATA; smaller ones sit in the tests as hex strings, which unhex turns into bytes and
 * hex turns results back into for comparison. Calls that can fail return a value or an error, and
 * refusals are matched by their CryptoError. Random failures are provoked by passing in a
 * FailingRandomSource.
 */
#include "kova_trust/crypto/crypto.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_random.hpp"
#include "fakes/hex.hpp"

namespace kova_trust::crypto {
namespace {

using kova_trust::testing::hex;
using kova_trust::testing::unhex;

// Throws when the file cannot be opened, so a wrong KOVA_TEST_DATA fails the calling test instead
// of leaving it with no cases to run.
nlohmann::json load_vectors(const char* name) {
  std::ifstream in(std::filesystem::path(KOVA_TEST_DATA) / name);
  if (!in) throw std::runtime_error(std::string("missing vector file ") + name);
  return nlohmann::json::parse(in);
}

TEST(Sha, KnownDigests) {
  EXPECT_EQ(hex(sha256(as_bytes(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha512(as_bytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
            "454d4423643ce80e2a9ac94fa54ca49f");
  // Parts hash as their concatenation, and a finished hasher starts afresh.
  EXPECT_EQ(sha256({as_bytes("a"), as_bytes(""), as_bytes("bc")}), sha256(as_bytes("abc")));
  EXPECT_EQ(sha512({as_bytes("ab"), as_bytes("c")}), sha512(as_bytes("abc")));
  Hasher h(HashAlg::Sha256);
  // Leftover state would show here: if finish did not reset the hasher, the second digest would
  // cover "xyzabc" and not "abc".
  h.update(as_bytes("xyz"));
  (void)h.finish();
  h.update(as_bytes("abc"));
  Bytes second = h.finish();
  EXPECT_EQ(hex(second), hex(sha256(as_bytes("abc"))));
}

TEST(Hmac, Rfc4231Sha512Vectors) {
  const auto doc = load_vectors("hmac-sha512.json");
  ASSERT_FALSE(doc.at("tests").empty());
  for (const auto& t : doc.at("tests")) {
    SCOPED_TRACE(t.at("test_case").get<int>());
    const auto mac = hmac_sha512(unhex(t.at("key").get<std::string>()), unhex(t.at("data").get<std::string>()));
    const std::size_t len = t.at("mac_length").get<std::size_t>();
    // The file may list a shortened MAC: with mac_length 16, only the first 16 of the 64 bytes are
    // compared.
    EXPECT_EQ(hex(std::span(mac).first(len)), t.at("hmac_sha512").get<std::string>());
    EXPECT_EQ(hmac(HashAlg::Sha512, unhex(t.at("key").get<std::string>()), unhex(t.at("data").get<std::string>())),
              Bytes(mac.begin(), mac.end()));
  }
}

TEST(Hmac, Sha1AndSha256KnownAnswers) {
  const Bytes key(20, 0x0b);
  EXPECT_EQ(hex(hmac_sha1(key, as_bytes("Hi There"))), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hex(hmac_sha1(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hex(hmac_sha256(key, as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is a valid HMAC key.
  EXPECT_EQ(hex(hmac_sha256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Hkdf, WycheproofSha512Vectors) {
  const auto doc = load_vectors("hkdf-sha512.json");
  int cases = 0;
  for (const auto& group : doc.at("testGroups")) {
    for (const auto& t : group.at("tests")) {
      SCOPED_TRACE(t.at("tcId").get<int>());
      ++cases;
      auto okm = hkdf(HashAlg::Sha512, unhex(t.at("salt").get<std::string>()), unhex(t.at("ikm").get<std::string>()),
                      unhex(t.at("info").get<std::string>()), t.at("size").get<std::size_t>());
      if (t.at("result") == "valid") {
        ASSERT_TRUE(okm.has_value());
        EXPECT_EQ(hex(okm->view()), t.at("okm").get<std::string>());
      } else {
        // A case not marked valid must fail for its size: HKDF with SHA-512 gives at most 255 * 64
        // = 16320 bytes.
        ASSERT_FALSE(okm.has_value());
        EXPECT_EQ(okm.error(), CryptoError::OutputTooLong);
      }
    }
  }
  // Guards against a file with empty groups, with which the loops would pass without checking
  // anything.
  EXPECT_GT(cases, 0);
}

TEST(Hkdf, Rfc5869Sha256Vectors) {
  struct Case {
    std::string salt, info, prk, okm;
  };
  // The second case has empty salt and info; HKDF then extracts with a key of 32 zero bytes.
  const Case cases[] = {
      {"000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"", "", "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  const Bytes ikm(22, 0x0b);
  for (const auto& c : cases) {
    SecretBytes prk = hkdf_extract(HashAlg::Sha256, unhex(c.salt), ikm);
    EXPECT_EQ(hex(prk.view()), c.prk);
    // 42 bytes need two 32-byte blocks, the second cut to 10 bytes, so both the chaining and the
    // final cut are covered.
    auto okm = hkdf_expand(HashAlg::Sha256, prk, unhex(c.info), 42);
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(hex(okm->view()), c.okm);
  }
  // Limits: 255 blocks is the most, and a PRK must be a whole digest.
  const Bytes prk(32, 1);
  EXPECT_TRUE(hkdf_expand(HashAlg::Sha256, prk, {}, 255 * 32).has_value());
  // 255 * 32 + 1 = 8161 bytes would need a 256th block, but HKDF numbers its blocks with a single
  // byte starting at 1.
  EXPECT_EQ(hkdf_expand(HashAlg::Sha256, prk, {}, 255 * 32 + 1).error(), CryptoError::OutputTooLong);
  EXPECT_EQ(hkdf_expand(HashAlg::Sha256, Bytes(31, 1), {}, 32).error(), CryptoError::InvalidKeyLength);
  // Asking for nothing is a success with an empty result, not an error.
  EXPECT_TRUE(hkdf_expand(HashAlg::Sha256, prk, {}, 0).value().empty());
}

TEST(Aes256Gcm, NistVectorsAndTampering) {
  struct Case {
    std::string key, iv, aad, plaintext, ciphertext, tag;
  };
  const Case cases[] = {
      {std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(64, '0'), std::string(24, '0'), "", std::string(32, '0'), "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
       "aa0de657ba637b39",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
       "93ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    auto aead = Aes256Gcm::create(unhex(c.key));
    ASSERT_TRUE(aead.has_value());
    auto sealed = aead->seal(unhex(c.iv), unhex(c.aad), unhex(c.plaintext));
    ASSERT_TRUE(sealed.has_value());
    // seal returns the ciphertext with the 16-byte tag appended, and open expects that same
    // layout; the first case has no plaintext, so its output is the tag alone.
    EXPECT_EQ(hex(*sealed), c.ciphertext + c.tag);
    auto opened = aead->open(unhex(c.iv), unhex(c.aad), *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(hex(opened->view()), c.plaintext);
    // Every flipped bit of ciphertext or tag, and any change of the data, refuses.
    for (std::size_t bit = 0; bit < sealed->size() * 8; ++bit) {
      Bytes bad = *sealed;
      // Bit 13, for example, is byte 1 with mask 0x20. The 60-byte plaintext gives 76 sealed bytes
      // and so 608 flips.
      bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      ASSERT_EQ(aead->open(unhex(c.iv), unhex(c.aad), bad).error(), CryptoError::AuthenticationFailed);
    }
    // Ciphertext and tag are untouched here; only the additional data differs, which the tag also
    // covers.
    EXPECT_EQ(aead->open(unhex(c.iv), as_bytes("other"), *sealed).error(), CryptoError::AuthenticationFailed);
  }
}

TEST(Aes256Gcm, ArgumentErrors) {
  EXPECT_EQ(Aes256Gcm::create(Bytes(31)).error(), CryptoError::InvalidKeyLength);
  EXPECT_EQ(Aes256Gcm::create(Bytes(33)).error(), CryptoError::InvalidKeyLength);
  auto aead = Aes256Gcm::create(Bytes(32, 7)).value();
  EXPECT_EQ(aead.seal(Bytes(11), {}, {}).error(), CryptoError::InvalidNonceLength);
  // 15 bytes cannot even hold a tag; this is reported as a failed authentication, not as a length
  // error of its own.
  EXPECT_EQ(aead.open(Bytes(12), {}, Bytes(15)).error(), CryptoError::AuthenticationFailed);
  EXPECT_EQ(to_string(CryptoError::AuthenticationFailed), "authentication failed");
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constant_time_equal({}, {}));
  EXPECT_TRUE(constant_time_equal(as_bytes("abc"), as_bytes("abc")));
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("abd")));
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("ab")));
}

TEST(SecretBytes, CopiesMovesAndClears) {
  SecretBytes a(as_bytes("secret"));
  SecretBytes b = a;
  EXPECT_TRUE(a == b);
  SecretBytes c = std::move(a);
  // A moved-from SecretBytes must be empty, so the secret does not stay behind in the source; b is
  // an independent copy and keeps its content.
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(c == b);
  c.clear();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(SecretBytes(4).view().size(), 4u);
  EXPECT_EQ(hex(SecretBytes(4).view()), "00000000");
  Bytes v = {1, 2, 3};
  secure_clear(v);
  EXPECT_TRUE(v.empty());
}

TEST(Random, SystemSourceFailureIsReported) {
  testing::FailingRandomSource failing;
  std::array<std::uint8_t, 12> out{};
  auto r = fill_system_random(out, failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "system random failed");
  // random_bytes reports the same failure as a CryptoError, whose text matches the one above.
  EXPECT_EQ(random_bytes(out, failing).error(), CryptoError::SystemRandomFailed);
  EXPECT_EQ(to_string(CryptoError::SystemRandomFailed), "system random failed");
}

TEST(Random, RealSourcesFillLargeBuffers) {
  // More than getentropy's 256-byte limit per call.
  std::vector<std::uint8_t> a(1000), b(1000);
  fill_os_random(a);
  ASSERT_TRUE(fill_system_random(b).has_value());
  // Both buffers start as zeros, so a difference shows that something was written; it does not
  // show that every byte was.
  EXPECT_NE(a, std::vector<std::uint8_t>(1000));
  EXPECT_NE(b, std::vector<std::uint8_t>(1000));
  EXPECT_NE(a, b);
}

// fill_os_random hands back no error to check: on failure it ends the process. EXPECT_DEATH runs
// this body in a child process, and ENOSYS yields the "Function not implemented" text that the
// test matches.
void fill_from_broken_os_source() {
  testing::FailingRandomSource failing(ENOSYS);
  std::array<std::uint8_t, 16> out{};
  fill_os_random(out, failing);
}

TEST(RandomDeathTest, OsSourceFailureStopsTheProcess) {
  // The threadsafe style starts the test binary anew for the child instead of only forking, which
  // matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(fill_from_broken_os_source(), "OS random source failed: Function not implemented");
}

}  // namespace
}  // namespace kova_trust::crypto
