// A local hub that records every event the approval queue hands it, with the
// user it was addressed to, and reports a scripted number of approval
// clients per user.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kova_trust/approvals/local_hub.hpp"

namespace kova_trust::testing {

class FakeLocalHub final : public LocalHub {
 public:
  struct Delivery {
    std::uint32_t uid;
    kova::local::v1::LocalEvent event;
  };

  explicit FakeLocalHub(std::string boot_id = std::string(16, '\x42')) : boot_id_(std::move(boot_id)) {}

  void set_clients(std::uint32_t uid, std::size_t n) {
    std::lock_guard lock(mu_);
    clients_[uid] = n;
  }

  // Copies of what was delivered so far.
  std::vector<Delivery> deliveries() const {
    std::lock_guard lock(mu_);
    return deliveries_;
  }
  // The changes delivered so far as short texts: "approval:<first request
  // byte>" or "withdrawn:<first request byte>".
  std::vector<std::string> trace() const {
    std::vector<std::string> out;
    for (const auto& d : deliveries()) {
      if (d.event.has_approval()) {
        out.push_back("approval:" + std::to_string(static_cast<unsigned char>(d.event.approval().request()[0])));
      } else if (d.event.has_approval_withdrawn()) {
        out.push_back("withdrawn:" + std::to_string(static_cast<unsigned char>(d.event.approval_withdrawn()[0])));
      }
    }
    return out;
  }

  // LocalHub
  const std::string& boot_id() const override { return boot_id_; }
  std::size_t approval_clients(std::uint32_t uid) override {
    std::lock_guard lock(mu_);
    auto it = clients_.find(uid);
    return it == clients_.end() ? 0 : it->second;
  }
  void deliver_to_approval_clients(std::uint32_t uid, const kova::local::v1::LocalEvent& change) override {
    std::lock_guard lock(mu_);
    deliveries_.push_back(Delivery{uid, change});
  }
  std::size_t publish(const kova::local::v1::LocalEvent& change, LocalFilter filter) override {
    std::lock_guard lock(mu_);
    deliveries_.push_back(Delivery{filter.uid, change});
    return 1;
  }
  std::optional<std::uint32_t> record_kova_owner(const KovaHandle&, std::uint32_t) override { return std::nullopt; }

 private:
  const std::string boot_id_;
  mutable std::mutex mu_;
  std::map<std::uint32_t, std::size_t> clients_;
  std::vector<Delivery> deliveries_;
};

}  // namespace kova_trust::testing
