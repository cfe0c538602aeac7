/*
 * Decides which agent may hold the console, as a state machine that does no I/O: step applies one
 * event to the caller's ArbiterState and returns the actions to carry out, in order. An agent is
 * granted the console when its session is the observed one and nobody holds it or still owes its
 * release. From a state without both, step never leaves a holder and a release deadline set
 * together. Time enters only through the now argument, so an overdue release is noticed only when
 * a Tick arrives.
 */
#include "kova_host/arbiter/arbiter.hpp"

#include <fmt/format.h>

namespace kova_host::arbiter {

namespace {

// The first known agent (lowest id) of `session`.
std::optional<std::uint64_t> agent_of(const ArbiterState& s, const GuiSession& session) {
  for (const auto& [id, known] : s.known) {
    if (known == session) return id;
  }
  return std::nullopt;
}

// A pending deadline blocks the grant even after it has expired, so a new holder waits until the
// old lease has ended or its agent is gone. Each grant takes a fresh lease number.
void grant_check(ArbiterState& s, std::vector<ArbiterAction>& out) {
  if (s.holder || s.deadline || !s.observed) return;
  const auto agent = agent_of(s, *s.observed);
  if (!agent || agent == s.suppressed) return;
  ++s.lease_counter;
  s.holder = ConsoleHolder{*s.observed, *agent, s.lease_counter};
  out.push_back(action::Grant{*agent, s.lease_counter});
}

bool holds(const ArbiterState& s, std::uint64_t agent) { return s.holder && s.holder->agent_id == agent; }

}  // namespace

std::vector<ArbiterAction> step(ArbiterState& s, const ArbiterEvent& e, kova_rt::Instant now) {
  std::vector<ArbiterAction> out;
  bool check = true;
  std::visit(
      [&](const auto& ev) {
        using E = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<E, event::ConsoleObserved>) {
          if (ev.session == s.observed) {
            // A repeated observation changes nothing, so it skips the grant check too.
            check = false;
            return;
          }
          s.suppressed.reset();
          s.observed = ev.session;
          if (s.holder && (!ev.session || *ev.session != s.holder->session)) {
            const ConsoleHolder old = *s.holder;
            s.holder.reset();
            out.push_back(action::Revoke{old.agent_id, old.lease_id});
            out.push_back(action::ConsoleChanging{});
            // With agent 7 on lease 3 and agent 9 in the new session, 7 is revoked here;
            // LeaseEnded for 7 and 3 then clears the deadline and the same step grants 9 lease 4.
            s.deadline = ReleaseDeadline{now + kReleaseWait, old.agent_id, old.lease_id, false};
          }
          if (!ev.session) out.push_back(action::NoConsole{});
        } else if constexpr (std::is_same_v<E, event::AgentReady>) {
          const auto older = agent_of(s, ev.session);
          if (older && *older != ev.agent_id) {
            out.push_back(action::Terminate{*older});
            s.known.erase(*older);
            if (holds(s, *older)) {
              const std::uint64_t lease = s.holder->lease_id;
              s.holder.reset();
              out.push_back(action::ConsoleChanging{});
              // Marked expired from the start because Terminate is already queued; a Tick must not
              // send it again.
              s.deadline = ReleaseDeadline{now, *older, lease, true};
            }
          }
          s.known.insert_or_assign(ev.agent_id, ev.session);
        } else if constexpr (std::is_same_v<E, event::AgentGone>) {
          s.known.erase(ev.agent_id);
          if (holds(s, ev.agent_id)) {
            s.holder.reset();
            out.push_back(action::ConsoleChanging{});
          }
          if (s.deadline && s.deadline->agent_id == ev.agent_id) s.deadline.reset();
        } else if constexpr (std::is_same_v<E, event::LeaseEnded>) {
          // Both ids must match, so a late report about an earlier lease cannot release the
          // current wait.
          if (s.deadline && s.deadline->agent_id == ev.agent_id && s.deadline->lease_id == ev.lease_id) {
            s.deadline.reset();
          }
        } else if constexpr (std::is_same_v<E, event::HolderYielded>) {
          if (holds(s, ev.agent_id)) {
            s.holder.reset();
            // Without this the grant check below would hand the console straight back to the agent
            // that yielded it.
            s.suppressed = ev.agent_id;
            out.push_back(action::ConsoleChanging{});
          }
        } else if constexpr (std::is_same_v<E, event::AgentOnConsole>) {
          if (s.suppressed == ev.agent_id) s.suppressed.reset();
        } else if constexpr (std::is_same_v<E, event::Tick>) {
          if (s.deadline && !s.deadline->expired && now >= s.deadline->at) {
            s.deadline->expired = true;
            out.push_back(action::Terminate{s.deadline->agent_id});
          }
        }
      },
      e);
  if (check) grant_check(s, out);
  return out;
}

// The action's epoch is the lease number; NoConsole is what remains for the last return.
std::string describe(const ArbiterAction& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using A = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<A, action::Revoke>) {
          return fmt::format("agent {} gives up the console (lease {})", v.agent, v.epoch);
        }
        if constexpr (std::is_same_v<A, action::Terminate>) {
          return fmt::format("agent {} did not give the console up in time and is ended", v.agent);
        }
        if constexpr (std::is_same_v<A, action::Grant>) {
          return fmt::format("agent {} holds the console (lease {})", v.agent, v.epoch);
        }
        if constexpr (std::is_same_v<A, action::ConsoleChanging>) return "the console is changing hands";
        return "no agent holds the console";
      },
      a);
}

}  // namespace kova_host::arbiter
