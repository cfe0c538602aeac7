// The network side of the daemon: the signalling client that registers the
// host, the endpoint viewers connect to, the accept loop that runs one
// viewer session per connection, and the tasks that follow the registration
// and publish the trusted viewers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/enums.kova.hpp"
#include "kova/v1/session.kova.fwd.hpp"
#include "kova_host/run/host_facts.hpp"
#include "kova_host/run_options.hpp"
#include "kova_host/settings.hpp"
#include "kova_host/shared_ref.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/task.hpp"
#include "kova_trust/state/trust_state.hpp"

namespace kova_net {
class EndpointHandle;
struct EndpointState;
struct IpAddr;
struct RemoteUpgrade;
struct UpgradeParams;
}  // namespace kova_net
namespace kova_session {
class PathUpgrade;
struct IssuerKey;
struct SessionHostFacts;
struct TunnelPolicy;
}
namespace kova_signal {
class SignalClient;
}
namespace kova_rt {
class Runtime;
}

namespace kova_host {
class DaemonMetrics;
class HostStateView;
class SignalSlot;
struct DeviceStatusCell;
namespace local {
class LocalFront;
}
namespace resources {
struct ResourcesState;
}
namespace service {
class AgentHub;
}
}  // namespace kova_host
namespace kova_session {
class KovaSessionTable;
class SessionTable;
class ViewerSessions;
}  // namespace kova_session
namespace kova_trust {
class Lockout;
class TrustedDevices;
}  // namespace kova_trust

namespace kova_host::netstart {

inline constexpr std::uint16_t kLanProbePort = 45110;
inline constexpr std::size_t kMaxLanCandidates = 16;
inline constexpr std::chrono::seconds kTrustedViewersPeriod{30};
inline constexpr std::string_view kClientVersion = "0.1.0";
inline constexpr std::string_view kSysctl = "/usr/sbin/sysctl";

// What keeps the network side running; dropping it ends it.
struct NetworkHandles {
  std::shared_ptr<kova_net::EndpointHandle> endpoint;
  std::shared_ptr<kova_signal::SignalClient> signal;
  std::uint16_t port = 0;
  std::optional<kova_rt::JoinHandle<void>> accept;
  // The tasks that follow the signalling client: its registration mirrored
  // into the device status, the trusted viewers published; they end with
  // the network.
  kova_rt::JoinHandle<void> watch_registration;
  kova_rt::JoinHandle<void> trusted_viewers;
  // What the sessions of this network start count.
  std::shared_ptr<DaemonMetrics> metrics;
};

// What every network start is built on, made by the daemon run before the
// first one: the agent side, the local API's front and the tables the viewer
// sessions share; each is required. The run's trust state and signalling
// slot outlive every network it starts; the viewer sessions take their own
// handles of the rest and may outlive the network that admitted them.
struct NetworkInputs {
  // The device identity, the grants, the approval queue, the credentials,
  // the audit log and the local hub are taken from it.
  const kova_trust::TrustState& trust;
  SharedRef<settings::SettingsCell> settings;
  SharedRef<service::AgentHub> hub;
  SharedRef<HostStateView> host_view;
  SharedRef<resources::ResourcesState> resources;
  SharedRef<const local::LocalFront> local;
  // The registration mirrored for the local clients, and the slot their
  // requests find this network's signalling client in.
  SharedRef<DeviceStatusCell> device_status;
  SignalSlot& signal;
  SharedRef<kova_session::ViewerSessions> viewer_sessions;
  SharedRef<kova_session::SessionTable> resume_table;
  SharedRef<kova_session::KovaSessionTable> kova_sessions;
  SharedRef<kova_trust::Lockout> lockout;
  SharedRef<kova_trust::TrustedDevices> trusted_devices;
};

// What the network start reads besides the options and its inputs.
struct NetstartEnv {
  kova_rt::Runtime& rt;  // outlives the network
  std::filesystem::path sysctl{kSysctl};
};

// Every certificate of the PEM file at `path`, as DER: "read {}: {}",
// "parse {}: {}" or "{} has no certificate" when there is none. Only a
// regular file of the daemon's user or root that neither its group nor others
// may write, at most 1 MiB, is read; anything else (a link, a FIFO, another
// user's file) is "read {}: refused: " and the rule. It may block on the disk:
// the network start calls it on the blocking pool.
[[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, std::string> read_server_ca(
    const std::filesystem::path& path);

// Private and local addresses only: the ones a LAN candidate may carry.
[[nodiscard]] bool is_lan_address(const kova_net::IpAddr& ip);

// The admission methods offered to a viewer under `mode`; APPROVAL joins the
// unattended ones under approval_or_unattended only when `approval_ui`.
[[nodiscard]] std::vector<kova::v1::AuthMethod> access_methods(settings::AccessMode mode, bool approval_ui);

// The text a trusted viewer is published under: the lowercase hex SHA-256
// of its key.
[[nodiscard]] std::string viewer_key_text(std::span<const std::uint8_t> key);

// Whether the host saves CPU: always inside a virtual machine, otherwise
// the low_cpu setting as it is at each call.
[[nodiscard]] std::function<bool()> low_cpu_predicate(bool virtual_machine,
                                                      std::shared_ptr<settings::SettingsCell> settings);

// The viewer's further path candidates as the connection attempt takes them.
[[nodiscard]] kova_net::RemoteUpgrade remote_upgrade(const kova::v1::PathCandidates& candidates);
// The host's side of a new ICE generation as the viewer receives it: the
// credentials, every local candidate, the list marked complete.
[[nodiscard]] kova::v1::PathCandidates local_path_candidates(const kova_net::UpgradeParams& params);

// Where the viewers' tunnels may lead, from the `tunnel_allow` setting: each
// entry is a host exactly as a viewer names it, on any port, or with ":port"
// on that port only ("db.local:5432", "[::1]:22"; "::1" is a host). An empty
// list allows nothing; entries with an empty host or a port outside 1 to
// 65,535 are left out (and logged).
[[nodiscard]] kova_session::TunnelPolicy tunnel_policy(std::span<const std::string> allow);

// The directory key of the `directory_key` setting (64 hexadecimal digits)
// as the one issuer of viewer certificates, its id the first 8 bytes of the
// key's SHA-256; none when the setting holds no 32-byte key.
[[nodiscard]] std::vector<kova_session::IssuerKey> issuer_keys(std::string_view directory_key);

// The uid of the console holder as the hub last published it (the user of
// the login session that holds the console, not of any agent that merely
// runs); 0 when nobody holds the console.
[[nodiscard]] std::uint32_t console_uid(service::AgentHub& hub);

// How long a viewer, or the announcement that the network is ready, waits
// for the console's first decision while its user's agent is on the way.
inline constexpr std::chrono::seconds kConsoleSettleLimit{5};

// Returns once the hub knows whether a user holds the console (a holder, or
// nobody expected there), or after `limit`.
boost::asio::awaitable<void> console_settled(std::shared_ptr<service::AgentHub> hub, kova_rt::Clock& clock,
                                             kova_rt::Duration limit = kConsoleSettleLimit);

using ConnectionKey = std::array<std::uint8_t, 16>;
using PathUpgradeLookup = std::function<std::shared_ptr<kova_session::PathUpgrade>(const ConnectionKey&)>;

// The path upgrade of a connection's attempt: none once the endpoint is gone
// or when the attempt is not in its table. Holds the endpoint weakly, and so
// does what it returns.
[[nodiscard]] PathUpgradeLookup endpoint_lookup(std::weak_ptr<kova_net::EndpointState> endpoint);

// What the signalling start's failure adds to "signal {}: {}": that no
// viewer gets in while it fails (the start fails as a whole), and how the
// person clears it: the command line's address (`given`), or the setting,
// through the app or the line in `config`.
[[nodiscard]] std::string signal_remedy(bool given, const std::filesystem::path& config);

// Brings the network side up; fails with the texts above, "signal {}: {}"
// followed by signal_remedy, or "network endpoint: {}". Logs "network ready"
// {port, kova_id}.
boost::asio::awaitable<std::expected<NetworkHandles, std::string>> run(RunOptions options, NetworkInputs inputs,
                                                                       NetstartEnv env);

// Ends the network side: the endpoint stops accepting and its QUIC endpoint
// closes (bounded), the signalling client goes.
boost::asio::awaitable<void> stop(NetworkHandles handles);

}  // namespace kova_host::netstart
