/*
 * Assembles the whole TrustState in one pass, building the shared objects in the order in which
 * they depend on each other. Failures of the settings, secret store, identity, at-rest key or
 * credential records end the load with a TrustStateError. The store that yields the identity is
 * then moved into the credentials, after the at-rest key and the records sealed under it have been
 * read through it.
 */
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

// Narrows a store error to the three kinds reported here. Whatever is not named, including an
// enumerator added later, comes out as a read failure.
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
  // A failed read returns here, so a new key is drawn only when the store has answered that there
  // is no entry.
  if (!entry) return store_failed(entry.error());
  if (!*entry) {
    crypto::SecretBytes fresh(crypto::Aes256Gcm::kKeySize);
    // The draw has to succeed before anything is stored; otherwise an unfilled buffer could be
    // kept as the key.
    if (auto drawn = crypto::random_bytes(fresh.span(), system_random); !drawn) {
      return Fail(TrustStateError::SystemRandomFailed);
    }
    // A key another writer made first is kept and used instead.
    auto stored = store.put_if_absent(kAtRestKeyEntry, fresh);
    if (!stored) return store_failed(stored.error());
    // Logged only when this call's key went in, so the loser of such a race does not report a
    // creation.
    if (stored->put) kTrustStateLog.info("at-rest key created");
    *entry = std::move(stored->bytes);
  }
  // Covers a stored entry as well as a fresh one. AES-256 takes 32 bytes, so an entry of 31 bytes
  // ends the load here and stays in the store as it was.
  if ((*entry)->size() != crypto::Aes256Gcm::kKeySize) return Fail(TrustStateError::AtRestKeyBadLength);
  auto context = crypto::Aes256Gcm::create(**entry);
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
  // Reached only by a value outside the enum. Without a default label in the switch, the compiler
  // can warn when a new enumerator has no text.
  return "device identity could not be loaded";
}

std::expected<TrustState, TrustStateError> load_trust_state(const std::filesystem::path& settings_path,
                                                        const std::optional<std::filesystem::path>& data_dir,
                                                        kova_rt::Clock& clock, TrustStateEnv env) {
  using kova_rt::SharedRef;

  // 1. Settings.
  auto read = env.read_settings(settings_path);
  if (!read) {
    // The finer kinds are merged here: bad UTF-8, a syntax error and a bad number all become
    // SettingsInvalid.
    return Fail(read.error() == SettingsError::Unreadable ? TrustStateError::SettingsUnreadable
                                                          : TrustStateError::SettingsInvalid);
  }
  // A reference into read, which lives to the end of the function; the returned state gets its own
  // copy.
  const TrustSettings& settings = *read;

  // 2. Shared objects; the context answers the console query.
  const auto host = SharedRef<SharedHostState>::make(settings);

  // 3. Boot id of this run.
  std::array<std::uint8_t, 16> boot_id;
  fill_os_random(boot_id, *env.os_random);
  // The id stays as 16 raw bytes. The length is passed because a random byte may be zero, and a
  // string made from the pointer alone would end there.
  std::string boot_text(reinterpret_cast<const char*>(boot_id.data()), boot_id.size());
  // Only one arm of the conditional runs, so boot_text is moved from once.
  const SharedRef<LocalHub> local_hub = env.make_local_hub
                                            ? SharedRef<LocalHub>::of(env.make_local_hub(std::move(boot_text)))
                                            : SharedRef<FanoutLocalHub>::make(std::move(boot_text));

  // 4. Grants (never fatal).
  const auto grants = data_dir ? SharedRef<grants::FileGrantStore>::of(
                                     grants::FileGrantStore::load(*data_dir / "grants.bin", &clock))
                               : SharedRef<grants::FileGrantStore>::make(
                                     std::nullopt, std::vector<grants::Grant>{}, &clock);

  // 5. Approval queue and registries.
  const auto approvals = SharedRef<approval::ApprovalQueue>::of(approval::ApprovalQueue::create(
      host, grants, local_hub, approval::ApprovalLimits::with_timeout_setting(settings.approval_timeout_s), clock,
      *env.os_random));
  const auto kept_sessions = SharedRef<KeptRegistry>::make(settings.session_keep_s);

  // 6, 7. Secret store and device identity.
  using OpenStore = decltype(env.open_store);
  // A store opener given in env takes precedence. Wrapping the default in OpenStore gives both
  // arms the same type.
  const OpenStore open_store = env.open_store ? env.open_store : OpenStore(open_secret_store);
  auto store = open_store(data_dir);
  if (!store) return store_failed(store.error());
  // The store is only lent here; ownership must stay in this function until the identity has been
  // loaded.
  auto loaded_identity = load_identity_key(**store);
  if (!loaded_identity) {
    kTrustStateLog.error("device identity could not be loaded",
                         kova_rt::log::kv("error", loaded_identity.error().message()));
    // The caller learns only the kind, so the underlying message has to be logged before this
    // return.
    return Fail(TrustStateError::Identity);
  }
  const auto identity = SharedRef<DeviceIdentity>::of(std::move(*loaded_identity));

  // 8. The credentials hold that same store, not a second one opened by
  // path: a `keys` swapped in between two opens would give the identity its
  // keys and the at-rest key and password another folder's.
  std::unique_ptr<SecretStore> credential_store = std::move(*store);

  // 9. At-rest key.
  auto at_rest_key = load_at_rest_key(*credential_store, *env.system_random);
  if (!at_rest_key) return Fail(at_rest_key.error());

  // 10, 11. Password record and TOTP secret.
  auto password = password_record::load(*credential_store, *at_rest_key);
  if (!password) return store_failed(password.error());
  // Both records must be read before step 12, which moves the key and the store into the
  // credentials; a read placed after it would use moved-from objects.
  auto totp = password_record::load_totp_secret(*credential_store, *at_rest_key);
  if (!totp) return store_failed(totp.error());

  // 12, 13. Account context and the credentials.
  const auto credentials = SharedRef<HostCredentials>::make(
      std::move(*at_rest_key), crypto::account_context(identity->spki()), std::move(credential_store),
      std::move(*password), std::move(*totp));

  // 14. Audit log (never fatal).
  const auto audit = data_dir ? SharedRef<audit::AuditLog>::of(audit::AuditLog::open(*data_dir / "audit.log", &clock))
                              : SharedRef<audit::AuditLog>::make(std::nullopt, &clock);

  // 15. Administrator check.
  const auto admin = SharedRef<AdminAuthorizer>::of(env.admin ? std::move(env.admin) : AdminAuthorizer::create());

  // The log tells only whether a password and TOTP are set, not their contents.
  kTrustStateLog.info("trust state loaded",
                      kova_rt::log::kv("password_set", credentials->opaque_record(AuthMethod::Password).has_value()),
                      kova_rt::log::kv("totp", credentials->totp().enabled()));
  return TrustState{
      .host = host,
      .local_hub = local_hub,
      .grants = grants,
      .approvals = approvals,
      .kept_sessions = kept_sessions,
      .identity = identity,
      .credentials = credentials,
      .audit = audit,
      .admin = admin,
      .settings = settings,
      .settings_path = settings_path,
  };
}

}  // namespace kova_trust
