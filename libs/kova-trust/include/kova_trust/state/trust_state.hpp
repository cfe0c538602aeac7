// The daemon's trust state and its loader.
//
// `load_trust_state` runs once at start, before any socket is opened, and
// turns the settings file and the data directory into the shared objects the
// rest of the daemon is built on: the shared host state, the local client
// hub with this run's boot id, the grant store, the approval queue, the
// kept-session registry, the device identity, the host credentials (at-rest
// key, password record, TOTP, account context), the audit log and the
// administrator check. A failure ends the start-up; nothing built before it
// survives (an at-rest key already written stays in the secret store).
//
// The data directory holds `keys/` (the secret store: identity key, at-rest
// key, sealed password record and TOTP secret), `grants.bin` and `audit.log`.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kova_rt/clock.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/shared_ref.hpp"
#include "kova_trust/approvals/admin_auth.hpp"
#include "kova_trust/approvals/approval_queue.hpp"
#include "kova_trust/records/audit.hpp"
#include "kova_trust/records/grants.hpp"
#include "kova_trust/credentials/host_credentials.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_trust/credentials/secret_store.hpp"
#include "kova_trust/approvals/local_hub.hpp"
#include "kova_trust/crypto/random.hpp"
#include "kova_trust/approvals/shared_state.hpp"
#include "kova_trust/records/trust_state_settings.hpp"

namespace kova_trust {

// Everything the loader builds, as shared references: each one is always
// there, and the daemon's services keep them past the start.
struct TrustState {
  kova_rt::SharedRef<SharedHostState> host;
  kova_rt::SharedRef<LocalHub> local_hub;
  kova_rt::SharedRef<grants::FileGrantStore> grants;
  kova_rt::SharedRef<approval::ApprovalQueue> approvals;
  kova_rt::SharedRef<KeptRegistry> kept_sessions;
  kova_rt::SharedRef<DeviceIdentity> identity;
  kova_rt::SharedRef<HostCredentials> credentials;
  kova_rt::SharedRef<audit::AuditLog> audit;
  kova_rt::SharedRef<AdminAuthorizer> admin;

  // The settings as read, and where they were read from, for later rewrites.
  TrustSettings settings;
  std::filesystem::path settings_path;
};

// What the loader draws from and reads with; the defaults are the real ones.
struct TrustStateEnv {
  RandomSource* os_random = &os_random_source();
  RandomSource* system_random = &system_random_source();
  SettingsReader read_settings = read_trust_settings;
  // Made with AdminAuthorizer::create() when null.
  std::shared_ptr<AdminAuthorizer> admin;
  // The hub of local clients for this run's boot id; a FanoutLocalHub when
  // empty.
  std::function<std::shared_ptr<LocalHub>(std::string boot_id)> make_local_hub;
  // Opens the secret store on the data directory (open_secret_store when
  // empty); tests change the folder behind the store it returns.
  std::function<std::expected<std::unique_ptr<SecretStore>, SecretStoreError>(
      const std::optional<std::filesystem::path>& data_dir)>
      open_store;
};

// What ends the start-up; the underlying reason is logged.
enum class TrustStateError : std::uint8_t {
  SettingsUnreadable,  // "settings file could not be read"
  SettingsInvalid,     // "settings file is not valid"
  NoKeysFolder,        // "keys directory could not be prepared"
  Identity,            // "device identity could not be loaded"
  SecretReadFailed,    // "secret entry could not be read"
  SecretWriteFailed,   // "secret entry could not be written"
  SystemRandomFailed,  // "system random failed"
  AtRestKeyBadLength,  // "at-rest key has a bad length"
  BadAtRestKey,        // "bad at-rest key"
};

std::string_view to_string(TrustStateError error);

// Loads the trust state. Without a data directory the secret store, grants
// and audit log live in memory. `clock` must outlive the state.
[[nodiscard]] std::expected<TrustState, TrustStateError> load_trust_state(
    const std::filesystem::path& settings_path, const std::optional<std::filesystem::path>& data_dir,
    kova_rt::Clock& clock, TrustStateEnv env = {});

}  // namespace kova_trust
