// A plain, independent Reed-Solomon reference for tests and benchmarks: the
// same systematic Cauchy code over GF(2^8) (polynomial 0x11D, parity
// coefficient 1/((k + i) XOR j)), written the slow, obvious way. Its field
// arithmetic is a full 256 x 256 product table built by carry-less
// multiplication, and its decoder inverts the surviving rows by Gauss-Jordan
// elimination, so it shares nothing with the production encoder but the
// definition of the code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace rs_reference {

using Shard = std::vector<std::uint8_t>;

std::uint8_t mul(std::uint8_t a, std::uint8_t b);
std::uint8_t inv(std::uint8_t a);

// Coefficient of parity row i, data column j.
std::uint8_t coefficient(unsigned k, unsigned i, unsigned j);

// m parity shards of `len` bytes, byte by byte through the product table.
void encode(unsigned k, unsigned m, std::size_t len, const std::uint8_t* const* data,
            std::uint8_t* const* parity);
std::vector<Shard> encode(unsigned k, unsigned m, const std::vector<Shard>& data);

// Rebuilds the k data shards from a block of k + m slots, lost ones empty.
// None when fewer than k shards survive.
std::optional<std::vector<Shard>> decode(unsigned k, unsigned m,
                                         const std::vector<std::optional<Shard>>& shards);

}  // namespace rs_reference
