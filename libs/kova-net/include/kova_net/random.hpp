// Random sources of the path layer.
//
// Values come from the operating system's entropy source. When it fails, a
// SplitMix64 stream seeded from the wall clock stands in, but only for values
// whose guessing costs nothing (transaction ids, tie-breakers, nonces):
// `random_u64` and `fill_nonsecret`. A clock-seeded stream is predictable, so
// anything that becomes a key, password or token (`random_bytes32`, the input
// of ICE credentials) fails instead.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "kova_rt/expected.hpp"

namespace kova_net {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of `out`; false when the source failed (contents unspecified).
  [[nodiscard]] virtual bool fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's entropy source (getrandom). Thread-safe.
RandomSource& os_random();

enum class RandomError : std::uint8_t {
  Unavailable,  // "system random source unavailable; refusing to make a secret without it"
};
std::string_view to_string(RandomError e);

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();

 private:
  std::uint64_t state_;
};

// Nanoseconds since the Unix epoch by the wall clock, 0 before the epoch.
std::uint64_t wall_clock_seed();

// Non-secret bytes: the source, or on its failure the low bytes of successive
// SplitMix64 outputs seeded with `fallback_seed`.
void fill_nonsecret(std::span<std::uint8_t> out, RandomSource& source, std::uint64_t fallback_seed);

// 64 non-secret random bits (little-endian over the drawn bytes).
std::uint64_t random_u64(RandomSource& source = os_random());

// 32 bytes for secrets (ICE credentials); never from the clock fallback.
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, RandomError> random_bytes32(
    RandomSource& source = os_random());

}  // namespace kova_net
