// BLAKE3 against b3sum, an independent implementation: plain and keyed
// hashes across the block and chunk boundaries, streaming in uneven pieces,
// and extended output.
#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "kova_test/b3sum.hpp"
#include "kova_trust/crypto/blake3.hpp"

namespace kova_trust::crypto {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

std::vector<std::uint8_t> as_vector(const Blake3Digest& d) { return {d.begin(), d.end()}; }

TEST(Blake3, MatchesB3sumAcrossBoundaries) {
  Blake3Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  // Empty, within and around one block (64) and one chunk (1024), and enough
  // chunks for the wide kernels and a deep tree.
  for (const std::size_t n : {0u, 1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 8193u, 300'001u}) {
    SCOPED_TRACE(n);
    const auto input = pattern(n);
    const auto plain = kova_test::b3sum(input);
    const auto keyed = kova_test::b3sum(input, &key);
    ASSERT_TRUE(plain && keyed) << "b3sum could not be run";
    EXPECT_EQ(as_vector(blake3_hash(input)), *plain);
    EXPECT_EQ(as_vector(blake3_keyed_hash(key, input)), *keyed);

    // The same bytes fed in uneven pieces.
    Blake3Hasher streamed(key);
    std::size_t at = 0;
    for (std::size_t step = 1; at < n; step = step * 3 + 1) {
      const std::size_t take = std::min(step, n - at);
      streamed.update(std::span(input).subspan(at, take));
      at += take;
    }
    EXPECT_EQ(as_vector(streamed.finalize()), *keyed);
  }
}

TEST(Blake3, ExtendedOutputMatchesB3sumAndStartsWithTheDigest) {
  const auto input = pattern(2000);
  const auto expected = kova_test::b3sum(input, nullptr, 131);
  ASSERT_TRUE(expected);
  std::vector<std::uint8_t> out(131);
  Blake3Hasher().update(input).finalize(out);
  EXPECT_EQ(out, *expected);
  const auto digest = blake3_hash(input);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), out.begin()));
}

}  // namespace
}  // namespace kova_trust::crypto
