// The two random sources of the trust code.
//
// Draws that must never be predictable across restarts (boot id, approval and
// session ids, administrator nonces and tokens) come from the operating
// system's source, and a failure there stops the process: nothing sensible can
// continue without it. Every other draw (nonces of sealed values, key
// generation) uses the crypto library's generator, whose failure is an
// ordinary error reported as "system random failed". Both sit behind
// `RandomSource` so that tests can script a failing or a fixed source.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kova_rt/expected.hpp"

namespace kova_trust {

// Why a source failed: the operating system's error number, or 0 when the
// source has none (the crypto library logs its own reason).
struct RandomFailure {
  int os_error = 0;
};

// A source of random bytes.
class RandomSource {
 public:
  virtual ~RandomSource() = default;

  // Fills all of `out`, or fails (then the contents of `out` are
  // unspecified). Safe to call from any thread.
  [[nodiscard]] virtual std::expected<void, RandomFailure> fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's source (getentropy, in chunks of at most 256 bytes).
RandomSource& os_random_source();

// The crypto library's generator (RAND_bytes).
RandomSource& system_random_source();

// Error of a draw from the crypto library's generator.
enum class RandomError : std::uint8_t {
  SystemRandomFailed,  // "system random failed"
};

std::string_view to_string(RandomError error);

// Fills `out` from `source`, treated as the operating system's source: a
// failure logs and aborts the process with "OS random source failed: " and the
// text of the source's error number. Never returns without having filled `out`.
void fill_os_random(std::span<std::uint8_t> out, RandomSource& source = os_random_source());

// Fills `out` from `source`, treated as the crypto library's generator; a
// failure gives `RandomError::SystemRandomFailed`.
[[nodiscard]] std::expected<void, RandomError> fill_system_random(std::span<std::uint8_t> out,
                                                                 RandomSource& source = system_random_source());

}  // namespace kova_trust
