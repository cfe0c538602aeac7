// The server verifier of a pinned trust source: a server is accepted when the
// SHA-256 digest of its certificate's key is one of a given list. Unlike the
// device verifiers it takes any key type and announces every scheme the
// provider verifies, since the servers it pins are not devices of the product.
#pragma once

#include <memory>
#include <vector>

#include "kova_net/tls/verifier.hpp"

namespace kova_net::tls {

namespace crypto = kova_trust::crypto;

class Pinned final : public CertVerifier {
 public:
  Pinned(std::vector<crypto::Sha256Digest> pins,
         std::shared_ptr<const CryptoProvider> provider);

  // An empty list refuses every server.
  [[nodiscard]] std::expected<void, CertRefusal> verify(
      crypto::ByteView end_entity) const override;
  std::span<const SignatureScheme> supported_schemes() const override;
  std::string describe() const override;

 private:
  std::vector<crypto::Sha256Digest> pins_;
  std::shared_ptr<const CryptoProvider> provider_;
};

}  // namespace kova_net::tls
