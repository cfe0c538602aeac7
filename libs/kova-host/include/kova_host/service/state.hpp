// The daemon-wide state of its children and of the host services: the
// console holder and the arbiter's state, the agents registry, the worker
// links, the display streams, the display state kept for sessions, the audio
// leases, and the broadcasts that carry agent output to the sessions.
//
// One ServiceState per daemon, shared by reference count. The state lock `m`
// is held only for short look-ups and changes, never across a wait.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kova/v1/common.kova.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova/v1/stats.kova.hpp"
#include "kova_host/arbiter/arbiter.hpp"
#include "kova_host/ipc/auth.hpp"
#include "kova_host/arbiter/console_holder.hpp"
#include "kova_rt/broadcast.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/mutex.hpp"
#include "kova_rt/notify.hpp"
#include "kova_rt/oneshot.hpp"
#include "kova_session/host/host_event.hpp"
#include "kova_session/media/display_capture.hpp"
#include "kova_wire/compact/ipc_messages.hpp"

namespace kova_trust {
class SharedHostState;
}
namespace kova_trust::approval {
class ApprovalQueue;
}

namespace kova_host::service {

namespace msg = kova_wire::compact::ipc;

// Senders to a child never wait: a value that finds its queue full or closed is dropped.
inline constexpr std::size_t kChildQueueCapacity = 256;
// Room of the host change broadcast.
inline constexpr std::size_t kHostChangeCapacity = 256;
// Room of each audio broadcast.
inline constexpr std::size_t kAudioBroadcastCapacity = 64;

struct AgentPermissions {
  bool screen_recording = false;
  bool accessibility = false;
  std::optional<bool> microphone;
  bool operator==(const AgentPermissions&) const = default;
};

// What an agent answered to a request: the result bytes or its failure text.
using RequestReply = std::expected<kova_wire::compact::Bytes, std::string>;

// Closes an admitted child's link from outside its connection task: the
// reader then sees the end of the stream and the connection ends as if the
// child had gone. Holds its own descriptor of the socket.
class LinkCloser {
 public:
  explicit LinkCloser(int fd);
  ~LinkCloser();
  LinkCloser(const LinkCloser&) = delete;
  LinkCloser& operator=(const LinkCloser&) = delete;
  void close_link();
  // The child's bytes wait unread on the link: the daemon, not the child, is
  // behind.
  bool input_waiting() const;

 private:
  int fd_;
};

struct AgentEntry {
  std::uint64_t agent_id = 0;
  std::optional<GuiSession> session;  // absent: the child is idle
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
  AgentPermissions permissions;  // as last reported by the agent
  msg::ChildKind kind = msg::ChildKind::Gui;
  kova_rt::mpsc::Sender<msg::ServiceMessage> queue;
  std::unordered_map<std::uint64_t, kova_rt::oneshot::Sender<RequestReply>> pending;  // by request id
  std::shared_ptr<LinkCloser> link;
};

// An admitted worker's link socket and the capability it proved.
struct WorkerLink {
  std::string endpoint;
  ipc::auth::LaunchCapability link_key{};
  bool operator==(const WorkerLink&) const = default;
};

// One session's subscription to the holder's system audio.
struct AudioLease {
  std::uint64_t agent_id = 0;
  std::uint64_t lease_id = 0;
  std::vector<std::uint64_t> services;  // the ids of the subscribed desktops
};
struct AudioLeaseTable {
  std::vector<AudioLease> leases;
};

// Output of the holder's agent for the audio consumers.
struct AudioFailure {
  std::uint64_t agent_id = 0;
  std::string text;
};

// The resource sampler's table, written by the router only.
struct AgentUsage {
  std::uint64_t cpu_ns = 0;
  std::uint64_t footprint = 0;
  kova_rt::Instant received{};
};
struct AgentUsageTable {
  std::mutex m;
  std::unordered_map<std::uint32_t, AgentUsage> by_pid;
};

// The start-up report the stream path hands a waiting start.
using StartReport = std::expected<std::optional<kova_session::VideoStreamInfo>, kova_session::HostError>;

// A video stream's frames go straight to the session's media queue.
using FrameQueue = std::shared_ptr<kova_session::FrameSink>;
using TileQueue = kova_rt::mpsc::Sender<kova_session::TileTransaction>;

// One live display stream.
struct DisplayStream {
  std::uint8_t id = 0;
  std::optional<kova_rt::oneshot::Sender<StartReport>> start_waiter;
  GuiSession requester;
  std::optional<kova_session::VideoStreamInfo> announced;
  std::optional<std::pair<kova_rt::Instant, kova::v1::HostVideoPipeline>> latest_stats;
  kova_session::DisplayStreamRequest request;
  std::shared_ptr<kova_session::StreamCell> cell;
  std::variant<std::monostate, FrameQueue, TileQueue> queue;
  std::uint32_t epoch = 0;
  std::uint32_t dropped_frames = 0;  // saturating
};

// What the holder's agent last reported for sessions that start later.
struct KeptDisplay {
  kova::v1::DisplayLayout layout;
  std::optional<kova::v1::CursorShape> cursor_shape;
  std::optional<kova_session::host_event::CursorPosition> cursor_position;
  bool screen_locked = false;
};

// The console arbiter as the server reaches it.
class ConsoleArbiter {
 public:
  virtual ~ConsoleArbiter() = default;
  virtual void agent_ready(const GuiSession& session, std::uint64_t agent_id) = 0;
  virtual void agent_gone(std::uint64_t agent_id) = 0;
};

// Where every message of an admitted child goes. Never waits.
class AgentRouter {
 public:
  virtual ~AgentRouter() = default;
  virtual void route_agent_message(std::uint64_t agent_id, msg::AgentMessage message) = 0;
};

struct ServiceState {
  // Uses the given clock for deadlines and receive times; it must outlive the state.
  explicit ServiceState(kova_rt::Clock* clock = nullptr);
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  // The state lock: held for short look-ups and changes, never across a wait.
  std::mutex m;
  // Under m:
  std::map<std::uint64_t, AgentEntry> agents;
  std::map<std::uint32_t, WorkerLink> worker_links;  // by user id
  arbiter::ArbiterState console;                     // the holder is console.holder
  AgentPermissions holder_permissions;
  std::uint64_t stale_messages = 0;  // stream output of a stale lease, dropped
  std::unordered_map<std::uint8_t, DisplayStream> streams;
  std::uint8_t next_stream_id = 0;  // wraps
  KeptDisplay kept;
  AudioLeaseTable audio_leases;

  // Ids for agents, host services and requests; the value before the increment.
  std::uint64_t next_id() { return id_counter.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::uint64_t> id_counter{1};

  // The follow lock and the two settings it guards (the settings update replaces them).
  std::mutex follow_m;
  std::vector<std::string> tunnel_allow;
  bool allow_console_follow = false;

  // The voice lock and the number of sessions counted as microphone users.
  // Taken before the state lock.
  std::mutex voice_m;
  std::uint64_t microphone_users = 0;

  // Serialises every change of the audio leases, agent requests included.
  // Taken before the state lock.
  kova_rt::Mutex audio_lock;

  // Signalled when the holder's permission flags change.
  kova_rt::Notify permissions_changed;
  kova_session::HostEventSender host_changes;
  kova_rt::broadcast::Sender<kova_session::SystemAudioBlock> system_audio;
  kova_rt::broadcast::Sender<AudioFailure> audio_failures;
  kova_rt::broadcast::Sender<kova_session::SystemAudioBlock> microphone;
  std::shared_ptr<AgentUsageTable> usage = std::make_shared<AgentUsageTable>();

  kova_rt::Clock* clock;
  // Pending viewer approvals, withdrawn when the console changes hands; may be null.
  std::shared_ptr<kova_trust::approval::ApprovalQueue> approvals;
  // The console record the approval queue reads: the holder's user and lease
  // epoch, kept in step with every arbiter step; may be null.
  std::shared_ptr<kova_trust::SharedHostState> console_record;
  // How a terminated agent's process is killed (kill(2) unless a test replaces it).
  std::function<int(pid_t, int)> kill;

  std::shared_ptr<ConsoleArbiter> arbiter;
  std::shared_ptr<AgentRouter> router;
};

// The daemon's state with the real arbiter and router installed. `clock`
// must outlive it.
std::shared_ptr<ServiceState> make_service_state(kova_rt::Clock& clock);

// The holder, copied under the state lock.
std::optional<ConsoleHolder> console_holder(ServiceState& state);

// Queues `message` for a registered agent without waiting; false (message
// dropped) when the agent is not registered or its queue is full or closed.
bool send_to_registered(ServiceState& state, std::uint64_t agent_id, msg::ServiceMessage message);

// A new receiver of the host change broadcast; the kept cursor shape and
// position are published again so that it (and every other) gets them.
kova_session::HostEventReceiver subscribe_host_changes(ServiceState& state);

// The follow settings, copied under the follow lock.
struct FollowSettings {
  std::vector<std::string> tunnel_allow;
  bool allow_console_follow = false;
};
FollowSettings snapshot_names(ServiceState& state);

}  // namespace kova_host::service
