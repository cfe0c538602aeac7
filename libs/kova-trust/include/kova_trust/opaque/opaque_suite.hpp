// OPAQUE suite 1 as both roles share it: message sizes, errors, the
// key-stretching function and the account context used as identities.
// opaque_protocol.hpp (the RFC 9807 blocks) and opaque.hpp (what the daemon
// runs) both build on this header; neither includes the other's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "kova_rt/expected.hpp"
#include "kova_trust/crypto/digests.hpp"
#include "kova_trust/crypto/random.hpp"

namespace kova_trust {

// The only configuration; travels as `suite` in OpaqueInit and OpaqueStart.
inline constexpr std::uint32_t kOpaqueSuite = 1;

inline constexpr std::size_t kOpaqueKe1Size = 96;
inline constexpr std::size_t kOpaqueKe2Size = 320;
inline constexpr std::size_t kOpaqueKe3Size = 64;
inline constexpr std::size_t kOpaqueSetupSize = 128;
inline constexpr std::size_t kOpaqueFileSize = 192;
inline constexpr std::size_t kOpaqueCredentialIdSize = 16;
inline constexpr std::size_t kOpaqueHashSize = 64;
// The OPRF finalization prefixes the password with a 2-byte length.
inline constexpr std::size_t kOpaqueMaxPasswordSize = 65535;
// Identities and the context are framed with 2-byte lengths.
inline constexpr std::size_t kOpaqueMaxFieldSize = 65535;

enum class OpaqueError : std::uint8_t {
  MalformedKe1,        // "malformed OPAQUE KE1"
  BadRecord,           // "unusable OPAQUE record"
  FieldTooLong,        // "OPAQUE identity or context longer than 65,535 bytes"
  KeyDerivationFailed, // "OPAQUE key derivation failed"
  PasswordTooLong,     // "password longer than 65,535 bytes"
  SystemRandomFailed,  // "system random failed"
  RngFailed,           // "the system RNG never fails on supported platforms"
  KeyStretchFailed,    // "key stretching failed"
  MalformedKe2,        // "malformed OPAQUE KE2"
  EnvelopeMismatch,    // "OPAQUE envelope does not verify"
  ServerMacMismatch,   // "OPAQUE server MAC does not verify"
};

std::string_view to_string(OpaqueError error);

// The key-stretching function: 64 bytes of OPRF output in, 64 bytes out.
// Injectable so that RFC 9807's vectors (which use the identity function) can
// be reproduced; production always uses argon2id_stretch.
using KeyStretch =
    std::function<std::expected<void, OpaqueError>(std::span<const std::uint8_t, 64>, std::span<std::uint8_t, 64>)>;

// Argon2id (RFC 9106), version 0x13, with `passes` passes over `memory_kib`
// KiB, one lane, no secret and no associated data; `salt` must be 16 bytes.
// The output length is `out.size()` (at least 16 bytes). KeyStretchFailed
// when the parameters are refused or the memory cannot be had.
[[nodiscard]] std::expected<void, OpaqueError> argon2id(std::span<const std::uint8_t> password,
                                                       std::span<const std::uint8_t> salt, std::uint32_t passes,
                                                       std::uint32_t memory_kib, std::span<std::uint8_t> out);

// Suite 1's stretching: Argon2id, 3 passes, 65,536 KiB, 16 zero bytes of salt.
[[nodiscard]] std::expected<void, OpaqueError> argon2id_stretch(std::span<const std::uint8_t, 64> input,
                                                               std::span<std::uint8_t, 64> out);

// The identity function of RFC 9807's test vectors, for tests only: a record
// made with it can be attacked offline without any memory-hard work.
[[nodiscard]] std::expected<void, OpaqueError> identity_stretch(std::span<const std::uint8_t, 64> input,
                                                               std::span<std::uint8_t, 64> out);

// Fills `out` from the crypto library's generator: the random source OPAQUE
// uses unless a test injects another.
[[nodiscard]] std::expected<void, RandomError> rng_fill(std::span<std::uint8_t> out);

// The identities of every login and registration come from
// crypto::account_context (digests.hpp): its 15-byte label is the client
// identity, the SHA-256 of the host's SubjectPublicKeyInfo the server
// identity. A record registered under one device key therefore stops
// verifying when the key changes.
using crypto::AccountContext;

}  // namespace kova_trust
