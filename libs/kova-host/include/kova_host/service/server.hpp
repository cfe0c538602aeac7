// The child IPC server: the accept loop on ipc.sock, the admission handshake
// that decides whether a connecting process is a child this daemon started (or
// may trust), registration in the agents registry, the per-child message loop
// and writer, and the clean-up when a child goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "kova_host/ipc/codec.hpp"
#include "kova_host/ipc/launch.hpp"
#include "kova_host/service/hub.hpp"
#include "kova_host_macos/code_signing.hpp"
#include "kova_host_macos/console.hpp"
#include "kova_host_macos/peer_credentials.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_trust/crypto/random.hpp"

namespace kova_host::service {

inline constexpr std::chrono::seconds kHandshakeStepLimit{5};
// Connections between their accept and the end of their admission; the
// accept loop closes one beyond it at once. The daemon's own children come
// one or two at a time.
inline constexpr std::size_t kMaxChildrenInAdmission = 16;
// How long a broken child link waits to be said, so that one broken by the
// stop's own Ctrl-C is known as such.
inline constexpr std::chrono::milliseconds kChildGoneGrace{200};
// Pause after an accept failure other than "would block" (out of descriptors...).
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// The liveness check of an admitted agent's link. Every message counts as a
// sign of life; after `ping` of silence the agent is asked for its resource
// usage (answered from its message loop, so a hung agent stays silent); after
// `stall` of silence it is reported stalled, and after `limit` it is ended
// (Exit, then SIGKILL) so that whoever started it starts it again.
struct AgentLiveness {
  kova_rt::Duration ping = std::chrono::milliseconds(500);
  kova_rt::Duration stall = std::chrono::milliseconds(1500);
  kova_rt::Duration limit = std::chrono::seconds(3);
  // Once per stall of the console holder's agent, on the connection's task.
  std::function<void(std::uint64_t agent_id)> on_holder_stalled;
};

// What the server needs besides the agent hub and the launch records.
struct ChildServerDeps {
  std::shared_ptr<kova_host_macos::PeerCredentials> credentials;
  std::shared_ptr<kova_host_macos::CodeSigning> signing;
  std::shared_ptr<kova_host_macos::SystemConsole> console;
  kova_rt::Clock* clock = nullptr;
  kova_trust::RandomSource* random = &kova_trust::os_random_source();
  // Development mode: a GUI agent without a launch record is trusted with
  // --trust-launchd-agents even though no signing team checked it.
  bool dev = false;
  // Agents (not workers) are watched for liveness when set.
  std::optional<AgentLiveness> liveness;
};

class ChildServer;

// A place among the connections in admission, given back when destroyed.
class AdmissionSlot {
 public:
  explicit AdmissionSlot(std::shared_ptr<ChildServer> server) : server_(std::move(server)) {}
  AdmissionSlot(AdmissionSlot&& other) noexcept = default;  // the moved-from slot holds nothing
  AdmissionSlot& operator=(AdmissionSlot&&) = delete;
  ~AdmissionSlot();

 private:
  std::shared_ptr<ChildServer> server_;
};

class ChildServer : public std::enable_shared_from_this<ChildServer> {
 public:
  ChildServer(std::shared_ptr<AgentHub> hub, std::shared_ptr<ipc::LaunchContext> launch, ChildServerDeps deps);

  // The daemon's own signing team, read once at the first admission that needs it.
  const std::optional<std::string>& own_team();

  AgentHub& hub() { return *hub_; }
  ipc::LaunchContext& launch() { return *launch_; }
  const ChildServerDeps& deps() const { return deps_; }

  // A place in admission, or none while kMaxChildrenInAdmission are taken.
  std::optional<AdmissionSlot> try_admission();
  std::size_t in_admission() const { return in_admission_.load(); }

  // The daemon's stop has begun: the children's links end as expected.
  void begin_stop() { stopping_.store(true); }
  bool stopping() const { return stopping_.load(); }

 private:
  friend class AdmissionSlot;
  std::atomic<std::size_t> in_admission_{0};
  std::atomic<bool> stopping_{false};
  std::shared_ptr<AgentHub> hub_;
  std::shared_ptr<ipc::LaunchContext> launch_;
  ChildServerDeps deps_;
  std::once_flag team_once_;
  std::optional<std::string> team_;
};

// How one connection ended: refused (with the text logged after "refused IPC
// peer: "), stopped by a random source failure, not admitted because
// `Accepted` could not be sent, or served until the child went away.
struct ChildOutcome {
  enum class Kind : std::uint8_t { Refused, RandomFailed, NotAccepted, Served };
  Kind kind;
  std::string text;  // the refusal, the random failure, or why the loop ended
};

// Prepares the listener of ipc.sock: creates the parent folder with its
// missing parents (0777 before the umask; failing there fails the start),
// removes a file left at the path, checks that the path fits a socket address
// ("path must be shorter than SUN_LEN"), binds and listens. The socket file
// keeps the mode it was created with: admission decides who may talk.
[[nodiscard]] std::expected<boost::asio::local::stream_protocol::acceptor, std::string> bind_ipc_listener(
    const boost::asio::any_io_executor& executor, const std::filesystem::path& path);

// Accepts until the task is aborted; every connection is served by a task of
// its own while it holds a place in admission. One that finds every place
// taken is closed at once; such refusals are logged once per burst.
boost::asio::awaitable<void> accept_children(std::shared_ptr<ChildServer> server,
                                             boost::asio::local::stream_protocol::acceptor& listener);

// Admission, registration, message loop and clean-up of one connection;
// `slot`, when given, is given back as soon as admission ends.
boost::asio::awaitable<ChildOutcome> serve_child(std::shared_ptr<ChildServer> server, ipc::codec::Socket stream,
                                                 std::optional<AdmissionSlot> slot = std::nullopt);

// Drains one child's queue into its link until the queue closes or a write fails.
boost::asio::awaitable<void> write_to_child(ipc::codec::FrameWriter writer,
                                            kova_rt::mpsc::Receiver<msg::ServiceMessage> queue);

}  // namespace kova_host::service
