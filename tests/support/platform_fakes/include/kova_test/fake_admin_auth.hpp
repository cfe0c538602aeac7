// An administrator check that accepts the proofs the test lists and records
// every call: the platform fake of the administrator authority.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kova_trust/approvals/admin_auth.hpp"

namespace kova_test {

// Sends all three checks through one function, so they share one list of accepted proofs and one
// call log. A listed proof passes for any entry and any user id; tests tell these apart by reading
// calls().
class FakeAdminAuthorizer final : public kova_trust::AdminAuthorizer {
 public:
  struct Call {
    std::string entry;  // "settings", "secret" or "admin"
    std::vector<std::uint8_t> proof;
    std::uint32_t uid;
  };

  // Proofs add up, with no way to withdraw one; adding the same proof twice changes nothing.
  void accept(std::vector<std::uint8_t> proof) {
    std::lock_guard lock(mu_);
    accepted_.insert(std::move(proof));
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // AdminAuthorizer
  bool authorize_settings(std::span<const std::uint8_t> proof, std::uint32_t uid) const override {
    return check("settings", proof, uid);
  }
  bool authorize_secret(std::span<const std::uint8_t> proof, std::uint32_t uid) const override {
    return check("secret", proof, uid);
  }
  bool authorize_admin(std::span<const std::uint8_t> proof, std::uint32_t uid) const override {
    return check("admin", proof, uid);
  }

 private:
  bool check(std::string entry, std::span<const std::uint8_t> proof, std::uint32_t uid) const {
    std::lock_guard lock(mu_);
    std::vector<std::uint8_t> bytes(proof.begin(), proof.end());
    // Logged before the decision, so refused proofs show up in calls() too.
    calls_.push_back(Call{std::move(entry), bytes, uid});
    // The size must match as well, so a listed proof of another length is still refused.
    return proof.size() == kova_trust::kAdminProofSize && accepted_.count(bytes) > 0;
  }

  mutable std::mutex mu_;
  std::set<std::vector<std::uint8_t>> accepted_;
  // Mutable because the authorize methods are const but must log.
  mutable std::vector<Call> calls_;
};

}  // namespace kova_test
