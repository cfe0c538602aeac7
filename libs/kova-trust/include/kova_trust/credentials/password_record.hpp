// The stored form of the host password: the server-side OPAQUE record,
// encoded as a small protobuf message (`Record`) and sealed under the at-rest
// key in the secret-store entry "password.record". The password itself is
// never stored. An empty entry means that no password is set.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kova_trust/crypto/crypto.hpp"
#include "kova_trust/credentials/host_credentials.hpp"
#include "kova_trust/opaque/opaque.hpp"
#include "kova_trust/credentials/secret_store.hpp"

namespace kova_trust::password_record {

// `Record`: 1 suite (varint), 2 setup, 3 file, 4 credential_id (bytes), each
// written only when non-zero or non-empty, in field order. 346 bytes for a
// suite-1 record.
crypto::Bytes encode(const OpaqueRecord& record);

// Field 1 must be a varint and fields 2 to 4 length-delimited; other field
// numbers are skipped. Byte fields of another length than the record's, a
// truncated field or a wrong wire type give nullopt.
std::optional<OpaqueRecord> decode(crypto::ByteView bytes);

// Reads and opens the entry. A read error is returned as the store's error;
// an absent or empty entry, or one that does not open or decode, is no
// password (nullopt). A damaged entry is logged as a warning without any of
// its bytes.
[[nodiscard]] std::expected<std::optional<OpaqueRecord>, SecretStoreError> load(const SecretStore& store,
                                                                          const crypto::Aes256Gcm& at_rest_key);

// Reads the TOTP key from "totp.secret" by the same rules: absent, empty or
// unopenable leaves TOTP off (nullopt).
[[nodiscard]] std::expected<std::optional<crypto::SecretBytes>, SecretStoreError> load_totp_secret(
    const SecretStore& store, const crypto::Aes256Gcm& at_rest_key);

}  // namespace kova_trust::password_record

namespace kova_trust {

// Why the host password could not be set; the underlying reason is logged.
enum class PasswordWriteError : std::uint8_t {
  NoStore,             // "no secret store"
  TooLong,             // "password longer than 65,535 bytes"
  RegistrationFailed,  // "password registration failed"
  SealFailed,          // "seal failed"
  WriteFailed,         // "secret entry could not be written"
};

std::string_view to_string(PasswordWriteError error);

// Sets the host password: registers it with OPAQUE under the credentials'
// account context, seals the record under the at-rest key, replaces the
// "password.record" entry, then the in-memory slot. An empty password writes
// an empty entry and empties the slot. On any error both stay as they were.
// Runs one 64 MiB key stretch: call it from blocking work. Whole writes are
// serialised on the credentials.
[[nodiscard]] std::expected<void, PasswordWriteError> write_password_record(HostCredentials& credentials,
                                                                     crypto::ByteView password,
                                                                     RandomSource& random = system_random_source(),
                                                                     const KeyStretch& stretch = argon2id_stretch);

}  // namespace kova_trust
