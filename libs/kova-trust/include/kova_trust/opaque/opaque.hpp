// OPAQUE password login (RFC 9807), server side, suite 1.
//
// The host password never reaches the daemon in a form it could test guesses
// against: a viewer proves knowledge of it through OPAQUE-3DH, with the
// RFC 9497 OPRF on ristretto255-SHA512, HKDF-SHA-512, HMAC-SHA-512 and
// Argon2id as key-stretching function. This header is what the session and
// the password-record writer use: registration (the daemon plays both roles
// when the password is set), the login step from KE1 to KE2 and the check of
// KE3. The protocol's building blocks, including the client side that
// viewers run, are in opaque_protocol.hpp; what both share is in
// opaque_suite.hpp.
//
// Every login is bound to a context (the session's authentication digest) and
// to the account context's two identities; an empty record slot is answered
// with a decoy of the same form, so an unset secret shows only as a failed
// KE3.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kova_rt/expected.hpp"
#include "kova_trust/crypto/random.hpp"
#include "kova_trust/opaque/opaque_suite.hpp"

namespace kova_trust {

// The stored server state of one secret. `setup` and `file` hold secrets
// (the OPRF seed and the server's private key); they are wiped when the
// record is destroyed.
struct OpaqueRecord {
  // Registration writes 1; a login treats any other value as no record.
  std::uint32_t suite = kOpaqueSuite;
  // OPRF seed (64), server private key (32), decoy public key (32).
  std::array<std::uint8_t, kOpaqueSetupSize> setup{};
  // RFC 9807 registration record: client public key (32), masking key (64),
  // envelope nonce (32), envelope tag (64).
  std::array<std::uint8_t, kOpaqueFileSize> file{};
  // RFC 9807 credential identifier, sent to the viewer in OpaqueStart.
  std::array<std::uint8_t, kOpaqueCredentialIdSize> credential_id{};

  OpaqueRecord() = default;
  OpaqueRecord(const OpaqueRecord&) = default;
  OpaqueRecord& operator=(const OpaqueRecord&) = default;
  ~OpaqueRecord();
};

// What the session keeps between KE2 and KE3. Both values are wiped by
// opaque_server_finish, whatever its result, and on destruction.
struct LoginState {
  std::array<std::uint8_t, kOpaqueHashSize> expected_client_mac{};
  std::array<std::uint8_t, kOpaqueHashSize> session_key{};
  // Set by a successful login step, cleared by the check: a state that was
  // checked once (and so holds zeros) accepts no KE3.
  bool armed = false;

  // Move-only: a copy would be a second state that accepts the same KE3.
  // A moved-from state is wiped and accepts none.
  LoginState() = default;
  LoginState(const LoginState&) = delete;
  LoginState& operator=(const LoginState&) = delete;
  LoginState(LoginState&& other) noexcept;
  LoginState& operator=(LoginState&& other) noexcept;
  ~LoginState();
  void wipe();
};

struct LoginStart {
  std::array<std::uint8_t, kOpaqueKe2Size> ke2{};
  std::array<std::uint8_t, kOpaqueCredentialIdSize> credential_id{};
  LoginState state;
};

// Registration: runs the client's and the server's registration steps back to
// back and returns the record of `password` under `ids`. Costs one run of
// `stretch` (64 MiB of Argon2id in production): call it from blocking work,
// never from an async worker (see opaque_server_core_async).
[[nodiscard]] std::expected<OpaqueRecord, OpaqueError> opaque_server_core(
    std::span<const std::uint8_t> password, const AccountContext& ids, RandomSource& random = system_random_source(),
    const KeyStretch& stretch = argon2id_stretch);

// Login step, KE1 to KE2. `record` is the method's slot (none, or a suite
// other than 1, runs the decoy). Only the first 96 bytes of `ke1` are read.
// Every error means the same to the session: a malformed KE1.
[[nodiscard]] std::expected<LoginStart, OpaqueError> opaque_server_login(const std::optional<OpaqueRecord>& record,
                                                                       std::span<const std::uint8_t> ke1,
                                                                       const AccountContext& ids,
                                                                       std::span<const std::uint8_t> context,
                                                                       RandomSource& random = system_random_source());

// KE3 check: true when the first 64 bytes of `ke3` equal the expected client
// MAC (constant time); a shorter KE3 fails. Wipes `state` in every case.
[[nodiscard]] bool opaque_server_finish(LoginState& state, std::span<const std::uint8_t> ke3);

}  // namespace kova_trust
