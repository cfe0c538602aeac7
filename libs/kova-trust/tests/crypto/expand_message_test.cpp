// expand_message_xmd with SHA-512 against RFC 9380 Appendix K.3.
#include "kova_trust/crypto/expand_message.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/hex.hpp"

namespace kova_trust {
namespace {

using testing::hex;
using testing::unhex;

std::span<const std::uint8_t> ascii(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ExpandMessageXmd, Rfc9380Vectors) {
  const auto path = std::filesystem::path(KOVA_TEST_DATA) / "expand-message-xmd-sha512.json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "missing " << path;
  const auto doc = nlohmann::json::parse(in);
  const std::string dst = doc.at("DST");
  ASSERT_EQ(doc.at("hash"), "SHA512");
  const auto& tests = doc.at("tests");
  ASSERT_FALSE(tests.empty()) << path << " holds no case";
  for (const auto& t : tests) {
    const std::string msg = t.at("msg");
    const std::size_t len = std::stoul(t.at("len_in_bytes").get<std::string>(), nullptr, 16);
    auto out = expand_message_xmd_sha512(ascii(msg), ascii(dst), len);
    ASSERT_TRUE(out) << msg;
    EXPECT_EQ(hex(*out), t.at("uniform_bytes").get<std::string>()) << "msg=" << msg.substr(0, 20) << " len=" << len;
  }
}

TEST(ExpandMessageXmd, RefusesWhatTheConstructionCannotExpress) {
  const std::vector<std::uint8_t> msg{1, 2, 3};
  const std::vector<std::uint8_t> dst(255, 'D');
  // 255 blocks of 64 bytes is the most SHA-512 can give; one byte more is refused.
  EXPECT_TRUE(expand_message_xmd_sha512(msg, dst, 255 * 64));
  EXPECT_EQ(expand_message_xmd_sha512(msg, dst, 255 * 64 + 1).error(), ExpandMessageError::OutputTooLong);
  EXPECT_EQ(expand_message_xmd_sha512(msg, std::vector<std::uint8_t>(256, 'D'), 64).error(),
            ExpandMessageError::DstTooLong);
  // A shorter output is a prefix-free construction, not a truncation: the
  // length is part of the hashed input.
  auto long_out = expand_message_xmd_sha512(msg, dst, 64);
  auto short_out = expand_message_xmd_sha512(msg, dst, 32);
  ASSERT_TRUE(long_out && short_out);
  EXPECT_FALSE(std::equal(short_out->begin(), short_out->end(), long_out->begin()));
}

}  // namespace
}  // namespace kova_trust
