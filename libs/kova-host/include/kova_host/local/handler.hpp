// The daemon's answers to local API requests: the caller's role, the call
// table, hello, the snapshot, the audit read, and the subscription of a
// client to the daemon's events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host/local/admin.hpp"
#include "kova_host/local/clients.hpp"
#include "kova_host/service/console_holder.hpp"
#include "kova_host_api/server.hpp"

namespace kova_host::settings {
class SettingsCell;
}
namespace kova_host::service {
struct ServiceState;
}
namespace kova_trust::audit {
class AuditLog;
}

namespace kova_host::local {

// A console frontend is a client of the console holder's user whose signing
// identifier is listed in `frontend_ids` and whose team is `team_id`; with
// the list empty, any client of that user.
LocalRole local_role(const LocalPeer& peer, const std::optional<service::ConsoleHolder>& holder,
                     const std::vector<std::string>& frontend_ids, const std::string& team_id);

// What the handler reads and changes.
struct LocalState {
  std::shared_ptr<service::ServiceState> service;
  std::shared_ptr<LocalClients> clients;
  std::shared_ptr<settings::SettingsCell> settings;
  std::shared_ptr<kova_trust::audit::AuditLog> audit;  // null: the daemon keeps none
  std::shared_ptr<AdminGate> admin_gate;
  // The snapshot a client of `role` sees, with `frontends` live console
  // frontends of the console user; empty: the boot id alone.
  std::function<::kova::local::v1::LocalSnapshot(const LocalRole& role, std::size_t frontends)> build_snapshot;
};

class LocalHandler final : public kova_host_api::server::LocalHandler {
 public:
  explicit LocalHandler(LocalState state) : state_(std::move(state)) {}

  boost::asio::awaitable<::kova::local::v1::LocalResponse> handle(LocalPeer peer,
                                                                  ::kova::local::v1::LocalRequest request) override;
  kova_rt::mpsc::Receiver<::kova::local::v1::LocalEvent> subscribe(const LocalPeer& peer) override;

  // The answer to `request` from `peer`, whose role is `role`, for the calls
  // that need no waiting.
  ::kova::local::v1::LocalResponse answer(const LocalPeer& peer, const LocalRole& role,
                                          const ::kova::local::v1::LocalRequest& request);

  LocalRole role_of(const LocalPeer& peer) const;
  const LocalState& state() const { return state_; }

 private:
  ::kova::local::v1::LocalSnapshot snapshot_for(const LocalRole& role, std::size_t frontends) const;
  // Live console frontends of the console holder's user (0 without one).
  std::size_t console_frontends() const;

  LocalState state_;
};

}  // namespace kova_host::local
