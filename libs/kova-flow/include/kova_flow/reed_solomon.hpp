// Reed-Solomon parity for video blocks: a systematic Cauchy code over
// GF(2^8) with the polynomial 0x11D. Parity row i (from 0) and data column j
// carry the coefficient 1/((k + i) XOR j), so any k of the k + m shards of a
// block rebuild it. The viewer decodes with the same matrix.
//
// The arithmetic runs on ISA-L's vector kernels; the expanded tables they
// need are built once per (k, m) and kept, because a flow sees only a few
// dozen shapes and building tables costs more than encoding one block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace kova_flow {

// The m x k parity coefficients, row by row.
std::vector<std::uint8_t> cauchy_parity_matrix(unsigned k, unsigned m);

class RsEncoder {
 public:
  // k + m may not exceed the field size.
  static constexpr unsigned kMaxShards = 256;

  // Writes m parity shards of `len` bytes from k data shards of `len` bytes.
  // Returns false, writing nothing, when k or m is 0, k + m exceeds
  // kMaxShards, or the spans are not k and m long.
  [[nodiscard]] bool encode(unsigned k, unsigned m, std::size_t len,
                            std::span<const std::uint8_t* const> data,
                            std::span<std::uint8_t* const> parity);

  std::size_t cached_shapes() const { return tables_.size(); }

 private:
  std::map<std::pair<unsigned, unsigned>, std::vector<std::uint8_t>> tables_;
};

}  // namespace kova_flow
