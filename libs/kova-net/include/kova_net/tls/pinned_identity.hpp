// What a connection expects of its peer's key. Trust between devices does not
// come from certificate chains: a peer is accepted when the public key of its
// certificate is a P-256 key matching what the caller expects, and proves who
// it is later, inside the session.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "kova_trust/crypto/crypto.hpp"
#include "kova_trust/crypto/digests.hpp"

namespace kova_net::tls {

namespace crypto = kova_trust::crypto;

class PinnedIdentity {
 public:
  // The first 10 bytes of SHA-256 over the peer's SPKI.
  struct Fingerprint {
    crypto::KeyFingerprint bytes;
  };
  // The peer's Kova ID and the key digests known for it. The id takes no
  // part in matching; an empty list accepts any P-256 key.
  struct KovaId {
    std::string id;
    std::vector<crypto::Sha256Digest> pins;
  };
  // Any P-256 key.
  struct AnyCertified {};

  using Value = std::variant<Fingerprint, KovaId, AnyCertified>;

  PinnedIdentity(Fingerprint v) : value_(std::move(v)) {}
  PinnedIdentity(KovaId v) : value_(std::move(v)) {}
  PinnedIdentity(AnyCertified v) : value_(v) {}

  const Value& value() const { return value_; }

  // True when `spki` is a 91-byte uncompressed P-256 SubjectPublicKeyInfo and
  // matches this pin. Any other key never matches, whatever the variant.
  bool matches(crypto::ByteView spki) const;

 private:
  Value value_;
};

// For logs: `Fingerprint(<hex>)`, `KovaId { id: "...", pins: [...] }` or
// `AnyCertified`.
std::string to_string(const PinnedIdentity& pin);

}  // namespace kova_net::tls
