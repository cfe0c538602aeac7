// RFC 9497 OPRF (ristretto255-SHA512, base mode) against Appendix A.1.1.
#include "kova_trust/crypto/oprf.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "fakes/fake_random.hpp"
#include "fakes/hex.hpp"

namespace kova_trust::oprf {
namespace {

using testing::hex;
using testing::unhex;

// Turns hex into a fixed-size array. A wrong length is recorded with EXPECT because ASSERT cannot
// be used in a function that returns a value; the min and the zero fill keep the copy in bounds
// and the result defined even then.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const std::string& text) {
  const auto bytes = unhex(text);
  EXPECT_EQ(bytes.size(), N);
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// Only mode 0 (OPRF) concerns the login; the file's VOPRF and POPRF suites
// use other context strings and proofs and are not run.
TEST(Oprf, Rfc9497BaseModeVectors) {
  const auto path = std::filesystem::path(KOVA_TEST_DATA) / "oprf-ristretto255-sha512.json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "missing " << path;
  const auto doc = nlohmann::json::parse(in);
  int checked = 0;
  for (const auto& suite : doc.at("suites")) {
    if (suite.at("mode") != 0) continue;
    ASSERT_EQ(suite.at("identifier"), "ristretto255-SHA512");
    // HashToGroup's tag is "HashToGroup-" followed by the context string.
    std::vector<std::uint8_t> group_dst{'H', 'a', 's', 'h', 'T', 'o', 'G', 'r', 'o', 'u', 'p', '-'};
    // The context string names the mode and the suite, so a match with groupDST also confirms
    // context_string().
    group_dst.insert(group_dst.end(), context_string().begin(), context_string().end());
    EXPECT_EQ(hex(group_dst), suite.at("groupDST").get<std::string>());

    // The key derived here, not the file's skSm, serves the evaluations below, hence the fatal
    // check first.
    auto key = derive_key_pair(unhex(suite.at("seed").get<std::string>()),
                               unhex(suite.at("keyInfo").get<std::string>()));
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(key->private_key), suite.at("skSm").get<std::string>());

    for (const auto& v : suite.at("vectors")) {
      // A batched vector holds several inputs in one field, which the single-input calls below
      // could not read.
      ASSERT_EQ(v.at("Batch"), 1) << "base-mode vectors come one input at a time";
      const auto input = unhex(v.at("Input").get<std::string>());
      const auto blind_scalar = fixed<32>(v.at("Blind"));
      auto blinded = blind_with(input, blind_scalar);
      ASSERT_TRUE(blinded);
      EXPECT_EQ(hex(*blinded), v.at("BlindedElement").get<std::string>()) << v.at("name");

      // The random-blind path reduces 64 drawn bytes: a scalar followed by
      // 32 zero bytes reduces to itself.
      struct Fixed final : RandomSource {
        std::array<std::uint8_t, 64> bytes{};
        // Each fill starts again at byte 0, so this stands for one draw of up to 64 bytes.
        std::expected<void, RandomFailure> fill(std::span<std::uint8_t> out) override {
          std::copy_n(bytes.begin(), out.size(), out.begin());
          return {};
        }
      } random;
      std::copy(blind_scalar.begin(), blind_scalar.end(), random.bytes.begin());
      auto drawn = blind(input, random);
      ASSERT_TRUE(drawn);
      EXPECT_EQ(hex(drawn->blinded_element), hex(*blinded));

      auto evaluated = blind_evaluate(key->private_key, *blinded);
      ASSERT_TRUE(evaluated);
      EXPECT_EQ(hex(*evaluated), v.at("EvaluationElement").get<std::string>());
      // finalize needs the same scalar that blinded the input, since it removes the blind before
      // hashing.
      auto output = finalize(input, blind_scalar, *evaluated);
      ASSERT_TRUE(output);
      EXPECT_EQ(hex(*output), v.at("Output").get<std::string>());
      ++checked;
    }
  }
  EXPECT_GT(checked, 0) << path << " holds no base-mode case";
}

TEST(Oprf, RefusesIdentityAndOverlongInput) {
  // 32 zero bytes encode the identity. Multiplying it by a key gives the identity again, so the
  // output would not depend on the key.
  const ristretto::Element identity{};
  ristretto::Scalar one{};
  // Scalars are little-endian, so this is 1, and mul_base(one) below gives the generator itself.
  one[0] = 1;
  EXPECT_EQ(blind_evaluate(one, identity).error(), OprfError::InvalidElement);
  EXPECT_EQ(finalize(std::vector<std::uint8_t>{1}, one, identity).error(), OprfError::InvalidElement);
  const auto base = ristretto::mul_base(one);
  ASSERT_TRUE(base);
  // 65535 is the largest length that fits the two-byte length prefix put before the input in the
  // hash; 65536 would overflow it.
  EXPECT_TRUE(finalize(std::vector<std::uint8_t>(65535, 'x'), one, *base));
  EXPECT_EQ(finalize(std::vector<std::uint8_t>(65536, 'x'), one, *base).error(), OprfError::InputTooLong);

  testing::FailingRandomSource failing;
  EXPECT_EQ(blind(std::vector<std::uint8_t>{1}, failing).error(), OprfError::RandomFailed);
}

}  // namespace
}  // namespace kova_trust::oprf
