// Linux stand-in of the code-signing services: there are no signatures, so
// this process and every peer read as unsigned.
#include "kova_host_macos/platform.hpp"

namespace kova_host_macos {

namespace {

class LinuxCodeSigning final : public CodeSigning {
 public:
  explicit LinuxCodeSigning(std::shared_ptr<PeerCredentials> credentials) : credentials_(std::move(credentials)) {}

  // CodeSigning
  SigningInfo self_info() const override { return {}; }
  std::expected<PeerCode, std::error_code> peer_code(int fd) const override {
    auto token = credentials_->audit_token(fd);
    if (!token) return std::unexpected(token.error());
    PeerCode code;
    code.uid = token->euid();
    code.pid = token->pid();
    code.audit_session = token->audit_session();
    return code;
  }

 private:
  std::shared_ptr<PeerCredentials> credentials_;
};

}  // namespace

std::shared_ptr<CodeSigning> make_code_signing(std::shared_ptr<PeerCredentials> credentials) {
  return std::make_shared<LinuxCodeSigning>(std::move(credentials));
}

}  // namespace kova_host_macos
