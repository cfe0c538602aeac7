/*
 * Stands in for the application activation switch on Linux, where both requests only write a debug
 * log line and change nothing else.
 */
#include "kova_host_kit/platform/activation_policy.hpp"

#include "kova_rt/log.hpp"

namespace kova_host_kit::platform {
namespace {

constexpr kova_rt::log::Logger kPolicyLog("kova_host_kit::platform::activation");

class LinuxActivationPolicy final : public ActivationPolicySwitch {
 public:
  void set_policy(ActivationPolicy policy) override {
    kPolicyLog.debug("activation policy (no equivalent here)", kova_rt::log::kv("policy", policy_name(policy)));
  }
  void activate() override { kPolicyLog.debug("activate application (no equivalent here)"); }
};

}  // namespace

// Any value other than regular reads as "accessory".
std::string_view policy_name(ActivationPolicy policy) {
  return policy == ActivationPolicy::regular ? "regular" : "accessory";
}

std::unique_ptr<ActivationPolicySwitch> make_linux_activation_policy() {
  return std::make_unique<LinuxActivationPolicy>();
}

}  // namespace kova_host_kit::platform
