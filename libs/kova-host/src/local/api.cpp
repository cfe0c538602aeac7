/*
 * Connects the local control API to the running host: it builds the front, starts the tasks that
 * republish snapshots and session state, fills the handler's state with shared references and
 * callbacks, then binds the control socket and serves it. The handler takes its state by move, so
 * each callback has to be set before it is made. A socket that cannot be bound is logged, not
 * thrown, and the republishing tasks run on without it.
 */
#include "kova_host/local/api.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "kova_host/registration.hpp"
#include "kova_host/local/clients.hpp"
#include "kova_host/local/handler.hpp"
#include "kova_host/local/kova.hpp"
#include "kova_host/local/sessions.hpp"
#include "kova_host/local/snapshot.hpp"
#include "kova_host/service/hub.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_signal/client.hpp"
#include "kova_trust/credentials/password_record.hpp"
#include "kova_host/settings.hpp"
#include "kova_rt/log.hpp"
#include "kova_session/kept/kova_sessions.hpp"
#include "kova_trust/crypto/random.hpp"

namespace kova_host::local {

namespace {

const kova_rt::log::Logger kLocalApiLog("kova_host::local");

}  // namespace

bool LocalFront::console_frontend(std::uint32_t uid) const {
  return context_.clients->count_frontends(uid) > 0;
}

void LocalFront::publish_device_status() const { snapshot::publish_device_status(context_); }

namespace {

// What every snapshot is made of.
snapshot::SnapshotContext snapshot_context(const LocalApiInputs& inputs) {
  // The fields are filled by position, so this list has to follow the order in which
  // SnapshotContext declares them.
  return snapshot::SnapshotContext{inputs.hub,           inputs.clients,         inputs.settings,
                                   inputs.trust.approvals, inputs.viewer_sessions, inputs.kova_sessions,
                                   inputs.device_status};
}

}  // namespace

LocalApi::LocalApi(const boost::asio::any_io_executor& executor, const RunOptions& options, LocalApiInputs inputs,
                   const kova_host_macos::Platform& platform, kova_rt::Runtime& rt)
    : front_(SharedRef<const LocalFront>::make(
          snapshot_context(inputs), local_sessions::queue_call_approver(inputs.trust.approvals))) {
  namespace server = kova_host_api::server;
  const auto& clients = inputs.clients;
  const auto& trust = inputs.trust;
  kova_rt::Clock& clock = rt.clock();

  // The kova sessions: their owners' clients hear of every change.
  clients->on_kova_owner_recorded(
      [weak_clients = std::weak_ptr<LocalClients>(clients.shared()),
       weak_table = std::weak_ptr<kova_session::KovaSessionTable>(inputs.kova_sessions.shared())](
          const KovaHandle& handle) {
        // The callback is handed to the clients object, so a strong pointer to it here could keep
        // it alive through itself. Both are locked for the length of the call, and the notice is
        // dropped if either is gone.
        auto c = weak_clients.lock();
        auto t = weak_table.lock();
        if (c && t) kova_sessions::publish_current(*c, *t, handle);
      });

  const auto settings = inputs.settings->settings();
  // A dev run does not look up its own signing team, and the listener configuration is told so by
  // the empty value.
  const auto own_team = options.dev ? std::nullopt : kova_host_macos::own_team_identifier(*platform.code_signing);
  auto config = server::daemon_listener_config(settings.team_id, settings.frontend_ids, own_team, options.dev);
  // The snapshot republishers: A on the console agent's permission changes,
  // B on console notices (its receiver taken now).
  const snapshot::SnapshotContext context = snapshot_context(inputs);
  // Subscribed before the task is spawned, so the receiver exists already when the coroutine first
  // runs.
  auto changes = inputs.hub->subscribe_host_changes();
  republish_on_permissions_ =
      kova_rt::spawn(executor, snapshot::republish_on_permissions(context), "snapshot-permissions");
  follow_host_changes_ =
      kova_rt::spawn(executor, snapshot::follow_host_changes(std::move(changes), context), "snapshot-follow");

  LocalState local{
      .hub = inputs.hub,
      .clients = clients,
      .settings = inputs.settings,
      .audit = trust.audit,
      .admin = trust.admin,
      .build_snapshot = [context](const LocalRole& role,
                                  std::size_t frontends) { return snapshot::build_for_client(context, role, frontends); },
      .approvals = trust.approvals,
      .sessions = inputs.viewer_sessions,
      .kova_sessions = inputs.kova_sessions,
      .clock = clock,
  };
  // The record is written on a blocking thread, so the executor stays free. The secret is only a
  // view: the caller must keep its bytes unchanged until the await returns, which write_secret
  // does by wiping them on its way out.
  local.write_password = [credentials = trust.credentials,
                          &rt](std::span<const std::uint8_t> secret) -> boost::asio::awaitable<bool> {
    const auto write = [&credentials, secret] {
      return kova_trust::write_password_record(*credentials, kova_trust::crypto::ByteView(secret.data(), secret.size()))
          .has_value();
    };
    co_return co_await rt.spawn_blocking(write);
  };
  // The slot is read at each call, so a client that was replaced is picked up the next time. With
  // no client the result is empty, which get_usage reports as not registered.
  local.usage_source = [slot = inputs.signal]() -> std::optional<UsageFetch> {
    auto client = slot->current();
    if (!client) return std::nullopt;
    // The captured client lives in the closure, not in the coroutine's frame, so the UsageFetch
    // must outlive the await. get_usage keeps it in a local for that reason.
    return UsageFetch([client]() -> boost::asio::awaitable<std::expected<UsageAnswer, std::string>> {
      auto got = co_await kova_signal::usage::fetch_usage(*client);
      if (!got) co_return std::unexpected(got.error().message());
      UsageAnswer answer;
      answer.tenant = got->tenant();
      answer.today_bytes = got->today_bytes();
      answer.today_minutes = got->today_minutes();
      answer.month_bytes = got->month_bytes();
      answer.relay_kbps = got->relay_kbps();
      answer.day_resets_unix_s = static_cast<std::int64_t>(got->day_resets_s());
      answer.month_resets_unix_s = static_cast<std::int64_t>(got->month_resets_s());
      co_return answer;
    });
  };
  auto handler = std::make_shared<LocalHandler>(std::move(local));

  // The control socket's folder is the run folder by default, which only the
  // IPC socket's binding would otherwise make, and not when --ipc is elsewhere.
  std::error_code folder_made;
  // A bare file name has no parent and skips this. A failure is kept in folder_made instead of
  // being thrown, and binding is tried all the same.
  if (options.local_api.has_parent_path()) std::filesystem::create_directories(options.local_api.parent_path(), folder_made);
  auto listener = server::bind_control_socket(executor, options.local_api, config.socket_mode);
  if (!listener) {
    // When the folder could not be made, that is the cause worth reporting, since the bind error
    // would only be its consequence.
    const std::string why = folder_made ? fmt::format("{}: {}", options.local_api.parent_path().string(),
                                                      folder_made.message())
                                        : listener.error().to_string();
    kLocalApiLog.error(fmt::format("local API not available at {}: {}; the menu-bar app cannot reach this host",
                                   options.local_api.string(), why));
  } else {
    // The listener gets a plain pointer to the runtime's clock, so the runtime must outlive the
    // listening task.
    server::ListenerDeps deps{platform.code_signing, &clock};
    auto task = kova_rt::spawn(executor,
                               server::local_api_listen(std::move(*listener), std::move(config), std::move(handler),
                                                        std::make_shared<server::LocalClientCounts>(), deps),
                               "local-api-listen");
    listener_ = server::SocketGuard(std::move(task), options.local_api);
  }

  // Started whether or not the socket was bound.
  kova_sessions_ = kova_rt::spawn(executor, kova_sessions::run(clients, inputs.kova_sessions), "kova-sessions");
}

}  // namespace kova_host::local
