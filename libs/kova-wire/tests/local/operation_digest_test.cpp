/*
 * Pins the digest that ties an admin operation to its exact content. The expected values are
 * SHA-256 sums over the known fields of the change in wire form, leaving out the admin capability
 * and unknown fields. Each test changes one part of a message and checks whether the digest has to
 * follow.
 */
#include "kova_wire/local/operation_digest.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"

namespace kova_wire::local {
namespace {

using kova::local::v1::SettingsPatch;
using kova::local::v1::UpdateSettings;
using kova::local::v1::WriteSecret;
using testing::hex;
using testing::unhex;

constexpr const char* kSha256OfNothing =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Brings a digest written without blanks into the spaced form that hex returns, so both sides
// compare as text.
std::string compact(std::string_view spaced_hex) { return hex(unhex(spaced_hex)); }

WriteSecret write_secret(std::string secret, std::uint64_t revision, std::string capability) {
  WriteSecret w;
  w.set_utf8_secret(std::move(secret));
  w.set_expected_revision(revision);
  w.set_admin_capability(std::move(capability));
  return w;
}

TEST(LocalOperationDigest, WriteSecretTable) {
  const struct {
    const char* name;
    WriteSecret change;
    const char* sha256;
  } table[] = {
      {"empty password, revision 0", write_secret("", 0, ""), kSha256OfNothing},
      {"capability plays no part", write_secret("", 0, std::string(32, 'k')), kSha256OfNothing},
      // 0A 07 "hunter2" 18 05
      {"password and revision", write_secret("hunter2", 5, std::string(32, 'k')),
       "b64139c7774025c3434fcfd5b7b57fefb96bc9dca482a9d78d052f14f6e2ddb2"},
      // 0A 80 01 and 128 bytes: the length takes two varint bytes
      {"long password", write_secret(std::string(128, 'p'), 0, ""),
       "b4fa4a0e02b5c1c0a7fcdbd925654eba8ae4250b3418254167a445bb87e2cb81"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(hex(operation_digest(row.change)), compact(row.sha256)) << row.name;
  }
}

TEST(LocalOperationDigest, WriteSecretBindsEveryByteButNotUnknownOnes) {
  WriteSecret change = write_secret("correct horse", 77, std::string(32, '\x01'));
  const std::string digest = operation_digest(change);
  EXPECT_EQ(digest.size(), kOperationDigestSize);

  WriteSecret with_unknown = change;
  // The bytes 20 01 are field 4 with value 1, which WriteSecret does not declare.
  with_unknown.set_unknown_fields(unhex("20 01"));
  EXPECT_EQ(operation_digest(with_unknown), digest);

  WriteSecret one_byte_off = change;
  one_byte_off.set_utf8_secret("correct horsf");
  EXPECT_NE(operation_digest(one_byte_off), digest);
  WriteSecret other_revision = change;
  other_revision.set_expected_revision(78);
  EXPECT_NE(operation_digest(other_revision), digest);
}

TEST(LocalOperationDigest, UpdateSettings) {
  UpdateSettings empty;
  empty.set_admin_capability(std::string(32, 't'));
  // The capability is set here, yet the digest is that of empty input, which shows that it is left
  // out for this operation too.
  EXPECT_EQ(hex(operation_digest(empty)), compact(kSha256OfNothing));

  // 08 03 12 02 20 00: revision 3, patch { max_viewers = 0, set }.
  UpdateSettings change;
  change.set_expected_revision(3);
  // max_viewers keeps its presence, so setting it to 0 still writes 20 00 into the patch and is
  // covered by the digest.
  change.mutable_patch()->set_max_viewers(0);
  change.set_admin_capability(std::string(32, 't'));
  const std::string expected =
      compact("7a78de35899857b79ba6cc73ba0835808014eff1f3a72dbc6f69a30d5c38b594");
  EXPECT_EQ(hex(operation_digest(change)), expected);

  // Unknown bytes at either level are not covered.
  UpdateSettings with_unknown = change;
  with_unknown.set_unknown_fields(unhex("28 01"));
  // An unknown field inside the patch must be left out as well, so clearing unknown bytes on the
  // outer message alone would not do.
  with_unknown.mutable_patch()->set_unknown_fields(unhex("f0 01 01"));
  EXPECT_EQ(hex(operation_digest(with_unknown)), expected);

  // A present but empty patch is part of the change; an absent one is not.
  UpdateSettings present_empty;
  present_empty.mutable_patch();
  // The present patch encodes as 12 00, the absent one as nothing.
  EXPECT_NE(operation_digest(present_empty), operation_digest(UpdateSettings{}));

  UpdateSettings other_patch = change;
  other_patch.mutable_patch()->set_max_viewers(1);
  EXPECT_NE(operation_digest(other_patch), operation_digest(change));
}

}  // namespace
}  // namespace kova_wire::local
