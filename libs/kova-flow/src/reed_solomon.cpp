/*
 * Computes Reed-Solomon parity shards with ISA-L from a Cauchy matrix over GF(2^8).
 * RsEncoder::encode checks its arguments, finds or builds the tables for the (k, m) pair, and
 * writes m parity shards of len bytes. The tables stay in tables_, so only the first call for a
 * pair builds them.
 */
#include "kova_flow/reed_solomon.hpp"

#include <isa-l/erasure_code.h>

#include <array>
#include <climits>

namespace kova_flow {

namespace {

// Log and antilog tables of GF(2^8) under 0x11D, generator 2.
struct GfTables {
  std::array<std::uint8_t, 512> exp{};
  std::array<std::uint8_t, 256> log{};
  constexpr GfTables() {
    unsigned x = 1;
    for (unsigned i = 0; i < 255; ++i) {
      exp[i] = static_cast<std::uint8_t>(x);
      log[x] = static_cast<std::uint8_t>(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    for (unsigned i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
};

constexpr GfTables kGf;

// a must not be 0, which has no inverse. For a = 2 the log is 1 and exp[254] is 142; doubling 142
// gives 284, which reduces to 1.
std::uint8_t gf_inverse(std::uint8_t a) { return kGf.exp[255 - kGf.log[a]]; }

}  // namespace

// Holds the parity rows only. k + m must stay within 256, or the cast would fold two values of k +
// i together.
std::vector<std::uint8_t> cauchy_parity_matrix(unsigned k, unsigned m) {
  std::vector<std::uint8_t> out(std::size_t{k} * m);
  for (unsigned i = 0; i < m; ++i)
    for (unsigned j = 0; j < k; ++j)
      // (k + i) > j, so the XOR is never 0.
      out[std::size_t{i} * k + j] = gf_inverse(static_cast<std::uint8_t>((k + i) ^ j));
  return out;
}

bool RsEncoder::encode(unsigned k, unsigned m, std::size_t len,
                       std::span<const std::uint8_t* const> data,
                       std::span<std::uint8_t* const> parity) {
  if (k == 0 || m == 0 || k + m > kMaxShards || data.size() != k || parity.size() != m ||
      len > static_cast<std::size_t>(INT_MAX))
    return false;
  if (len == 0) return true;
  auto [it, fresh] = tables_.try_emplace({k, m});
  if (fresh) {
    auto matrix = cauchy_parity_matrix(k, m);
    // ISA-L expands each matrix coefficient into 32 bytes of lookup table.
    it->second.resize(std::size_t{32} * k * m);
    ec_init_tables(static_cast<int>(k), static_cast<int>(m), matrix.data(), it->second.data());
  }
  // ISA-L takes non-const pointers but only reads the sources.
  ec_encode_data(static_cast<int>(len), static_cast<int>(k), static_cast<int>(m), it->second.data(),
                 const_cast<unsigned char**>(data.data()), const_cast<unsigned char**>(parity.data()));
  return true;
}

}  // namespace kova_flow
