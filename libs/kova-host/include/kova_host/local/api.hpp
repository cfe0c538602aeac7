// The local API of one daemon run: the control socket with its listener,
// the request handler over the daemon's state, and the kova sessions task.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "kova_host/local/snapshot.hpp"
#include "kova_host/run_options.hpp"
#include "kova_host/shared_ref.hpp"
#include "kova_host_api/server.hpp"
#include "kova_host_macos/platform.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/task.hpp"
#include "kova_trust/state/trust_state.hpp"

namespace kova_rt {
class Runtime;
}
namespace kova_session {
class CallApprover;
}

namespace kova_host {
class SignalSlot;
}

namespace kova_host::local {

class LocalClients;

// What the daemon's local API is built on; each is required. The daemon run
// owns the trust state, which outlives the API's construction; the handles
// are shared with the clients' handler and the tasks, which may still run
// while the run lets go of them.
struct LocalApiInputs {
  // The administrator check, the approval queue, the audit log and the host
  // credentials are taken from it.
  const kova_trust::TrustState& trust;
  SharedRef<settings::SettingsCell> settings;
  SharedRef<service::AgentHub> hub;
  SharedRef<LocalClients> clients;
  SharedRef<kova_session::ViewerSessions> viewer_sessions;
  // The kova sessions, which outlive single viewer connections: their
  // owners' clients hear of every change.
  SharedRef<kova_session::KovaSessionTable> kova_sessions;
  SharedRef<DeviceStatusCell> device_status;
  // The signalling client of the running network, for the usage requests.
  SharedRef<SignalSlot> signal;
};

// What the viewer side asks of the local clients: whether a console front
// end of a user is subscribed, the device status told to every client, and
// the person at the Mac asked about a viewer's voice call.
class LocalFront {
 public:
  LocalFront(snapshot::SnapshotContext context, std::shared_ptr<kova_session::CallApprover> call_approver)
      : context_(std::move(context)), call_approver_(std::move(call_approver)) {}

  [[nodiscard]] bool console_frontend(std::uint32_t uid) const;
  void publish_device_status() const;
  // Null when the daemon has no approval queue.
  [[nodiscard]] const std::shared_ptr<kova_session::CallApprover>& call_approver() const { return call_approver_; }

 private:
  snapshot::SnapshotContext context_;
  std::shared_ptr<kova_session::CallApprover> call_approver_;
};

// Made, it has started the snapshot republishers (on the agent's permission
// changes and on console notices), prepared the control socket at
// `options.local_api` and started the listener with the daemon's admission
// rules, then the kova sessions task. A socket that cannot be prepared is
// logged and leaves the daemon without a local API. The host password is
// written on `rt`'s blocking pool; `rt` outlives the API and the clients it
// admitted.
// stop(), or dropping it, stops the listener (sessions already admitted run
// on), removes the socket file and stops the kova sessions task and the
// snapshot republishers.
class LocalApi {
 public:
  LocalApi(const boost::asio::any_io_executor& executor, const RunOptions& options, LocalApiInputs inputs,
           const kova_host_macos::Platform& platform, kova_rt::Runtime& rt);
  LocalApi(LocalApi&&) noexcept = default;
  LocalApi& operator=(LocalApi&&) = delete;
  ~LocalApi() { stop(); }

  void stop() {
    listener_ = {};
    kova_sessions_.abort();
    republish_on_permissions_.abort();
    follow_host_changes_.abort();
  }

  // Shared with the network and its sessions, which may outlive this API.
  [[nodiscard]] const SharedRef<const LocalFront>& front() const { return front_; }

 private:
  kova_host_api::server::SocketGuard listener_;
  kova_rt::JoinHandle<void> kova_sessions_;
  kova_rt::JoinHandle<void> republish_on_permissions_;
  kova_rt::JoinHandle<void> follow_host_changes_;
  SharedRef<const LocalFront> front_;
};

}  // namespace kova_host::local
