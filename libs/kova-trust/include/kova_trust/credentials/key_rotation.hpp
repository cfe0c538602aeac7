// The key-rotation check of a viewer's device certificate: a record signed
// with the device's previous key that links it to the new one.
//
// A rotation is accepted only when the record is signed by the previous key
// over kRotationLabel, 0x00 and the record, and every field of the record
// matches the certificate and its issuer. The record's own validity window
// takes no part; the certificate's window is the caller's check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kova_rt/clock.hpp"
#include "kova_rt/expected.hpp"
#include "kova_trust/crypto/crypto.hpp"
#include "kova_trust/trust_error.hpp"

namespace kova_trust {

// The fields of a decoded certificate body that the check reads. Views into
// the caller's decoded message, which must outlive the call.
struct CertBodyView {
  std::string_view device_id;
  crypto::ByteView device_key;
  crypto::ByteView noise_key;
  std::uint64_t key_generation = 0;
  crypto::ByteView previous_key;
  crypto::ByteView rotation_body;
  crypto::ByteView rotation_sig;
};

// The signed rotation record (proto3, carried serialised in `rotation_body`).
struct KeyRotationBody {
  crypto::Bytes directory_key_id;     // 1
  std::string device_id;              // 2
  crypto::Bytes previous_device_key;  // 3
  crypto::Bytes previous_noise_key;   // 4
  crypto::Bytes new_device_key;       // 5
  crypto::Bytes new_noise_key;        // 6
  std::uint64_t generation = 0;       // 7
  std::uint64_t not_before_s = 0;     // 8
  std::uint64_t not_after_s = 0;      // 9

  // Decodes with proto3 rules: unknown fields skipped (groups nested at most
  // 100 deep), the last occurrence of a field wins; a known field with the
  // wrong wire type, a truncated field, a malformed varint, field number 0 or
  // a device_id that is not UTF-8 gives nullopt.
  static std::optional<KeyRotationBody> decode(crypto::ByteView bytes);
  // Serialises the non-default fields in field order.
  crypto::Bytes encode() const;
};

// A verified rotation.
struct KeyRotation {
  crypto::Bytes previous_device_key;
  crypto::Bytes previous_noise_key;
  std::uint64_t generation = 0;
};

// Checks the rotation of `body`, issued by the directory key `issuer_key_id`.
// No previous key and no rotation fields: nullopt. Errors: UnknownKey (rotation
// fields without a previous key, or a previous key that is not a P-256 SPKI),
// BadSignature (anything else that does not hold).
[[nodiscard]] std::expected<std::optional<KeyRotation>, TrustError> verify_key_rotation(
    const CertBodyView& body, crypto::ByteView issuer_key_id);

}  // namespace kova_trust

// Wall-clock readings of the certificate checks, in whole seconds since the
// UNIX epoch. The time always comes from the runtime's kova_rt::Clock, so
// tests set it instead of waiting for it.
namespace kova_trust::time {

// Truncated toward zero (1.5 s before the epoch gives -1). system_clock's
// range lies inside the signed 64-bit range of seconds: no saturation needed.
inline std::int64_t unix_seconds_signed(kova_rt::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The clock's wall time; 0 before 1970.
inline std::uint64_t unix_now_s(const kova_rt::Clock& clock) {
  const std::int64_t s = unix_seconds_signed(clock.wall_now());
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace kova_trust::time
