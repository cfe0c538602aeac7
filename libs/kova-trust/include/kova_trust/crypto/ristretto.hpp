// The ristretto255 group (RFC 9496) as OPAQUE uses it.
//
// libsodium supplies the arithmetic; this header adds the checks that the
// login code relies on and that libsodium leaves to its caller: the identity
// element is refused wherever a peer's element is read, and stored scalars
// must be canonical (below the group order) and non-zero. Elements and scalars
// travel as their 32-byte encodings; scalars are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kova_trust::ristretto {

inline constexpr std::size_t kElementSize = 32;
inline constexpr std::size_t kScalarSize = 32;
inline constexpr std::size_t kWideScalarSize = 64;

using Element = std::array<std::uint8_t, kElementSize>;
using Scalar = std::array<std::uint8_t, kScalarSize>;

// Makes sure libsodium is initialised; every function below calls it, so
// callers need not.
void ensure_sodium();

// True for the identity's encoding (32 zero bytes); constant time.
bool is_identity(const Element& element);

// The element encoded by `bytes`, which must be exactly 32 bytes of a
// canonical encoding; the identity is accepted only when `allow_identity`.
std::optional<Element> decode(std::span<const std::uint8_t> bytes, bool allow_identity = false);

// True when `bytes` is 32 bytes encoding an integer below the group order
// (constant time). Zero is canonical; see `is_zero`.
bool is_canonical_scalar(std::span<const std::uint8_t> bytes);

// True for the zero scalar; constant time.
bool is_zero(const Scalar& scalar);

// 64 bytes read as a little-endian integer and reduced modulo the group order.
Scalar reduce(std::span<const std::uint8_t, kWideScalarSize> wide);

// RFC 9496 element derivation from 64 uniform bytes.
Element from_uniform_bytes(std::span<const std::uint8_t, kWideScalarSize> uniform);

// scalar * B; none when the result is the identity (a zero scalar).
std::optional<Element> mul_base(const Scalar& scalar);

// scalar * element; none when the result is the identity or `element` is not
// a valid encoding.
std::optional<Element> mul(const Scalar& scalar, const Element& element);

// element + other; none when either is not a valid encoding.
std::optional<Element> add(const Element& element, const Element& other);

// 1 / scalar modulo the group order; none for zero.
std::optional<Scalar> invert(const Scalar& scalar);

// Hashes `msg` to the group: expand_message_xmd with SHA-512 to 64 bytes
// under `dst`, then the element derivation. None when `dst` is over 255 bytes.
std::optional<Element> hash_to_group(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> dst);

// Hashes `msg` to a scalar: expand_message_xmd with SHA-512 to 64 bytes under
// `dst`, reduced modulo the group order. None when `dst` is over 255 bytes.
std::optional<Scalar> hash_to_scalar(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> dst);

}  // namespace kova_trust::ristretto
