// Scripted random sources for tests: one that always fails with a given text,
// one that counts up from a seed so that draws are reproducible.
#pragma once

#include <cstdint>
#include <string>

#include "kova_trust/crypto/random.hpp"

namespace kova_trust::testing {

class FailingRandomSource final : public RandomSource {
 public:
  explicit FailingRandomSource(std::string error = "scripted failure") : error_(std::move(error)) {}
  std::expected<void, std::string> fill(std::span<std::uint8_t>) override {
    ++calls;
    return std::unexpected(error_);
  }
  int calls = 0;

 private:
  std::string error_;
};

class CountingRandomSource final : public RandomSource {
 public:
  explicit CountingRandomSource(std::uint8_t seed = 0) : next_(seed) {}
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return {};
  }

 private:
  std::uint8_t next_;
};

}  // namespace kova_trust::testing
