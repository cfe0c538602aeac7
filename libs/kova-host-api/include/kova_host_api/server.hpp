// The local API server on the control socket: binding the socket, the accept
// loop, admission of each connecting process (peer credentials, code
// signature, client limits), and the client session that enforces the
// framing and session rules and hands requests to the daemon's handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host_api/frame.hpp"
#include "kova_host_api/writer.hpp"
#include "kova_host_macos/code_signing.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/task.hpp"

namespace kova_host_api::server {

using Socket = boost::asio::local::stream_protocol::socket;
using Acceptor = boost::asio::local::stream_protocol::acceptor;

inline constexpr std::size_t kMaxOutstandingRequests = 16;
inline constexpr std::chrono::seconds kReplyTimeout{5};
// How long a session that overflowed its event queue waits for the notice.
inline constexpr std::chrono::seconds kOverflowWriterWait{2};
// How long a refused peer's reply may take.
inline constexpr std::chrono::seconds kRefusalWriteLimit{1};
// Pause after an accept failure other than "would block".
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// What admission learnt about the connected process.
struct LocalPeer {
  std::optional<std::string> signing_identifier;
  std::optional<std::string> team_identifier;  // present only for a valid signature
  std::uint32_t uid = 0;
  std::int32_t pid = 0;
  std::uint32_t audit_session = 0;

  bool operator==(const LocalPeer&) const = default;
};

// The daemon's request handler, shared by every session.
class LocalHandler {
 public:
  virtual ~LocalHandler() = default;
  // The answer to one request (its id is overwritten with the request's).
  virtual boost::asio::awaitable<kova::local::v1::LocalResponse> handle(LocalPeer peer,
                                                                        kova::local::v1::LocalRequest request) = 0;
  // The client's subscription: a bounded channel registered with the event
  // fan-out; the first event may already be in it. The fan-out may write an
  // event to `connection` itself when it finds the connection idle.
  virtual kova_rt::mpsc::Receiver<kova::local::v1::LocalEvent> subscribe(
      const LocalPeer& peer, std::shared_ptr<writer::QueueCounters> connection) = 0;
};

// Who may connect; fixed at daemon start.
struct ListenerConfig {
  std::vector<std::uint32_t> allowed_uids;  // empty: every uid
  std::optional<std::string> required_team;
  std::vector<std::string> allowed_identifiers;  // empty: every identifier of the team
  std::uint64_t max_clients_per_uid = 8;
  std::uint64_t max_clients = 32;
  std::uint32_t socket_mode = 0666;
  bool require_signature = true;
};

// The daemon's configuration: the team of `team_id`, else the daemon's own
// team (present only for a valid own signature); in development mode no
// signature rule at all.
ListenerConfig daemon_listener_config(const std::string& team_id, const std::vector<std::string>& frontend_ids,
                                      const std::optional<std::string>& own_team, bool dev);

// Admitted clients per uid, shared by the admission tasks of one listener.
class LocalClientCounts {
 public:
  // Takes a slot for `uid` unless it has `per_uid` clients or all uids
  // together have `total`.
  bool try_take(std::uint32_t uid, std::uint64_t per_uid, std::uint64_t total);
  void release(std::uint32_t uid);
  std::uint64_t count(std::uint32_t uid) const;

 private:
  mutable std::mutex m_;
  std::map<std::uint32_t, std::uint64_t> counts_;
};

// What admission needs of the platform.
struct ListenerDeps {
  std::shared_ptr<kova_host_macos::CodeSigning> signing;
  kova_rt::Clock* clock = nullptr;
};

// Replaces whatever is at `path`, binds a listening stream socket there and
// sets the file's mode to `socket_mode` (a failure of that last step is
// ignored).
[[nodiscard]] std::expected<Acceptor, frame::LocalApiError> bind_control_socket(
    const boost::asio::any_io_executor& executor, const std::filesystem::path& path, std::uint32_t socket_mode);

// Accepts until aborted; every connection is admitted by a task of its own.
// Accept failures (out of descriptors...) are logged and retried after
// kAcceptRetryDelay.
boost::asio::awaitable<void> local_api_listen(Acceptor listener, ListenerConfig config,
                                              std::shared_ptr<LocalHandler> handler,
                                              std::shared_ptr<LocalClientCounts> counts, ListenerDeps deps);

// Admission rules, then the session to its end (holding the client's slot),
// or the refusal reply and the close.
boost::asio::awaitable<void> admit_local_peer(Socket connection, ListenerConfig config,
                                              std::shared_ptr<LocalHandler> handler,
                                              std::shared_ptr<LocalClientCounts> counts, ListenerDeps deps);

// The admission rules alone: the admitted peer or the refusal text.
[[nodiscard]] std::expected<LocalPeer, std::string> check_local_peer(const kova_host_macos::PeerCode& code,
                                                                     const ListenerConfig& config);

// Owns the running listener: dropping it aborts the accept loop and removes
// the socket file. Admitted sessions run on.
class SocketGuard {
 public:
  SocketGuard() = default;
  SocketGuard(kova_rt::JoinHandle<void> listener, std::filesystem::path path)
      : listener_(std::move(listener)), path_(std::move(path)) {}
  SocketGuard(SocketGuard&& other) noexcept
      : listener_(std::move(other.listener_)), path_(std::exchange(other.path_, {})) {}
  SocketGuard& operator=(SocketGuard&& other) noexcept;
  ~SocketGuard() { release(); }

 private:
  void release();
  kova_rt::JoinHandle<void> listener_;
  std::filesystem::path path_;
};

// One admitted client, to the end of its session.
boost::asio::awaitable<void> serve_local_client(Socket connection, LocalPeer peer,
                                                std::shared_ptr<LocalHandler> handler, kova_rt::Clock& clock);

// The handler's answer within kReplyTimeout, with the request's id; the
// BUSY "daemon did not answer in time" answer after it. Nothing when the
// handler failed.
boost::asio::awaitable<std::optional<kova::local::v1::LocalResponse>> await_reply(
    std::shared_ptr<LocalHandler> handler, LocalPeer peer, kova::local::v1::LocalRequest request,
    kova_rt::Clock& clock);

}  // namespace kova_host_api::server
