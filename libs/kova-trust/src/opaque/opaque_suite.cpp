// Suite 1's shared parts: error texts and the key-stretching functions.
#include "kova_trust/opaque/opaque_suite.hpp"

#include <sodium.h>

#include <algorithm>

#include "kova_trust/crypto/ristretto.hpp"
#include "wipe.hpp"

namespace kova_trust {
namespace {

// Both values feed the Argon2id computation, so changing either one changes the output for the
// same input, and results derived earlier stop matching. The memory figure is in KiB: 65536
// becomes 67,108,864 bytes once argon2id multiplies it by 1024.
constexpr std::uint32_t kArgon2Passes = 3;
constexpr std::uint32_t kArgon2MemoryKib = 65536;

using kova_trust::detail::wipe;

}  // namespace

std::string_view to_string(OpaqueError error) {
  switch (error) {
    case OpaqueError::MalformedKe1:
      return "malformed OPAQUE KE1";
    case OpaqueError::BadRecord:
      return "unusable OPAQUE record";
    case OpaqueError::FieldTooLong:
      return "OPAQUE identity or context longer than 65,535 bytes";
    case OpaqueError::KeyDerivationFailed:
      return "OPAQUE key derivation failed";
    case OpaqueError::PasswordTooLong:
      return "password longer than 65,535 bytes";
    case OpaqueError::SystemRandomFailed:
      return "system random failed";
    case OpaqueError::RngFailed:
      return "the system RNG never fails on supported platforms";
    case OpaqueError::KeyStretchFailed:
      return "key stretching failed";
    case OpaqueError::MalformedKe2:
      return "malformed OPAQUE KE2";
    case OpaqueError::EnvelopeMismatch:
      return "OPAQUE envelope does not verify";
    case OpaqueError::ServerMacMismatch:
      return "OPAQUE server MAC does not verify";
  }
  // Reached only by a value outside the listed enumerators, such as one cast from an integer.
  return "unknown OPAQUE error";
}

std::expected<void, OpaqueError> argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                          std::uint32_t passes, std::uint32_t memory_kib,
                                          std::span<std::uint8_t> out) {
  ristretto::ensure_sodium();
  // crypto_pwhash takes the salt as a bare pointer and reads exactly crypto_pwhash_SALTBYTES from
  // it, so a shorter span would be read past its end. The length has to be checked here.
  if (salt.size() != crypto_pwhash_SALTBYTES || out.size() < crypto_pwhash_BYTES_MIN) {
    return std::unexpected(OpaqueError::KeyStretchFailed);
  }
  // crypto_pwhash runs Argon2id version 0x13 with one lane; it allocates and
  // releases its working memory (memory_kib blocks of 1 KiB) for this call.
  const int rc = crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(password.data()), password.size(),
                               salt.data(), passes, std::size_t{memory_kib} * 1024, crypto_pwhash_ALG_ARGON2ID13);
  // A non-zero result can mean that the working memory could not be allocated. The output is
  // zeroed so that a caller who overlooks the error holds no partly written key material.
  if (rc != 0) {
    wipe(out);
    return std::unexpected(OpaqueError::KeyStretchFailed);
  }
  return {};
}

std::expected<void, OpaqueError> argon2id_stretch(std::span<const std::uint8_t, 64> input,
                                                  std::span<std::uint8_t, 64> out) {
  // The salt is constant, so the result depends on the input alone and repeats from call to call.
  // Its 16 bytes meet the exact length argon2id demands.
  static constexpr std::array<std::uint8_t, 16> kZeroSalt{};
  return argon2id(input, kZeroSalt, kArgon2Passes, kArgon2MemoryKib, out);
}

// Has the signature of argon2id_stretch but copies the 64 bytes unchanged, adds no work factor and
// cannot fail.
std::expected<void, OpaqueError> identity_stretch(std::span<const std::uint8_t, 64> input,
                                                  std::span<std::uint8_t, 64> out) {
  std::copy(input.begin(), input.end(), out.begin());
  return {};
}

std::expected<void, RandomError> rng_fill(std::span<std::uint8_t> out) { return fill_system_random(out); }

}  // namespace kova_trust
