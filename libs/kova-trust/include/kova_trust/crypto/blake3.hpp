// BLAKE3: plain hash, keyed hash and a streaming hasher over the official C
// implementation (libs/kova-trust/blake3). The child IPC capability proof is a
// keyed hash; nothing else of the C library is reachable from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kova_trust::crypto {

inline constexpr std::size_t kBlake3KeyLength = 32;
inline constexpr std::size_t kBlake3OutLength = 32;

using Blake3Key = std::array<std::uint8_t, kBlake3KeyLength>;
using Blake3Digest = std::array<std::uint8_t, kBlake3OutLength>;

// Incremental hashing; feed with update(), read the output any number of
// times. Not thread-safe; cheap to copy (about 2 KB of state, no heap).
class Blake3Hasher {
 public:
  // Plain hash mode.
  Blake3Hasher();
  // Keyed hash mode.
  explicit Blake3Hasher(const Blake3Key& key);

  Blake3Hasher& update(std::span<const std::uint8_t> bytes);
  // The standard 32-byte output.
  [[nodiscard]] Blake3Digest finalize() const;
  // Extendable output: fills all of `out` (any length), from the start.
  void finalize(std::span<std::uint8_t> out) const;

 private:
  alignas(8) std::array<std::byte, 1920> state_;
};

[[nodiscard]] Blake3Digest blake3_hash(std::span<const std::uint8_t> bytes);
[[nodiscard]] Blake3Digest blake3_keyed_hash(const Blake3Key& key, std::span<const std::uint8_t> bytes);

}  // namespace kova_trust::crypto
