// What one local client sees of the daemon: its view (console frontend,
// root, or another local user), the snapshot built for that view, the device
// status in its privileged and plain forms, and the publishing of a fresh
// snapshot to every subscriber.
//
// Every input is read under its own lock and no two are held at once; the
// subscriber list is locked three times per publication and the snapshots
// are built between, with no lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host/local/clients.hpp"
#include "kova_host/shared_ref.hpp"
#include "kova_session/host/host_event.hpp"

namespace kova_host {
struct DeviceStatusCell;
namespace settings {
struct Settings;
class SettingsCell;
}  // namespace settings
namespace service {
class AgentHub;
}
}  // namespace kova_host
namespace kova_session {
class ViewerSessions;
class KovaSessionTable;
}  // namespace kova_session
namespace kova_trust::approval {
class ApprovalQueue;
}

namespace kova_host::local::snapshot {

using ClientView = LocalRole;

// The daemon's state a snapshot is made of. Without an approval queue the
// snapshot lists no approvals.
struct SnapshotContext {
  SharedRef<service::AgentHub> hub;
  SharedRef<LocalClients> clients;
  SharedRef<settings::SettingsCell> settings;
  std::shared_ptr<kova_trust::approval::ApprovalQueue> approvals;
  SharedRef<kova_session::ViewerSessions> sessions;
  SharedRef<kova_session::KovaSessionTable> kova_sessions;
  SharedRef<DeviceStatusCell> device_status;
};

// Connected sessions listed in one snapshot.
inline constexpr std::size_t kMaxVisibleSessions = 32;
// The launchd label of the console agent, which holds the OS permissions.
inline constexpr std::string_view kPermissionOwner = "io.orvane.kova.host.agent";

ClientView client_view(const SnapshotContext& context, const LocalPeer& peer);

// The snapshot of a client of `view`; `frontend_count` is the number of
// connected console frontends of the console user.
::kova::local::v1::LocalSnapshot build_for_client(const SnapshotContext& context, const ClientView& view,
                                                  std::size_t frontend_count);

// The privileged form adds the account status.
::kova::local::v1::DeviceStatus device_status(const SnapshotContext& context, bool privileged,
                                              std::size_t frontend_count);

::kova::local::v1::PublicSettings public_settings(const settings::Settings& settings);

// The stored directory key text as bytes: two characters per byte from the
// start, a piece that is not a base-16 number skipped, a trailing single
// character ignored.
std::string decode_directory_key(std::string_view text);

// Root sees every connected session, others those of their uid; at most 32,
// in the table's order.
std::vector<::kova::local::v1::SessionSummary> visible_sessions(const kova_session::ViewerSessions& sessions,
                                                                const ClientView& view);

::kova::local::v1::OsPermissionStatus os_permission_row(::kova::local::v1::OsPermission permission, bool granted,
                                                        std::string_view name);

// Sends every subscriber a fresh snapshot of its own, refreshing the view it
// is filtered by. Never waits.
void publish(const SnapshotContext& context);

// Gives the subscriber its snapshot from `snapshots` (by subscriber id) with
// its next sequence number; a subscriber that has none (it subscribed after
// the snapshots were built) is kept and sent nothing. False when its queue is
// full or closed: the subscriber must be removed.
bool push_to_subscriber(const std::map<std::uint64_t, ::kova::local::v1::LocalSnapshot>& snapshots,
                        const std::string& boot_id, LocalSubscriber& subscriber);

// The device status to the console frontends and root (privileged) and to
// the other clients (plain).
void publish_device_status(const SnapshotContext& context);

// Publishes a fresh snapshot whenever the console agent's permission flags
// change; never ends by itself.
boost::asio::awaitable<void> republish_on_permissions(SnapshotContext context);

// Publishes a fresh snapshot on every console notice of the host change
// broadcast and after falling behind on it; ends when the broadcast closes.
boost::asio::awaitable<void> follow_host_changes(kova_session::HostEventReceiver changes, SnapshotContext context);

}  // namespace kova_host::local::snapshot
