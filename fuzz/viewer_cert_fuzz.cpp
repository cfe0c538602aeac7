// The viewer's device certificate as the handshake receives it. Bit 0 of the
// first byte chooses what the rest is: the whole certificate, or a body that
// the fuzzer's own directory key signs, so that the body's fields, its times
// and its key rotation are read past the signature. Bit 1 leaves the TLS key
// out. A certificate is verified only for a Kova ID of digits and for the
// very key of the handshake.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kova_rt/clock.hpp"
#include "kova_session/handshake/viewer_cert.hpp"
#include "kova_trust/crypto/crypto.hpp"

namespace {

struct Issuer {
  kova_session::IssuerKey key;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};

  Issuer() {
    if (sodium_init() < 0) std::abort();
    const std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{7};
    crypto_sign_seed_keypair(key.ed25519.data(), secret.data(), seed.data());
    key.id = {1, 2, 3, 4, 5, 6, 7, 8};
  }
};

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_bytes(std::vector<std::uint8_t>& out, std::uint32_t field, std::span<const std::uint8_t> value) {
  put_varint(out, field << 3 | 2);
  put_varint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// The KovaCert around `body`: body, issuer key id, Ed25519 signature over the
// label, its zero byte and the body.
std::vector<std::uint8_t> signed_cert(const Issuer& issuer, std::span<const std::uint8_t> body) {
  static constexpr char kLabel[] = "kova-cert-v1";
  std::vector<std::uint8_t> message(kLabel, kLabel + sizeof kLabel);
  message.insert(message.end(), body.begin(), body.end());
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), issuer.secret.data());
  std::vector<std::uint8_t> out;
  put_bytes(out, 1, body);
  put_bytes(out, 2, issuer.key.id);
  put_bytes(out, 3, sig);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Issuer issuer;
  static kova_rt::ManualClock clock;  // 1,700,000,000 s, as the seeds' times expect
  if (size < 1) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::vector<std::uint8_t> cert =
      (data[0] & 1) ? signed_cert(issuer, rest) : std::vector<std::uint8_t>(rest.begin(), rest.end());

  kova_trust::crypto::P256Point point;
  point.fill(0x11);
  point[0] = 0x04;
  const auto spki = kova_trust::crypto::p256_spki(point);
  std::optional<std::span<const std::uint8_t>> peer_key;
  if (!(data[0] & 2)) peer_key = std::span<const std::uint8_t>(spki);

  const auto check = kova_session::check_viewer_cert(peer_key, cert, std::span(&issuer.key, 1), clock);
  if (const auto* v = std::get_if<kova_session::CertVerified>(&check)) {
    if (!peer_key || !std::ranges::equal(v->peer_key, spki)) std::abort();
    if (v->kova_id.size() < 9 || v->kova_id.size() > 12) std::abort();
    if (!std::ranges::all_of(v->kova_id, [](char c) { return c >= '0' && c <= '9'; })) std::abort();
  } else if (const auto* u = std::get_if<kova_session::CertUnverified>(&check)) {
    if (peer_key ? !std::ranges::equal(u->peer_key, spki) : !u->peer_key.empty()) std::abort();
  }
  return 0;
}
