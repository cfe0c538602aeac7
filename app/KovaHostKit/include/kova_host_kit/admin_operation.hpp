// Protected changes to the host service: settings patches and the host
// password. Each change gets its own challenge (BeginAdmin), the person is
// asked for administrator rights once per run, and the capability the
// daemon hands out (FinishAdmin) rides on exactly one protected request. The
// challenge names the change by its operation digest, computed by the same
// code the daemon uses to check it.
#pragma once

#include <memory>
#include <variant>
#include <vector>

#include <QCoro/QCoroTask>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host_kit/local_api.hpp"
#include "kova_host_kit/admin_authorizer.hpp"
#include "kova_host_kit/secret_bytes.hpp"

namespace kova_host_kit {

// One protected change.
struct AdminMutation {
  // Its admin_capability is ignored and replaced.
  static AdminMutation update_settings(kova::local::v1::UpdateSettings update) { return {std::move(update)}; }
  // The new password; the caller keeps and wipes the SecretBytes.
  static AdminMutation write_secret(std::shared_ptr<SecretBytes> secret) { return {std::move(secret)}; }

  std::variant<kova::local::v1::UpdateSettings, std::shared_ptr<SecretBytes>> change;
};

using AdminError = platform::AdminAuthorizeError;

struct AdminOperation {
  // Results in the order of the mutations. Changes applied before a failing
  // one stay applied; the run then fails without results.
  struct Outcome {
    std::expected<std::vector<kova::local::v1::MutationResult>, AdminError> result;
  };
  struct SingleOutcome {
    std::expected<kova::local::v1::MutationResult, AdminError> result;
  };

  static QCoro::Task<Outcome> run(std::vector<AdminMutation> mutations, std::shared_ptr<LocalAPI> api,
                                  std::shared_ptr<platform::AdminAuthorizing> authorizer);
  static QCoro::Task<SingleOutcome> run(AdminMutation mutation, std::shared_ptr<LocalAPI> api,
                                        std::shared_ptr<platform::AdminAuthorizing> authorizer);
};

}  // namespace kova_host_kit
