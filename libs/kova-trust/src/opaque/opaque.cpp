// OPAQUE suite 1, server side: registration, login step, KE3 check.
#include "kova_trust/opaque/opaque.hpp"

#include <sodium.h>

#include <algorithm>

#include "kova_trust/crypto/crypto.hpp"
#include "kova_trust/opaque/opaque_protocol.hpp"
#include "wipe.hpp"

namespace kova_trust {

namespace {

using kova_trust::detail::wipe;

// out = mask ? a : b, byte by byte without a branch on `mask` (0x00 or 0xff).
void select(std::span<std::uint8_t> out, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
            std::uint8_t mask) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>((a[i] & mask) | (b[i] & static_cast<std::uint8_t>(~mask)));
  }
}

// A server key pair as registration and the decoy draw it: 64 random bytes
// reduced modulo the group order, again while zero.
std::expected<oprf::KeyPair, OpaqueError> random_key_pair(RandomSource& random) {
  auto scalar = oprf::random_scalar(random);
  if (!scalar) return std::unexpected(OpaqueError::RngFailed);
  auto public_key = ristretto::mul_base(*scalar);
  if (!public_key) return std::unexpected(OpaqueError::KeyDerivationFailed);
  oprf::KeyPair pair{*scalar, *public_key};
  wipe(*scalar);
  return pair;
}

// Setup bytes: OPRF seed (64), server private key (32), decoy public key (32).
std::expected<void, OpaqueError> draw_setup(RandomSource& random, std::span<std::uint8_t, kOpaqueSetupSize> setup) {
  auto server = random_key_pair(random);
  if (!server) return std::unexpected(server.error());
  if (!random.fill(setup.first(64))) {
    wipe(server->private_key);
    return std::unexpected(OpaqueError::RngFailed);
  }
  std::copy(server->private_key.begin(), server->private_key.end(), setup.begin() + 64);
  wipe(server->private_key);
  auto decoy = random_key_pair(random);
  if (!decoy) return std::unexpected(decoy.error());
  wipe(decoy->private_key);
  std::copy(decoy->public_key.begin(), decoy->public_key.end(), setup.begin() + 96);
  return {};
}

bool envelope_fields_too_long(const AccountContext& ids) {
  return ids.label.size() > kOpaqueMaxFieldSize || ids.digest.size() > kOpaqueMaxFieldSize;
}

}  // namespace

OpaqueRecord::~OpaqueRecord() {
  wipe(setup);
  wipe(file);
}

LoginState::LoginState(LoginState&& other) noexcept
    : expected_client_mac(other.expected_client_mac), session_key(other.session_key), armed(other.armed) {
  other.wipe();
}

LoginState& LoginState::operator=(LoginState&& other) noexcept {
  if (this != &other) {
    expected_client_mac = other.expected_client_mac;
    session_key = other.session_key;
    armed = other.armed;
    other.wipe();
  }
  return *this;
}

LoginState::~LoginState() { wipe(); }

void LoginState::wipe() {
  sodium_memzero(expected_client_mac.data(), expected_client_mac.size());
  sodium_memzero(session_key.data(), session_key.size());
  armed = false;
}

std::expected<OpaqueRecord, OpaqueError> opaque_server_core(std::span<const std::uint8_t> password,
                                                            const AccountContext& ids, RandomSource& random,
                                                            const KeyStretch& stretch) {
  if (password.size() > kOpaqueMaxPasswordSize) return std::unexpected(OpaqueError::PasswordTooLong);
  if (envelope_fields_too_long(ids)) return std::unexpected(OpaqueError::FieldTooLong);

  OpaqueRecord record;
  record.suite = kOpaqueSuite;
  if (auto ok = draw_setup(random, record.setup); !ok) return std::unexpected(ok.error());
  if (!random.fill(record.credential_id)) return std::unexpected(OpaqueError::SystemRandomFailed);
  auto keys = opaque::parse_setup(record.setup);
  if (!keys) return std::unexpected(OpaqueError::KeyDerivationFailed);

  // The daemon plays both roles of RFC 9807 registration back to back.
  auto request = opaque::create_registration_request(password, random);
  if (!request) return std::unexpected(request.error());
  auto response =
      opaque::create_registration_response(request->request, keys->public_key, record.credential_id, keys->oprf_seed);
  if (!response) return std::unexpected(response.error());
  auto result = opaque::finalize_registration_request(password, request->blind, *response,
                                                      opaque::Identities::of(ids), stretch, random);
  if (!result) return std::unexpected(result.error());
  record.file = result->record.serialize();
  // The export key has no use here; RegistrationResult wipes it.
  return record;
}

std::expected<LoginStart, OpaqueError> opaque_server_login(const std::optional<OpaqueRecord>& record,
                                                           std::span<const std::uint8_t> ke1,
                                                           const AccountContext& ids,
                                                           std::span<const std::uint8_t> context,
                                                           RandomSource& random) {
  if (ke1.size() < kOpaqueKe1Size) return std::unexpected(OpaqueError::MalformedKe1);
  ke1 = ke1.first(kOpaqueKe1Size);
  if (!ristretto::decode(ke1.first(32)) || !ristretto::decode(ke1.subspan(64, 32))) {
    return std::unexpected(OpaqueError::MalformedKe1);
  }
  if (envelope_fields_too_long(ids) || context.size() > kOpaqueMaxFieldSize) {
    return std::unexpected(OpaqueError::FieldTooLong);
  }

  // The decoy is drawn on every attempt and the real or decoy bytes are then
  // picked without a branch, so that an empty slot costs what a set one does.
  OpaqueRecord decoy;
  if (auto ok = draw_setup(random, decoy.setup); !ok) return std::unexpected(ok.error());
  if (!random.fill(decoy.credential_id)) return std::unexpected(OpaqueError::RngFailed);
  // RFC 9807's record for an unknown credential: the decoy public key as the
  // client's key, a random masking key and an all-zero envelope.
  std::copy_n(decoy.setup.begin() + 96, 32, decoy.file.begin());
  if (!random.fill(std::span<std::uint8_t>(decoy.file).subspan(32, 64))) {
    return std::unexpected(OpaqueError::RngFailed);
  }

  const bool real = record.has_value() && record->suite == kOpaqueSuite;
  const auto mask = static_cast<std::uint8_t>(0u - static_cast<unsigned>(real));
  static const OpaqueRecord kNone;
  const OpaqueRecord& stored = record.has_value() ? *record : kNone;
  OpaqueRecord chosen;
  select(chosen.setup, stored.setup, decoy.setup, mask);
  select(chosen.file, stored.file, decoy.file, mask);
  select(chosen.credential_id, stored.credential_id, decoy.credential_id, mask);

  auto keys = opaque::parse_setup(chosen.setup);
  auto file = opaque::RegistrationRecord::parse(chosen.file);
  if (!keys || !file) return std::unexpected(OpaqueError::BadRecord);

  auto answer = opaque::server_login(*keys, *file, chosen.credential_id, ke1, opaque::Identities::of(ids), context,
                                     random);
  if (!answer) return std::unexpected(answer.error());
  LoginStart start;
  start.ke2 = answer->ke2;
  start.credential_id = chosen.credential_id;
  start.state.expected_client_mac = answer->expected_client_mac;
  start.state.session_key = answer->session_key;
  start.state.armed = true;
  return start;
}

bool opaque_server_finish(LoginState& state, std::span<const std::uint8_t> ke3) {
  // A state that was already checked holds zeros and must not accept a KE3
  // of 64 zero bytes: it is disarmed by the first check.
  const bool ok = state.armed && ke3.size() >= kOpaqueKe3Size &&
                  kova_trust::crypto::constant_time_equal(ke3.first(kOpaqueKe3Size), state.expected_client_mac);
  state.wipe();
  return ok;
}

}  // namespace kova_trust
