// The administrator prompt: proof that the person at this machine may make a
// protected change (settings, the host password). The daemon turns the
// proof into a one-time capability for one exact operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <QCoro/QCoroTask>

#include "kova_host_kit/local_api_error.hpp"
#include "kova_rt/expected.hpp"

namespace kova_host_kit::platform {

struct AdminProof {
  std::string proof;           // the bytes FinishAdmin carries
  std::shared_ptr<void> hold;  // keeps whatever backs the proof alive with it
};

// The person cancelled the prompt.
struct AdminAuthorizationCancelled {
  friend bool operator==(const AdminAuthorizationCancelled&, const AdminAuthorizationCancelled&) = default;
};

using AdminAuthorizeError = std::variant<AdminAuthorizationCancelled, LocalAPIError>;

class AdminAuthorizing {
 public:
  virtual ~AdminAuthorizing() = default;
  // Shows the prompt when one is needed and completes once the person has
  // answered; never blocks the GUI thread.
  virtual QCoro::Task<std::expected<AdminProof, AdminAuthorizeError>> authorize() = 0;
};

// Linux has no administrator prompt the daemon can check: a process running
// as root needs no proof (the daemon asks none of uid 0) and gets an empty
// one; anyone else is refused with a text that says so.
std::shared_ptr<AdminAuthorizing> make_admin_authorizer(std::uint32_t effective_uid);
std::shared_ptr<AdminAuthorizing> make_admin_authorizer();

// The refusal of the Linux authorizer.
inline constexpr std::string_view kAdminProofUnavailable =
    "administrator authorization is not available on this system; protected changes need root";

}  // namespace kova_host_kit::platform
