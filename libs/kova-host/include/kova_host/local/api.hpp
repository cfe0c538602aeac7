// The local API of one daemon run: the control socket with its listener,
// the request handler over the daemon's state, and the kova sessions task.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "kova_host/run_options.hpp"
#include "kova_host_api/server.hpp"
#include "kova_host_macos/platform.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/task.hpp"

namespace kova_rt {
class Runtime;
}

namespace kova_host {
struct DaemonState;
}

namespace kova_host::local {

class LocalClients;

// stop(), or dropping it, stops the listener (sessions already admitted run
// on), removes the socket file and stops the kova sessions task and the
// snapshot republishers.
struct LocalApi {
  kova_host_api::server::SocketGuard listener;
  kova_rt::JoinHandle<void> kova_sessions;
  kova_rt::JoinHandle<void> republish_on_permissions;
  kova_rt::JoinHandle<void> follow_host_changes;

  LocalApi() = default;
  LocalApi(LocalApi&&) noexcept = default;
  LocalApi& operator=(LocalApi&&) = delete;
  ~LocalApi() { stop(); }

  void stop() {
    listener = {};
    kova_sessions.abort();
    republish_on_permissions.abort();
    follow_host_changes.abort();
  }
};

// Starts the snapshot republishers (on the agent's permission changes and on
// console notices), prepares the control socket at `options.local_api` and
// starts the listener with the daemon's admission rules, then the kova
// sessions task. A socket that cannot be prepared is logged and leaves the
// daemon without a local API. `state`'s kova session table is made here when
// it has none. The host password is written on `blocking` when given, else
// in place.
LocalApi start_local_api(const boost::asio::any_io_executor& executor, const RunOptions& options,
                         const std::shared_ptr<DaemonState>& state, const std::shared_ptr<LocalClients>& clients,
                         const kova_host_macos::Platform& platform, kova_rt::Clock& clock,
                         kova_rt::Runtime* blocking = nullptr);

}  // namespace kova_host::local
