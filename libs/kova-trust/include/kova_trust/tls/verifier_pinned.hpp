// The server verifier of a pinned trust source: a server is accepted when the
// SHA-256 digest of its certificate's key is one of a given list. Unlike the
// device verifiers it takes any key type and announces every scheme the
// provider verifies, since the servers it pins are not devices of the product.
#pragma once

#include <memory>
#include <vector>

#include "kova_trust/tls/verifier.hpp"

namespace kova_net::tls {

class Pinned final : public kova_trust::CertVerifier {
 public:
  Pinned(std::vector<kova_trust::crypto::Sha256Digest> pins,
         std::shared_ptr<const kova_trust::CryptoProvider> provider);

  // An empty list refuses every server.
  [[nodiscard]] std::expected<void, kova_trust::CertRefusal> verify(
      kova_trust::crypto::ByteView end_entity) const override;
  std::span<const kova_trust::SignatureScheme> supported_schemes() const override;
  std::string describe() const override;

 private:
  std::vector<kova_trust::crypto::Sha256Digest> pins_;
  std::shared_ptr<const kova_trust::CryptoProvider> provider_;
};

}  // namespace kova_net::tls
