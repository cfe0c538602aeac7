// A LanSource with settable members and a throwaway P-256 device key.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "kova_net/lan/lan_responder.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_trust/crypto/crypto.hpp"

namespace kova_net::lan::testing {

// Signs with a real key generated for each instance, so tests can verify signatures against
// point() instead of comparing fixed bytes.
class TestSigner final : public kova_trust::Signer {
 public:
  TestSigner() : key_(*kova_trust::crypto::P256SigningKey::generate()), spki_(kova_trust::crypto::p256_spki(key_.public_point())) {}

  std::expected<kova_trust::crypto::P256Signature, kova_trust::TrustError> sign(
      kova_trust::crypto::ByteView context, kova_trust::crypto::ByteView message) const override {
    if (fail) return std::unexpected(kova_trust::TrustError(kova_trust::TrustError::Kind::BadSignature));
    // Signs context, a zero byte and message as one buffer. The responder test rebuilds exactly
    // this layout to verify a reply, so the two must change together.
    std::vector<std::uint8_t> all(context.begin(), context.end());
    all.push_back(0);
    all.insert(all.end(), message.begin(), message.end());
    auto s = key_.sign(all);
    if (!s) return std::unexpected(kova_trust::TrustError(kova_trust::TrustError::Kind::BadSignature));
    return *s;
  }
  const kova_trust::Spki& spki() const override { return spki_; }
  const kova_trust::crypto::P256Point& point() const { return key_.public_point(); }

  std::atomic<bool> fail{false};

 private:
  // Must stay declared before spki_: members are initialised in declaration order, and spki_ is
  // computed from this key.
  kova_trust::crypto::P256SigningKey key_;
  kova_trust::Spki spki_;
};

// Tests write the members directly. The getters for id, host and mapped lock m and return copies;
// port, name and key are read without it, so they should be settled before another thread uses the
// source.
class TestLanSource final : public LanSource {
 public:
  std::optional<std::string> device_id() const override {
    std::lock_guard l(m);
    return id;
  }
  std::vector<IceCandidate> host_candidates() const override {
    std::lock_guard l(m);
    return host;
  }
  std::optional<IceCandidate> mapped_candidate() const override {
    std::lock_guard l(m);
    return mapped;
  }
  std::uint16_t quic_port() const override { return port; }
  const kova_trust::Signer& signer() const override { return key; }
  std::string display_name() const override { return name; }

  mutable std::mutex m;
  std::optional<std::string> id = "123456789";
  std::vector<IceCandidate> host;
  std::optional<IceCandidate> mapped;
  std::uint16_t port = 4433;
  std::string name = "Studio";
  TestSigner key;
};

}  // namespace kova_net::lan::testing
