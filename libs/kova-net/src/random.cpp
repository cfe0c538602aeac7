/*
 * Splits random data by need: random_bytes32 hands a source's failure on as an error, while
 * fill_nonsecret and random_u64 go on without the source, using SplitMix64 from a seed.
 */
#include "kova_net/random.hpp"

#include <chrono>

namespace kova_net {

std::string_view to_string(RandomError e) {
  switch (e) {
    case RandomError::Unavailable:
      return "system random source unavailable; refusing to make a secret without it";
  }
  return "system random source unavailable; refusing to make a secret without it";
}

std::uint64_t SplitMix64::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t wall_clock_seed() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before the epoch counts below zero; that becomes seed 0 instead of wrapping to a
  // huge number.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

void fill_nonsecret(std::span<std::uint8_t> out, RandomSource& source, std::uint64_t fallback_seed) {
  if (source.fill(out)) return;
  SplitMix64 gen(fallback_seed);
  // One generator step per byte, of which the low byte is kept. This overwrites whatever a failed
  // fill left behind.
  for (auto& b : out) b = static_cast<std::uint8_t>(gen.next());
}

std::uint64_t random_u64(RandomSource& source) {
  std::array<std::uint8_t, 8> b{};
  fill_nonsecret(b, source, wall_clock_seed());
  std::uint64_t v = 0;
  // b[0] ends up lowest on any host: bytes 01 02 followed by zeros give 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

std::expected<std::array<std::uint8_t, 32>, RandomError> random_bytes32(RandomSource& source) {
  std::array<std::uint8_t, 32> b{};
  if (!source.fill(b)) return std::unexpected(RandomError::Unavailable);
  return b;
}

}  // namespace kova_net
