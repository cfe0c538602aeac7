#include "kova_host/service/hub.hpp"

#include <bit>
#include <csignal>

#include "kova_host/service/console.hpp"
#include "kova_host/service/route.hpp"

namespace kova_host::service {

namespace {

// The real arbiter and router behind the server's interfaces; owned by the
// hub they point back to.
class HubArbiter final : public ConsoleArbiter {
 public:
  explicit HubArbiter(AgentHub& hub) : hub_(hub) {}
  void agent_ready(const GuiSession& session, std::uint64_t agent_id) override {
    console::apply_console_event(hub_, arbiter::event::AgentReady{session, agent_id});
  }
  void agent_gone(std::uint64_t agent_id) override {
    console::apply_console_event(hub_, arbiter::event::AgentGone{agent_id});
  }

 private:
  AgentHub& hub_;
};

class HubRouter final : public AgentRouter {
 public:
  explicit HubRouter(AgentHub& hub) : hub_(hub) {}
  void route_agent_message(std::uint64_t agent_id, msg::AgentMessage message) override {
    route::route_agent_message(hub_, agent_id, std::move(message));
  }

 private:
  AgentHub& hub_;
};

}  // namespace

AgentHub::AgentHub(kova_rt::Strand s, SharedRef<resources::ResourcesState> r, ConsoleRecords records,
                   kova_rt::Clock* c)
    : strand(std::move(s)),
      host_changes(kova_rt::broadcast::channel<kova_session::HostEvent>(kHostChangeCapacity).first),
      system_audio(kova_rt::broadcast::channel<kova_session::AudioBlock>(kAudioBroadcastCapacity).first),
      audio_failures(kova_rt::broadcast::channel<AudioFailure>(kAudioBroadcastCapacity).first),
      microphone(kova_rt::broadcast::channel<kova_session::AudioBlock>(kAudioBroadcastCapacity).first),
      resources(std::move(r)),
      clock(c),
      records(std::move(records)),
      kill([](pid_t pid, int sig) { return ::kill(pid, sig); }) {}

std::shared_ptr<AgentHub> make_agent_hub(kova_rt::Strand strand, kova_rt::Clock& clock,
                                         SharedRef<resources::ResourcesState> resources, ConsoleRecords records) {
  auto hub = std::make_shared<AgentHub>(std::move(strand), std::move(resources), std::move(records), &clock);
  hub->arbiter = std::make_shared<HubArbiter>(*hub);
  hub->router = std::make_shared<HubRouter>(*hub);
  return hub;
}

void AgentHub::stream_closed(std::uint8_t stream, std::uint32_t epoch) {
  post([stream, epoch](AgentHub& self) {
    if (auto it = self.streams.find(stream); it != self.streams.end() && it->second.epoch == epoch) {
      self.streams.erase(it);
      publish_pipelines(self);
    }
  });
}

void AgentHub::stream_started(std::uint8_t stream, std::uint32_t epoch, StartReport report) {
  post([stream, epoch, report = std::move(report)](AgentHub& self) mutable {
    auto it = self.streams.find(stream);
    if (it == self.streams.end() || it->second.epoch != epoch || !it->second.start_waiter) return;
    auto waiter = std::move(*it->second.start_waiter);
    it->second.start_waiter.reset();
    if (report) it->second.announced = *report;
    (void)waiter.send(std::move(report));
  });
}

void AgentHub::stream_announced(std::uint8_t stream, std::uint32_t epoch,
                                    const kova_session::VideoStreamInfo& info) {
  post([stream, epoch, info](AgentHub& self) {
    if (auto it = self.streams.find(stream); it != self.streams.end() && it->second.epoch == epoch) {
      it->second.announced = info;
    }
  });
}

void AgentHub::stream_stats(std::uint8_t stream, std::uint32_t epoch, kova::v1::HostVideoPipeline stats) {
  const kova_rt::Instant now = clock->now();
  post([stream, epoch, now, stats = std::move(stats)](AgentHub& self) mutable {
    if (auto it = self.streams.find(stream); it != self.streams.end() && it->second.epoch == epoch) {
      it->second.latest_stats.emplace(now, std::move(stats));
      publish_pipelines(self);
    }
  });
}

void AgentHub::agent_message(std::uint64_t agent_id, msg::AgentMessage message) {
  post([agent_id, message = std::move(message)](AgentHub& self) mutable {
    if (self.router) self.router->route_agent_message(agent_id, std::move(message));
  });
}

namespace {
constexpr std::uint8_t kScreenBit = 1;
constexpr std::uint8_t kAccessibilityBit = 2;
constexpr std::uint8_t kMicrophoneKnownBit = 4;
constexpr std::uint8_t kMicrophoneBit = 8;
}  // namespace

AgentPermissions PublishedPermissions::load() const {
  const std::uint8_t bits = bits_.load(std::memory_order_acquire);
  AgentPermissions flags{(bits & kScreenBit) != 0, (bits & kAccessibilityBit) != 0, std::nullopt};
  if ((bits & kMicrophoneKnownBit) != 0) flags.microphone = (bits & kMicrophoneBit) != 0;
  return flags;
}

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

const PipelineEntry* busiest_pipeline(std::span<const PipelineEntry> table, kova_rt::Instant now) {
  const PipelineEntry* best = nullptr;
  for (const auto& e : table) {
    const bool fresh =
        e.received > now ||
        std::chrono::duration_cast<std::chrono::seconds>(now - e.received).count() <= kPipelineFreshSeconds;
    if (!fresh) continue;
    if (!best || total_order_key(e.stats.captured_fps()) >= total_order_key(best->stats.captured_fps())) best = &e;
  }
  return best;
}

StreamRoute route_of(const DisplayStream& stream) {
  return StreamRoute{stream.epoch,    stream.request.frame_byte, stream.request.display,
                     stream.queue,    stream.cell,               stream.announced,
                     stream.start_waiter.has_value(), 0};
}

void publish_holder(AgentHub& hub) {
  kova_rt::assert_on(hub.strand);
  std::shared_ptr<const HolderRoute> route;
  if (const auto& holder = hub.console.holder) {
    auto next = std::make_shared<HolderRoute>(HolderRoute{*holder, std::nullopt});
    if (auto it = hub.agents.find(holder->agent_id); it != hub.agents.end()) next->queue = it->second.queue;
    route = std::move(next);
  }
  hub.holder_route.store(route, std::memory_order_release);
  std::erase_if(hub.desktops, [&](auto& entry) {
    const auto binding = entry.second.lock();
    if (binding) binding->bind(route);
    return !binding;
  });
}

void open_desktop(AgentHub& hub, std::uint64_t id, std::weak_ptr<DesktopBinding> binding) {
  kova_rt::assert_on(hub.strand);
  const auto live = binding.lock();
  if (!live) return;
  live->bind(hub.holder_route.load(std::memory_order_acquire));
  hub.desktops.insert_or_assign(id, std::move(binding));
}

void close_desktop(AgentHub& hub, std::uint64_t id) {
  kova_rt::assert_on(hub.strand);
  hub.desktops.erase(id);
}

void publish_directory(AgentHub& hub) {
  kova_rt::assert_on(hub.strand);
  hub.published_workers.store(std::make_shared<const WorkerLinks>(hub.worker_links), std::memory_order_release);
  auto next = std::make_shared<AgentDirectory>();
  next->reserve(hub.agents.size());
  for (const auto& [id, agent] : hub.agents) {
    std::optional<std::uint32_t> session_uid;
    if (agent.session) session_uid = agent.session->uid;
    next->push_back(AgentCard{id, agent.kind, session_uid, agent.pid, agent.queue});
  }
  hub.directory.store(std::move(next), std::memory_order_release);
}

void publish_kept(AgentHub& hub) {
  kova_rt::assert_on(hub.strand);
  hub.published_kept.store(std::make_shared<const KeptDisplay>(hub.kept), std::memory_order_release);
}

void publish_pipelines(AgentHub& hub) {
  kova_rt::assert_on(hub.strand);
  auto next = std::make_shared<PipelineTable>();
  for (const auto& [id, stream] : hub.streams) {
    if (stream.latest_stats) next->push_back(PipelineEntry{stream.latest_stats->first, stream.latest_stats->second});
  }
  hub.published_pipelines.store(std::move(next), std::memory_order_release);
}

std::shared_ptr<const AgentDirectory> agent_directory(const AgentHub& hub) {
  return hub.directory.load(std::memory_order_acquire);
}

std::optional<ConsoleHolder> console_holder(AgentHub& hub) {
  const auto route = hub.holder_route.load(std::memory_order_acquire);
  if (!route) return std::nullopt;
  return route->holder;
}

bool send_to_holder(AgentHub& hub, msg::ServiceMessage message) {
  const auto route = hub.holder_route.load(std::memory_order_acquire);
  return route && route->queue && route->queue->try_send(std::move(message)).has_value();
}

bool send_to_registered(AgentHub& hub, std::uint64_t agent_id, msg::ServiceMessage message) {
  for (const auto& agent : *agent_directory(hub)) {
    if (agent.agent_id != agent_id) continue;
    auto queue = agent.queue;
    return queue.try_send(std::move(message)).has_value();
  }
  return false;
}

void republish_kept_cursor(AgentHub& hub) {
  hub.post([](AgentHub& hub) {
    if (hub.kept.cursor_shape) (void)hub.host_changes.send(kova_session::host_event::CursorShape{*hub.kept.cursor_shape});
    if (hub.kept.cursor_position) (void)hub.host_changes.send(*hub.kept.cursor_position);
  });
}

kova_session::HostEventReceiver subscribe_host_changes(AgentHub& hub) {
  auto receiver = hub.host_changes.subscribe();
  republish_kept_cursor(hub);
  return receiver;
}

}  // namespace kova_host::service
