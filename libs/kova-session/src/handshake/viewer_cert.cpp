/*
 * Decides whether the certificate a viewer presents vouches for the peer's key. The outer message
 * is decoded first, its issuer is looked up by id, and the issuer's signature is verified over the
 * raw body bytes; the body's fields are read after that. Id, key format, validity times and key
 * rotation follow, and a failure in any of these steps yields CertUnverified with a reason. The
 * comparison with the peer's key comes last, and a mismatch there is an auth error instead.
 */
#include "kova_session/handshake/viewer_cert.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include <sodium.h>

#include "kova_trust/credentials/key_rotation.hpp"
#include "kova_trust/crypto/digests.hpp"
#include "kova_wire/message.hpp"
#include "kova_wire/wire.hpp"

namespace kova_session {
namespace {

namespace crypto = kova_trust::crypto;

using kova_wire::Decoder;
using kova_wire::WireType;

struct KovaCertFields {
  std::string body;
  std::string issuer_key_id;
  std::string signature;
};

struct CertBodyFields {
  std::string device_id;
  std::string device_key;
  std::string noise_key;
  std::int64_t not_before_s = 0;
  std::int64_t not_after_s = 0;
  std::string previous_key;
  std::string rotation_sig;
  std::string rotation_body;
  std::uint64_t key_generation = 0;
};

// One field of a proto3 message as this file reads it: known numbers must
// come with their wire type; unknown numbers are skipped.
enum class Kind { Bytes, String, Varint };

// Calls on_field twice for a known field: first with null pointers, to learn the expected kind,
// then with the decoded value. Tag 0x0A, for example, splits into number 1 and wire type 2, which
// suits Bytes or String. Callbacks must return the same kind both times and store nothing on the
// first call. With the callbacks here, a repeated field overwrites the earlier value and a missing
// one keeps its default.
template <class OnField>
bool decode_fields(std::string_view bytes, OnField&& on_field) {
  Decoder d(kova_wire::bytes_of(bytes), kova_wire::Profile::Strict);
  const std::uint8_t* end = d.p + bytes.size();
  while (d.p < end) {
    std::uint32_t tag = 0;
    if (!d.tag(end, tag)) return false;
    const std::uint32_t number = tag >> 3;
    const std::optional<Kind> kind = on_field(number, nullptr, nullptr);
    if (!kind) {
      if (!d.skip(end, tag)) return false;
      continue;
    }
    const WireType expected = *kind == Kind::Varint ? WireType::kVarint : WireType::kLen;
    // A known field with another wire type fails the whole message rather than being skipped like
    // an unknown one.
    if ((tag & 7) != expected) return false;
    if (*kind == Kind::Varint) {
      std::uint64_t v = 0;
      if (!d.varint(end, v)) return false;
      on_field(number, nullptr, &v);
    } else {
      std::string s;
      if (*kind == Kind::String ? !d.string(end, s) : !d.bytes(end, s)) return false;
      on_field(number, &s, nullptr);
    }
  }
  return true;
}

std::optional<KovaCertFields> decode_kova_cert(std::span<const std::uint8_t> bytes) {
  KovaCertFields out;
  const bool ok = decode_fields(kova_wire::as_chars(bytes), [&](std::uint32_t n, std::string* s,
                                                                std::uint64_t*) -> std::optional<Kind> {
    std::string* target = n == 1 ? &out.body : n == 2 ? &out.issuer_key_id : n == 3 ? &out.signature : nullptr;
    if (!target) return std::nullopt;
    if (s) *target = std::move(*s);
    return Kind::Bytes;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<CertBodyFields> decode_cert_body(std::string_view bytes) {
  CertBodyFields out;
  std::string ignored;
  const bool ok = decode_fields(bytes, [&](std::uint32_t n, std::string* s, std::uint64_t* v) -> std::optional<Kind> {
    std::string* target = nullptr;
    Kind kind = Kind::Bytes;
    switch (n) {
      case 1: target = &out.device_id, kind = Kind::String; break;
      case 2: target = &out.device_key; break;
      case 3: target = &out.noise_key; break;
      case 5:
      case 6: target = &ignored, kind = Kind::String; break;
      case 10: target = &out.previous_key; break;
      case 11: target = &out.rotation_sig; break;
      case 12: target = &out.rotation_body; break;
      case 14: target = &ignored; break;
      case 4:
      case 7:
      case 8:
      case 13:
        // v is null on the call that asks for the kind. Field 4 is held to the varint type too,
        // but its value is dropped.
        if (v) {
          if (n == 7) out.not_before_s = static_cast<std::int64_t>(*v);
          if (n == 8) out.not_after_s = static_cast<std::int64_t>(*v);
          if (n == 13) out.key_generation = *v;
        }
        return Kind::Varint;
      default: return std::nullopt;
    }
    if (s) *target = std::move(*s);
    return kind;
  });
  if (!ok) return std::nullopt;
  return out;
}

bool is_kova_id(std::string_view id) {
  return id.size() >= 9 && id.size() <= 12 && std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; });
}

// Overflow can occur only in the direction of b's sign, so that sign picks the limit: adding 10 to
// the largest value gives the largest value, not a negative time.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

crypto::ByteView view(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

CertCheck check_viewer_cert(std::optional<std::span<const std::uint8_t>> peer_key, std::span<const std::uint8_t> cert,
                            std::span<const IssuerKey> issuers, const kova_rt::Clock& clock) {
  using kova_trust::TrustError;
  std::vector<std::uint8_t> key;
  if (peer_key) key.assign(peer_key->begin(), peer_key->end());
  // Moves the key out, so it can be used once per check; each use is a return statement.
  const auto unverified = [&](std::optional<TrustError> reason) -> CertCheck {
    return CertUnverified{reason, std::move(key)};
  };
  // These cases carry no TrustError, unlike the failures below; the caller gets the peer key
  // alone.
  if (cert.empty() || issuers.empty() || cert.size() > kMaxViewerCert) return unverified(std::nullopt);

  const auto outer = decode_kova_cert(cert);
  if (!outer) return unverified(TrustError(TrustError::Kind::BadSignature));
  const IssuerKey* issuer = nullptr;
  if (outer->issuer_key_id.size() == 8) {
    // The three-iterator std::equal takes its length from k.id alone, so the size check above has
    // to come first.
    const auto it = std::ranges::find_if(issuers, [&](const IssuerKey& k) {
      return std::equal(k.id.begin(), k.id.end(), view(outer->issuer_key_id).begin());
    });
    if (it != issuers.end()) issuer = &*it;
  }
  if (!issuer) return unverified(TrustError(TrustError::Kind::UnknownKey));

  // The label with its terminating zero is the 13-byte prefix of the signed message.
  static constexpr char kLabel[] = "kova-cert-v1";
  const crypto::Bytes message =
      crypto::labelled_message({reinterpret_cast<const std::uint8_t*>(kLabel), sizeof kLabel}, view(outer->body));
  [[maybe_unused]] static const int sodium_ready = sodium_init();
  // The verify call takes no signature length and reads crypto_sign_BYTES bytes, so a shorter
  // signature must be rejected before it.
  if (outer->signature.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(view(outer->signature).data(), message.data(), message.size(),
                                  issuer->ed25519.data()) != 0) {
    return unverified(TrustError(TrustError::Kind::BadSignature));
  }

  const auto body = decode_cert_body(outer->body);
  if (!body || !is_kova_id(body->device_id) || !kova_trust::crypto::spki_p256_point(view(body->device_key))) {
    return unverified(TrustError(TrustError::Kind::BadSignature));
  }

  const std::int64_t now = kova_trust::time::unix_seconds_signed(clock.wall_now());
  // Both bounds are widened by the skew and are inclusive. With a skew of 300, for instance, a
  // body valid from 1000 to 2000 passes while now is 700 to 2300. A body without not_after_s keeps
  // 0 and counts as expired under a present-day clock.
  if (body->not_before_s > saturating_add(now, kCertClockSkewS) ||
      body->not_after_s < saturating_add(now, -kCertClockSkewS)) {
    return unverified(TrustError(TrustError::Kind::Expired));
  }

  // Borrows from body's strings, so body must outlive the rotation check.
  const kova_trust::CertBodyView rotation_view{body->device_id,      view(body->device_key),
                                               view(body->noise_key), body->key_generation,
                                               view(body->previous_key), view(body->rotation_body),
                                               view(body->rotation_sig)};
  if (auto rotation = kova_trust::verify_key_rotation(rotation_view, view(outer->issuer_key_id)); !rotation) {
    return unverified(rotation.error());
  }

  // An absent peer key is compared as an empty one and fails against any non-empty device key.
  if (!std::ranges::equal(view(body->device_key), key)) {
    return ErrorKind::auth("viewer KovaCert names another key");
  }
  return CertVerified{body->device_id, std::move(key)};
}

}  // namespace kova_session
