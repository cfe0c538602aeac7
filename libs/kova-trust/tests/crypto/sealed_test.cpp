/*
 * Checks that a value sealed under an AES-256-GCM key opens to the same plaintext, and that short
 * or altered input is refused with a specific error. Most tests build a key from a repeated byte,
 * seal through seal_password and open the result through open_sealed_password; two of them
 * assemble a value by hand to pin the byte layout. Scripted random sources make the nonce
 * predictable or make drawing it fail. The last test passes a sealed value through a secret store
 * that is closed and reopened, then flips its bits one at a time.
 */
#include "kova_trust/crypto/sealed.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_random.hpp"
#include "fakes/temp_dir.hpp"
#include "kova_trust/credentials/secret_store.hpp"

namespace kova_trust {
namespace {

using crypto::as_bytes;
using crypto::Bytes;

crypto::Aes256Gcm key_of(std::uint8_t fill) { return crypto::Aes256Gcm::create(Bytes(32, fill)).value(); }

// The explicit length keeps zero bytes inside the plaintext, which a C-string conversion would cut
// off.
std::string text_of(const crypto::SecretBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(Sealed, RoundTripsAndLayout) {
  const auto key = key_of(1);
  for (std::string plaintext : {std::string(), std::string("p"), std::string(1000, 'x')}) {
    auto sealed = seal_password(key, as_bytes(plaintext));
    ASSERT_TRUE(sealed.has_value());
    // The overhead is 12 nonce bytes plus a 16-byte GCM tag, so 1000 characters seal to 1028 bytes
    // and an empty text to 28.
    EXPECT_EQ(sealed->size(), plaintext.size() + 28);
    auto opened = open_sealed_password(key, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(text_of(*opened), plaintext);
  }
}

TEST(Sealed, LayoutIsNonceCiphertextTagWithTheLabelAsData) {
  // Built by hand from the parts, the value opens; so does one with a known nonce.
  const auto key = key_of(2);
  const Bytes nonce(12, 0xAB);
  // The label goes in as associated data: it is authenticated but not stored, so it adds nothing
  // to the length and both sides must supply the same bytes.
  const Bytes body = key.seal(nonce, as_bytes("kova-sealed-secret-v1"), as_bytes("secret")).value();
  Bytes value = nonce;
  value.insert(value.end(), body.begin(), body.end());
  EXPECT_EQ(text_of(open_sealed_password(key, value).value()), "secret");

  testing::CountingRandomSource counting(7);
  auto sealed = seal_password(key, as_bytes("secret"), counting).value();
  // Seeded with 7, the source hands out 7, 8, 9 and so on, which shows that the nonce is the first
  // draw and is stored unchanged at the front.
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 12), (Bytes{7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
}

TEST(Sealed, FreshNonceEveryTime) {
  const auto key = key_of(3);
  auto a = seal_password(key, as_bytes("same")).value();
  auto b = seal_password(key, as_bytes("same")).value();
  EXPECT_NE(a, b);
  EXPECT_NE(Bytes(a.begin(), a.begin() + 12), Bytes(b.begin(), b.begin() + 12));
  EXPECT_EQ(text_of(open_sealed_password(key, a).value()), "same");
  EXPECT_EQ(text_of(open_sealed_password(key, b).value()), "same");
}

TEST(Sealed, Refusals) {
  const auto key = key_of(4);
  const Bytes good = seal_password(key, as_bytes("hunter2")).value();
  // Correct key and layout with only the label's last character changed, so the refusal below can
  // come from nothing but the associated data.
  const Bytes other_label_body = key.seal(Bytes(12, 0), as_bytes("kova-sealed-secret-v2"), as_bytes("hunter2")).value();
  Bytes other_label(12, 0);
  other_label.insert(other_label.end(), other_label_body.begin(), other_label_body.end());

  struct Case {
    const char* what;
    Bytes value;
    const crypto::Aes256Gcm* key;
    SealedError error;
  };
  const auto other_key = key_of(5);
  // Length is judged before authentication: 27 bytes cannot hold nonce and tag, while 28 can. The
  // value cut by one byte still has 34 of its 35 bytes, so it fails authentication and is not
  // reported as truncated.
  const Case cases[] = {
      {"empty", {}, &key, SealedError::Truncated},
      {"27 bytes", Bytes(27, 0), &key, SealedError::Truncated},
      {"28 zero bytes", Bytes(28, 0), &key, SealedError::AuthenticationFailed},
      {"truncated by one", Bytes(good.begin(), good.end() - 1), &key, SealedError::AuthenticationFailed},
      {"another key", good, &other_key, SealedError::AuthenticationFailed},
      {"another label", other_label, &key, SealedError::AuthenticationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = open_sealed_password(*c.key, c.value);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.error);
  }
}

TEST(Sealed, EmptyPlaintextOpensFrom28Bytes) {
  const auto key = key_of(6);
  auto sealed = seal_password(key, {}).value();
  ASSERT_EQ(sealed.size(), 28u);
  auto opened = open_sealed_password(key, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST(Sealed, RandomFailureIsReported) {
  testing::FailingRandomSource failing;
  auto sealed = seal_password(key_of(7), as_bytes("x"), failing);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error(), SealedError::SystemRandomFailed);
  EXPECT_EQ(to_string(sealed.error()), "system random failed");
}

TEST(Sealed, OpensAfterAStoreRestartAndNotAfterAnyFlippedBit) {
  testing::TempDir dir;
  const auto key = key_of(8);
  {
    // The inner scope destroys the first store before the second opens the same directory, so the
    // value read back must have come from what was persisted.
    auto store = open_secret_store(dir.path()).value();
    ASSERT_TRUE(store->put("totp.secret", seal_password(key, as_bytes("JBFHX9CSUMMI2IFV")).value()).has_value());
  }
  auto store = open_secret_store(dir.path()).value();
  const crypto::SecretBytes stored = store->get("totp.secret").value().value();
  EXPECT_EQ(text_of(open_sealed_password(key, stored).value()), "JBFHX9CSUMMI2IFV");

  // Every single bit of nonce, ciphertext and tag matters.
  for (std::size_t bit = 0; bit < stored.size() * 8; ++bit) {
    Bytes flipped(stored.view().begin(), stored.view().end());
    // Bit 100, for example, is bit 4 of byte 12, the first ciphertext byte. The copy is made anew
    // in each round, so exactly one bit differs from the stored value.
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto opened = open_sealed_password(key, flipped);
    ASSERT_FALSE(opened.has_value()) << "bit " << bit;
    ASSERT_EQ(opened.error(), SealedError::AuthenticationFailed);
  }
}

}  // namespace
}  // namespace kova_trust
