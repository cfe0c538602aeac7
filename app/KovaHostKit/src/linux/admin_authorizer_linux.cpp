/*
 * Decides admin rights on Linux from the user id alone: uid 0 gets an AdminProof, and any other id
 * is refused without a prompt.
 */
#include <unistd.h>

#include "kova_host_kit/admin_authorizer.hpp"

namespace kova_host_kit::platform {

namespace {

class LinuxAdminAuthorizer final : public AdminAuthorizing {
 public:
  explicit LinuxAdminAuthorizer(std::uint32_t uid) : uid_(uid) {}

  QCoro::Task<std::expected<AdminProof, AdminAuthorizeError>> authorize() override {
    if (uid_ == 0) co_return AdminProof{};
    co_return std::unexpected(AdminAuthorizeError(LocalAPIError::refused(std::string(kAdminProofUnavailable))));
  }

 private:
  std::uint32_t uid_;
};

}  // namespace

std::shared_ptr<AdminAuthorizing> make_admin_authorizer(std::uint32_t effective_uid) {
  return std::make_shared<LinuxAdminAuthorizer>(effective_uid);
}

// The effective uid is read once here, so a later change of uid does not affect the returned
// object.
std::shared_ptr<AdminAuthorizing> make_admin_authorizer() {
  return make_admin_authorizer(static_cast<std::uint32_t>(::geteuid()));
}

}  // namespace kova_host_kit::platform
