#include "fresh_key.hpp"

#include "kova_trust/crypto/random.hpp"
#include "kova_trust/trust_error.hpp"

namespace kova_session::detail {

namespace {
// Two failures in a row mean the source is broken; a collision of 16 random
// bytes never happens with a working one, so a few in a row mean the same.
constexpr int kDraws = 4;
}  // namespace

std::expected<void, ErrorKind> draw_fresh_key(kova_trust::RandomSource& random, std::span<std::uint8_t> out,
                                              const std::function<bool(std::span<const std::uint8_t>)>& taken) {
  int failures = 0;
  for (int draw = 0; draw < kDraws && failures < 2; ++draw) {
    if (!kova_trust::fill_system_random(out, random)) {
      ++failures;
      continue;
    }
    failures = 0;
    if (!taken(out)) return {};
  }
  return std::unexpected(ErrorKind::internal(kova_trust::TrustError::key_store("system random failed").message()));
}

}  // namespace kova_session::detail
