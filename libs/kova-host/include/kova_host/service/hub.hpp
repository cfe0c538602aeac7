// The agent hub: the daemon-wide state of its children and of the host
// services: the console holder and the arbiter's state, the agents registry,
// the worker links, the display streams, the display state kept for
// sessions, the audio leases, and the broadcasts that carry agent output to
// the sessions.
//
// One AgentHub per daemon, shared by reference count. Its state is its own
// and touched on the hub's strand only, by the hub's operations, each of
// which checks that it runs there: the agents' messages, the links' stream
// reports, an agent's registration and clean-up and the console events run
// there, and a session's calls hop there (`AgentHub::call`) and back. Readers
// that cannot wait read what the hub publishes whole at each change (the
// holder, the agent directory, the kept display state, the pipeline
// statistics, the worker links, the holder's permission flags): a copy of a
// shared pointer under a short lock held for the copy only (`Published`), or
// one load of a flag word, never a wait for the hub's strand. The hot paths do not touch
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
#include "kova_rt/watch.hpp"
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

// An agent's answer to a request is awaited on this.
using ReplySlot = kova_rt::oneshot::Sender<RequestReply>;

// Where a display stream was started: its id and the agent that took it.
struct StartedStream {
  std::uint8_t id = 0;
  std::uint64_t agent_id = 0;
};

// How many sessions a lease of system audio has and whether one is a member.
struct AudioMembership {
  std::size_t count = 0;
  bool member = false;
};

// The tests' set-ups that no operation makes (defined with the tests).
class HubTestAccess;

class AgentHub final : public StreamOwner, public std::enable_shared_from_this<AgentHub> {
 public:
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
  const kova_rt::Strand& strand() const { return strand_; }
  kova_rt::Clock& clock() const { return *clock_; }

  // Ids for agents, host services and requests; the value before the increment.
  std::uint64_t next_id() { return id_counter_.fetch_add(1, std::memory_order_relaxed); }

  // Before the hub runs anything: the arbiter and router its agents'
  // messages go to, and how a terminated agent's process is killed
  // (kill(2) unless replaced).
  void install(std::shared_ptr<ConsoleArbiter> arbiter, std::shared_ptr<AgentRouter> router);
  void replace_kill(std::function<int(pid_t, int)> kill);

  // Any thread: what the strand last published, and the broadcasts.

  // The console holder as input reaches it; null while nobody holds it.
  std::shared_ptr<const HolderRoute> holder_route() const { return holder_route_.load(); }
  // The registered agents.
  std::shared_ptr<const AgentDirectory> directory() const { return directory_.load(); }
  // The kept display state, the streams' pipeline statistics and the worker links.
  std::shared_ptr<const KeptDisplay> kept_display() const { return published_kept_.load(); }
  std::shared_ptr<const PipelineTable> pipelines() const { return published_pipelines_.load(); }
  std::shared_ptr<const WorkerLinks> worker_links() const { return published_workers_.load(); }
  // Whether the console's decision is still to come: agents are started for
  // the console's user, the console has not been seen yet or a user is on
  // it, and no agent holds it. A viewer arriving meanwhile is one the host
  // is about to serve, not one to turn away.
  kova_rt::watch::Receiver<bool> console_pending() const { return console_pending_.subscribe(); }
  // Any thread: agents are (or are no longer) started for the console's
  // user, by the daemon itself or by the system's launcher.
  void expect_agents(bool on);
  // The holder's permission flags, and a wait for their next change.
  AgentPermissions holder_permissions() const { return holder_permissions_.load(); }
  boost::asio::awaitable<void> permissions_changed() { return permissions_changed_.notified(); }

  // The console follow setting and the tunnel allow list, replaced whole by
  // the settings update.
  bool console_follow() const { return allow_console_follow_.load(std::memory_order_relaxed); }
  void set_console_follow(bool on) { allow_console_follow_.store(on); }
  std::shared_ptr<const std::vector<std::string>> tunnel_allow() const { return tunnel_allow_.load(); }
  void set_tunnel_allow(std::vector<std::string> hosts);

  // The host change broadcast (subscribing is all a reader does with it),
  // and new receivers of the holder's system audio, its failures and its
  // microphone.
  const kova_session::HostEventSender& host_changes() const { return host_changes_; }
  // A new receiver of the host changes; the kept cursor shape and position
  // are published again so that it (and every other) gets them.
  kova_session::HostEventReceiver subscribe_host_changes();
  kova_rt::broadcast::Receiver<kova_session::AudioBlock> subscribe_system_audio() const {
    return system_audio_.subscribe();
  }
  kova_rt::broadcast::Receiver<AudioFailure> subscribe_audio_failures() const { return audio_failures_.subscribe(); }
  kova_rt::broadcast::Receiver<kova_session::AudioBlock> subscribe_microphone() const {
    return microphone_.subscribe();
  }

  // Publishes the kept cursor shape and position again on the host change
  // broadcast, shape first. The hub's step does it, in order with the
  // cursor reports it publishes, so that no receiver gets an older position
  // after a newer one.
  void republish_kept_cursor();

  // Serialises every change of the audio leases, the agent requests it waits
  // for included: waited for asynchronously, never held by the strand.
  boost::asio::awaitable<kova_rt::Mutex::Guard> lock_audio() { return audio_lock_.lock(); }

  // On the hub's strand only, from here on.

  // Agents. An admitted child's entry, its worker link (a worker's, under
  // its user) and, when `announce`, its announcement to the arbiter.
  void admit(AgentEntry entry, std::optional<WorkerLink> worker, bool announce);
  // The clean-up of a child whose connection ended: its entry, its worker
  // link unless a newer worker of the user took another endpoint, and the
  // arbiter's notice.
  void remove_agent(std::uint64_t agent_id, msg::ChildKind kind, std::uint32_t uid, const std::string& endpoint);
  // Ends an agent for good: `Exit`, then SIGKILL to its process (pid 2 or
  // more), or its link closed when the kill fails. Nothing for an agent
  // that is not registered.
  void terminate_agent(std::uint64_t agent_id);
  // Sends `request` to the agent and keeps `reply` for its answer, in one
  // step so that no answer comes before its slot. NoConsoleUser: the agent
  // is not registered; Busy: its queue did not take the request.
  std::expected<void, kova_session::HostError> send_request(std::uint64_t agent_id, msg::Request request,
                                                            ReplySlot reply);
  // Takes the pending slot of `request_id` out of the agent's table, if both still exist.
  void forget_request(std::uint64_t agent_id, std::uint64_t request_id);
  // Where every message of an admitted agent goes: the console arbiter,
  // display events, audio, request replies, the usage table (stream output
  // is its link's). Never waits: what cannot be delivered is dropped.
  void route_agent_message(std::uint64_t agent_id, msg::AgentMessage message);

  // The console. One arbiter event and its actions carried out (lease
  // messages, kills, stream restarts, the holder published and the open
  // desktops bound to it, notices and withdrawn approvals); the holder as the
  // arbiter has it; the arbiter's next deadline, if one is pending.
  void apply_console_event(const arbiter::ArbiterEvent& event);
  std::optional<ConsoleHolder> holder() const;
  std::optional<kova_rt::Instant> console_deadline() const;

  // Registers an open desktop and binds it to the holder as it is now. Its
  // closing takes it out again.
  void open_desktop(std::uint64_t id, std::weak_ptr<DesktopBinding> binding);
  void close_desktop(std::uint64_t id);

  // Display streams. `entry` started at the holder's agent as `agent_id`
  // under `lease_id` saw it: the holder is checked again here, since the
  // console may have changed hands since; the console's new holder takes
  // the start when it serves `entry.requester` (or the console follow
  // setting is on), or nobody does. The entry's id is chosen here.
  std::expected<StartedStream, kova_session::HostError> start_stream(std::uint64_t agent_id, std::uint64_t lease_id,
                                                                     DisplayStream entry);
  // The entry goes, and with it the route at the holder's link.
  void remove_stream(std::uint8_t id);
  // What a restart on a new holder starts the stream with.
  void keep_stream_size(std::uint8_t id, std::optional<kova_session::PixelSize> size);
  void keep_stream_low_latency(std::uint8_t id, bool on);
  // The next free stream id from the rotating counter; none when all 256 are live.
  std::optional<std::uint8_t> choose_stream_id();

  // Audio leases: the sessions listening to an agent's system audio under
  // one console lease.
  AudioMembership audio_membership(std::uint64_t agent_id, std::uint64_t lease_id, std::uint64_t services_id) const;
  void join_audio_lease(std::uint64_t agent_id, std::uint64_t lease_id, std::uint64_t services_id);
  void leave_audio_lease(std::uint64_t agent_id, std::uint64_t lease_id, std::uint64_t services_id);

  // Changes the microphone user count and sends Microphone when the count
  // leaves or reaches 0; false only when that message was not queued. A
  // switch-on that was not queued leaves the count as it was.
  bool update_microphone_users(std::uint64_t agent_id, std::uint64_t lease_id, bool on);
  std::uint64_t microphone_users() const;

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
    boost::asio::post(strand_, [weak = weak_from_this(), f = std::move(f)]() mutable {
      if (auto self = weak.lock()) {
        kova_rt::assert_on(self->strand_);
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
    auto job = kova_rt::spawn(strand_, run_here(shared_from_this(), std::move(f)), "agent hub call");
    auto done = co_await job.join();
    if (!done) throw boost::system::system_error(boost::asio::error::operation_aborted);
    if constexpr (!std::is_void_v<R>) co_return std::move(*done);
  }

 private:
  friend class HubTestAccess;
  struct ConsoleStep;          // one arbiter step's actions (console.cpp)

  template <class F>
  static auto run_here(std::shared_ptr<AgentHub> self, F f) -> boost::asio::awaitable<std::invoke_result_t<F&, AgentHub&>> {
    kova_rt::assert_on(self->strand_);
    co_return f(*self);
  }

  // Runs `f(link)` on the link of `agent_id`'s strand, after what was
  // posted there before; on the hub's strand, so that the link sees the
  // hub's changes in the order the hub made them. Nothing when the agent is
  // gone or has no link.
  template <class F>
  void post_to_link(std::uint64_t agent_id, F f) {
    auto it = agents_.find(agent_id);
    if (it == agents_.end() || !it->second.link) return;
    AgentLink::post(it->second.link, std::move(f));
  }
  // Queues `m` for a registered agent without waiting; dropped when it cannot be.
  void to_agent(std::uint64_t agent_id, msg::ServiceMessage m);
  // From the holder's agent.
  bool from_holder(std::uint64_t agent_id) const;

  // What the strand publishes for other threads, after every change of what
  // each is made of: the holder (and every open desktop bound to it), the
  // agents and worker links, the kept display state, the streams' statistics.
  void publish_holder();
  // Whether a viewer must wait for the console's decision (console_pending).
  void publish_console_pending();
  void publish_directory();
  void publish_kept();
  void publish_pipelines();
  void publish_event(kova_session::HostEvent event);

  // The router's handlers (route.cpp, display_events.cpp).
  void request_result(std::uint64_t agent_id, msg::TaskResult&& m);
  void permissions(std::uint64_t agent_id, const msg::OsPermissions& m);
  void system_audio(std::uint64_t agent_id, msg::SystemAudioChunk&& m);
  void microphone(std::uint64_t agent_id, msg::MicrophoneChunk&& m);
  void audio_failed(std::uint64_t agent_id, msg::SystemAudioFailed&& m);
  void resource_usage(std::uint64_t agent_id, const msg::ResourceUsage& m);
  void display_layout(std::uint64_t agent_id, const msg::DisplaysChanged& m);
  void text_focus(std::uint64_t agent_id, const msg::TextFocusChanged& m);
  void clipboard_formats(std::uint64_t agent_id, msg::ClipboardChanged&& m);
  void cursor_moved(std::uint64_t agent_id, const msg::CursorMoved& m);
  void screen_lock(std::uint64_t agent_id, const msg::ScreenLockChanged& m);
  void cursor_shape(std::uint64_t agent_id, const msg::CursorShapeChanged& m);

  const kova_rt::Strand strand_;

  // On the strand only:
  std::map<std::uint64_t, AgentEntry> agents_;
  WorkerLinks worker_links_;
  arbiter::ArbiterState console_;  // the holder is console_.holder
  std::unordered_map<std::uint8_t, DisplayStream> streams_;
  std::uint8_t next_stream_id_ = 0;  // wraps
  KeptDisplay kept_;
  // The open desktops by an id of the hub's, held weakly: a desktop that is gone is skipped
  // (and dropped) even before its closing reaches the strand.
  std::map<std::uint64_t, std::weak_ptr<DesktopBinding>> desktops_;
  AudioLeaseTable audio_leases_;
  std::uint64_t microphone_users_ = 0;  // sessions counted as microphone users
  bool console_seen_ = false;          // a console observation has come
  bool layout_reported_ = false;       // a holder's agent has reported its displays

  std::atomic<std::uint64_t> id_counter_{1};

  // Published by the strand, read anywhere.
  Published<const HolderRoute> holder_route_;
  Published<const AgentDirectory> directory_{std::make_shared<const AgentDirectory>()};
  std::atomic<bool> allow_console_follow_{false};
  Published<const std::vector<std::string>> tunnel_allow_{std::make_shared<const std::vector<std::string>>()};
  Published<const KeptDisplay> published_kept_{std::make_shared<const KeptDisplay>()};
  Published<const PipelineTable> published_pipelines_{std::make_shared<const PipelineTable>()};
  Published<const WorkerLinks> published_workers_{std::make_shared<const WorkerLinks>()};
  // Stored on the strand at every report and console change.
  PublishedPermissions holder_permissions_;
  std::atomic<bool> agents_expected_{false};
  kova_rt::watch::Sender<bool> console_pending_{kova_rt::watch::channel(false).first};

  kova_rt::Mutex audio_lock_;
  // Signalled when the holder's permission flags change.
  kova_rt::Notify permissions_changed_;
  kova_session::HostEventSender host_changes_;
  kova_rt::broadcast::Sender<kova_session::AudioBlock> system_audio_;
  kova_rt::broadcast::Sender<AudioFailure> audio_failures_;
  kova_rt::broadcast::Sender<kova_session::AudioBlock> microphone_;
  // The resource sampler's table of the agents' own usage reports, which
  // the router writes.
  const SharedRef<resources::ResourcesState> resources_;

  kova_rt::Clock* clock_;
  const ConsoleRecords records_;
  std::function<int(pid_t, int)> kill_;

  std::shared_ptr<ConsoleArbiter> arbiter_;
  std::shared_ptr<AgentRouter> router_;
};

// The route of `stream` for the link of the agent that produces it.
StreamRoute route_of(const DisplayStream& stream);

// The daemon's hub with the real arbiter and router installed. `clock`
// must outlive it.
std::shared_ptr<AgentHub> make_agent_hub(kova_rt::Strand strand, kova_rt::Clock& clock,
                                         SharedRef<resources::ResourcesState> resources, ConsoleRecords records);


// The holder as the hub last published it.
std::optional<ConsoleHolder> console_holder(const AgentHub& hub);

// Queues `message` for the holder's agent as the hub last published it,
// without waiting; false (message dropped) when nobody holds the console or
// the queue is full or closed.
bool send_to_holder(const AgentHub& hub, msg::ServiceMessage message);

// Queues `message` for a registered agent without waiting; false (message
// dropped) when the agent is not registered or its queue is full or closed.
bool send_to_registered(const AgentHub& hub, std::uint64_t agent_id, msg::ServiceMessage message);

}  // namespace kova_host::service
