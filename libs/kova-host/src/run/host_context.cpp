/*
 * Answers what a viewer session asks of the daemon: a desktop on the console, the display layout,
 * host events, resource use and the video pipeline's figures. DaemonHostContext reaches the daemon
 * through the HostStateView interface, which HubView implements over the shared AgentHub. Desktops
 * are opened optimistically: the console is read, then checked again at the opening, and the
 * context retries when it changed in between. Resource figures come from the sampler's shared
 * state, and asking for them is what keeps the sampler running.
 */
#include "kova_host/run/host_context.hpp"

#include <bit>
#include <cmath>

#include "kova_host/service/daemon_desktop.hpp"
#include "kova_host/service/hub.hpp"

namespace kova_host {

namespace {

class HubView final : public HostStateView {
 public:
  // events_ is made from hub_, not from the parameter, which has been moved from by then; hub_
  // must therefore stay declared ahead of events_.
  explicit HubView(std::shared_ptr<service::AgentHub> hub) : hub_(std::move(hub)), events_(hub_->host_changes()) {}

  // The arbiter's holder: its login session and agent.
  std::optional<ConsoleRecord> console() override {
    auto holder = service::console_holder(*hub_);
    if (!holder) return std::nullopt;
    return ConsoleRecord{holder->session.session_uuid, holder->agent_id};
  }
  // The kept display state and the statistics as the hub last published them.
  kova::v1::DisplayLayout layout() override { return hub_->kept_display()->layout; }
  void republish_kept_cursor() override { hub_->republish_kept_cursor(); }
  std::vector<PipelineReport> pipelines() override {
    std::vector<PipelineReport> out;
    for (const auto& entry : *hub_->pipelines()) {
      out.push_back({entry.stats, entry.received});
    }
    return out;
  }
  // A handle of the hub's own broadcast.
  kova_session::HostEventSender& events() override { return events_; }

  std::vector<std::int32_t> agent_pids(bool poll) override {
    std::vector<std::int32_t> pids;
    for (const auto& agent : *hub_->directory()) {
      // Worker children are left out, so they are neither queried nor counted through this list.
      if (agent.kind == service::msg::ChildKind::Worker) continue;
      if (poll) {
        // Sending needs a queue that is not const, hence the copy. The result is dropped: a query
        // that cannot be queued is missed, and the pid is returned all the same.
        auto queue = agent.queue;
        (void)queue.try_send(service::msg::ServiceMessage{service::msg::UsageQuery{}});
      }
      pids.push_back(static_cast<std::int32_t>(agent.pid));
    }
    return pids;
  }

  // The daemon's desktop for a session made while `console` serves the
  // console; it serves while that login session holds it. A console that
  // changed hands since it was read opens none.
  std::unique_ptr<kova_session::Desktop> open_desktop(const ConsoleRecord& console, std::uint64_t number) override {
    auto holder = service::console_holder(*hub_);
    // Both parts must match, so a new agent within the same login session counts as a change of
    // hands too.
    if (!holder || holder->session.session_uuid != console.text || holder->agent_id != console.value) return nullptr;
    return std::make_unique<service::DaemonDesktop>(hub_, holder->session, number);
  }

 private:
  std::shared_ptr<service::AgentHub> hub_;
  kova_session::HostEventSender events_;
};

}  // namespace

// Entries without a report are left out before the choice, so an empty table, or one with no
// reports, can give nullopt.
std::optional<kova::v1::HostVideoPipeline> busiest_pipeline(std::span<const PipelineReport> table,
                                                            kova_rt::Instant now) {
  service::PipelineTable reports;
  reports.reserve(table.size());
  for (const auto& e : table) {
    if (e.report) reports.push_back(service::PipelineEntry{e.received, *e.report});
  }
  const auto* best = service::busiest_pipeline(reports, now);
  if (!best) return std::nullopt;
  // `best` points into the local table, so the figures are copied out before it goes.
  return best->stats;
}

std::shared_ptr<HostStateView> hub_view(std::shared_ptr<service::AgentHub> hub) {
  return std::make_shared<HubView>(std::move(hub));
}

DaemonHostContext::DaemonHostContext(std::shared_ptr<HostStateView> view,
                                     std::shared_ptr<resources::ResourcesState> resources, kova_rt::Clock& clock,
                                     std::function<bool()> start_sampler)
    : view_(std::move(view)), resources_(std::move(resources)), clock_(clock), start_sampler_(std::move(start_sampler)) {}

std::unique_ptr<kova_session::Desktop> DaemonHostContext::open_desktop() {
  // The console may change hands between its read and the opening: the
  // view then opens nothing, and the new holder is read and tried in turn.
  constexpr int kReads = 3;
  // Drawn once a console has been found and kept over the retries, so a call uses up one number at
  // most, and none when there is no console.
  std::optional<std::uint64_t> number;
  for (int read = 0; read < kReads; ++read) {
    auto console = view_->console();
    // No holder at all ends the call at once; only a console that changed hands is tried again, up
    // to kReads times.
    if (!console) return nullptr;
    if (!number) number = next_number_.fetch_add(1);
    if (auto desktop = view_->open_desktop(*console, *number)) return desktop;
  }
  return nullptr;
}

kova::v1::DisplayLayout DaemonHostContext::display_layout() { return view_->layout(); }

kova_session::HostEventReceiver DaemonHostContext::subscribe() {
  // Subscribing comes first so that the cursor published next reaches the new receiver; in the
  // other order it would miss it.
  auto receiver = view_->events().subscribe();
  view_->republish_kept_cursor();
  return receiver;
}

std::optional<kova::v1::HostResources> DaemonHostContext::resources() {
  // Each call also counts as a request that starts the sampler or keeps it alive. Until a pass has
  // stored a snapshot there is nothing to return, and the caller gets nullopt.
  auto s = resources::request(
      *resources_, clock_.now(), [this](bool poll) { return view_->agent_pids(poll); }, start_sampler_);
  if (!s) return std::nullopt;
  kova::v1::HostResources r;
  r.set_cpu_total_pct(s->cpu_total_pct);
  r.set_cpu_kova_pct(s->cpu_kova_pct);
  r.set_memory_total_bytes(s->memory_total_bytes);
  r.set_memory_used_bytes(s->memory_used_bytes);
  r.set_memory_kova_bytes(s->memory_kova_bytes);
  r.set_disk_total_bytes(s->disk_total_bytes);
  r.set_disk_used_bytes(s->disk_used_bytes);
  r.set_disk_kova_bytes(s->disk_kova_bytes);
  return r;
}

std::optional<kova::v1::HostVideoPipeline> DaemonHostContext::video_pipeline() {
  const auto now = clock_.now();
  const auto table = view_->pipelines();
  return busiest_pipeline(table, now);
}

}  // namespace kova_host
