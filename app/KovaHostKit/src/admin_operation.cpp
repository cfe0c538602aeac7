/*
 * Carries out protected changes one after another over the local API. Each takes three requests:
 * begin sends the operation's digest and method and gets a challenge, finish sends the challenge's
 * nonce with the system's proof and gets a capability, and the change itself is sent with that
 * capability. The proof is obtained once per run and reused; challenge and capability are fetched
 * anew for each change. The first failure ends the run with its error, and changes already made
 * are neither undone nor listed.
 */
#include "kova_host_kit/admin_operation.hpp"

#include "kova_wire/local/operation_digest.hpp"

namespace kova_host_kit {

namespace {

namespace lv1 = kova::local::v1;

// Zeroes the password wherever this request's storage holds it (also in
// copies that share the storage).
void zero_secret(const lv1::LocalRequest& request) {
  if (!request.has_write_secret()) return;
  const std::string& secret = request.write_secret().utf8_secret();
  wipe_memory(const_cast<char*>(secret.data()), secret.size());
}

// Wipes on every way out of the scope, early returns included. It holds a reference, so it must be
// declared after its request in order to be destroyed before it.
struct SecretGuard {
  const lv1::LocalRequest& request;
  ~SecretGuard() { zero_secret(request); }
};

using Step = std::expected<lv1::LocalResponse, AdminError>;

// One request whose answer must carry `expected`; "no <what>" otherwise.
QCoro::Task<Step> ask(LocalAPI& api, lv1::LocalRequest request, lv1::LocalResponse::ResultCase expected,
                      const char* missing) {
  auto answer = co_await api.call(std::move(request));
  if (!answer) co_return std::unexpected(AdminError(answer.error()));
  // An answer can arrive and still carry an error from the other side. Looking for that first
  // keeps a refusal from being reported as a protocol error.
  if (auto error = local_api_error(*answer)) co_return std::unexpected(AdminError(std::move(*error)));
  if (answer->result_case() != expected) co_return std::unexpected(AdminError(LocalAPIError::protocol(missing)));
  co_return std::move(*answer);
}

}  // namespace

QCoro::Task<AdminOperation::Outcome> AdminOperation::run(std::vector<AdminMutation> mutations,
                                                         std::shared_ptr<LocalAPI> api,
                                                         std::shared_ptr<platform::AdminAuthorizing> authorizer) {
  // An empty list succeeds with no results, without a request or an authorization.
  std::vector<lv1::MutationResult> results;
  std::optional<platform::AdminProof> proof;
  for (auto& mutation : mutations) {
    // The wire form, exactly as it will be sent but for the capability.
    lv1::LocalRequest protected_request;
    SecretGuard guard{protected_request};
    std::string digest;
    std::string_view method;
    if (auto* update = std::get_if<lv1::UpdateSettings>(&mutation.change)) {
      lv1::UpdateSettings u = *update;
      // Drops any capability the caller left in, since the one for this change is granted only
      // after the digest has been sent.
      u.set_admin_capability({});
      digest = kova_wire::local::operation_digest(u);
      protected_request.set_update_settings(std::move(u));
      method = kova_wire::local::kUpdateSettingsMethod;
    } else {
      lv1::WriteSecret* w = protected_request.mutable_write_secret();
      {
        // The inner block ends this copy's life as soon as the request holds the bytes, before the
        // first wait below.
        const WipedBuffer bytes = std::get<std::shared_ptr<SecretBytes>>(mutation.change)->copy_bytes();
        w->mutable_utf8_secret()->assign(reinterpret_cast<const char*>(bytes.bytes().data()), bytes.bytes().size());
      }
      // Digests the request's own message, so that no further copy of the secret is needed.
      digest = kova_wire::local::operation_digest(protected_request.write_secret());
      method = kova_wire::local::kWriteSecretMethod;
    }

    lv1::LocalRequest begin;
    begin.mutable_begin_admin()->set_operation_sha256(std::move(digest));
    begin.mutable_begin_admin()->set_method(std::string(method));
    auto challenge = co_await ask(*api, std::move(begin), lv1::LocalResponse::ResultCase::kAdminChallenge,
                                  "no admin challenge");
    if (!challenge) co_return Outcome{std::unexpected(std::move(challenge.error()))};

    // Authorization is asked for only once a challenge has come back, so an unreachable or
    // refusing service fails before the authorizer is called. Later changes in the list reuse the
    // proof.
    if (!proof) {
      auto granted = co_await authorizer->authorize();
      if (!granted) co_return Outcome{std::unexpected(std::move(granted.error()))};
      proof = std::move(*granted);
    }

    lv1::LocalRequest finish;
    finish.mutable_finish_admin()->set_nonce(challenge->admin_challenge().nonce());
    finish.mutable_finish_admin()->set_os_authorization_proof(proof->proof);
    auto capability = co_await ask(*api, std::move(finish), lv1::LocalResponse::ResultCase::kAdminCapability,
                                   "no admin capability");
    if (!capability) co_return Outcome{std::unexpected(std::move(capability.error()))};

    const std::string& token = capability->admin_capability().token();
    if (protected_request.has_write_secret()) {
      protected_request.mutable_write_secret()->set_admin_capability(token);
    } else {
      protected_request.mutable_update_settings()->set_admin_capability(token);
    }
    // Passed as a copy, not moved: the guard must still find the secret in protected_request when
    // the scope ends.
    auto done = co_await ask(*api, protected_request, lv1::LocalResponse::ResultCase::kMutation, "no mutation result");
    if (!done) co_return Outcome{std::unexpected(std::move(done.error()))};
    results.push_back(done->mutation());
  }
  co_return Outcome{std::move(results)};
}

QCoro::Task<AdminOperation::SingleOutcome> AdminOperation::run(AdminMutation mutation, std::shared_ptr<LocalAPI> api,
                                                               std::shared_ptr<platform::AdminAuthorizing> authorizer) {
  std::vector<AdminMutation> one;
  one.push_back(std::move(mutation));
  auto outcome = co_await run(std::move(one), std::move(api), std::move(authorizer));
  if (!outcome.result) co_return SingleOutcome{std::unexpected(std::move(outcome.result.error()))};
  // front() is valid here because a successful run holds one result per change, and one was passed
  // in.
  co_return SingleOutcome{std::move(outcome.result->front())};
}

}  // namespace kova_host_kit
