// ristretto255 on libsodium, with the identity and canonical-scalar checks.
#include "kova_trust/crypto/ristretto.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "kova_trust/crypto/expand_message.hpp"

namespace kova_trust::ristretto {

namespace {

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr Scalar kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

}  // namespace

// The function-local static runs its lambda once, even when several threads arrive together, so
// later calls cost only a check. The group functions below call this first, which spares their
// callers a set-up step.
void ensure_sodium() {
  static const bool ready = [] {
    // sodium_init returns 1 when already initialised; only -1 is a failure,
    // and without it no group operation can be trusted.
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

// The identity's canonical encoding is 32 zero bytes, so comparing bytes is enough and no point
// arithmetic is needed.
bool is_identity(const Element& element) { return sodium_is_zero(element.data(), element.size()) == 1; }

// Yields an element only for a canonical encoding of the right length. All zeros is a valid
// encoding of the identity, so libsodium's check lets it through and it needs the separate test,
// which allow_identity turns off.
std::optional<Element> decode(std::span<const std::uint8_t> bytes, bool allow_identity) {
  ensure_sodium();
  if (bytes.size() != kElementSize) return std::nullopt;
  Element element;
  std::copy(bytes.begin(), bytes.end(), element.begin());
  if (crypto_core_ristretto255_is_valid_point(element.data()) != 1) return std::nullopt;
  if (!allow_identity && is_identity(element)) return std::nullopt;
  return element;
}

// Accepts values strictly below L, so L itself (first byte 0xed) fails while L - 1 (first byte
// 0xec) passes. Zero passes too, and a caller that must exclude it also needs is_zero.
bool is_canonical_scalar(std::span<const std::uint8_t> bytes) {
  // The length test must come first, because the comparison reads kScalarSize bytes whatever the
  // span holds.
  if (bytes.size() != kScalarSize) return false;
  // sodium_compare reads both as little-endian numbers in constant time.
  return sodium_compare(bytes.data(), kOrder.data(), kScalarSize) == -1;
}

bool is_zero(const Scalar& scalar) { return sodium_is_zero(scalar.data(), scalar.size()) == 1; }

Scalar reduce(std::span<const std::uint8_t, kWideScalarSize> wide) {
  ensure_sodium();
  // libsodium's reduce takes a writable copy internally; it only reads `wide`.
  Scalar out;
  crypto_core_ristretto255_scalar_reduce(out.data(), wide.data());
  return out;
}

Element from_uniform_bytes(std::span<const std::uint8_t, kWideScalarSize> uniform) {
  ensure_sodium();
  Element out;
  crypto_core_ristretto255_from_hash(out.data(), uniform.data());
  return out;
}

std::optional<Element> mul_base(const Scalar& scalar) {
  ensure_sodium();
  Element out;
  // libsodium reports an error when the product is the identity, so a zero scalar gives nullopt.
  if (crypto_scalarmult_ristretto255_base(out.data(), scalar.data()) != 0) return std::nullopt;
  return out;
}

std::optional<Element> mul(const Scalar& scalar, const Element& element) {
  ensure_sodium();
  Element out;
  // Fails for an invalid element encoding and also when the product is the identity.
  if (crypto_scalarmult_ristretto255(out.data(), scalar.data(), element.data()) != 0) return std::nullopt;
  return out;
}

std::optional<Element> add(const Element& element, const Element& other) {
  ensure_sodium();
  Element out;
  // Fails only on an invalid operand; a sum equal to the identity is returned as a normal element.
  if (crypto_core_ristretto255_add(out.data(), element.data(), other.data()) != 0) return std::nullopt;
  return out;
}

std::optional<Scalar> invert(const Scalar& scalar) {
  ensure_sodium();
  Scalar out;
  // Zero has no inverse and gives nullopt.
  if (crypto_core_ristretto255_scalar_invert(out.data(), scalar.data()) != 0) return std::nullopt;
  return out;
}

std::optional<Element> hash_to_group(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> dst) {
  std::array<std::uint8_t, kWideScalarSize> uniform;
  if (!expand_message_xmd_sha512(msg, dst, std::span<std::uint8_t>(uniform))) return std::nullopt;
  Element out = from_uniform_bytes(uniform);
  // sodium_memzero is not optimised away, as a plain memset on a dying array may be.
  sodium_memzero(uniform.data(), uniform.size());
  return out;
}

std::optional<Scalar> hash_to_scalar(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> dst) {
  std::array<std::uint8_t, kWideScalarSize> uniform;
  if (!expand_message_xmd_sha512(msg, dst, std::span<std::uint8_t>(uniform))) return std::nullopt;
  Scalar out = reduce(uniform);
  sodium_memzero(uniform.data(), uniform.size());
  return out;
}

}  // namespace kova_trust::ristretto
