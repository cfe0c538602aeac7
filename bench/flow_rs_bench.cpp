// Parity encoding of one video block: our encoder (cached tables over the
// vector kernels) beside the raw kernels on the same matrix and the scalar
// table reference, at the flow's full block (k = 32, m = 16, 1,160-byte
// shards) and at a small one (k = 8, m = 4).
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kova_flow/reed_solomon.hpp"
#include "rs_reference.hpp"

namespace {

constexpr std::size_t kShard = 1160;

// Owns k data shards and m parity shards; `in` and `out` hold raw pointers into their buffers.
// Don't resize a shard or copy a Block, since the pointers would still lead to the old buffers.
struct Block {
  std::vector<std::vector<std::uint8_t>> data, parity;
  std::vector<std::uint8_t*> in, out;
  Block(unsigned k, unsigned m) : data(k, std::vector<std::uint8_t>(kShard)), parity(m, std::vector<std::uint8_t>(kShard)) {
    // The seed depends only on the shape (3216 for k = 32, m = 16; 804 for k = 8, m = 4), so the
    // three benchmarks encode the same bytes.
    std::mt19937 rng(k * 100 + m);
    for (auto& d : data) {
      for (auto& b : d) b = static_cast<std::uint8_t>(rng());
      in.push_back(d.data());
    }
    for (auto& p : parity) out.push_back(p.data());
  }
};

void Rs(benchmark::State& state) {
  const auto k = static_cast<unsigned>(state.range(0)), m = static_cast<unsigned>(state.range(1));
  Block b(k, m);
  kova_flow::RsEncoder enc;
  std::vector<const std::uint8_t*> in(b.in.begin(), b.in.end());
  for (auto _ : state) {
    if (!enc.encode(k, m, kShard, in, b.out)) state.SkipWithError("encode refused");
    // Marks the parity as used and memory as touched, so the compiler can't drop the encoding
    // whose output nobody reads.
    benchmark::DoNotOptimize(b.parity[0].data());
    benchmark::ClobberMemory();
  }
  // Only the data shards count, not the parity: 32 * 1160 = 37,120 bytes per iteration at the full
  // block. The other two benchmarks use the same formula, which keeps the rates comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k * kShard));
}

void RsIsal(benchmark::State& state) {
  const auto k = static_cast<int>(state.range(0)), m = static_cast<int>(state.range(1));
  Block b(k, m);
  const auto matrix = kova_flow::cauchy_parity_matrix(k, m);
  // ISA-L expands each of the k * m coefficients into 32 bytes, 16,384 in all for k = 32, m = 16.
  // This happens before the loop, so only the encoding is timed.
  std::vector<std::uint8_t> tables(32 * k * m);
  ec_init_tables(k, m, const_cast<std::uint8_t*>(matrix.data()), tables.data());
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(kShard), k, m, tables.data(), b.in.data(), b.out.data());
    benchmark::DoNotOptimize(b.parity[0].data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k * kShard));
}

void RsTable(benchmark::State& state) {
  const auto k = static_cast<unsigned>(state.range(0)), m = static_cast<unsigned>(state.range(1));
  Block b(k, m);
  for (auto _ : state) {
    rs_reference::encode(k, m, kShard, b.in.data(), b.out.data());
    benchmark::DoNotOptimize(b.parity[0].data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k * kShard));
}

BENCHMARK(Rs)->Args({32, 16})->Args({8, 4});
BENCHMARK(RsIsal)->Args({32, 16})->Args({8, 4});
BENCHMARK(RsTable)->Args({32, 16})->Args({8, 4});

}  // namespace
