#include "kova_host/local/api.hpp"

#include <chrono>

#include "kova_host/daemon_state.hpp"
#include "kova_host/local/clients.hpp"
#include "kova_host/local/handler.hpp"
#include "kova_host/local/kova.hpp"
#include "kova_host/settings.hpp"
#include "kova_rt/log.hpp"
#include "kova_session/kept/kept_registry.hpp"
#include "kova_session/kept/kova_sessions.hpp"
#include "kova_trust/crypto/random.hpp"

namespace kova_host::local {

namespace {

const kova_rt::log::Logger kLocalApiLog("kova_host::local");

}  // namespace

LocalApi start_local_api(const boost::asio::any_io_executor& executor, const RunOptions& options,
                         const std::shared_ptr<DaemonState>& state, const std::shared_ptr<LocalClients>& clients,
                         const kova_host_macos::Platform& platform, kova_rt::Clock& clock) {
  namespace server = kova_host_api::server;
  LocalApi api;

  // Whether a subscribed client is a console frontend of a user, for the
  // device status.
  state->console_frontend = [weak = std::weak_ptr<LocalClients>(clients)](std::uint32_t uid) {
    auto c = weak.lock();
    return c && c->count_frontends(uid) > 0;
  };

  // The kova sessions: their owners' clients hear of every change.
  if (!state->kova_sessions) {
    state->kova_sessions =
        kova_session::KovaSessionTable::create(kova_session::KeptRegistry::process(), clock,
                                               std::chrono::seconds(state->trust.settings.session_keep_s),
                                               kova_trust::os_random_source());
  }
  clients->on_kova_owner_recorded(
      [weak_clients = std::weak_ptr<LocalClients>(clients),
       weak_table = std::weak_ptr<kova_session::KovaSessionTable>(state->kova_sessions)](const KovaHandle& handle) {
        auto c = weak_clients.lock();
        auto t = weak_table.lock();
        if (c && t) kova_sessions::publish_current(*c, *t, handle);
      });

  const auto settings = state->settings->settings();
  const auto own_team = options.dev ? std::nullopt : kova_host_macos::own_team_identifier(*platform.code_signing);
  auto config = server::daemon_listener_config(settings.team_id, settings.frontend_ids, own_team, options.dev);
  auto gate = std::make_shared<AdminGate>(state->trust.admin, clock, kova_trust::os_random_source());
  auto handler = std::make_shared<LocalHandler>(
      LocalState{state->service, clients, state->settings, state->trust.audit, std::move(gate), {}});

  auto listener = server::bind_control_socket(executor, options.local_api, config.socket_mode);
  if (!listener) {
    kLocalApiLog.warn("local API not available", kova_rt::log::kv("path", options.local_api.string()),
                      kova_rt::log::kv("error", listener.error().to_string()));
  } else {
    server::ListenerDeps deps{platform.code_signing, &clock};
    auto task = kova_rt::spawn(executor,
                               server::local_api_listen(std::move(*listener), std::move(config), std::move(handler),
                                                        std::make_shared<server::LocalClientCounts>(), deps),
                               "local-api-listen");
    api.listener = server::SocketGuard(std::move(task), options.local_api);
  }

  api.kova_sessions = kova_rt::spawn(executor, kova_sessions::run(clients, state->kova_sessions), "kova-sessions");
  return api;
}

}  // namespace kova_host::local
