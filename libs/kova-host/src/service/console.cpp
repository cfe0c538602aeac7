#include "kova_host/service/console.hpp"

#include <csignal>

#include <fmt/format.h>

#include "kova_host/service/displays.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/notify.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/timer.hpp"
#include "kova_trust/approvals/approval_queue.hpp"
#include "kova_trust/approvals/shared_state.hpp"

namespace kova_host::service {

namespace {

using kova_rt::log::kv;
namespace host_event = kova_session::host_event;
const kova_rt::log::Logger kConsoleLog("kova_host::service::console");

}  // namespace

// Carries out one action on the hub's strand; notices are queued in `notices`.
struct AgentHub::ConsoleStep {
  AgentHub& hub;
  std::vector<kova_session::HostEvent>& notices;
  bool& changing_notice;
  // Set when the event took the holder's agent away and left its login
  // session on the console: the user of that session.
  std::optional<std::uint32_t> agent_lost;

  void operator()(const arbiter::action::Revoke& a) { hub.to_agent(a.agent, msg::LeaseRevoked{a.epoch}); }

  void operator()(const arbiter::action::Terminate& a) { hub.terminate_agent(a.agent); }

  void operator()(const arbiter::action::Grant& a) {
    auto it = hub.agents_.find(a.agent);
    const GuiSession holder = hub.console_.holder ? hub.console_.holder->session : GuiSession{};
    notices.push_back(host_event::ConsoleNotice{host_event::ConsoleGranted{holder.uid}});
    if (it == hub.agents_.end()) return;
    const bool follow = hub.console_follow();
    kConsoleLog.debug("restart displays on the new holder", kv("streams", hub.streams_.size()), kv("follow", follow));
    // The link takes the lease and the restarted streams' routes before the
    // agent hears of either.
    std::vector<std::pair<std::uint8_t, StreamRoute>> routes;
    std::vector<msg::ServiceMessage> starts;
    for (auto& [id, stream] : hub.streams_) {
      if (!follow && stream.requester != holder) continue;
      ++stream.epoch;
      routes.emplace_back(id, route_of(stream));
      starts.emplace_back(msg::StartStream{a.epoch, displays::build_start_stream(stream.request, id, stream.epoch)});
    }
    hub.post_to_link(a.agent, [lease = a.epoch, routes = std::move(routes)](AgentLink& link) mutable {
      link.hold(lease);
      for (auto& [id, route] : routes) link.add_route(id, std::move(route));
    });
    (void)it->second.queue.try_send(msg::LeaseGranted{a.epoch});
    hub.holder_permissions_.store(it->second.permissions);
    for (auto& start : starts) (void)it->second.queue.try_send(std::move(start));
  }

  void console_changed() {
    hub.kept_.cursor_shape.reset();
    hub.kept_.cursor_position.reset();
    hub.publish_kept();
    hub.audio_leases_.leases.clear();
    if (agent_lost) {
      // Not a change of user: sessions stay and approvals wait on.
      notices.push_back(host_event::ConsoleNotice{std::nullopt, host_event::ConsoleGranted{*agent_lost}});
      agent_lost.reset();
      return;
    }
    if (changing_notice) return;
    changing_notice = true;
    notices.push_back(host_event::ConsoleNotice{});
  }
  void operator()(const arbiter::action::ConsoleChanging&) { console_changed(); }
  void operator()(const arbiter::action::NoConsole&) { console_changed(); }
};

void AgentHub::terminate_agent(std::uint64_t agent_id) {
  kova_rt::assert_on(strand_);
  auto it = agents_.find(agent_id);
  if (it == agents_.end()) return;
  (void)it->second.queue.try_send(msg::Exit{});
  const std::uint32_t pid = it->second.pid;
  if (pid >= 2 && kill_(static_cast<pid_t>(pid), SIGKILL) == 0) return;
  // An agent that cannot be killed (another user's process, the kill
  // refused) would hold up every later grant until it disconnected: its
  // link is closed instead, which ends its lease.
  kConsoleLog.warn("agent could not be killed; its link is closed", kv("agent", agent_id), kv("pid", pid));
  if (it->second.link) it->second.link->close_link();
}

void AgentHub::apply_console_event(const arbiter::ArbiterEvent& event) {
  std::vector<kova_session::HostEvent> notices;
  bool changing_notice = false;
  std::optional<kova_trust::ConsoleUser> console;
  kova_rt::assert_on(strand_);
  const std::optional<ConsoleHolder> before = console_.holder;
  if (std::holds_alternative<arbiter::event::ConsoleObserved>(event)) console_seen_ = true;
  const auto actions = arbiter::step(console_, event, clock_->now());
  ConsoleStep run{*this, notices, changing_notice, std::nullopt};
  // An agent that left (or was replaced) while its session is still the
  // one on the console: the same user, waiting for the next agent.
  const bool agent_event = std::holds_alternative<arbiter::event::AgentGone>(event) ||
                           std::holds_alternative<arbiter::event::AgentReady>(event);
  if (agent_event && before && console_.observed == before->session) {
    run.agent_lost = before->session.uid;
  }
  // A holder's agent that lost the console drops its streams' output from
  // here on.
  if (before && (!console_.holder || console_.holder->agent_id != before->agent_id)) {
    post_to_link(before->agent_id, [](AgentLink& link) { link.hold(std::nullopt); });
  }
  for (const auto& a : actions) {
    kConsoleLog.info(fmt::format("console: {}", arbiter::describe(a)));
    std::visit(run, a);
  }
  if (console_.holder) console = kova_trust::ConsoleUser{console_.holder->session.uid, console_.holder->lease_id};
  publish_holder();
  // Approvals are asked of, and answered by, the user holding the console.
  records_.console->set_console(console);
  if (changing_notice && records_.approvals) records_.approvals->withdraw_all();
  for (auto& n : notices) publish_event(std::move(n));
}

}  // namespace kova_host::service

namespace kova_host::service::console {

boost::asio::awaitable<void> follow_console(kova_rt::Duration period, std::shared_ptr<AgentHub> hub,
                                            std::shared_ptr<kova_host_macos::ConsoleSource> watch) {
  auto wake = std::make_shared<kova_rt::Notify>();
  if (watch->watch_console([wake] { wake->notify_one(); })) period = std::max(period, kWatchedFollowPeriod);
  kova_rt::Clock& clock = hub->clock();
  for (;;) {
    std::optional<GuiSession> observed;
    if (auto user = watch->current_console_user()) observed = GuiSession{user->session_uuid, user->uid, user->session_id};
    // The watch is read here, off the hub's strand; the event and the
    // arbiter's next deadline on it.
    auto observe = [observed = std::move(observed)](AgentHub& hub) mutable {
      hub.apply_console_event(arbiter::event::ConsoleObserved{std::move(observed)});
      return hub.console_deadline();
    };
    const std::optional<kova_rt::Instant> deadline = co_await hub->call(std::move(observe));
    const kova_rt::Instant next = clock.now() + period;
    co_await kova_rt::select(wake->on_notified(), kova_rt::on_deadline(clock, deadline ? std::min(*deadline, next) : next));
    auto tick = [](AgentHub& hub) { hub.apply_console_event(arbiter::event::Tick{}); };
    co_await hub->call(std::move(tick));
  }
}

}  // namespace kova_host::service::console
