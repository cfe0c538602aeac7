// ristretto255 group operations against RFC 9496 Appendix A, and the checks
// the login code adds (identity element, canonical scalars).
#include "kova_trust/crypto/ristretto.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "fakes/hex.hpp"

namespace kova_trust::ristretto {
namespace {

using testing::hex;
using testing::unhex;

nlohmann::json load_ristretto_vectors() {
  const auto path = std::filesystem::path(KOVA_TEST_DATA) / "ristretto255.json";
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "missing " << path;
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(in);
}

const nlohmann::json& cases(const nlohmann::json& doc, const char* name) {
  static const nlohmann::json kEmpty = nlohmann::json::array();
  if (!doc.contains(name) || doc.at(name).empty()) {
    ADD_FAILURE() << "ristretto255.json holds no " << name;
    return kEmpty;
  }
  return doc.at(name);
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed_scalar(const std::string& text) {
  const auto bytes = unhex(text);
  EXPECT_EQ(bytes.size(), N);
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// The multiples of the generator: scalar multiplication of the base point
// and repeated addition agree with A.1, and only multiple 0 is the identity.
TEST(Ristretto255, MultiplesOfGenerator) {
  const auto doc = load_ristretto_vectors();
  std::optional<Element> base;
  std::optional<Element> running;  // running_multiple * B
  unsigned running_multiple = 0;
  for (const auto& c : cases(doc, "multiples_of_generator")) {
    const unsigned multiple = c.at("multiple");
    const auto encoding = fixed_scalar<32>(c.at("encoding"));
    Scalar scalar{};
    scalar[0] = static_cast<std::uint8_t>(multiple);
    const auto product = mul_base(scalar);
    if (multiple == 0) {
      EXPECT_FALSE(product) << "0 * B must be the identity";
      EXPECT_TRUE(is_identity(encoding));
      EXPECT_TRUE(decode(encoding, /*allow_identity=*/true));
      EXPECT_FALSE(decode(encoding)) << "the identity is refused by default";
      continue;
    }
    ASSERT_TRUE(product);
    EXPECT_EQ(hex(*product), hex(encoding)) << "multiple " << multiple;
    EXPECT_TRUE(decode(encoding));
    if (multiple == 1) {
      base = running = encoding;
      running_multiple = 1;
      continue;
    }
    ASSERT_TRUE(base && running);
    while (running_multiple < multiple) {
      running = add(*running, *base);
      ASSERT_TRUE(running);
      ++running_multiple;
    }
    EXPECT_EQ(hex(*running), hex(encoding)) << "multiple " << multiple;
  }
}

TEST(Ristretto255, InvalidEncodingsAreRefused) {
  const auto doc = load_ristretto_vectors();
  for (const auto& c : cases(doc, "invalid_encodings")) {
    const auto encoding = unhex(c.at("encoding").get<std::string>());
    EXPECT_FALSE(decode(encoding, /*allow_identity=*/true)) << c.at("category") << " " << hex(encoding);
  }
  EXPECT_FALSE(decode(std::vector<std::uint8_t>(31, 0), true));
  EXPECT_FALSE(decode(std::vector<std::uint8_t>(33, 0), true));
}

TEST(Ristretto255, FromUniformBytes) {
  const auto doc = load_ristretto_vectors();
  for (const auto& c : cases(doc, "from_uniform_bytes")) {
    EXPECT_EQ(hex(from_uniform_bytes(fixed_scalar<64>(c.at("input")))), c.at("output").get<std::string>());
  }
  // One group of inputs that all map to the same element (an object), or a
  // list of such groups.
  const auto& same = cases(doc, "from_uniform_bytes_same_output");
  const auto groups = same.is_array() ? same : nlohmann::json::array({same});
  for (const auto& c : groups) {
    ASSERT_FALSE(c.at("inputs").empty());
    for (const auto& input : c.at("inputs")) {
      EXPECT_EQ(hex(from_uniform_bytes(fixed_scalar<64>(input))), c.at("output").get<std::string>());
    }
  }
}

// The file's SQRT_RATIO_M1 cases (A.4) are not run: that field function lives
// inside libsodium without an entry point of its own, and decoding and
// element derivation above go through it.

TEST(Ristretto255, CanonicalScalars) {
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  const std::string order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  const std::string order_minus_1 = "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  const std::string order_plus_1 = "eed3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  struct Case {
    std::string scalar;
    bool canonical;
  };
  const Case table[] = {
      {std::string(64, '0'), true},
      {"01" + std::string(62, '0'), true},
      {order_minus_1, true},
      {order, false},
      {order_plus_1, false},
      {std::string(62, 'f') + "7f", false},
      {std::string(64, 'f'), false},
  };
  for (const auto& c : table) EXPECT_EQ(is_canonical_scalar(unhex(c.scalar)), c.canonical) << c.scalar;
  EXPECT_FALSE(is_canonical_scalar(std::vector<std::uint8_t>(31, 0)));
  EXPECT_FALSE(is_canonical_scalar(std::vector<std::uint8_t>(33, 0)));
  EXPECT_TRUE(is_zero(Scalar{}));

  // Reducing L itself (as 64 bytes) gives zero; L + 1 gives one.
  std::array<std::uint8_t, 64> wide{};
  const auto l = unhex(order);
  std::copy(l.begin(), l.end(), wide.begin());
  EXPECT_TRUE(is_zero(reduce(wide)));
  wide[0] += 1;
  EXPECT_EQ(hex(reduce(wide)), "01" + std::string(62, '0'));
  EXPECT_FALSE(invert(Scalar{}));
}

}  // namespace
}  // namespace kova_trust::ristretto
