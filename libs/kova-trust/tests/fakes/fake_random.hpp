// Scripted random sources for tests: one that always fails with a given error,
// one that counts up from a seed so that draws are reproducible.
#pragma once

#include <cerrno>
#include <cstdint>

#include "kova_trust/crypto/random.hpp"

namespace kova_trust::testing {

class FailingRandomSource final : public RandomSource {
 public:
  explicit FailingRandomSource(int os_error = EIO) : error_{os_error} {}
  std::expected<void, RandomFailure> fill(std::span<std::uint8_t>) override {
    ++calls;
    return std::unexpected(error_);
  }
  int calls = 0;

 private:
  RandomFailure error_;
};

class CountingRandomSource final : public RandomSource {
 public:
  explicit CountingRandomSource(std::uint8_t seed = 0) : next_(seed) {}
  std::expected<void, RandomFailure> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return {};
  }

 private:
  std::uint8_t next_;
};

}  // namespace kova_trust::testing
