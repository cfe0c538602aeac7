// The building blocks of OPAQUE-3DH (RFC 9807) for suite 1, both roles.
//
// opaque.hpp composes these into what the daemon runs; both build on
// opaque_suite.hpp. They are public for
// two reasons: the RFC's test vectors fix inputs (credential identifiers of
// any length, identities left to default to the public keys) that the
// daemon's own interface never takes, and the viewer's half is needed by the
// fakes that log in to a host in tests. Random draws happen in the order the
// RFC lists them, so a scripted RandomSource reproduces the vectors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kova_rt/expected.hpp"
#include "kova_trust/opaque/opaque_suite.hpp"
#include "kova_trust/crypto/oprf.hpp"
#include "kova_trust/crypto/random.hpp"
#include "kova_trust/crypto/ristretto.hpp"

namespace kova_trust::opaque {

using ristretto::Element;
using ristretto::Scalar;
using Hash = std::array<std::uint8_t, 64>;
using Nonce = std::array<std::uint8_t, 32>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kEnvelopeSize = 96;
inline constexpr std::size_t kCredentialResponseSize = 192;
inline constexpr std::size_t kRegistrationResponseSize = 64;

// The two identities of a login; an absent one stands for the public key of
// its side, as RFC 9807 says.
struct Identities {
  std::optional<ByteView> client;
  std::optional<ByteView> server;

  static Identities of(const AccountContext& ids) { return {ByteView(ids.label), ByteView(ids.digest)}; }
};

// The server's long-term keys and OPRF seed, as parsed from a record's setup.
struct ServerKeys {
  Scalar private_key{};
  Element public_key{};
  Hash oprf_seed{};
  ~ServerKeys();
};

// RFC 9807 RegistrationRecord.
struct RegistrationRecord {
  Element client_public_key{};
  Hash masking_key{};
  std::array<std::uint8_t, kEnvelopeSize> envelope{};
  ~RegistrationRecord();

  std::array<std::uint8_t, kOpaqueFileSize> serialize() const;
  // None unless `file` is 192 bytes whose first 32 decode as an element.
  static std::optional<RegistrationRecord> parse(ByteView file);
};

// Parses a record's setup: OPRF seed, a canonical non-zero private key (whose
// public key is recomputed) and a decodable decoy public key.
[[nodiscard]] std::optional<ServerKeys> parse_setup(ByteView setup);

// DeriveDiffieHellmanKeyPair: RFC 9497 DeriveKeyPair of `seed` with the info
// "OPAQUE-DeriveDiffieHellmanKeyPair".
[[nodiscard]] std::expected<oprf::KeyPair, OpaqueError> derive_dh_key_pair(std::span<const std::uint8_t> seed);

// The per-credential OPRF key: DeriveKeyPair of HKDF-Expand(oprf_seed,
// credential_id || "OprfKey", 32) with the info "OPAQUE-DeriveKeyPair".
[[nodiscard]] std::expected<Scalar, OpaqueError> derive_oprf_key(ByteView oprf_seed, ByteView credential_id);

// Registration, client: blind the password.
struct RegistrationRequest {
  Scalar blind{};
  Element request{};
  ~RegistrationRequest();
};
[[nodiscard]] std::expected<RegistrationRequest, OpaqueError> create_registration_request(ByteView password,
                                                                                        RandomSource& random);

// Registration, server: evaluated element || server public key.
[[nodiscard]] std::expected<std::array<std::uint8_t, kRegistrationResponseSize>, OpaqueError>
create_registration_response(const Element& request, const Element& server_public_key, ByteView credential_id,
                             ByteView oprf_seed);

// Registration, client: unblind, stretch, and seal the envelope. Draws the
// envelope nonce.
struct RegistrationResult {
  RegistrationRecord record;
  Hash export_key{};
  ~RegistrationResult();
};
[[nodiscard]] std::expected<RegistrationResult, OpaqueError> finalize_registration_request(
    ByteView password, const Scalar& blind, ByteView response, const Identities& ids, const KeyStretch& stretch,
    RandomSource& random);

// Login, server: answers `ke1` for `record` (its credential identifier
// `credential_id`). Draws the masking nonce, the server nonce and the key-share
// seed, in that order.
struct ServerLoginResult {
  std::array<std::uint8_t, kOpaqueKe2Size> ke2{};
  Hash expected_client_mac{};
  Hash session_key{};
  ~ServerLoginResult();
};
[[nodiscard]] std::expected<ServerLoginResult, OpaqueError> server_login(const ServerKeys& keys,
                                                                       const RegistrationRecord& record,
                                                                       ByteView credential_id, ByteView ke1,
                                                                       const Identities& ids, ByteView context,
                                                                       RandomSource& random);

// Login, client (the viewer's side): KE1. Draws the blind, the client nonce
// and the key-share seed, in that order.
struct ClientLoginState {
  Scalar blind{};
  Scalar keyshare_private_key{};
  std::array<std::uint8_t, kOpaqueKe1Size> ke1{};
  ~ClientLoginState();
};
[[nodiscard]] std::expected<ClientLoginState, OpaqueError> client_start(ByteView password, RandomSource& random);

// Login, client: checks KE2 and returns KE3, or EnvelopeMismatch (wrong
// password or record), ServerMacMismatch or MalformedKe2.
struct ClientLoginResult {
  std::array<std::uint8_t, kOpaqueKe3Size> ke3{};
  Hash session_key{};
  Hash export_key{};
  ~ClientLoginResult();
};
[[nodiscard]] std::expected<ClientLoginResult, OpaqueError> client_finish(const ClientLoginState& state,
                                                                        ByteView password, ByteView ke2,
                                                                        const Identities& ids, ByteView context,
                                                                        const KeyStretch& stretch);

}  // namespace kova_trust::opaque
