/*
 * Tracks connected agents, running streams and the console holder, and hands other threads views
 * of them. The live maps belong to one strand: methods either assert that they run on it or post a
 * job to it. After a change the strand builds a fresh immutable snapshot (directory, worker links,
 * pipelines, holder route) and stores it whole, so readers work from the last published copy and
 * never touch the maps. Agent messages enter through agent_message and go to the installed router,
 * while console changes go through the arbiter; both are adapters that call back into the hub.
 */
#include "kova_host/service/hub.hpp"

#include <bit>
#include <csignal>

namespace kova_host::service {

namespace {

// The real arbiter and router behind the server's interfaces; owned by the
// hub they point back to.
class HubArbiter final : public ConsoleArbiter {
 public:
  explicit HubArbiter(AgentHub& hub) : hub_(hub) {}
  void agent_ready(const GuiSession& session, std::uint64_t agent_id) override {
    hub_.apply_console_event(arbiter::event::AgentReady{session, agent_id});
  }
  void agent_gone(std::uint64_t agent_id) override { hub_.apply_console_event(arbiter::event::AgentGone{agent_id}); }

 private:
  AgentHub& hub_;
};

class HubRouter final : public AgentRouter {
 public:
  explicit HubRouter(AgentHub& hub) : hub_(hub) {}
  void route_agent_message(std::uint64_t agent_id, msg::AgentMessage message) override {
    hub_.route_agent_message(agent_id, std::move(message));
  }

 private:
  AgentHub& hub_;
};

}  // namespace

AgentHub::AgentHub(kova_rt::Strand s, SharedRef<resources::ResourcesState> r, ConsoleRecords records,
                   kova_rt::Clock* c)
    : strand_(std::move(s)),
      host_changes_(kova_rt::broadcast::channel<kova_session::HostEvent>(kHostChangeCapacity).first),
      system_audio_(kova_rt::broadcast::channel<kova_session::AudioBlock>(kAudioBroadcastCapacity).first),
      audio_failures_(kova_rt::broadcast::channel<AudioFailure>(kAudioBroadcastCapacity).first),
      microphone_(kova_rt::broadcast::channel<kova_session::AudioBlock>(kAudioBroadcastCapacity).first),
      resources_(std::move(r)),
      clock_(c),
      records_(std::move(records)),
      kill_([](pid_t pid, int sig) { return ::kill(pid, sig); }) {}

// The adapters need a reference to a finished hub, so they are installed in a second step. They
// hold a plain reference, not a shared_ptr, since the hub owns them and a counted pointer back
// would keep it alive forever.
std::shared_ptr<AgentHub> make_agent_hub(kova_rt::Strand strand, kova_rt::Clock& clock,
                                         SharedRef<resources::ResourcesState> resources, ConsoleRecords records) {
  auto hub = std::make_shared<AgentHub>(std::move(strand), std::move(resources), std::move(records), &clock);
  hub->install(std::make_shared<HubArbiter>(*hub), std::make_shared<HubRouter>(*hub));
  return hub;
}

void AgentHub::install(std::shared_ptr<ConsoleArbiter> arbiter, std::shared_ptr<AgentRouter> router) {
  arbiter_ = std::move(arbiter);
  router_ = std::move(router);
}

// Swaps the signal-sending function, which is ::kill by default, so signals can be intercepted.
void AgentHub::replace_kill(std::function<int(pid_t, int)> kill) { kill_ = std::move(kill); }

// Replaces the whole list at once; a reader that already loaded the old vector keeps it unchanged.
void AgentHub::set_tunnel_allow(std::vector<std::string> hosts) {
  tunnel_allow_.store(std::make_shared<const std::vector<std::string>>(std::move(hosts)));
}

// A stream id can be reused, so the epoch tells its runs apart. If stream 3 was restarted as epoch
// 8, a late close for epoch 7 matches nothing and leaves the new run alone. The other stream
// reports below make the same check.
void AgentHub::stream_closed(std::uint8_t stream, std::uint32_t epoch) {
  post([stream, epoch](AgentHub& self) {
    if (auto it = self.streams_.find(stream); it != self.streams_.end() && it->second.epoch == epoch) {
      self.streams_.erase(it);
      self.publish_pipelines();
    }
  });
}

// Answers the caller waiting for the stream to start, at most once: a later report finds no waiter
// and is ignored. A failed report is passed on too, but leaves the announced info as it was.
void AgentHub::stream_started(std::uint8_t stream, std::uint32_t epoch, StartReport report) {
  post([stream, epoch, report = std::move(report)](AgentHub& self) mutable {
    auto it = self.streams_.find(stream);
    if (it == self.streams_.end() || it->second.epoch != epoch || !it->second.start_waiter) return;
    // The waiter is taken out and cleared before it is answered, so the entry no longer counts as
    // starting.
    auto waiter = std::move(*it->second.start_waiter);
    it->second.start_waiter.reset();
    if (report) it->second.announced = *report;
    (void)waiter.send(std::move(report));
  });
}

void AgentHub::stream_announced(std::uint8_t stream, std::uint32_t epoch,
                                    const kova_session::VideoStreamInfo& info) {
  post([stream, epoch, info](AgentHub& self) {
    if (auto it = self.streams_.find(stream); it != self.streams_.end() && it->second.epoch == epoch) {
      it->second.announced = info;
    }
  });
}

void AgentHub::stream_stats(std::uint8_t stream, std::uint32_t epoch, kova::v1::HostVideoPipeline stats) {
  // The time is taken here and not inside the job, so a wait in the strand's queue counts towards
  // the age of the stats.
  const kova_rt::Instant now = clock_->now();
  post([stream, epoch, now, stats = std::move(stats)](AgentHub& self) mutable {
    if (auto it = self.streams_.find(stream); it != self.streams_.end() && it->second.epoch == epoch) {
      it->second.latest_stats.emplace(now, std::move(stats));
      self.publish_pipelines();
    }
  });
}

void AgentHub::agent_message(std::uint64_t agent_id, msg::AgentMessage message) {
  post([agent_id, message = std::move(message)](AgentHub& self) mutable {
    if (self.router_) self.router_->route_agent_message(agent_id, std::move(message));
  });
}

namespace {
constexpr std::uint8_t kScreenBit = 1;
constexpr std::uint8_t kAccessibilityBit = 2;
constexpr std::uint8_t kMicrophoneKnownBit = 4;
constexpr std::uint8_t kMicrophoneBit = 8;
}  // namespace

// Unpacks one atomic byte, so the three permissions are always read as a consistent set. Without
// the known bit the microphone stays nullopt, which differs from a known refusal.
AgentPermissions PublishedPermissions::load() const {
  const std::uint8_t bits = bits_.load(std::memory_order_acquire);
  AgentPermissions flags{(bits & kScreenBit) != 0, (bits & kAccessibilityBit) != 0, std::nullopt};
  if ((bits & kMicrophoneKnownBit) != 0) flags.microphone = (bits & kMicrophoneBit) != 0;
  return flags;
}

// Example: screen recording granted, accessibility not, microphone refused gives 1 | 4 = 5; with
// the microphone granted it is 1 | 4 | 8 = 13, and with its state unknown just 1.
void PublishedPermissions::store(const AgentPermissions& flags) {
  std::uint8_t bits = 0;
  if (flags.screen_recording) bits |= kScreenBit;
  if (flags.accessibility) bits |= kAccessibilityBit;
  if (flags.microphone) bits |= *flags.microphone ? kMicrophoneKnownBit | kMicrophoneBit : kMicrophoneKnownBit;
  bits_.store(bits, std::memory_order_release);
}

namespace {

// IEEE total order on floats: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int32_t total_order_key(float f) {
  auto bits = std::bit_cast<std::int32_t>(f);
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

}  // namespace

// Returns the fresh entry with the highest captured frame rate, or null if the table is empty or
// holds only stale entries. The pointer refers into the caller's table and lives no longer than
// it.
const PipelineEntry* busiest_pipeline(std::span<const PipelineEntry> table, kova_rt::Instant now) {
  const PipelineEntry* best = nullptr;
  for (const auto& e : table) {
    // An entry stamped later than now counts as fresh, which covers stats that arrive after the
    // caller read the clock. The age is cut to whole seconds, so an entry stays fresh until a full
    // second past the limit.
    const bool fresh =
        e.received > now ||
        std::chrono::duration_cast<std::chrono::seconds>(now - e.received).count() <= kPipelineFreshSeconds;
    if (!fresh) continue;
    // On equal rates the later entry in the table wins.
    if (!best || total_order_key(e.stats.captured_fps()) >= total_order_key(best->stats.captured_fps())) best = &e;
  }
  return best;
}

StreamRoute route_of(const DisplayStream& stream) {
  return StreamRoute{stream.epoch,    stream.request.frame_byte, stream.request.display,
                     stream.queue,    stream.cell,               stream.announced,
                     stream.start_waiter.has_value(), 0};
}

// Registers an agent and, if asked, tells the arbiter that its login session is ready. An agent
// without a session is never announced.
void AgentHub::admit(AgentEntry entry, std::optional<WorkerLink> worker, bool announce) {
  kova_rt::assert_on(strand_);
  // Copied out first, because entry is moved into the map before they are used.
  const std::uint64_t agent_id = entry.agent_id;
  const std::optional<GuiSession> login = entry.session;
  if (worker) worker_links_[entry.uid] = std::move(*worker);
  agents_.insert_or_assign(agent_id, std::move(entry));
  // Published before the arbiter is told, so whatever it sets off already finds the agent in the
  // directory.
  publish_directory();
  std::shared_ptr<ConsoleArbiter> arbiter = arbiter_;
  if (announce && login && arbiter) arbiter->agent_ready(*login, agent_id);
}

void AgentHub::remove_agent(std::uint64_t agent_id, msg::ChildKind kind, std::uint32_t uid,
                            const std::string& endpoint) {
  kova_rt::assert_on(strand_);
  // Erased before the arbiter hears of it, so a new holder can't be chosen from a map that still
  // lists this agent. A repeated removal erases nothing and reports nothing.
  const bool removed = agents_.erase(agent_id) != 0;
  std::shared_ptr<ConsoleArbiter> arbiter = arbiter_;
  if (kind == msg::ChildKind::Worker) {
    // A newer worker of this user with another endpoint keeps its entry.
    if (auto it = worker_links_.find(uid); it != worker_links_.end() && it->second.endpoint == endpoint) {
      worker_links_.erase(it);
    }
  }
  if (removed || kind == msg::ChildKind::Worker) publish_directory();
  if (removed && arbiter) arbiter->agent_gone(agent_id);
}

// Queues a request and files the reply slot under its id, for request_result to answer later.
// Failure means that no slot was filed: NoConsoleUser for an unknown agent, Busy when the queue
// takes nothing more.
std::expected<void, kova_session::HostError> AgentHub::send_request(std::uint64_t agent_id, msg::Request request,
                                                                    ReplySlot reply) {
  using kova_session::HostError;
  kova_rt::assert_on(strand_);
  auto agent = agents_.find(agent_id);
  if (agent == agents_.end()) return std::unexpected(HostError(HostError::Kind::NoConsoleUser));
  const std::uint64_t id = request.id;
  auto permit = agent->second.queue.try_reserve();
  if (!permit) return std::unexpected(HostError(HostError::Kind::Busy));
  if (!permit->send(std::move(request))) return std::unexpected(HostError(HostError::Kind::Busy));
  // Filing the slot after sending is sound because results are routed on this same strand, so none
  // can be handled before this method returns.
  agent->second.pending.insert_or_assign(id, std::move(reply));
  return {};
}

// For a caller that stops waiting: a result that still arrives finds no slot and is dropped.
void AgentHub::forget_request(std::uint64_t agent_id, std::uint64_t request_id) {
  kova_rt::assert_on(strand_);
  if (auto it = agents_.find(agent_id); it != agents_.end()) it->second.pending.erase(request_id);
}

// Best effort: the message is lost if the agent is gone or its queue refuses it.
void AgentHub::to_agent(std::uint64_t agent_id, msg::ServiceMessage m) {
  if (auto it = agents_.find(agent_id); it != agents_.end()) (void)it->second.queue.try_send(std::move(m));
}

bool AgentHub::from_holder(std::uint64_t agent_id) const {
  kova_rt::assert_on(strand_);
  return console_.holder && console_.holder->agent_id == agent_id;
}

std::optional<ConsoleHolder> AgentHub::holder() const {
  kova_rt::assert_on(strand_);
  return console_.holder;
}

// A deadline that has already expired reads as none.
std::optional<kova_rt::Instant> AgentHub::console_deadline() const {
  kova_rt::assert_on(strand_);
  if (console_.deadline && !console_.deadline->expired) return console_.deadline->at;
  return std::nullopt;
}

// Must run after each change of holder. It stores the new route first, then updates the pending
// flag and rebinds every open desktop, dropping those whose owners are gone. Without a holder the
// route is null, and desktops are bound to that.
void AgentHub::publish_holder() {
  kova_rt::assert_on(strand_);
  std::shared_ptr<const HolderRoute> route;
  if (const auto& holder = console_.holder) {
    auto next = std::make_shared<HolderRoute>(HolderRoute{*holder, std::nullopt});
    // A holder whose agent is not registered still gets a route, but without a queue, so
    // send_to_holder returns false.
    if (auto it = agents_.find(holder->agent_id); it != agents_.end()) next->queue = it->second.queue;
    route = std::move(next);
  }
  holder_route_.store(route);
  publish_console_pending();
  std::erase_if(desktops_, [&](auto& entry) {
    const auto binding = entry.second.lock();
    if (binding) binding->bind(route);
    return !binding;
  });
}

void AgentHub::open_desktop(std::uint64_t id, std::weak_ptr<DesktopBinding> binding) {
  kova_rt::assert_on(strand_);
  const auto live = binding.lock();
  if (!live) return;
  // Binds at once to the current route; otherwise the desktop would stay unbound until the holder
  // next changed.
  live->bind(holder_route_.load());
  desktops_.insert_or_assign(id, std::move(binding));
}

void AgentHub::close_desktop(std::uint64_t id) {
  kova_rt::assert_on(strand_);
  desktops_.erase(id);
}

// Rebuilds both snapshots from the live maps, so it has to follow any change to agents_ or
// worker_links_.
void AgentHub::publish_directory() {
  kova_rt::assert_on(strand_);
  published_workers_.store(std::make_shared<const WorkerLinks>(worker_links_));
  auto next = std::make_shared<AgentDirectory>();
  next->reserve(agents_.size());
  for (const auto& [id, agent] : agents_) {
    std::optional<std::uint32_t> session_uid;
    if (agent.session) session_uid = agent.session->uid;
    next->push_back(AgentCard{id, agent.kind, session_uid, agent.pid, agent.queue});
  }
  directory_.store(std::move(next));
}

void AgentHub::publish_kept() {
  kova_rt::assert_on(strand_);
  published_kept_.store(std::make_shared<const KeptDisplay>(kept_));
}

void AgentHub::publish_pipelines() {
  kova_rt::assert_on(strand_);
  auto next = std::make_shared<PipelineTable>();
  for (const auto& [id, stream] : streams_) {
    // A stream that has not reported stats yet is left out of the table.
    if (stream.latest_stats) next->push_back(PipelineEntry{stream.latest_stats->first, stream.latest_stats->second});
  }
  published_pipelines_.store(std::move(next));
}

void AgentHub::publish_event(kova_session::HostEvent event) { (void)host_changes_.send(std::move(event)); }

// Goes out on the shared channel, so existing subscribers receive the kept cursor again as well.
void AgentHub::republish_kept_cursor() {
  post([](AgentHub& hub) {
    if (hub.kept_.cursor_shape) hub.publish_event(kova_session::host_event::CursorShape{*hub.kept_.cursor_shape});
    if (hub.kept_.cursor_position) hub.publish_event(*hub.kept_.cursor_position);
  });
}

kova_session::HostEventReceiver AgentHub::subscribe_host_changes() {
  // Subscribing comes first: a broadcast receiver sees only what is sent after it joins, so the
  // replayed cursor would otherwise be missed.
  auto receiver = host_changes_.subscribe();
  republish_kept_cursor();
  return receiver;
}

void AgentHub::publish_console_pending() {
  kova_rt::assert_on(strand_);
  // A holder serves once its displays are known: a session started before
  // its agent reported them would find nothing to show.
  const bool served = console_.holder.has_value() && layout_reported_;
  // Pending means that a holder is still worth waiting for. Once the console has been seen with
  // nobody observed on it, the wait ends even without a holder. With a user observed and a holder
  // whose layout is unreported, it stays pending.
  const bool pending = agents_expected_.load() && !served && (!console_seen_ || console_.observed.has_value());
  // Sent only on a change, so watchers aren't woken for the same value.
  if (console_pending_.get() != pending) console_pending_.send(pending);
}

void AgentHub::expect_agents(bool on) {
  agents_expected_.store(on);
  // Published at once, so that nobody arriving before the strand runs finds
  // the console settled; the strand then sets it as the console stands.
  if (!on) console_pending_.send(false);
  else if (!holder_route()) console_pending_.send(true);
  post([](AgentHub& hub) { hub.publish_console_pending(); });
}

// Reads the published route rather than console_, so it needs no strand and may trail a change
// still being made there.
std::optional<ConsoleHolder> console_holder(const AgentHub& hub) {
  const auto route = hub.holder_route();
  if (!route) return std::nullopt;
  return route->holder;
}

// True means only that the message was queued. No holder, no queue or a refused send all give
// false.
bool send_to_holder(const AgentHub& hub, msg::ServiceMessage message) {
  const auto route = hub.holder_route();
  return route && route->queue && route->queue->try_send(std::move(message)).has_value();
}

// Looks the agent up in the published directory, so it works for agents that don't hold the
// console; an unknown id gives false.
bool send_to_registered(const AgentHub& hub, std::uint64_t agent_id, msg::ServiceMessage message) {
  for (const auto& agent : *hub.directory()) {
    if (agent.agent_id != agent_id) continue;
    auto queue = agent.queue;
    return queue.try_send(std::move(message)).has_value();
  }
  return false;
}

}  // namespace kova_host::service
