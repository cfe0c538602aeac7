// Digests that bind session data to a fixed label of this system: the key
// digest and fingerprint of a P-256 key, the grant id that names a device
// grant, the authentication digest that ties a password login to its TLS
// session, and the account context of a login.
//
// The labels are shared with viewers and the directory; changing one breaks
// every peer and every stored grant. None of these can fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kova_trust/crypto/crypto.hpp"

namespace kova_trust::crypto {

// Signed message of a key rotation: label, 0x00, rotation body.
inline constexpr std::string_view kRotationLabel = "kova-rotation-v1";
// Grant id: SHA-256 of label, 0x00, key bytes.
inline constexpr std::string_view kGrantIdLabel = "kova-grant-id-v1";
// Authentication digest: label and 0x00 start the result.
inline constexpr std::string_view kAuthLabel = "kova-auth-v1";
// Account context of a login (no terminating zero).
inline constexpr std::string_view kAccountLabel = "kova-account-v1";

using GrantId = std::array<std::uint8_t, 16>;
using AuthDigest = std::array<std::uint8_t, 45>;
using KeyFingerprint = std::array<std::uint8_t, 10>;

// A new buffer holding `label` then `first`.
Bytes labelled_message(ByteView label, ByteView first);
// A new buffer holding `label`, `first`, then `second`.
Bytes labelled_message(ByteView label, ByteView first, ByteView second);

// The point of a P-256 SubjectPublicKeyInfo: the last 65 bytes when `spki` is
// exactly 91 bytes, starts with the P-256 header and continues with 0x04.
std::optional<P256Point> spki_p256_point(ByteView spki);

// SHA-256 over the SPKI bytes.
Sha256Digest key_digest(ByteView spki);
// The first 10 bytes of the key digest.
KeyFingerprint key_fingerprint(ByteView spki);

// First 16 bytes of SHA-256(kGrantIdLabel, 0x00, key).
GrantId grant_id(ByteView key);

// kAuthLabel, 0x00, then SHA-256 over the transcript of five length-prefixed
// fields (4-byte big-endian lengths): `a`, SHA-256(b), SHA-256(c), `d` and `e`
// as 4-byte big-endian values. 45 bytes. A login's context takes the TLS
// exporter value as `a`, the host's SPKI as `b` (the one host value a viewer
// knows, as in the account context), the viewer key as `c`, the session
// purpose and the method.
AuthDigest auth_digest(ByteView a, ByteView b, ByteView c, std::uint32_t d, std::uint32_t e);

// The account context of a login over the host's SPKI: the 15-byte label and
// SHA-256 of the input, as two owned buffers.
struct AccountContext {
  Bytes label;
  Bytes digest;
};
AccountContext account_context(ByteView spki);

}  // namespace kova_trust::crypto
