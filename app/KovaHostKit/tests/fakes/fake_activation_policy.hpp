// Records "policy regular", "policy accessory" and "activate".
#pragma once

#include "fake_journal.hpp"
#include "kova_host_kit/platform/activation_policy.hpp"

namespace kova_host_kit::fakes {

// Stands in for the activation policy switch by writing each call into the journal the test shares
// with its other fakes, and keeps the last policy set in `current`, which starts as accessory.
class FakeActivationPolicy final : public platform::ActivationPolicySwitch {
 public:
  explicit FakeActivationPolicy(Journal& journal) : journal_(journal) {}
  void set_policy(platform::ActivationPolicy policy) override {
    current = policy;
    journal_.add("policy " + std::string(platform::policy_name(policy)));
  }
  void activate() override { journal_.add("activate"); }

  platform::ActivationPolicy current = platform::ActivationPolicy::accessory;

 private:
  Journal& journal_;
};

}  // namespace kova_host_kit::fakes
