// RFC 9497 OPRF, ristretto255-SHA512, base mode.
#include "kova_trust/crypto/oprf.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace kova_trust::oprf {

namespace {

// A byte array, since the mode byte in the middle is zero and would end a C string early. It also
// carries no trailing terminator, which would otherwise become part of the tags.
constexpr std::uint8_t kContext[] = {'O', 'P', 'R', 'F', 'V', '1', '-', 0x00, '-', 'r', 'i', 's', 't', 'r',
                                     'e', 't', 't', 'o', '2', '5', '5', '-', 'S', 'H', 'A', '5', '1', '2'};

// The prefix keeps the hashes apart: the same input hashed for key derivation and for a group
// element gives unrelated results.
std::vector<std::uint8_t> tag(std::string_view prefix) {
  std::vector<std::uint8_t> dst(prefix.begin(), prefix.end());
  dst.insert(dst.end(), std::begin(kContext), std::end(kContext));
  return dst;
}

// Built once, on first use; C++ makes that initialization safe across threads.
const std::vector<std::uint8_t>& derive_key_pair_dst() {
  static const std::vector<std::uint8_t> dst = tag("DeriveKeyPair");
  return dst;
}

const std::vector<std::uint8_t>& hash_to_group_dst() {
  static const std::vector<std::uint8_t> dst = tag("HashToGroup-");
  return dst;
}

// Keeps the low 16 bits only, so the caller must have checked that value is at most 65535.
void append_be16(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void wipe(std::vector<std::uint8_t>& bytes) { sodium_memzero(bytes.data(), bytes.size()); }

}  // namespace

// Runs for each copy separately, so a copied KeyPair wipes only its own private key.
KeyPair::~KeyPair() { sodium_memzero(private_key.data(), private_key.size()); }

Blinded::~Blinded() { sodium_memzero(blind.data(), blind.size()); }

std::string_view to_string(OprfError error) {
  switch (error) {
    case OprfError::DeriveKeyPairFailed:
      return "OPRF key derivation failed";
    case OprfError::InvalidInput:
      return "OPRF input hashes to the identity element";
    case OprfError::InputTooLong:
      return "OPRF input longer than 65,535 bytes";
    case OprfError::InvalidElement:
      return "invalid OPRF element";
    case OprfError::RandomFailed:
      return "the system RNG never fails on supported platforms";
  }
  return "unknown OPRF error";
}

std::span<const std::uint8_t> context_string() { return kContext; }

// Deterministic: the same seed and info give the same pair, so a key can be recreated from its
// seed. The input buffer contains the seed and is wiped on success and on failure.
std::expected<KeyPair, OprfError> derive_key_pair(std::span<const std::uint8_t> seed,
                                                  std::span<const std::uint8_t> info) {
  // The length of info has to fit the two-byte prefix written below.
  if (info.size() > 65535) return std::unexpected(OprfError::DeriveKeyPairFailed);
  // deriveInput || I2OSP(counter, 1); the counter byte is the last one.
  std::vector<std::uint8_t> input(seed.begin(), seed.end());
  append_be16(input, info.size());
  input.insert(input.end(), info.begin(), info.end());
  // Reserves the counter byte, which the loop overwrites in place so the input is not rebuilt for
  // a retry.
  input.push_back(0);
  for (unsigned counter = 0; counter <= 255; ++counter) {
    input.back() = static_cast<std::uint8_t>(counter);
    auto scalar = ristretto::hash_to_scalar(input, derive_key_pair_dst());
    if (!scalar) break;
    // A zero key would map every element to the identity, so the next counter value is tried, up
    // to 256 in all.
    if (ristretto::is_zero(*scalar)) continue;
    auto public_key = ristretto::mul_base(*scalar);
    if (!public_key) break;
    wipe(input);
    return KeyPair{*scalar, *public_key};
  }
  wipe(input);
  return std::unexpected(OprfError::DeriveKeyPairFailed);
}

// Reduces a wide random value, which leaves far less bias than reducing one of scalar size. A zero
// result is drawn again, because finalize has to invert the blind.
std::expected<Scalar, OprfError> random_scalar(RandomSource& random) {
  std::array<std::uint8_t, ristretto::kWideScalarSize> wide;
  for (;;) {
    if (!random.fill(wide)) {
      sodium_memzero(wide.data(), wide.size());
      return std::unexpected(OprfError::RandomFailed);
    }
    Scalar scalar = ristretto::reduce(wide);
    if (!ristretto::is_zero(scalar)) {
      sodium_memzero(wide.data(), wide.size());
      return scalar;
    }
  }
}

std::expected<Element, OprfError> hash_to_group(std::span<const std::uint8_t> input) {
  auto element = ristretto::hash_to_group(input, hash_to_group_dst());
  // The identity stays the identity under any key, so its evaluation would not depend on the key
  // at all.
  if (!element || ristretto::is_identity(*element)) return std::unexpected(OprfError::InvalidInput);
  return *element;
}

// The deterministic half of blind, with the scalar chosen by the caller. It needs a nonzero blind,
// or finalize cannot undo it.
std::expected<Element, OprfError> blind_with(std::span<const std::uint8_t> input, const Scalar& blind) {
  auto point = hash_to_group(input);
  if (!point) return std::unexpected(point.error());
  auto blinded = ristretto::mul(blind, *point);
  if (!blinded) return std::unexpected(OprfError::InvalidInput);
  return *blinded;
}

// The returned blind must be kept until finalize, which needs this exact scalar, together with the
// same input, to get the result.
std::expected<Blinded, OprfError> blind(std::span<const std::uint8_t> input, RandomSource& random) {
  auto scalar = random_scalar(random);
  if (!scalar) return std::unexpected(scalar.error());
  auto blinded = blind_with(input, *scalar);
  if (!blinded) return std::unexpected(blinded.error());
  return Blinded{*scalar, *blinded};
}

std::expected<Element, OprfError> blind_evaluate(const Scalar& private_key, const Element& blinded_element) {
  // Rejects bytes that do not encode a group element before the private key is applied to them.
  if (!ristretto::decode(blinded_element)) return std::unexpected(OprfError::InvalidElement);
  auto evaluated = ristretto::mul(private_key, blinded_element);
  if (!evaluated) return std::unexpected(OprfError::InvalidElement);
  return *evaluated;
}

// Removes the blind and hashes the result together with the input. With point P, blind 2 and key
// 3, the blinded element is 2P and the evaluated one 6P; multiplying by the inverse of 2 leaves
// 3P, which is the key times P. The output is therefore the same whichever blind was drawn.
std::expected<Output, OprfError> finalize(std::span<const std::uint8_t> input, const Scalar& blind,
                                          const Element& evaluated) {
  // The input length is hashed as two bytes; 300 becomes 01 2C.
  if (input.size() > 65535) return std::unexpected(OprfError::InputTooLong);
  if (!ristretto::decode(evaluated)) return std::unexpected(OprfError::InvalidElement);
  auto inverse = ristretto::invert(blind);
  // Zero has no inverse, so a zero blind ends here.
  if (!inverse) return std::unexpected(OprfError::InvalidElement);
  auto unblinded = ristretto::mul(*inverse, evaluated);
  sodium_memzero(inverse->data(), inverse->size());
  if (!unblinded) return std::unexpected(OprfError::InvalidElement);

  static constexpr std::uint8_t kFinalize[] = {'F', 'i', 'n', 'a', 'l', 'i', 'z', 'e'};
  const std::uint8_t input_len[2] = {static_cast<std::uint8_t>(input.size() >> 8),
                                     static_cast<std::uint8_t>(input.size())};
  const std::uint8_t element_len[2] = {0, ristretto::kElementSize};
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  // Length prefixes on the input and the element keep their boundary unambiguous. The order of
  // these updates defines the output, so both sides of a comparison must use the same one.
  crypto_hash_sha512_update(&state, input_len, sizeof input_len);
  crypto_hash_sha512_update(&state, input.data(), input.size());
  crypto_hash_sha512_update(&state, element_len, sizeof element_len);
  crypto_hash_sha512_update(&state, unblinded->data(), unblinded->size());
  crypto_hash_sha512_update(&state, kFinalize, sizeof kFinalize);
  Output out;
  crypto_hash_sha512_final(&state, out.data());
  // The state still holds data derived from the input and the unblinded element.
  sodium_memzero(&state, sizeof state);
  sodium_memzero(unblinded->data(), unblinded->size());
  return out;
}

}  // namespace kova_trust::oprf
