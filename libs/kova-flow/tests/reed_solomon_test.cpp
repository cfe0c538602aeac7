#include "kova_flow/reed_solomon.hpp"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "rs_reference.hpp"

namespace kova_flow {
namespace {

using Shard = std::vector<std::uint8_t>;

std::vector<Shard> random_shards(std::mt19937& rng, unsigned count, std::size_t len) {
  std::vector<Shard> out(count, Shard(len));
  for (auto& s : out)
    for (auto& b : s) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::vector<Shard> encode_ours(RsEncoder& enc, unsigned k, unsigned m, const std::vector<Shard>& data) {
  const std::size_t len = data[0].size();
  std::vector<Shard> parity(m, Shard(len, 0xCC));
  std::vector<const std::uint8_t*> in;
  std::vector<std::uint8_t*> out;
  for (const auto& d : data) in.push_back(d.data());
  for (auto& p : parity) out.push_back(p.data());
  EXPECT_TRUE(enc.encode(k, m, len, in, out));
  return parity;
}

TEST(ReedSolomon, MatrixIsTheLowerRowsOfTheCauchyGenerator) {
  // The generator ISA-L builds for k + m rows: identity, then 1/(i XOR j).
  for (unsigned k : {1u, 2u, 8u, 17u, 32u}) {
    for (unsigned m : {1u, 4u, 16u}) {
      Shard full(std::size_t{k + m} * k);
      gf_gen_cauchy1_matrix(full.data(), static_cast<int>(k + m), static_cast<int>(k));
      const Shard lower(full.begin() + std::size_t{k} * k, full.end());
      EXPECT_EQ(cauchy_parity_matrix(k, m), lower) << k << "+" << m;
      for (unsigned i = 0; i < m; ++i)
        for (unsigned j = 0; j < k; ++j)
          ASSERT_EQ(cauchy_parity_matrix(k, m)[i * k + j], rs_reference::coefficient(k, i, j));
    }
  }
}

// Every (k, m) the shard geometry can produce: k up to 32 data shards, m up
// to min(k, 16). Parity must equal the reference bit for bit, and the
// reference decoder must rebuild the block from every pattern of up to m lost
// shards (every pattern while there are few, a seeded sample beyond).
TEST(ReedSolomon, EveryShapeMatchesReferenceAndRecoversLosses) {
  std::mt19937 rng(20240611);
  RsEncoder enc;
  constexpr std::size_t kExhaustiveLimit = 600;
  constexpr unsigned kSampled = 40;
  for (unsigned k = 1; k <= 32; ++k) {
    for (unsigned m = 1; m <= std::min(k, 16u); ++m) {
      const std::size_t len = 2 * (1 + rng() % 5);  // shard lengths are even
      const auto data = random_shards(rng, k, len);
      const auto parity = encode_ours(enc, k, m, data);
      ASSERT_EQ(parity, rs_reference::encode(k, m, data)) << k << "+" << m;

      std::vector<std::optional<Shard>> block;
      for (const auto& d : data) block.emplace_back(d);
      for (const auto& p : parity) block.emplace_back(p);
      const unsigned n = k + m;

      auto check = [&](const std::vector<unsigned>& lost) {
        auto damaged = block;
        for (unsigned i : lost) damaged[i].reset();
        auto rebuilt = rs_reference::decode(k, m, damaged);
        ASSERT_TRUE(rebuilt) << k << "+" << m;
        ASSERT_EQ(*rebuilt, data) << k << "+" << m << " lost " << lost.size();
      };

      // Count patterns of up to m losses among n shards, capped.
      std::size_t patterns = 0;
      {
        double c = 1;
        for (unsigned r = 0; r <= m && patterns <= kExhaustiveLimit; ++r) {
          patterns += static_cast<std::size_t>(c + 0.5);
          c = c * (n - r) / (r + 1);
        }
      }
      if (patterns <= kExhaustiveLimit) {
        for (unsigned r = 0; r <= m; ++r) {
          std::vector<bool> pick(n, false);
          std::fill(pick.begin(), pick.begin() + r, true);
          do {
            std::vector<unsigned> lost;
            for (unsigned i = 0; i < n; ++i)
              if (pick[i]) lost.push_back(i);
            check(lost);
          } while (std::prev_permutation(pick.begin(), pick.end()));
        }
      } else {
        // The worst cases, then random ones of every size.
        std::vector<unsigned> first_data(m), all_parity(m);
        for (unsigned i = 0; i < m; ++i) {
          first_data[i] = i;
          all_parity[i] = k + i;
        }
        check(first_data);
        check(all_parity);
        std::vector<unsigned> order(n);
        for (unsigned s = 0; s < kSampled; ++s) {
          for (unsigned i = 0; i < n; ++i) order[i] = i;
          std::shuffle(order.begin(), order.end(), rng);
          const unsigned r = s % 2 ? m : 1 + rng() % m;
          check(std::vector<unsigned>(order.begin(), order.begin() + r));
        }
      }
      auto short_block = block;
      for (unsigned i = 0; i <= m; ++i) short_block[i].reset();
      EXPECT_FALSE(rs_reference::decode(k, m, short_block)) << "more than m lost";
    }
  }
  EXPECT_EQ(enc.cached_shapes(), 392u);
}

TEST(ReedSolomon, FrameSizedShardsAndReusedTables) {
  // Lengths around the vector kernels' strides, and repeated encodes of one
  // shape through the cached tables.
  std::mt19937 rng(7);
  RsEncoder enc;
  for (std::size_t len : {2u, 30u, 62u, 64u, 66u, 1150u, 1160u}) {
    for (int round = 0; round < 2; ++round) {
      const auto data = random_shards(rng, 32, len);
      EXPECT_EQ(encode_ours(enc, 32, 16, data), rs_reference::encode(32, 16, data)) << len;
    }
  }
  EXPECT_EQ(enc.cached_shapes(), 1u);
}

TEST(ReedSolomon, RefusesShapesOutsideTheField) {
  RsEncoder enc;
  Shard a(4), b(4);
  const std::uint8_t* in[] = {a.data()};
  std::uint8_t* out[] = {b.data()};
  EXPECT_FALSE(enc.encode(0, 1, 4, {}, out));
  EXPECT_FALSE(enc.encode(1, 0, 4, in, {}));
  EXPECT_FALSE(enc.encode(2, 1, 4, in, out));  // spans shorter than k
  EXPECT_FALSE(enc.encode(200, 57, 4, in, out));
  EXPECT_EQ(enc.cached_shapes(), 0u);
}

}  // namespace
}  // namespace kova_flow
