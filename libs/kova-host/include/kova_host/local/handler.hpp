// The daemon's answers to local API requests: the caller's role, the call
// table, hello, the snapshot, the audit read, and the subscription of a
// client to the daemon's events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host/local/admin.hpp"
#include "kova_host/local/clients.hpp"
#include "kova_host/arbiter/console_holder.hpp"
#include "kova_host/shared_ref.hpp"
#include "kova_host_api/server.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mutex.hpp"

namespace kova_host::settings {
class SettingsCell;
}
namespace kova_host::service {
class AgentHub;
}
namespace kova_trust {
class AdminAuthorizer;
}
namespace kova_trust::audit {
class AuditLog;
}
namespace kova_trust::approval {
class ApprovalQueue;
}
namespace kova_session {
class ViewerSessions;
class KovaSessionTable;
}  // namespace kova_session

namespace kova_host::local {

// A console frontend is a client of the console holder's user whose signing
// identifier is listed in `frontend_ids` and whose team is `team_id`; with
// the list empty, any client of that user.
LocalRole local_role(const LocalPeer& peer, const std::optional<service::ConsoleHolder>& holder,
                     const std::vector<std::string>& frontend_ids, const std::string& team_id);

// Replaces the unattended-access password with `secret`; false when the
// store refuses. The bytes stay valid until the answer.
using PasswordWriter = std::function<boost::asio::awaitable<bool>(std::span<const std::uint8_t> secret)>;

// The relay usage as the signalling server answered it.
struct UsageAnswer {
  std::string tenant;
  std::uint64_t today_bytes = 0;
  std::uint32_t today_minutes = 0;
  std::uint64_t month_bytes = 0;
  std::uint32_t relay_kbps = 0;
  std::int64_t day_resets_unix_s = 0;
  std::int64_t month_resets_unix_s = 0;
};
// One usage round trip through the current signalling client; the error's text.
using UsageFetch = std::function<boost::asio::awaitable<std::expected<UsageAnswer, std::string>>()>;

// The last usage answer and when it came; one fetch runs at a time.
struct UsageCache {
  kova_rt::Mutex lock;
  std::optional<std::pair<UsageAnswer, kova_rt::Instant>> last;  // under `lock`
};
inline constexpr std::chrono::seconds kUsageFresh{30};
inline constexpr std::chrono::seconds kEndAtHostDelay{2};
inline constexpr std::uint32_t kEndedAtHostCode = 16;
inline constexpr std::chrono::seconds kOsPermissionRequestTimeout{5};

// What the handler reads and changes. The services are required; the audit
// log and the approval queue may be absent, and so may the functions, each
// as its comment says.
struct LocalState {
  SharedRef<service::AgentHub> hub;
  SharedRef<LocalClients> clients;
  SharedRef<settings::SettingsCell> settings;
  std::shared_ptr<kova_trust::audit::AuditLog> audit;  // null: the daemon keeps none
  // Proves a non-root administrator to the handler's admin gate; null: root
  // alone is one.
  std::shared_ptr<kova_trust::AdminAuthorizer> admin;
  // The snapshot a client of `role` sees, with `frontends` live console
  // frontends of the console user; empty: the boot id alone.
  std::function<::kova::local::v1::LocalSnapshot(const LocalRole& role, std::size_t frontends)> build_snapshot;
  std::shared_ptr<kova_trust::approval::ApprovalQueue> approvals;  // null: decisions are withdrawn
  // The connected viewer sessions (the local session list).
  SharedRef<kova_session::ViewerSessions> sessions;
  // The kept kova sessions; their keep time follows the settings.
  SharedRef<kova_session::KovaSessionTable> kova_sessions;
  kova_rt::Clock& clock;  // for usage ages and the end-at-host delay
  PasswordWriter write_password;  // empty: no password store
  // The current signalling client's usage fetch; nullopt without a client.
  std::function<std::optional<UsageFetch>()> usage_source;
  // Asks the console agent to request `permission` of the OS; true when it
  // did. Empty: the request is handed to the console agent through the hub.
  std::function<boost::asio::awaitable<bool>(::kova::local::v1::OsPermission permission)> request_os_permission;
};

class LocalHandler final : public kova_host_api::server::LocalHandler {
 public:
  explicit LocalHandler(LocalState state);

  boost::asio::awaitable<::kova::local::v1::LocalResponse> handle(LocalPeer peer,
                                                                  ::kova::local::v1::LocalRequest request) override;
  kova_rt::mpsc::Receiver<::kova::local::v1::LocalEvent> subscribe(
      const LocalPeer& peer, std::shared_ptr<kova_host_api::writer::QueueCounters> connection) override;

  // The answer to `request` from `peer`, whose role is `role`, for the calls
  // that need no waiting.
  ::kova::local::v1::LocalResponse answer(const LocalPeer& peer, const LocalRole& role,
                                          const ::kova::local::v1::LocalRequest& request);

  LocalRole role_of(const LocalPeer& peer) const;
  const LocalState& state() const { return state_; }

  // The calls that wait.
  boost::asio::awaitable<::kova::local::v1::LocalResponse> write_secret(const LocalPeer& peer,
                                                                        ::kova::local::v1::LocalRequest& request);
  boost::asio::awaitable<::kova::local::v1::LocalResponse> get_usage(const LocalRole& role, std::uint64_t id);
  boost::asio::awaitable<::kova::local::v1::LocalResponse> request_os_permission(
      const LocalRole& role, std::uint64_t id, ::kova::local::v1::OsPermission permission);
  boost::asio::awaitable<::kova::local::v1::LocalResponse> disconnect(const LocalRole& role, std::uint64_t id,
                                                                      const std::string& session);

 private:
  ::kova::local::v1::LocalResponse update_settings(const LocalPeer& peer, const ::kova::local::v1::LocalRequest& request);
  ::kova::local::v1::LocalResponse decide_approval(const LocalRole& role, const ::kova::local::v1::LocalRequest& request);
  ::kova::local::v1::LocalResponse session_call(const LocalRole& role, const ::kova::local::v1::LocalRequest& request);

  ::kova::local::v1::LocalSnapshot snapshot_for(const LocalRole& role, std::size_t frontends) const;
  // Live console frontends of the console holder's user (0 without one).
  std::size_t console_frontends() const;

  LocalState state_;
  AdminGate admin_gate_;
  UsageCache usage_;
};

}  // namespace kova_host::local
