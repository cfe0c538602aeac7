// Argon2id as suite 1 stretches the OPRF output, against argon2id.json.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "fakes/hex.hpp"
#include "kova_trust/opaque/opaque.hpp"

namespace kova_trust {
namespace {

using testing::hex;
using testing::unhex;

// libsodium's Argon2id runs one lane without a secret or associated data;
// vectors outside that (RFC 9106 section 5.3 uses four lanes, a secret and
// associated data) cannot be expressed through it and are not run. The
// computed vector is exactly the suite's parameters.
TEST(Argon2id, VectorsWithTheSuitesShape) {
  const auto path = std::filesystem::path(KOVA_TEST_DATA) / "argon2id.json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "missing " << path;
  const auto doc = nlohmann::json::parse(in);
  int checked = 0;
  for (const auto& v : doc.at("vectors")) {
    ASSERT_EQ(v.at("type"), "argon2id");
    ASSERT_EQ(v.at("version"), 19);
    if (v.at("parallelism") != 1 || !v.at("secret").get<std::string>().empty() ||
        !v.at("associated_data").get<std::string>().empty()) {
      continue;
    }
    const auto password = unhex(v.at("password").get<std::string>());
    const auto salt = unhex(v.at("salt").get<std::string>());
    std::vector<std::uint8_t> tag(v.at("tag_length").get<std::size_t>());
    ASSERT_TRUE(argon2id(password, salt, v.at("passes"), v.at("memory_kib"), tag)) << v.at("name");
    EXPECT_EQ(hex(tag), v.at("tag").get<std::string>()) << v.at("name");
    ++checked;
  }
  EXPECT_GT(checked, 0) << path << " holds no one-lane case";
}

TEST(Argon2id, RefusesParametersItCannotRun) {
  const std::array<std::uint8_t, 64> input{};
  std::array<std::uint8_t, 64> out{};
  EXPECT_EQ(argon2id(input, std::array<std::uint8_t, 8>{}, 3, 64, out).error(), OpaqueError::KeyStretchFailed);
  std::array<std::uint8_t, 8> short_out{};
  EXPECT_EQ(argon2id(input, std::array<std::uint8_t, 16>{}, 3, 64, short_out).error(), OpaqueError::KeyStretchFailed);
  EXPECT_EQ(argon2id(input, std::array<std::uint8_t, 16>{}, 0, 64, out).error(), OpaqueError::KeyStretchFailed);
}

}  // namespace
}  // namespace kova_trust
