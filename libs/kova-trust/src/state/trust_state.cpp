#include "kova_trust/state/trust_state.hpp"

#include <array>
#include <utility>

#include "kova_rt/log.hpp"
#include "kova_trust/crypto/digests.hpp"
#include "kova_trust/credentials/password_record.hpp"

namespace kova_trust {

namespace {

constexpr kova_rt::log::Logger kTrustStateLog("kova_trust::trust_state");

using Fail = std::unexpected<TrustStateError>;

Fail store_failed(SecretStoreError error) {
  switch (error) {
    case SecretStoreError::NoKeysFolder:
      return Fail(TrustStateError::NoKeysFolder);
    case SecretStoreError::WriteFailed:
      return Fail(TrustStateError::SecretWriteFailed);
    default:
      return Fail(TrustStateError::SecretReadFailed);
  }
}

// The at-rest key: read, or created on first start.
std::expected<crypto::Aes256Gcm, TrustStateError> load_at_rest_key(SecretStore& store, RandomSource& system_random) {
  auto entry = store.get(kAtRestKeyEntry);
  if (!entry) return store_failed(entry.error());
  crypto::SecretBytes key;
  if (!*entry) {
    key = crypto::SecretBytes(crypto::Aes256Gcm::kKeySize);
    if (auto drawn = crypto::random_bytes(key.span(), system_random); !drawn) {
      return Fail(TrustStateError::SystemRandomFailed);
    }
    if (auto stored = store.put(kAtRestKeyEntry, key); !stored) return store_failed(stored.error());
    kTrustStateLog.info("at-rest key created");
  } else if ((*entry)->size() == crypto::Aes256Gcm::kKeySize) {
    key = std::move(**entry);
  } else {
    return Fail(TrustStateError::AtRestKeyBadLength);
  }
  auto context = crypto::Aes256Gcm::create(key);
  if (!context) return Fail(TrustStateError::BadAtRestKey);
  return std::move(*context);
}

}  // namespace

std::string_view to_string(TrustStateError error) {
  switch (error) {
    case TrustStateError::SettingsUnreadable:
      return "settings file could not be read";
    case TrustStateError::SettingsInvalid:
      return "settings file is not valid";
    case TrustStateError::NoKeysFolder:
      return "keys directory could not be prepared";
    case TrustStateError::Identity:
      return "device identity could not be loaded";
    case TrustStateError::SecretReadFailed:
      return "secret entry could not be read";
    case TrustStateError::SecretWriteFailed:
      return "secret entry could not be written";
    case TrustStateError::SystemRandomFailed:
      return "system random failed";
    case TrustStateError::AtRestKeyBadLength:
      return "at-rest key has a bad length";
    case TrustStateError::BadAtRestKey:
      return "bad at-rest key";
  }
  return "device identity could not be loaded";
}

std::expected<TrustState, TrustStateError> load_trust_state(const std::filesystem::path& settings_path,
                                                        const std::optional<std::filesystem::path>& data_dir,
                                                        kova_rt::Clock& clock, TrustStateEnv env) {
  TrustState state;

  // 1. Settings.
  auto settings = env.read_settings(settings_path);
  if (!settings) {
    return Fail(settings.error() == SettingsError::Unreadable ? TrustStateError::SettingsUnreadable
                                                              : TrustStateError::SettingsInvalid);
  }
  state.settings = *settings;
  state.settings_path = settings_path;

  // 2. Shared objects; the context answers the console query.
  state.host = std::make_shared<SharedHostState>(state.settings);

  // 3. Boot id of this run.
  std::array<std::uint8_t, 16> boot_id;
  fill_os_random(boot_id, *env.os_random);
  std::string boot_text(reinterpret_cast<const char*>(boot_id.data()), boot_id.size());
  state.local_hub = env.make_local_hub ? env.make_local_hub(std::move(boot_text))
                                       : std::make_shared<FanoutLocalHub>(std::move(boot_text));

  // 4. Grants (never fatal).
  if (data_dir) {
    state.grants = grants::FileGrantStore::load(*data_dir / "grants.bin", &clock);
  } else {
    state.grants = std::make_shared<grants::FileGrantStore>(std::nullopt, std::vector<grants::Grant>{}, &clock);
  }

  // 5. Approval queue and registries.
  state.approvals = approval::ApprovalQueue::create(
      state.host, state.grants, state.local_hub,
      approval::ApprovalLimits::with_timeout_setting(state.settings.approval_timeout_s), clock, *env.os_random);
  state.kept_sessions = std::make_shared<KeptRegistry>(state.settings.session_keep_s);

  // 6, 7. Secret store and device identity.
  auto identity_store = open_secret_store(data_dir);
  if (!identity_store) return store_failed(identity_store.error());
  auto identity = load_identity_key(**identity_store);
  if (!identity) {
    kTrustStateLog.error("device identity could not be loaded", kova_rt::log::kv("error", identity.error().message()));
    return Fail(TrustStateError::Identity);
  }
  state.identity = std::move(*identity);

  // 8. A second handle on the same entries, held by the credentials.
  std::unique_ptr<SecretStore> credential_store;
  if (data_dir) {
    auto opened = open_secret_store(data_dir);
    if (!opened) return store_failed(opened.error());
    credential_store = std::move(*opened);
  } else {
    // The memory store holds the only copy of its entries: keep using it.
    credential_store = std::move(*identity_store);
  }

  // 9. At-rest key.
  auto at_rest_key = load_at_rest_key(*credential_store, *env.system_random);
  if (!at_rest_key) return Fail(at_rest_key.error());

  // 10, 11. Password record and TOTP secret.
  auto password = password_record::load(*credential_store, *at_rest_key);
  if (!password) return store_failed(password.error());
  auto totp = password_record::load_totp_secret(*credential_store, *at_rest_key);
  if (!totp) return store_failed(totp.error());

  // 12, 13. Account context and the credentials.
  state.credentials = std::make_shared<HostCredentials>(std::move(*at_rest_key),
                                                        crypto::account_context(state.identity->spki()),
                                                        std::move(credential_store), std::move(*password),
                                                        std::move(*totp));

  // 14. Audit log (never fatal).
  state.audit = data_dir ? audit::AuditLog::open(*data_dir / "audit.log", &clock)
                         : std::make_shared<audit::AuditLog>(std::nullopt, &clock);

  // 15. Administrator check.
  state.admin = env.admin ? std::move(env.admin) : AdminAuthorizer::create();

  kTrustStateLog.info(
      "trust state loaded",
      kova_rt::log::kv("password_set", state.credentials->opaque_record(AuthMethod::Password).has_value()),
      kova_rt::log::kv("totp", state.credentials->totp().enabled()));
  return state;
}

}  // namespace kova_trust
