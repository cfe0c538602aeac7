/*
 * Builds a product table and an inverse table once, on first use, and does all later field
 * arithmetic by lookup. Encoding adds each data shard, times its coefficient, into each parity
 * shard. Decoding takes k surviving rows of the same matrix, inverts them and applies the inverse
 * to the surviving shards. Addition in this field is XOR, so adding and subtracting are both ^=.
 */
#include "rs_reference.hpp"

#include <array>
#include <stdexcept>

namespace rs_reference {

namespace {

// Shift and add, reducing x as soon as it reaches bit 8 so that it stays a byte: 0x80 times 2
// doubles to 0x100, which reduces to 0x1D.
std::uint8_t slow_mul(std::uint8_t a, std::uint8_t b) {
  unsigned x = a, y = b, r = 0;
  while (y) {
    if (y & 1) r ^= x;
    y >>= 1;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<std::uint8_t>(r);
}

struct Tables {
  std::array<std::array<std::uint8_t, 256>, 256> mul{};
  std::array<std::uint8_t, 256> inv{};
  Tables() {
    for (unsigned a = 0; a < 256; ++a)
      for (unsigned b = 0; b < 256; ++b) {
        mul[a][b] = slow_mul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
        // Each nonzero a meets exactly one such b; inv[0] stays 0, as no product with zero is 1.
        if (mul[a][b] == 1) inv[a] = static_cast<std::uint8_t>(b);
      }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

std::uint8_t mul(std::uint8_t a, std::uint8_t b) { return tables().mul[a][b]; }
std::uint8_t inv(std::uint8_t a) { return tables().inv[a]; }

// Needs j < k, so that k + i never equals j, and k + m <= 256, so that the cast cuts nothing. For
// k = 4, i = 1, j = 2 it is inv(5 ^ 2) = inv(7).
std::uint8_t coefficient(unsigned k, unsigned i, unsigned j) {
  return inv(static_cast<std::uint8_t>((k + i) ^ j));
}

void encode(unsigned k, unsigned m, std::size_t len, const std::uint8_t* const* data,
            std::uint8_t* const* parity) {
  const auto& t = tables();
  for (unsigned i = 0; i < m; ++i) {
    std::uint8_t* out = parity[i];
    for (std::size_t b = 0; b < len; ++b) out[b] = 0;
    for (unsigned j = 0; j < k; ++j) {
      const auto& row = t.mul[coefficient(k, i, j)];
      const std::uint8_t* in = data[j];
      for (std::size_t b = 0; b < len; ++b) out[b] ^= row[in[b]];
    }
  }
}

std::vector<Shard> encode(unsigned k, unsigned m, const std::vector<Shard>& data) {
  if (data.size() != k) throw std::invalid_argument("rs_reference::encode: k data shards");
  // The first shard sets the length for all; the others must match it, since the pointer version
  // reads len bytes from each.
  const std::size_t len = k ? data[0].size() : 0;
  std::vector<Shard> parity(m, Shard(len));
  std::vector<const std::uint8_t*> in;
  std::vector<std::uint8_t*> out;
  for (const auto& d : data) in.push_back(d.data());
  for (auto& p : parity) out.push_back(p.data());
  encode(k, m, len, in.data(), out.data());
  return parity;
}

std::optional<std::vector<Shard>> decode(unsigned k, unsigned m,
                                         const std::vector<std::optional<Shard>>& shards) {
  if (shards.size() != k + m) return std::nullopt;
  // The first k surviving rows of the generator matrix (identity over Cauchy).
  std::vector<unsigned> rows;
  for (unsigned r = 0; r < k + m && rows.size() < k; ++r)
    if (shards[r]) rows.push_back(r);
  if (rows.size() < k) return std::nullopt;
  const std::size_t len = shards[rows[0]]->size();
  // a | identity, reduced to identity | a^-1.
  std::vector<std::vector<std::uint8_t>> a(k, std::vector<std::uint8_t>(2 * k, 0));
  for (unsigned r = 0; r < k; ++r) {
    for (unsigned c = 0; c < k; ++c)
      a[r][c] = rows[r] < k ? (rows[r] == c ? 1 : 0) : coefficient(k, rows[r] - k, c);
    a[r][k + r] = 1;
  }
  for (unsigned c = 0; c < k; ++c) {
    unsigned p = c;
    while (p < k && a[p][c] == 0) ++p;
    if (p == k) return std::nullopt;  // singular: the code would be broken
    // Whole rows are swapped, right half included, so the inverse follows along.
    std::swap(a[p], a[c]);
    const std::uint8_t s = inv(a[c][c]);
    for (auto& v : a[c]) v = mul(v, s);
    for (unsigned r = 0; r < k; ++r) {
      if (r == c || a[r][c] == 0) continue;
      // Copied out because the loop clears a[r][c] on reaching x == c, while later columns still
      // need the factor.
      const std::uint8_t f = a[r][c];
      for (unsigned x = 0; x < 2 * k; ++x) a[r][x] ^= mul(f, a[c][x]);
    }
  }
  std::vector<Shard> out(k, Shard(len, 0));
  for (unsigned d = 0; d < k; ++d)
    for (unsigned r = 0; r < k; ++r) {
      // Column r of the inverse belongs to the r-th survivor, shard rows[r], not to shard r.
      const std::uint8_t f = a[d][k + r];
      if (f == 0) continue;
      const Shard& src = *shards[rows[r]];
      for (std::size_t b = 0; b < len; ++b) out[d][b] ^= mul(f, src[b]);
    }
  return out;
}

}  // namespace rs_reference
