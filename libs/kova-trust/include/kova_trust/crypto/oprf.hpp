// The oblivious pseudorandom function of RFC 9497, suite ristretto255-SHA512,
// in base mode (mode 0x00: neither verifiable nor partially oblivious).
//
// OPAQUE runs the client's and the server's halves: the client hashes its
// input to the group and blinds it, the server multiplies by its key without
// learning the input, and the client unblinds and hashes the result. The
// functions that take a blind explicitly exist so that the published vectors
// can be reproduced; the others draw it from a RandomSource.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "kova_rt/expected.hpp"
#include "kova_trust/crypto/random.hpp"
#include "kova_trust/crypto/ristretto.hpp"

namespace kova_trust::oprf {

using ristretto::Element;
using ristretto::Scalar;
using Output = std::array<std::uint8_t, 64>;

enum class OprfError : std::uint8_t {
  DeriveKeyPairFailed,  // "OPRF key derivation failed"
  InvalidInput,         // "OPRF input hashes to the identity element"
  InputTooLong,         // "OPRF input longer than 65,535 bytes"
  InvalidElement,       // "invalid OPRF element"
  RandomFailed,         // "the system RNG never fails on supported platforms"
};

std::string_view to_string(OprfError error);

// "OPRFV1-" || 0x00 || "-ristretto255-SHA512": the context string of the suite
// in base mode, on which every domain-separation tag below is built.
std::span<const std::uint8_t> context_string();

// The private key is wiped when the pair is destroyed.
struct KeyPair {
  Scalar private_key;
  Element public_key;
  ~KeyPair();
};

// RFC 9497 DeriveKeyPair: HashToScalar(seed || I2OSP(len(info), 2) || info ||
// I2OSP(counter, 1)) under "DeriveKeyPair" || context, for counters 0 to 255
// until the scalar is non-zero. Fails when `info` is over 65,535 bytes or no
// counter gives a non-zero scalar.
[[nodiscard]] std::expected<KeyPair, OprfError> derive_key_pair(std::span<const std::uint8_t> seed,
                                                               std::span<const std::uint8_t> info);

// RFC 9497 RandomScalar: 64 bytes from `random` reduced modulo the group
// order, drawn again while the result is zero.
[[nodiscard]] std::expected<Scalar, OprfError> random_scalar(RandomSource& random);

// HashToGroup(input) under "HashToGroup-" || context; fails for the identity.
[[nodiscard]] std::expected<Element, OprfError> hash_to_group(std::span<const std::uint8_t> input);

// blind * HashToGroup(input).
[[nodiscard]] std::expected<Element, OprfError> blind_with(std::span<const std::uint8_t> input, const Scalar& blind);

struct Blinded {
  Scalar blind;
  Element blinded_element;
  ~Blinded();
};

// Blind with a scalar drawn by random_scalar.
[[nodiscard]] std::expected<Blinded, OprfError> blind(std::span<const std::uint8_t> input, RandomSource& random);

// private_key * blinded_element; fails for an invalid or identity element.
[[nodiscard]] std::expected<Element, OprfError> blind_evaluate(const Scalar& private_key,
                                                              const Element& blinded_element);

// Unblinds `evaluated` and hashes: SHA-512(I2OSP(len(input), 2) || input ||
// I2OSP(32, 2) || unblinded || "Finalize"). Fails for an input over 65,535
// bytes and for an invalid or identity element.
[[nodiscard]] std::expected<Output, OprfError> finalize(std::span<const std::uint8_t> input, const Scalar& blind,
                                                       const Element& evaluated);

}  // namespace kova_trust::oprf
