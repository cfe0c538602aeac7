// The daemon's shared state: what the trust-state loader built, the settings
// cell, the service state of the children and their services, the resource
// sampler, and the tables the viewer sessions share. Every member is a shared
// handle; the daemon run keeps one reference of each, every task it starts
// takes its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kova_trust/state/trust_state.hpp"

namespace kova_signal {
class SignalClient;
}
namespace kova_session {
class CallApprover;
class ViewerSessions;
class SessionTable;
class KovaSessionTable;
}  // namespace kova_session
namespace kova_trust {
class Lockout;
class TrustedDevices;
}  // namespace kova_trust

namespace kova_host {

namespace settings {
class SettingsCell;
}
namespace service {
struct ServiceState;
}
namespace resources {
struct ResourcesState;
}
namespace ipc {
class LaunchContext;
}
class HostStateView;

// The registration as the local clients see it.
struct DeviceStatus {
  std::string kova_id;
  bool registered = false;
  bool online = false;
  std::string account_status;
  bool operator==(const DeviceStatus&) const = default;
};

struct DeviceStatusCell {
  mutable std::mutex m;
  DeviceStatus status;
};

// The current signalling client, for the local API's requests.
struct SignalSlot {
  mutable std::mutex m;
  std::shared_ptr<kova_signal::SignalClient> client;
};

// The kept account token with its expiry (read together under the lock), the
// device key hash shown to privileged local clients, and the signalling
// client the token is given to.
struct AccountState {
  mutable std::mutex m;
  std::string token;
  std::int64_t token_expires_unix_s = 0;
  std::string device_key_hash;
  std::shared_ptr<kova_signal::SignalClient> client;
};

// Keeps `token` and hands it to the current signalling client, which
// registers with it from its next connection on.
void set_account_token(AccountState& account, std::string token, std::int64_t expires_unix_s);

struct DaemonState {
  kova_trust::TrustState trust;
  std::shared_ptr<settings::SettingsCell> settings;
  std::shared_ptr<service::ServiceState> service;
  std::shared_ptr<resources::ResourcesState> resources;
  std::shared_ptr<HostStateView> host_view;
  std::shared_ptr<ipc::LaunchContext> launch;
  std::shared_ptr<DeviceStatusCell> device_status;
  std::shared_ptr<SignalSlot> signal_slot;
  std::shared_ptr<AccountState> account;
  std::shared_ptr<kova_session::ViewerSessions> viewer_sessions;
  std::shared_ptr<kova_session::SessionTable> resume_table;
  std::shared_ptr<kova_trust::Lockout> lockout;
  std::shared_ptr<kova_trust::TrustedDevices> trusted_devices;
  // The kova sessions, which outlive single viewer connections.
  std::shared_ptr<kova_session::KovaSessionTable> kova_sessions;
  // Whether a subscribed local client is a console front end of `uid`;
  // empty while the daemon has no local API.
  std::function<bool(std::uint32_t uid)> console_frontend;
  // Tells the local clients that the device status changed; may be empty.
  std::function<void()> publish_device_status;
  // Asks the person at the Mac about a viewer's voice call; null while the
  // daemon has no local API.
  std::shared_ptr<kova_session::CallApprover> call_approver;
};

}  // namespace kova_host
