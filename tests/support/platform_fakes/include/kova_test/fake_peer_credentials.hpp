// Peer credentials a test scripts per socket: a token or an error for a
// descriptor; descriptors the test did not script are asked of the real
// stand-in (SO_PEERCRED works on a socketpair).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <variant>

#include "kova_host_macos/platform.hpp"

namespace kova_test {

class FakePeerCredentials final : public kova_host_macos::PeerCredentials {
 public:
  void script(int fd, kova_host_macos::AuditToken token) {
    std::lock_guard lock(mu_);
    scripted_[fd] = token;
  }
  void fail(int fd, std::error_code error) {
    std::lock_guard lock(mu_);
    scripted_[fd] = error;
  }

  // PeerCredentials
  std::expected<kova_host_macos::AuditToken, std::error_code> audit_token(int fd) const override {
    {
      std::lock_guard lock(mu_);
      if (auto it = scripted_.find(fd); it != scripted_.end()) {
        if (auto* e = std::get_if<std::error_code>(&it->second)) return std::unexpected(*e);
        return std::get<kova_host_macos::AuditToken>(it->second);
      }
    }
    return real_->audit_token(fd);
  }

 private:
  mutable std::mutex mu_;
  std::map<int, std::variant<kova_host_macos::AuditToken, std::error_code>> scripted_;
  std::shared_ptr<kova_host_macos::PeerCredentials> real_ = kova_host_macos::make_peer_credentials();
};

}  // namespace kova_test
