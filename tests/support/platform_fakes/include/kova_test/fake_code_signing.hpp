// Code signatures a test scripts by process id: pid to {identifier, team,
// valid}. Unscripted pids, like every process on Linux, are unsigned. The
// peer's ids come from the credentials it is given (a fake or the real one).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kova_host_macos/platform.hpp"

namespace kova_test {

class FakeCodeSigning final : public kova_host_macos::CodeSigning {
 public:
  explicit FakeCodeSigning(std::shared_ptr<kova_host_macos::PeerCredentials> credentials =
                               kova_host_macos::make_peer_credentials())
      : credentials_(std::move(credentials)) {}

  void sign(std::int32_t pid, kova_host_macos::SigningInfo info) {
    std::lock_guard lock(mu_);
    by_pid_[pid] = std::move(info);
  }
  void sign_self(kova_host_macos::SigningInfo info) {
    std::lock_guard lock(mu_);
    self_ = std::move(info);
  }

  // CodeSigning
  kova_host_macos::SigningInfo self_info() const override {
    std::lock_guard lock(mu_);
    return self_;
  }
  std::expected<kova_host_macos::PeerCode, std::error_code> peer_code(int fd) const override {
    auto token = credentials_->audit_token(fd);
    if (!token) return std::unexpected(token.error());
    kova_host_macos::PeerCode code;
    code.uid = token->euid();
    code.pid = token->pid();
    code.audit_session = token->audit_session();
    std::lock_guard lock(mu_);
    if (auto it = by_pid_.find(code.pid); it != by_pid_.end()) {
      code.signing_identifier = it->second.signing_identifier;
      if (it->second.valid) code.team_identifier = it->second.team_identifier;
    }
    return code;
  }

 private:
  std::shared_ptr<kova_host_macos::PeerCredentials> credentials_;
  mutable std::mutex mu_;
  std::map<std::int32_t, kova_host_macos::SigningInfo> by_pid_;
  kova_host_macos::SigningInfo self_;
};

}  // namespace kova_test
