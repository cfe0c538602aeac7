/*
 * Checks how random values are made when the system source works and when it does not, using one
 * scripted source that refuses each fill and one that writes 1, 2, 3 and so on. A failed fill must
 * turn a 32-byte secret into an error, while non-secret values fall back to a SplitMix64 stream.
 */
#include "kova_net/random.hpp"

#include <gtest/gtest.h>

namespace kova_net {
namespace {

class BrokenSource final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t>) override {
    ++calls;
    return false;
  }
  int calls = 0;
};

class FixedSource final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i + 1);
    return true;
  }
};

TEST(Random, SecretsNeverComeFromTheClockFallback) {
  BrokenSource broken;
  auto secret = random_bytes32(broken);
  ASSERT_FALSE(secret);
  EXPECT_EQ(to_string(secret.error()), "system random source unavailable; refusing to make a secret without it");
  // Non-secret values still get a value.
  (void)random_u64(broken);
  EXPECT_EQ(broken.calls, 2);
}

TEST(Random, NonsecretFallbackIsSplitMixLowBytes) {
  BrokenSource broken;
  std::array<std::uint8_t, 3> out{};
  fill_nonsecret(out, broken, 0);
  SplitMix64 ref(0);
  // SplitMix64 seeded with 0: first output 0xE220A8397B1DCDAF.
  EXPECT_EQ(ref.next(), 0xE220A8397B1DCDAFull);
  SplitMix64 gen(0);
  // One whole generator step per byte, low eight bits kept: the first byte is 0xAF.
  for (auto b : out) EXPECT_EQ(b, static_cast<std::uint8_t>(gen.next()));
}

TEST(Random, WorkingSourceIsUsedAsIs) {
  FixedSource fixed;
  // Bytes 1 to 8 are read lowest first.
  EXPECT_EQ(random_u64(fixed), 0x0807060504030201ull);
  auto b = random_bytes32(fixed);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[31], 32);
  EXPECT_NE(random_u64(), random_u64());  // the real source
}

}  // namespace
}  // namespace kova_net
