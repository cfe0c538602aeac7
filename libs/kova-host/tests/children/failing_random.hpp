// A random source that always fails, for the paths that must stop cleanly
// when the OS random source does.
#pragma once

#include <cerrno>

#include "kova_trust/crypto/random.hpp"

namespace kova_host::test {

class FailingRandom final : public kova_trust::RandomSource {
 public:
  std::expected<void, kova_trust::RandomFailure> fill(std::span<std::uint8_t>) override {
    return std::unexpected(kova_trust::RandomFailure{EIO});
  }
};

}  // namespace kova_host::test
