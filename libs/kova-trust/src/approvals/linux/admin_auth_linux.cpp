// Linux stand-in of the administrator check. There is no authorization
// service to ask, so no proof is ever accepted: guarded changes stay possible
// only for root, whom the local API lets through without a proof.
#include "kova_trust/approvals/admin_auth.hpp"

namespace kova_trust {

namespace {

class LinuxAdminAuthorizer final : public AdminAuthorizer {
 public:
  // AdminAuthorizer
  bool authorize_settings(std::span<const std::uint8_t> proof, std::uint32_t) const override {
    return verify_admin_proof(proof);
  }
  bool authorize_secret(std::span<const std::uint8_t> proof, std::uint32_t) const override {
    return verify_admin_proof(proof);
  }
  bool authorize_admin(std::span<const std::uint8_t> proof, std::uint32_t) const override {
    return verify_admin_proof(proof);
  }
};

}  // namespace

std::shared_ptr<AdminAuthorizer> AdminAuthorizer::create() { return std::make_shared<LinuxAdminAuthorizer>(); }

bool verify_admin_proof(std::span<const std::uint8_t> proof) {
  if (proof.size() != kAdminProofSize) return false;
  // "Not authorised": the stand-in holds no authorization to compare with.
  return false;
}

}  // namespace kova_trust
