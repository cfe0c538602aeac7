/*
 * Checks how a password record turns into bytes and back, and how it is read from a secret store.
 * One fixed sample record feeds the encode and decode tests, then is sealed under a test key, put
 * in an in-memory store and loaded again. Loads answer on two levels: an outer result for errors
 * and an inner optional that is empty when no usable value is there.
 */
#include "kova_trust/credentials/password_record.hpp"

#include <gtest/gtest.h>

#include "kova_trust/crypto/sealed.hpp"

namespace kova_trust {
namespace {

// Each field gets its own byte pattern (setup counts up from 0, file down from 255, the id up from
// 0xa0), so swapped or shifted fields fail the comparison. The suite keeps its default.
OpaqueRecord sample_record() {
  OpaqueRecord r;
  for (std::size_t i = 0; i < r.setup.size(); ++i) r.setup[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < r.file.size(); ++i) r.file[i] = static_cast<std::uint8_t>(255 - i);
  for (std::size_t i = 0; i < r.credential_id.size(); ++i) r.credential_id[i] = static_cast<std::uint8_t>(0xa0 + i);
  return r;
}

bool same(const OpaqueRecord& a, const OpaqueRecord& b) {
  return a.suite == b.suite && a.setup == b.setup && a.file == b.file && a.credential_id == b.credential_id;
}

// The fill byte repeated 32 times gives the 256-bit key; different fills give different keys.
crypto::Aes256Gcm record_key(std::uint8_t fill) {
  const crypto::Bytes raw(32, fill);
  return *crypto::Aes256Gcm::create(raw);
}

TEST(PasswordRecord, EncodingLayout) {
  const crypto::Bytes bytes = password_record::encode(sample_record());
  // 2 bytes for the suite, 3 + 128 for setup, 3 + 192 for file and 2 + 16 for the id make 346.
  ASSERT_EQ(bytes.size(), 346u);
  EXPECT_EQ(bytes[0], 0x08);
  EXPECT_EQ(bytes[1], 0x01);
  // Tag 0x12 is field 2, length-delimited; the length varint 0x80 0x01 is 0 + (1 << 7) = 128.
  EXPECT_EQ((crypto::Bytes{bytes[2], bytes[3], bytes[4]}), (crypto::Bytes{0x12, 0x80, 0x01}));
  EXPECT_EQ((crypto::Bytes{bytes[133], bytes[134], bytes[135]}), (crypto::Bytes{0x1a, 0xc0, 0x01}));
  EXPECT_EQ((crypto::Bytes{bytes[328], bytes[329]}), (crypto::Bytes{0x22, 0x10}));
  const auto back = password_record::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(same(*back, sample_record()));
}

TEST(PasswordRecord, DecodeRules) {
  const crypto::Bytes good = password_record::encode(sample_record());
  struct Case {
    const char* name;
    crypto::Bytes bytes;
    bool decodes;
  };
  // Appends after a complete record, so the result depends on the tail alone. For example, 0x4a
  // 0x05 0xaa announces five bytes but brings one.
  auto with = [&](std::initializer_list<std::uint8_t> tail) {
    crypto::Bytes b = good;
    b.insert(b.end(), tail);
    return b;
  };
  crypto::Bytes setup_as_varint = good;
  setup_as_varint[2] = 0x10;  // field 2, wire type 0
  const Case cases[] = {
      {"extra field 5 is skipped", with({0x28, 0x07}), true},
      {"extra length-delimited field 9", with({0x4a, 0x02, 0xaa, 0xbb}), true},
      {"field 2 as a varint", setup_as_varint, false},
      {"truncated", crypto::Bytes(good.begin(), good.end() - 1), false},
      {"field number 0", with({0x00, 0x01}), false},
      {"unknown field truncated", with({0x4a, 0x05, 0xaa}), false},
      {"missing keys", crypto::Bytes{0x08, 0x01}, false},
      {"empty", crypto::Bytes{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(password_record::decode(c.bytes).has_value(), c.decodes) << c.name;
}

TEST(PasswordRecord, LoadFromStore) {
  MemorySecretStore store;
  const crypto::Aes256Gcm at_rest = record_key(7);

  // Absent and empty entries: no password.
  EXPECT_FALSE(password_record::load(store, at_rest)->has_value());
  ASSERT_TRUE(store.put(kPasswordRecordEntry, crypto::Bytes{}));
  EXPECT_FALSE(password_record::load(store, at_rest)->has_value());

  const auto sealed = seal_password(at_rest, password_record::encode(sample_record()));
  ASSERT_TRUE(sealed);
  // Sealing adds 28 bytes to the 346, matching a 12-byte nonce and a 16-byte GCM tag.
  EXPECT_EQ(sealed->size(), 374u);
  ASSERT_TRUE(store.put(kPasswordRecordEntry, *sealed));
  const auto loaded = password_record::load(store, at_rest);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_TRUE(same(**loaded, sample_record()));

  // Sealed under another key, or one byte altered: no password, no error.
  EXPECT_FALSE(password_record::load(store, record_key(8))->has_value());
  crypto::Bytes altered = *sealed;
  altered[100] ^= 0x01;
  ASSERT_TRUE(store.put(kPasswordRecordEntry, altered));
  const auto damaged = password_record::load(store, at_rest);
  // The outer result must hold a value here: damage reads as an absent password, not as a load
  // error.
  ASSERT_TRUE(damaged);
  EXPECT_FALSE(damaged->has_value());
}

TEST(PasswordRecord, TotpSecretLoad) {
  MemorySecretStore store;
  const crypto::Aes256Gcm at_rest = record_key(9);
  EXPECT_FALSE(password_record::load_totp_secret(store, at_rest)->has_value());
  const crypto::Bytes secret{'1', '2', '3'};
  ASSERT_TRUE(store.put(kTotpSecretEntry, *seal_password(at_rest, secret)));
  const auto loaded = password_record::load_totp_secret(store, at_rest);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_TRUE(crypto::constant_time_equal((*loaded)->view(), secret));
  EXPECT_FALSE(password_record::load_totp_secret(store, record_key(1))->has_value());
}

}  // namespace
}  // namespace kova_trust
