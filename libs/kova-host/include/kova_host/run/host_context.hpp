// The host context: the daemon's window onto its shared host state for the
// viewer sessions. Every operation is a short copy under the state's lock,
// except `resources`, which drives the resource sampler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kova/v1/display.kova.hpp"
#include "kova/v1/stats.kova.hpp"
#include "kova_host/resources.hpp"
#include "kova_rt/clock.hpp"
#include "kova_session/host/host_context.hpp"

namespace kova_host::service {
class AgentHub;
}

namespace kova_host {

// Whom the console belongs to, as a desktop is opened for it.
struct ConsoleRecord {
  std::string text;
  std::uint64_t value = 0;
};

// One display stream's latest pipeline report and when it arrived.
struct PipelineReport {
  std::optional<kova::v1::HostVideoPipeline> report;
  kova_rt::Instant received{};
};

// The report with the largest captured_fps (IEEE total order; the later one
// on a tie) among those that arrived less than 3 s before `now` or after it.
[[nodiscard]] std::optional<kova::v1::HostVideoPipeline> busiest_pipeline(std::span<const PipelineReport> table,
                                                                          kova_rt::Instant now);

// What the context reads of the daemon's host state; each call is one short
// copy under the state's lock.
class HostStateView {
 public:
  virtual ~HostStateView() = default;
  virtual std::optional<ConsoleRecord> console() = 0;
  virtual kova::v1::DisplayLayout layout() = 0;
  // Publishes the kept cursor on `events()` again: the shape first, then the
  // latest report, in order with every other cursor event.
  virtual void republish_kept_cursor() = 0;
  virtual std::vector<PipelineReport> pipelines() = 0;
  virtual kova_session::HostEventSender& events() = 0;
  // The registered agents' pids; with `poll` each is sent a usage request
  // first (a closed or full queue drops it).
  virtual std::vector<std::int32_t> agent_pids(bool poll) = 0;
  // A new desktop of `console`, numbered `number`; none when `console` no
  // longer holds the console.
  virtual std::unique_ptr<kova_session::Desktop> open_desktop(const ConsoleRecord& console,
                                                                    std::uint64_t number) = 0;
};

// The view over the daemon's agent hub: the console is the first
// registered agent that serves a login session, the desktops are those
// of that agent, and the context keeps the host event broadcast.
[[nodiscard]] std::shared_ptr<HostStateView> hub_view(std::shared_ptr<service::AgentHub> hub);

class DaemonHostContext final : public kova_session::HostContext {
 public:
  // `start_sampler` starts the sampler thread (false: it could not).
  DaemonHostContext(std::shared_ptr<HostStateView> view, std::shared_ptr<resources::ResourcesState> resources,
                    kova_rt::Clock& clock, std::function<bool()> start_sampler);

  std::unique_ptr<kova_session::Desktop> open_desktop() override;
  kova::v1::DisplayLayout display_layout() override;
  kova_session::HostEventReceiver subscribe() override;
  std::optional<kova::v1::HostResources> resources() override;
  std::optional<kova::v1::HostVideoPipeline> video_pipeline() override;

 private:
  std::shared_ptr<HostStateView> view_;
  std::shared_ptr<resources::ResourcesState> resources_;
  kova_rt::Clock& clock_;
  std::function<bool()> start_sampler_;
  std::atomic<std::uint64_t> next_number_{1};
};

}  // namespace kova_host
