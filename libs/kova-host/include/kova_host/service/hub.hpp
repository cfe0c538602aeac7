// The agent hub: the daemon-wide state of its children and of the host
// services: the console holder and the arbiter's state, the agents registry,
// the worker links, the display streams, the display state kept for
// sessions, the audio leases, and the broadcasts that carry agent output to
// the sessions.
//
// One AgentHub per daemon, shared by reference count. Its state is touched
// on the hub's strand only: the agents' messages, the links' stream reports,
// an agent's registration and clean-up and the console events run there, and
// a session's calls hop there (`AgentHub::call`) and back. Readers that
// cannot wait read what the hub publishes whole at each change (the holder,
// the agent directory, the kept display state, the pipeline statistics, the
// worker links, the holder's permission flags): a copy of a shared pointer
// under a short lock held for the copy only (`Published`), or one load of a
// flag word, never a wait for the hub's strand. The hot paths do not touch
// the hub at all: an agent's stream output goes through its link
// (agent_link.hpp), and a session's input through the route its desktop is
// bound to.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "kova/v1/common.kova.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova/v1/stats.kova.hpp"
#include "kova_host/arbiter/arbiter.hpp"
#include "kova_host/ipc/auth.hpp"
#include "kova_host/arbiter/console_holder.hpp"
#include "kova_host/resources.hpp"
#include "kova_host/service/agent_link.hpp"
#include "kova_host/shared_ref.hpp"
#include "kova_rt/broadcast.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/mutex.hpp"
#include "kova_rt/notify.hpp"
#include "kova_rt/oneshot.hpp"
#include "kova_rt/task.hpp"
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

// The holder's permission flags as readers on any thread see them: stored
// by the hub on its strand, loaded anywhere.
class PublishedPermissions {
 public:
  AgentPermissions load() const;
  void store(const AgentPermissions& flags);

 private:
  std::atomic<std::uint8_t> bits_{0};
};

// What an agent answered to a request: the result bytes or its failure text.
using RequestReply = std::expected<kova_wire::compact::Bytes, std::string>;

struct AgentEntry {
  std::uint64_t agent_id = 0;
  std::optional<GuiSession> session;  // absent: the child is idle
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
  AgentPermissions permissions;  // as last reported by the agent
  msg::ChildKind kind = msg::ChildKind::Gui;
  kova_rt::mpsc::Sender<msg::ServiceMessage> queue;
  std::unordered_map<std::uint64_t, kova_rt::oneshot::Sender<RequestReply>> pending;  // by request id
  // The connection's link; none for an agent registered without one (tests).
  std::shared_ptr<AgentLink> link;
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

// One live display stream. Its output reaches the session through the route
// the holder's link keeps for it (epoch and queue alike).
struct DisplayStream {
  std::uint8_t id = 0;
  std::optional<kova_rt::oneshot::Sender<StartReport>> start_waiter;
  GuiSession requester;
  std::optional<kova_session::VideoStreamInfo> announced;
  std::optional<std::pair<kova_rt::Instant, kova::v1::HostVideoPipeline>> latest_stats;
  kova_session::DisplayStreamRequest request;
  std::shared_ptr<kova_session::StreamCell> cell;
  StreamQueue queue;
  std::uint32_t epoch = 0;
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

// What a session's input needs of the console holder: the holder and its
// agent's queue, published by the hub at every console event and read with
// one load of an atomic pointer, so that input never waits for the hub.
struct HolderRoute {
  ConsoleHolder holder;
  // None when the holder's agent is not registered. Its try_send is safe
  // from any thread, also on this shared, otherwise unchanging value.
  mutable std::optional<kova_rt::mpsc::Sender<msg::ServiceMessage>> queue;
};

// The worker links by user id.
using WorkerLinks = std::map<std::uint32_t, WorkerLink>;

// A stream's latest pipeline statistics and when they came.
struct PipelineEntry {
  kova_rt::Instant received{};
  kova::v1::HostVideoPipeline stats;
};
using PipelineTable = std::vector<PipelineEntry>;

// Statistics count while they are fresh: received less than 3 s (whole
// seconds up to 2) before now, or after it.
inline constexpr std::int64_t kPipelineFreshSeconds = 2;

// The busiest stream's statistics: the largest captured_fps (IEEE total
// order; the later one on a tie) among the fresh entries of `table`.
[[nodiscard]] const PipelineEntry* busiest_pipeline(std::span<const PipelineEntry> table, kova_rt::Instant now);

// A value the hub's strand publishes and any thread reads: a short lock
// around the pointer. (GCC 12's std::atomic<shared_ptr> is a spinlock whose
// load lets go with relaxed order, so a later store is not ordered after the
// read it guarded.)
template <class T>
class Published {
 public:
  Published() = default;
  explicit Published(std::shared_ptr<T> value) : value_(std::move(value)) {}

  std::shared_ptr<T> load(std::memory_order = std::memory_order_seq_cst) const {
    const std::lock_guard held(lock_);
    return value_;
  }
  void store(std::shared_ptr<T> value, std::memory_order = std::memory_order_seq_cst) {
    {
      const std::lock_guard held(lock_);
      value_.swap(value);
    }
    // The old value goes here, outside the lock.
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<T> value_;
};

// The holder route an open desktop sends through: the hub binds it at the
// desktop's opening and again at every console change, so the desktop's
// operations never look the holder up themselves. Read from any thread.
class DesktopBinding {
 public:
  std::shared_ptr<const HolderRoute> route() const { return route_.load(std::memory_order_acquire); }
  void bind(std::shared_ptr<const HolderRoute> route) { route_.store(std::move(route), std::memory_order_release); }

 private:
  Published<const HolderRoute> route_;
};

// A registered agent as readers off the hub's strand see it.
struct AgentCard {
  std::uint64_t agent_id = 0;
  msg::ChildKind kind = msg::ChildKind::Gui;
  std::optional<std::uint32_t> session_uid;  // none: the child is idle
  std::uint32_t pid = 0;
  kova_rt::mpsc::Sender<msg::ServiceMessage> queue;  // copy it to send: try_send is safe from any thread
};
// The registered agents by id, published whole at every registration and
// clean-up and never changed after.
using AgentDirectory = std::vector<AgentCard>;

// The trust records the hub keeps in step with the console.
struct ConsoleRecords {
  // The console record the approval queue reads: the holder's user and lease
  // epoch, kept in step with every arbiter step.
  SharedRef<kova_trust::SharedHostState> console;
  // Pending viewer approvals, withdrawn when the console changes hands; null:
  // the host keeps no approval queue.
  std::shared_ptr<kova_trust::approval::ApprovalQueue> approvals;
};

struct AgentHub final : StreamOwner, std::enable_shared_from_this<AgentHub> {
  // Runs its agents' messages on `strand`; uses the given clock for
  // deadlines and receive times, which must outlive the hub. Made shared
  // (make_shared): work posted to the strand holds the hub weakly and is
  // dropped once it is gone. The agents' usage reports go into
  // `resources`, where the resource sampler reads them; the console
  // changes go into `records`.
  AgentHub(kova_rt::Strand strand, SharedRef<resources::ResourcesState> resources, ConsoleRecords records,
           kova_rt::Clock* clock = nullptr);
  AgentHub(const AgentHub&) = delete;
  AgentHub& operator=(const AgentHub&) = delete;

  // The hub's strand: the agents' messages and the links' stream reports
  // are handled there, one at a time, in the order each link read them.
  const kova_rt::Strand strand;

  // On the strand only:
  std::map<std::uint64_t, AgentEntry> agents;
  WorkerLinks worker_links;
  arbiter::ArbiterState console;                     // the holder is console.holder
  std::unordered_map<std::uint8_t, DisplayStream> streams;
  std::uint8_t next_stream_id = 0;  // wraps
  KeptDisplay kept;
  // The open desktops by an id of the hub's, held weakly: a desktop that is gone is skipped
  // (and dropped) even before its closing reaches the strand.
  std::map<std::uint64_t, std::weak_ptr<DesktopBinding>> desktops;
  AudioLeaseTable audio_leases;
  std::uint64_t microphone_users = 0;  // sessions counted as microphone users

  // Ids for agents, host services and requests; the value before the increment.
  std::uint64_t next_id() { return id_counter.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::uint64_t> id_counter{1};

  // The console holder as input reaches it; none while nobody holds it.
  Published<const HolderRoute> holder_route;
  // The registered agents as readers on other threads see them.
  Published<const AgentDirectory> directory{std::make_shared<const AgentDirectory>()};

  // The console follow setting and the tunnel allow list, replaced whole by
  // the settings update.
  std::atomic<bool> allow_console_follow{false};
  Published<const std::vector<std::string>> tunnel_allow{
      std::make_shared<const std::vector<std::string>>()};
  // The kept display state, the pipeline statistics and the worker links as
  // readers off the strand see them.
  Published<const KeptDisplay> published_kept{std::make_shared<const KeptDisplay>()};
  Published<const PipelineTable> published_pipelines{std::make_shared<const PipelineTable>()};
  Published<const WorkerLinks> published_workers{std::make_shared<const WorkerLinks>()};
  // The holder's permission flags: stored on the strand at every report and
  // console change, loaded on any thread.
  PublishedPermissions holder_permissions;

  // Serialises every change of the audio leases, the agent requests it waits
  // for included: waited for asynchronously, never held by the strand.
  kova_rt::Mutex audio_lock;

  // Signalled when the holder's permission flags change.
  kova_rt::Notify permissions_changed;
  kova_session::HostEventSender host_changes;
  kova_rt::broadcast::Sender<kova_session::AudioBlock> system_audio;
  kova_rt::broadcast::Sender<AudioFailure> audio_failures;
  kova_rt::broadcast::Sender<kova_session::AudioBlock> microphone;
  // The resource sampler's table of the agents' own usage reports, which
  // the router writes.
  const SharedRef<resources::ResourcesState> resources;

  kova_rt::Clock* clock;
  const ConsoleRecords records;
  // How a terminated agent's process is killed (kill(2) unless a test replaces it).
  std::function<int(pid_t, int)> kill;

  std::shared_ptr<ConsoleArbiter> arbiter;
  std::shared_ptr<AgentRouter> router;

  // What the links hand on; called on a link's strand, handled on the hub's.
  void stream_closed(std::uint8_t stream, std::uint32_t epoch) override;
  void stream_started(std::uint8_t stream, std::uint32_t epoch, StartReport report) override;
  void stream_announced(std::uint8_t stream, std::uint32_t epoch, const kova_session::VideoStreamInfo& info) override;
  void stream_stats(std::uint8_t stream, std::uint32_t epoch, kova::v1::HostVideoPipeline stats) override;
  void agent_message(std::uint64_t agent_id, msg::AgentMessage message) override;

  // Runs `f(*this)` on the hub's strand, after what was posted before it;
  // nothing once the hub is gone.
  template <class F>
  void post(F f) {
    boost::asio::post(strand, [weak = weak_from_this(), f = std::move(f)]() mutable {
      if (auto self = weak.lock()) {
        kova_rt::assert_on(self->strand);
        f(*self);
      }
    });
  }

  // Runs `f(*this)` on the hub's strand, after what was posted before it,
  // and gives its result to the caller, which resumes on its own strand.
  // `f` must not wait. Throws operation_aborted when the runtime stops
  // before `f` ran.
  template <class F>
  auto call(F f) -> boost::asio::awaitable<std::invoke_result_t<F&, AgentHub&>> {
    using R = std::invoke_result_t<F&, AgentHub&>;
    auto job = kova_rt::spawn(strand, run_here(shared_from_this(), std::move(f)), "agent hub call");
    auto done = co_await job.join();
    if (!done) throw boost::system::system_error(boost::asio::error::operation_aborted);
    if constexpr (!std::is_void_v<R>) co_return std::move(*done);
  }

 private:
  template <class F>
  static auto run_here(std::shared_ptr<AgentHub> self, F f) -> boost::asio::awaitable<std::invoke_result_t<F&, AgentHub&>> {
    kova_rt::assert_on(self->strand);
    co_return f(*self);
  }
};

// Runs `f(link)` on the link of `agent_id`'s strand, after what was posted
// there before; on the hub's strand, so that the link sees the hub's changes
// in the order the hub made them. Nothing when the agent is gone or has no
// link.
template <class F>
void post_to_link(AgentHub& hub, std::uint64_t agent_id, F f) {
  auto it = hub.agents.find(agent_id);
  if (it == hub.agents.end() || !it->second.link) return;
  AgentLink::post(it->second.link, std::move(f));
}

// The route of `stream` for the link of the agent that produces it.
StreamRoute route_of(const DisplayStream& stream);

// The daemon's hub with the real arbiter and router installed. `clock`
// must outlive it.
std::shared_ptr<AgentHub> make_agent_hub(kova_rt::Strand strand, kova_rt::Clock& clock,
                                         SharedRef<resources::ResourcesState> resources, ConsoleRecords records);

// Publishes the holder as input reaches it (`AgentHub::holder_route`) and
// binds every open desktop to it; on the hub's strand, after every change of
// the holder.
void publish_holder(AgentHub& hub);

// Registers an open desktop and binds it to the holder as it is now; on the
// hub's strand. Its closing takes it out again.
void open_desktop(AgentHub& hub, std::uint64_t id, std::weak_ptr<DesktopBinding> binding);
void close_desktop(AgentHub& hub, std::uint64_t id);

// Publishes the registered agents (`AgentHub::directory`) and the worker
// links; on the hub's strand, after every change of `agents` or
// `worker_links`.
void publish_directory(AgentHub& hub);

// Publishes the kept display state; on the hub's strand, after every change
// of `kept`.
void publish_kept(AgentHub& hub);

// Publishes the streams' pipeline statistics; on the hub's strand, after
// every change of a stream's statistics or of `streams`.
void publish_pipelines(AgentHub& hub);

// The registered agents as the hub last published them.
std::shared_ptr<const AgentDirectory> agent_directory(const AgentHub& hub);

// The holder as the hub last published it.
std::optional<ConsoleHolder> console_holder(AgentHub& hub);

// Queues `message` for the holder's agent as the hub last published it,
// without waiting; false (message dropped) when nobody holds the console or
// the queue is full or closed.
bool send_to_holder(AgentHub& hub, msg::ServiceMessage message);

// Queues `message` for a registered agent without waiting; false (message
// dropped) when the agent is not registered or its queue is full or closed.
bool send_to_registered(AgentHub& hub, std::uint64_t agent_id, msg::ServiceMessage message);

// Publishes the kept cursor shape and position again on the host change
// broadcast, shape first. The hub's step does it, in order with the cursor
// reports it publishes, so that no receiver gets an older position after a
// newer one.
void republish_kept_cursor(AgentHub& hub);

// A new receiver of the host change broadcast; the kept cursor shape and
// position are published again so that it (and every other) gets them.
kova_session::HostEventReceiver subscribe_host_changes(AgentHub& hub);

}  // namespace kova_host::service
