// OPAQUE-3DH (RFC 9807) building blocks for suite 1.
#include "kova_trust/opaque/opaque_protocol.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "kova_trust/crypto/crypto.hpp"
#include "wipe.hpp"

namespace kova_trust::opaque {

namespace {

using kova_trust::crypto::HashAlg;
using Bytes = std::vector<std::uint8_t>;

ByteView text(std::string_view label) { return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}; }

using kova_trust::detail::wipe;

// Writes two bytes, high byte first: 300 becomes 0x01 0x2c. Anything above 65535 would lose its
// upper bits, so the protocol functions check identity and context lengths before they get here.
void append_u16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// resize and memcpy rather than insert: g++ 12 at -O2 misreads inserts into a
// vector that started empty as writes past its end.
void append(Bytes& out, ByteView bytes) {
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (bytes.empty()) return;
  const std::size_t at = out.size();
  out.resize(at + bytes.size());
  std::memcpy(out.data() + at, bytes.data(), bytes.size());
}

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto part : parts) append(out, part);
  return out;
}

// HKDF-Expand with SHA-512 into `out`.
std::expected<void, OpaqueError> expand(ByteView prk, ByteView info, std::span<std::uint8_t> out) {
  auto okm = kova_trust::crypto::hkdf_expand(HashAlg::Sha512, prk, info, out.size());
  if (!okm) return std::unexpected(OpaqueError::KeyDerivationFailed);
  std::copy_n(okm->data(), out.size(), out.begin());
  return {};
}

std::expected<void, OpaqueError> draw(RandomSource& random, std::span<std::uint8_t> out) {
  if (!random.fill(out)) return std::unexpected(OpaqueError::RngFailed);
  return {};
}

// Translates errors from the client's side of the OPRF, where the element being decoded came from
// the server, hence MalformedKe2. The server-side functions don't use this mapping and report
// their own evaluation failures as MalformedKe1.
OpaqueError from_oprf(oprf::OprfError error) {
  switch (error) {
    case oprf::OprfError::InputTooLong:
      return OpaqueError::PasswordTooLong;
    case oprf::OprfError::RandomFailed:
      return OpaqueError::RngFailed;
    case oprf::OprfError::InvalidElement:
      return OpaqueError::MalformedKe2;
    // These two leave the switch for the general error below, which also covers a value outside
    // the enumerators.
    case oprf::OprfError::InvalidInput:
    case oprf::OprfError::DeriveKeyPairFailed:
      break;
  }
  return OpaqueError::KeyDerivationFailed;
}

// The identity is refused for each point read here, because multiplying it by a private key gives
// the identity whatever the key is.
std::optional<Element> decode_point(ByteView bytes) { return ristretto::decode(bytes, /*allow_identity=*/false); }

// CleartextCredentials: server public key, then each identity with a 2-byte
// length, server first.
Bytes cleartext_credentials(const Element& server_public_key, ByteView server_identity, ByteView client_identity) {
  // The key has a fixed size and needs no length. The identities vary, and without their prefixes
  // "ab" followed by "c" would give the same bytes as "a" followed by "bc".
  Bytes out(server_public_key.begin(), server_public_key.end());
  append_u16(out, server_identity.size());
  append(out, server_identity);
  append_u16(out, client_identity.size());
  append(out, client_identity);
  return out;
}

bool field_too_long(ByteView field) { return field.size() > kOpaqueMaxFieldSize; }

// An absent identity is skipped, since a 32-byte public key later takes its place. The context is
// always checked, and registration passes an empty one.
bool fields_too_long(const Identities& ids, ByteView context) {
  return field_too_long(context) || (ids.client && field_too_long(*ids.client)) ||
         (ids.server && field_too_long(*ids.server));
}

// Builds the transcript that both MACs and the session key depend on. Client and server must
// produce it byte for byte alike, so a change in field order or prefixes has to reach both. Only
// the variable-length fields carry a length; the others have fixed sizes.
Bytes preamble(ByteView context, ByteView client_identity, ByteView ke1, ByteView server_identity,
               ByteView credential_response, ByteView server_nonce, ByteView server_keyshare) {
  Bytes out;
  append(out, text("OPAQUEv1-"));
  append_u16(out, context.size());
  append(out, context);
  append_u16(out, client_identity.size());
  append(out, client_identity);
  append(out, ke1);
  append_u16(out, server_identity.size());
  append(out, server_identity);
  append(out, credential_response);
  append(out, server_nonce);
  append(out, server_keyshare);
  return out;
}

// Expand-Label(secret, label, context, 64) with the "OPAQUE-" prefix.
std::expected<void, OpaqueError> derive_secret(ByteView secret, std::string_view label, ByteView transcript,
                                               std::span<std::uint8_t, 64> out) {
  constexpr std::string_view kPrefix = "OPAQUE-";
  Bytes info;
  // For "HandshakeSecret" the info is 0x00 0x40 (64 output bytes), 0x16 (7 + 15 label characters),
  // the prefixed label, 0x40 and then the 64-byte hash. For "ServerMAC" the label length is 0x10
  // and the context length is 0.
  append_u16(info, out.size());
  info.push_back(static_cast<std::uint8_t>(kPrefix.size() + label.size()));
  append(info, text(kPrefix));
  append(info, text(label));
  // The length has a single byte, so the context may not exceed 255 bytes. Callers pass a 64-byte
  // hash or nothing, which is why the preamble is hashed first.
  info.push_back(static_cast<std::uint8_t>(transcript.size()));
  append(info, transcript);
  return expand(secret, info, out);
}

struct SessionKeys {
  Hash server_mac_key{};
  Hash client_mac_key{};
  Hash session_key{};
  // Wiping in the destructor clears the keys on the early error returns as well.
  ~SessionKeys() {
    wipe(server_mac_key);
    wipe(client_mac_key);
    wipe(session_key);
  }
};

// RFC 9807 DeriveKeys over the 3DH input and the preamble's hash.
std::expected<void, OpaqueError> derive_keys(ByteView ikm, ByteView preamble_hash, SessionKeys& keys) {
  auto prk = kova_trust::crypto::hkdf_extract(HashAlg::Sha512, {}, ikm);
  Hash handshake_secret{};
  // Two levels: the handshake secret and the session key come from the extracted key, and the two
  // MAC keys come from the handshake secret. The MAC keys take an empty context because the
  // transcript hash already went into their parent.
  std::expected<void, OpaqueError> ok = derive_secret(prk, "HandshakeSecret", preamble_hash, handshake_secret);
  // Each step runs only while the earlier ones succeeded, so the first error is kept and control
  // still reaches the wipe.
  if (ok) ok = derive_secret(prk, "SessionKey", preamble_hash, keys.session_key);
  if (ok) ok = derive_secret(handshake_secret, "ServerMAC", {}, keys.server_mac_key);
  if (ok) ok = derive_secret(handshake_secret, "ClientMAC", {}, keys.client_mac_key);
  wipe(handshake_secret);
  return ok;
}

// Fails when the product is the identity or the point is invalid. The result is a shared secret
// that the caller has to wipe.
std::expected<Element, OpaqueError> dh(const Scalar& private_key, const Element& public_key) {
  auto shared = ristretto::mul(private_key, public_key);
  if (!shared) return std::unexpected(OpaqueError::KeyDerivationFailed);
  return *shared;
}

// The two MACs of the key confirmation: the server's over H(preamble) and the
// client's over H(preamble || server MAC).
struct Macs {
  Hash server_mac{};
  Hash client_mac{};
  Hash session_key{};
  ~Macs() {
    wipe(server_mac);
    wipe(client_mac);
    wipe(session_key);
  }
};

// Turns the three shared points and the transcript into both MACs and the session key. Client and
// server both call it, so they agree only if they pass the points in the same order.
std::expected<void, OpaqueError> key_confirmation(const Element& dh1, const Element& dh2, const Element& dh3,
                                                  ByteView preamble_bytes, Macs& macs) {
  std::array<std::uint8_t, 96> ikm;
  std::copy(dh1.begin(), dh1.end(), ikm.begin());
  std::copy(dh2.begin(), dh2.end(), ikm.begin() + 32);
  std::copy(dh3.begin(), dh3.end(), ikm.begin() + 64);
  const auto transcript = kova_trust::crypto::sha512(preamble_bytes);
  SessionKeys keys;
  auto ok = derive_keys(ikm, transcript, keys);
  // Cleared before the result is examined, so a failed derivation leaves no copy of the shared
  // points here.
  wipe(ikm);
  if (!ok) return ok;
  macs.server_mac = kova_trust::crypto::hmac_sha512(keys.server_mac_key, transcript);
  // The server MAC must already be in place, because it is part of what the client MAC covers.
  const auto full = kova_trust::crypto::sha512({preamble_bytes, ByteView(macs.server_mac)});
  macs.client_mac = kova_trust::crypto::hmac_sha512(keys.client_mac_key, full);
  macs.session_key = keys.session_key;
  return {};
}

// The secrets that the randomized password yields for one envelope nonce.
struct EnvelopeKeys {
  Hash auth_key{};
  Hash export_key{};
  oprf::KeyPair client;
  ~EnvelopeKeys() {
    wipe(auth_key);
    wipe(export_key);
    wipe(client.private_key);
  }
};

// Derives everything from the password and a nonce, so the client's private key is never stored
// and login can rebuild it. The three labels keep the outputs independent, and a new nonce changes
// all of them.
std::expected<void, OpaqueError> envelope_keys(ByteView randomized_password, ByteView envelope_nonce,
                                               EnvelopeKeys& keys) {
  std::array<std::uint8_t, kSeedSize> seed{};
  auto ok = expand(randomized_password, concat({envelope_nonce, text("AuthKey")}), keys.auth_key);
  if (ok) ok = expand(randomized_password, concat({envelope_nonce, text("ExportKey")}), keys.export_key);
  if (ok) ok = expand(randomized_password, concat({envelope_nonce, text("PrivateKey")}), seed);
  if (ok) {
    auto pair = derive_dh_key_pair(seed);
    if (pair) {
      keys.client = *pair;
      // The pair was copied into keys, so the temporary needs its own wipe.
      wipe(pair->private_key);
    } else {
      ok = std::unexpected(pair.error());
    }
  }
  wipe(seed);
  return ok;
}

// The randomized password: HKDF-Extract("", oprf_output || stretch(oprf_output)).
std::expected<kova_trust::crypto::SecretBytes, OpaqueError> randomized_password(const oprf::Output& oprf_output,
                                                                               const KeyStretch& stretch) {
  // Holds the 64-byte OPRF output and then the 64-byte stretched value, which the stretch function
  // writes straight into the second half.
  std::array<std::uint8_t, 128> ikm{};
  std::copy(oprf_output.begin(), oprf_output.end(), ikm.begin());
  auto stretched = std::span<std::uint8_t, 64>(ikm.data() + 64, 64);
  // The first half already holds the OPRF output at this point, so the failure path has to wipe
  // too.
  if (auto ok = stretch(oprf_output, stretched); !ok) {
    wipe(ikm);
    return std::unexpected(ok.error());
  }
  auto rwd = kova_trust::crypto::hkdf_extract(HashAlg::Sha512, {}, ikm);
  wipe(ikm);
  return rwd;
}

}  // namespace

ServerKeys::~ServerKeys() {
  wipe(private_key);
  wipe(oprf_seed);
}

// Only the masking key is wiped; the public key and the envelope are left as they are.
RegistrationRecord::~RegistrationRecord() { wipe(masking_key); }

RegistrationRequest::~RegistrationRequest() { wipe(blind); }

RegistrationResult::~RegistrationResult() { wipe(export_key); }

ServerLoginResult::~ServerLoginResult() {
  wipe(expected_client_mac);
  wipe(session_key);
}

ClientLoginState::~ClientLoginState() {
  wipe(blind);
  wipe(keyshare_private_key);
}

ClientLoginResult::~ClientLoginResult() {
  wipe(session_key);
  wipe(export_key);
}

// Lays out the public key at 0, the masking key at 32 and the envelope at 96.
// RegistrationRecord::parse reads the same offsets, so the two must change together, and stored
// records depend on them.
std::array<std::uint8_t, kOpaqueFileSize> RegistrationRecord::serialize() const {
  std::array<std::uint8_t, kOpaqueFileSize> out{};
  auto it = std::copy(client_public_key.begin(), client_public_key.end(), out.begin());
  it = std::copy(masking_key.begin(), masking_key.end(), it);
  std::copy(envelope.begin(), envelope.end(), it);
  return out;
}

// Only the length and the public key can be rejected. The masking key and the envelope are taken
// as plain bytes, so an all-zero envelope, as a decoy record has, still parses.
std::optional<RegistrationRecord> RegistrationRecord::parse(ByteView file) {
  if (file.size() != kOpaqueFileSize) return std::nullopt;
  auto client_public_key = decode_point(file.first(32));
  if (!client_public_key) return std::nullopt;
  RegistrationRecord record;
  record.client_public_key = *client_public_key;
  std::copy_n(file.begin() + 32, 64, record.masking_key.begin());
  std::copy_n(file.begin() + 96, kEnvelopeSize, record.envelope.begin());
  return record;
}

// Reads the OPRF seed at 0, the private key at 64 and the decoy public key at 96. The server's
// public key is not stored but computed again from the private key, so the two can't disagree.
std::optional<ServerKeys> parse_setup(ByteView setup) {
  if (setup.size() != kOpaqueSetupSize) return std::nullopt;
  const auto private_key = setup.subspan(64, 32);
  ServerKeys keys;
  std::copy_n(setup.begin(), 64, keys.oprf_seed.begin());
  std::copy(private_key.begin(), private_key.end(), keys.private_key.begin());
  // The private key must lie between 1 and L - 1. It is copied before this test, and the
  // ServerKeys destructor wipes it when the test fails.
  if (!ristretto::is_canonical_scalar(private_key) || ristretto::is_zero(keys.private_key)) return std::nullopt;
  auto public_key = ristretto::mul_base(keys.private_key);
  if (!public_key) return std::nullopt;
  keys.public_key = *public_key;
  // The decoy key is only checked for validity here; it isn't part of the returned keys.
  if (!decode_point(setup.subspan(96, 32))) return std::nullopt;
  return keys;
}

// Deterministic: the same seed gives the same pair, which is how login recovers the client key
// made at registration. The label differs from the one in derive_oprf_key, so equal seeds would
// still give unrelated keys.
std::expected<oprf::KeyPair, OpaqueError> derive_dh_key_pair(std::span<const std::uint8_t> seed) {
  auto pair = oprf::derive_key_pair(seed, text("OPAQUE-DeriveDiffieHellmanKeyPair"));
  if (!pair) return std::unexpected(OpaqueError::KeyDerivationFailed);
  return *pair;
}

// Computes the OPRF key for one credential from the seed and its id. Registration and login must
// pass the same two values, or the same password would lead to a different output.
std::expected<Scalar, OpaqueError> derive_oprf_key(ByteView oprf_seed, ByteView credential_id) {
  std::array<std::uint8_t, 32> seed{};
  if (auto ok = expand(oprf_seed, concat({credential_id, text("OprfKey")}), seed); !ok) {
    return std::unexpected(ok.error());
  }
  auto pair = oprf::derive_key_pair(seed, text("OPAQUE-DeriveKeyPair"));
  wipe(seed);
  if (!pair) return std::unexpected(OpaqueError::KeyDerivationFailed);
  // The caller receives a plain scalar and must wipe it after use, as both callers here do.
  return pair->private_key;
}

// Blinds the password and returns the blind with the request. The same blind has to reach
// finalize_registration_request, which needs it to undo the blinding.
std::expected<RegistrationRequest, OpaqueError> create_registration_request(ByteView password,
                                                                           RandomSource& random) {
  if (password.size() > kOpaqueMaxPasswordSize) return std::unexpected(OpaqueError::PasswordTooLong);
  auto blinded = oprf::blind(password, random);
  if (!blinded) return std::unexpected(from_oprf(blinded.error()));
  RegistrationRequest request;
  request.blind = blinded->blind;
  request.request = blinded->blinded_element;
  wipe(blinded->blind);
  return request;
}

std::expected<std::array<std::uint8_t, kRegistrationResponseSize>, OpaqueError> create_registration_response(
    const Element& request, const Element& server_public_key, ByteView credential_id, ByteView oprf_seed) {
  // An Element is only an array of bytes and may hold an invalid encoding, so the point is checked
  // even though it arrives typed.
  if (!decode_point(request)) return std::unexpected(OpaqueError::MalformedKe1);
  auto key = derive_oprf_key(oprf_seed, credential_id);
  if (!key) return std::unexpected(key.error());
  auto evaluated = oprf::blind_evaluate(*key, request);
  wipe(*key);
  if (!evaluated) return std::unexpected(OpaqueError::MalformedKe1);
  std::array<std::uint8_t, kRegistrationResponseSize> response{};
  std::copy(evaluated->begin(), evaluated->end(), response.begin());
  std::copy(server_public_key.begin(), server_public_key.end(), response.begin() + 32);
  return response;
}

// Unblinds the server's answer, derives the client's keys from the result and builds the record
// the server stores. The record holds a public key, a masking key and an envelope, but neither the
// password nor the client's private key.
std::expected<RegistrationResult, OpaqueError> finalize_registration_request(ByteView password, const Scalar& blind,
                                                                            ByteView response, const Identities& ids,
                                                                            const KeyStretch& stretch,
                                                                            RandomSource& random) {
  if (password.size() > kOpaqueMaxPasswordSize) return std::unexpected(OpaqueError::PasswordTooLong);
  if (fields_too_long(ids, {})) return std::unexpected(OpaqueError::FieldTooLong);
  if (response.size() != kRegistrationResponseSize) return std::unexpected(OpaqueError::MalformedKe2);
  auto evaluated = decode_point(response.first(32));
  auto server_public_key = decode_point(response.subspan(32, 32));
  if (!evaluated || !server_public_key) return std::unexpected(OpaqueError::MalformedKe2);

  auto oprf_output = oprf::finalize(password, blind, *evaluated);
  if (!oprf_output) return std::unexpected(from_oprf(oprf_output.error()));
  auto rwd = randomized_password(*oprf_output, stretch);
  // Wiped before the error check so that a failed stretch doesn't leave it behind.
  wipe(*oprf_output);
  if (!rwd) return std::unexpected(rwd.error());

  // Store (RFC 9807 section 4.1.2).
  RegistrationResult result;
  Nonce envelope_nonce{};
  if (auto ok = draw(random, envelope_nonce); !ok) return std::unexpected(ok.error());
  // This key doesn't involve the envelope nonce, because at login the client needs it to unmask
  // the envelope in which that nonce travels.
  if (auto ok = expand(*rwd, text("MaskingKey"), result.record.masking_key); !ok) return std::unexpected(ok.error());
  EnvelopeKeys keys;
  if (auto ok = envelope_keys(*rwd, envelope_nonce, keys); !ok) return std::unexpected(ok.error());

  // Without a given identity the public key stands in. The view then points into keys or
  // server_public_key, so both must live until the tag has been computed.
  const ByteView client_identity = ids.client.value_or(ByteView(keys.client.public_key));
  const ByteView server_identity = ids.server.value_or(ByteView(*server_public_key));
  const Bytes cleartext = cleartext_credentials(*server_public_key, server_identity, client_identity);
  // The tag binds the nonce, the server key and both identities to the password. Login must use
  // the same identities, or the client's recomputed tag won't match.
  const auto auth_tag = kova_trust::crypto::hmac_sha512(keys.auth_key, concat({envelope_nonce, cleartext}));

  result.record.client_public_key = keys.client.public_key;
  std::copy(envelope_nonce.begin(), envelope_nonce.end(), result.record.envelope.begin());
  std::copy(auth_tag.begin(), auth_tag.end(), result.record.envelope.begin() + kNonceSize);
  result.export_key = keys.export_key;
  return result;
}

// Answers a KE1 by filling KE2 in place and returning the client MAC to expect later. Bytes 0 to
// 191 are the credential response, 192 the server nonce, 224 the key share and 256 the server MAC.
// A wrong password isn't noticed here; it shows when the client can't open the envelope or its MAC
// doesn't match.
std::expected<ServerLoginResult, OpaqueError> server_login(const ServerKeys& keys, const RegistrationRecord& record,
                                                          ByteView credential_id, ByteView ke1,
                                                          const Identities& ids, ByteView context,
                                                          RandomSource& random) {
  if (ke1.size() < kOpaqueKe1Size) return std::unexpected(OpaqueError::MalformedKe1);
  // Cuts off trailing bytes so that the transcript covers exactly the message the client built:
  // blinded element at 0, nonce at 32, key share at 64.
  ke1 = ke1.first(kOpaqueKe1Size);
  auto blinded = decode_point(ke1.first(32));
  auto client_keyshare = decode_point(ke1.subspan(64, 32));
  if (!blinded || !client_keyshare) return std::unexpected(OpaqueError::MalformedKe1);
  if (fields_too_long(ids, context)) return std::unexpected(OpaqueError::FieldTooLong);

  // CreateCredentialResponse.
  auto oprf_key = derive_oprf_key(keys.oprf_seed, credential_id);
  if (!oprf_key) return std::unexpected(oprf_key.error());
  auto evaluated = oprf::blind_evaluate(*oprf_key, *blinded);
  wipe(*oprf_key);
  if (!evaluated) return std::unexpected(OpaqueError::MalformedKe1);

  ServerLoginResult result;
  auto& ke2 = result.ke2;
  std::copy(evaluated->begin(), evaluated->end(), ke2.begin());
  const auto masking_nonce = std::span<std::uint8_t>(ke2).subspan(32, kNonceSize);
  // A new nonce gives a new pad, so the same record looks different in each response.
  if (auto ok = draw(random, masking_nonce); !ok) return std::unexpected(ok.error());
  std::array<std::uint8_t, 128> pad{};
  if (auto ok = expand(record.masking_key, concat({masking_nonce, text("CredentialResponsePad")}), pad); !ok) {
    return std::unexpected(ok.error());
  }
  // One 128-byte pad covers both values: pad bytes 0 to 31 mask the public key into ke2[64..95],
  // and bytes 32 to 127 mask the envelope into ke2[96..191].
  for (std::size_t i = 0; i < 32; ++i) ke2[64 + i] = pad[i] ^ keys.public_key[i];
  for (std::size_t i = 0; i < kEnvelopeSize; ++i) ke2[96 + i] = pad[32 + i] ^ record.envelope[i];
  // This is a view into ke2, not a copy, so the bytes it covers must be final before the
  // transcript is built.
  const ByteView credential_response = ByteView(ke2).first(kCredentialResponseSize);

  // AuthServerRespond.
  const auto server_nonce = std::span<std::uint8_t>(ke2).subspan(192, kNonceSize);
  if (auto ok = draw(random, server_nonce); !ok) return std::unexpected(ok.error());
  // The key share is made anew for each login from a random seed, and the seed is wiped as soon as
  // the pair exists.
  std::array<std::uint8_t, kSeedSize> keyshare_seed{};
  if (auto ok = draw(random, keyshare_seed); !ok) return std::unexpected(ok.error());
  auto keyshare = derive_dh_key_pair(keyshare_seed);
  wipe(keyshare_seed);
  if (!keyshare) return std::unexpected(keyshare.error());
  std::copy(keyshare->public_key.begin(), keyshare->public_key.end(), ke2.begin() + 224);

  const ByteView client_identity = ids.client.value_or(ByteView(record.client_public_key));
  const ByteView server_identity = ids.server.value_or(ByteView(keys.public_key));
  // Takes in KE2 up to the key share. The server MAC can't be included because it is computed from
  // this transcript.
  const Bytes transcript = preamble(context, client_identity, ke1, server_identity, credential_response,
                                    server_nonce, ByteView(keyshare->public_key));

  // The products are ephemeral-ephemeral, server static with client ephemeral, and server
  // ephemeral with client static. client_finish reaches the same three points from the opposite
  // private keys.
  auto dh1 = dh(keyshare->private_key, *client_keyshare);
  auto dh2 = dh(keys.private_key, *client_keyshare);
  auto dh3 = dh(keyshare->private_key, record.client_public_key);
  // Last use of the ephemeral private key, wiped ahead of the check so that a failed product
  // doesn't skip it.
  wipe(keyshare->private_key);
  if (!dh1 || !dh2 || !dh3) return std::unexpected(OpaqueError::KeyDerivationFailed);
  Macs macs;
  auto ok = key_confirmation(*dh1, *dh2, *dh3, transcript, macs);
  wipe(*dh1);
  wipe(*dh2);
  wipe(*dh3);
  if (!ok) return std::unexpected(ok.error());

  std::copy(macs.server_mac.begin(), macs.server_mac.end(), ke2.begin() + 256);
  // Kept by the server and never sent: the client has to produce the same bytes as its KE3.
  result.expected_client_mac = macs.client_mac;
  result.session_key = macs.session_key;
  return result;
}

// Builds KE1 and keeps the blind and the ephemeral private key in the state. client_finish needs
// that same state, including the exact KE1 bytes, which enter the transcript.
std::expected<ClientLoginState, OpaqueError> client_start(ByteView password, RandomSource& random) {
  if (password.size() > kOpaqueMaxPasswordSize) return std::unexpected(OpaqueError::PasswordTooLong);
  auto blinded = oprf::blind(password, random);
  if (!blinded) return std::unexpected(from_oprf(blinded.error()));
  ClientLoginState state;
  state.blind = blinded->blind;
  wipe(blinded->blind);
  std::copy(blinded->blinded_element.begin(), blinded->blinded_element.end(), state.ke1.begin());
  // Fills bytes 32 to 63, between the blinded element and the key share written at 64 below.
  if (auto ok = draw(random, std::span<std::uint8_t>(state.ke1).subspan(32, kNonceSize)); !ok) {
    return std::unexpected(ok.error());
  }
  std::array<std::uint8_t, kSeedSize> keyshare_seed{};
  if (auto ok = draw(random, keyshare_seed); !ok) return std::unexpected(ok.error());
  auto keyshare = derive_dh_key_pair(keyshare_seed);
  wipe(keyshare_seed);
  if (!keyshare) return std::unexpected(keyshare.error());
  state.keyshare_private_key = keyshare->private_key;
  wipe(keyshare->private_key);
  std::copy(keyshare->public_key.begin(), keyshare->public_key.end(), state.ke1.begin() + 64);
  return state;
}

// Recovers the client's keys from the password and KE2, then authenticates the server before
// releasing its own MAC. The order matters: the envelope supplies the server's static key, which
// the key exchange then uses.
std::expected<ClientLoginResult, OpaqueError> client_finish(const ClientLoginState& state, ByteView password,
                                                           ByteView ke2, const Identities& ids, ByteView context,
                                                           const KeyStretch& stretch) {
  // The size must match exactly, whereas server_login accepts a longer KE1 and cuts it.
  if (ke2.size() != kOpaqueKe2Size) return std::unexpected(OpaqueError::MalformedKe2);
  if (fields_too_long(ids, context)) return std::unexpected(OpaqueError::FieldTooLong);
  auto evaluated = decode_point(ke2.first(32));
  auto server_keyshare = decode_point(ke2.subspan(224, 32));
  if (!evaluated || !server_keyshare) return std::unexpected(OpaqueError::MalformedKe2);
  const ByteView masking_nonce = ke2.subspan(32, kNonceSize);
  const ByteView masked_response = ke2.subspan(64, 128);
  const ByteView server_nonce = ke2.subspan(192, kNonceSize);
  const ByteView server_mac = ke2.subspan(256, 64);

  // A wrong password raises no error here. It only gives a different output, which surfaces when
  // the envelope is checked.
  auto oprf_output = oprf::finalize(password, state.blind, *evaluated);
  if (!oprf_output) return std::unexpected(from_oprf(oprf_output.error()));
  auto rwd = randomized_password(*oprf_output, stretch);
  wipe(*oprf_output);
  if (!rwd) return std::unexpected(rwd.error());

  // RecoverCredentials: unmask the server's public key and the envelope.
  Hash masking_key{};
  std::array<std::uint8_t, 128> unmasked{};
  auto ok = expand(*rwd, text("MaskingKey"), masking_key);
  if (ok) ok = expand(masking_key, concat({masking_nonce, text("CredentialResponsePad")}), unmasked);
  wipe(masking_key);
  if (!ok) return std::unexpected(ok.error());
  // XOR with the same pad undoes the server's masking, leaving the public key at 0, the envelope
  // nonce at 32 and the tag at 64.
  for (std::size_t i = 0; i < unmasked.size(); ++i) unmasked[i] ^= masked_response[i];
  const auto server_public_key = decode_point(ByteView(unmasked).first(32));
  // With a wrong password these bytes are noise and may not decode as a point. That is reported
  // with the same error as a bad tag, so callers see one result for both.
  if (!server_public_key) return std::unexpected(OpaqueError::EnvelopeMismatch);
  const ByteView envelope_nonce = ByteView(unmasked).subspan(32, kNonceSize);
  const ByteView auth_tag = ByteView(unmasked).subspan(64, 64);

  EnvelopeKeys keys;
  if (auto derived = envelope_keys(*rwd, envelope_nonce, keys); !derived) return std::unexpected(derived.error());
  const ByteView client_identity = ids.client.value_or(ByteView(keys.client.public_key));
  const ByteView server_identity = ids.server.value_or(ByteView(*server_public_key));
  const Bytes cleartext = cleartext_credentials(*server_public_key, server_identity, client_identity);
  const auto expected_tag = kova_trust::crypto::hmac_sha512(keys.auth_key, concat({envelope_nonce, cleartext}));
  // Recomputes the registration tag. A match shows that the password, the server key and the
  // identities are those used when the record was made.
  if (!kova_trust::crypto::constant_time_equal(expected_tag, auth_tag)) {
    return std::unexpected(OpaqueError::EnvelopeMismatch);
  }

  // AuthClientFinalize.
  const Bytes transcript = preamble(context, client_identity, state.ke1, server_identity,
                                    ke2.first(kCredentialResponseSize), server_nonce, ke2.subspan(224, 32));
  // Mirrors the products in server_login. The second uses the server key from the verified
  // envelope, so a server without the matching private key can't arrive at the same MAC.
  auto dh1 = dh(state.keyshare_private_key, *server_keyshare);
  auto dh2 = dh(state.keyshare_private_key, *server_public_key);
  auto dh3 = dh(keys.client.private_key, *server_keyshare);
  if (!dh1 || !dh2 || !dh3) return std::unexpected(OpaqueError::KeyDerivationFailed);
  Macs macs;
  auto confirmed = key_confirmation(*dh1, *dh2, *dh3, transcript, macs);
  wipe(*dh1);
  wipe(*dh2);
  wipe(*dh3);
  if (!confirmed) return std::unexpected(confirmed.error());
  // Checked before any result is built, so no KE3 or session key leaves this function for a server
  // that failed to prove itself.
  if (!kova_trust::crypto::constant_time_equal(macs.server_mac, server_mac)) {
    return std::unexpected(OpaqueError::ServerMacMismatch);
  }
  ClientLoginResult result;
  // The whole KE3 is the client MAC, which the server compares with its expected_client_mac.
  result.ke3 = macs.client_mac;
  result.session_key = macs.session_key;
  result.export_key = keys.export_key;
  return result;
}

}  // namespace kova_trust::opaque
