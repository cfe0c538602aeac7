// Route liveness: the tick that chooses and keeps an attempt's route, and
// `switch_path`, the one place where the route changes.

#include "kova_net/attempt/liveness.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kova_net/attempt/attempt.hpp"
#include "kova_net/ice/ice_handle.hpp"
#include "kova_net/net_event_sink.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/path_table.hpp"
#include "kova_net/quic/quic_driver.hpp"
#include "kova_net/relay/relay_leg.hpp"
#include "kova_rt/log.hpp"

namespace kova_net {

namespace {

using namespace std::chrono_literals;
using D = LivenessDuration;
using kova_rt::log::kv;

constexpr kova_rt::log::Logger kLiveLog("kova_net::attempt::liveness");
constexpr kova_rt::log::Logger kDriverLog("kova_net::attempt::driver");

constexpr D kBetterFor = 3s;
// On a relay measured at 40 ms, a direct route of up to 50 ms is still taken.
constexpr D kRelayRttSlack = 10ms;
// Against a current direct route of 50 ms, another one has to stay below 40 ms.
constexpr double kBetterRatio = 0.8;

// Time since `t`; an instant after now counts as no time.
D age(Instant now, Instant t) { return now > t ? D(now - t) : D{0}; }
// At least `d` has passed since `t` (never for a `t` after now).
bool passed(Instant now, Instant t, D d) { return now >= t && D(now - t) >= d; }

// A function set in the state comes before the connection's own figure. With neither, the zero
// leaves liveness_windows at its lower limits.
D connection_rtt(const LivenessState& st) {
  if (st.connection_rtt) return st.connection_rtt();
  if (st.connection) return st.connection->stats().rtt;
  return D{0};
}

// Runs `f` under the ICE handle's mutex, then sends what the agent and the
// probe table queued, after the mutex is released.
template <class F>
auto with_ice(LivenessState& st, F&& f) {
  // `f` has to return a value, because its result is stored before the mutex is released; callers
  // with nothing to report return true.
  std::vector<ProbeTransmit> out;
  auto r = st.ice->with([&](IceHandleState& s) {
    auto v = std::forward<F>(f)(s);
    out = s.take_transmits();
    return v;
  });
  st.ice->send(out);
  return r;
}

// For callers already inside `with_ice`; the overload below takes the mutex itself. An unknown,
// failed or unmeasured route gives nullopt alike.
std::optional<D> probe_rtt(const IceHandleState& s, const PathAddr& a) {
  auto it = s.probes.records.find(a);
  if (it == s.probes.records.end() || it->second.failed) return std::nullopt;
  return it->second.rtt;
}

std::optional<D> probe_rtt(LivenessState& st, const PathAddr& a) {
  return with_ice(st, [&](IceHandleState& s) { return probe_rtt(s, a); });
}

bool send_route_probe(LivenessState& st, Instant now, const PathAddr& a) {
  return with_ice(st, [&](IceHandleState& s) { return ice::probe_route(s, now, a); });
}

// In `suspects` and not heard from since it was marked.
bool is_suspect(const LivenessState& st, const PathAddr& a) {
  auto it = st.suspects.find(a);
  if (it == st.suspects.end()) return false;
  const auto heard = st.socket->table().last_heard(st.conn, a);
  // A datagram heard at the very instant of the marking does not clear the suspicion; only a later
  // one does.
  return !heard || *heard <= it->second;
}

// The hold ends at `until` itself. An expired record stays in the map, where fail_route reads its
// count to lengthen the next hold.
bool is_held(const LivenessState& st, const PathAddr& a, Instant now) {
  auto it = st.holds.find(a);
  return it != st.holds.end() && now < it->second.until;
}

// Retransmits due probes once; a probe already sent twice is given up.
void retransmit_probes(IceHandleState& s, Instant now) {
  for (auto it = s.probes.pending.begin(); it != s.probes.pending.end();) {
    PendingProbe& p = it->second;
    if (p.deadline > now) {
      ++it;
      continue;
    }
    if (p.retransmitted) {
      it = s.probes.pending.erase(it);
      continue;
    }
    p.retransmitted = true;
    // A probe with a timeout of 100 ms that is resent now gets 200 ms more; if no answer has
    // removed it by then, the branch above erases it.
    p.timeout *= 2;
    p.deadline = now + p.timeout;
    // The resend is charged to the budget but not held back by it here.
    s.probes.budget.charge(now, p.bytes.size());
    s.transmits.push_back(ProbeTransmit{p.dest, p.bytes});
    ++it;
  }
}

std::string optional_text(const std::optional<std::string>& v) { return v ? "Some(" + *v + ")" : "None"; }

void publish_first_route(LivenessState& st, const PathAddr& route) {
  // The first value stays, so later ticks may call this freely. Without a receiver nothing is
  // sent, and the next tick tries again.
  if (st.route.receiver_count() > 0 && !st.route.get()) st.route.send(route);
}

// Without a race: a quiet route with unanswered sends is stalled.
void check_stall(LivenessState& st, Instant now, const PathAddr& current, D rtt, const LivenessWindows& win) {
  // A suspect route has already been through fail_route. If no other route was found then, it
  // stays in use, and judging it again on each tick would only repeat the notice.
  if (st.suspects.contains(current)) return;
  PathTable& table = st.socket->table();
  const bool fallback = current.direct && st.relay_usable && !is_suspect(st, PathAddr::relay());
  D quiet = win.a;
  // With the relay ready to take over, less silence is enough: an RTT of 100 ms gives 200 ms here
  // instead of the 300 ms of `win.a`.
  if (fallback) quiet = 2 * std::max<D>(probe_rtt(st, current).value_or(rtt), 50ms);
  const auto heard = table.last_heard(st.conn, current);
  const auto unanswered = table.unanswered_since(st.conn);
  // Silence alone is no stall: something must also have been sent and left unanswered for as long,
  // and the route must have been in use longer than `win.s`. An idle connection therefore does not
  // lose its route.
  const bool stalled = (!heard || age(now, *heard) > quiet) && unanswered && age(now, *unanswered) > quiet &&
                       age(now, st.route_selected_at.value_or(Instant{})) > win.s;
  if (!stalled) return;
  table.publish_event(st.conn, LinkEvent{LinkEvent::PathNotice{"path suspect"}});
  // The race starts only if the relay probe could be sent; otherwise the route fails at once
  // below.
  if (fallback && send_route_probe(st, now, PathAddr::relay())) {
    if (st.relay_leg) st.relay_leg->send_refresh();
    (void)send_route_probe(st, now, current);
    // All instants start at now and the probe count at 0: the route probe just sent is not
    // counted, as the count begins once the peer is known to be reachable.
    st.current_race = RaceRecord{now, now, now, now, std::nullopt, current, 0};
    return;
  }
  fail_route(st, now, current, true);
}

// Stall check with a race running.
void run_race(LivenessState& st, Instant now, const PathAddr& current, D rtt, const LivenessWindows& win) {
  // Works on a copy that is stored back at the end. Each early exit clears the stored race before
  // calling fail_route, which may find no other route and return without switching.
  RaceRecord race = *st.current_race;
  // The route has changed since the race began, so its result no longer matters.
  if (current != race.route) {
    st.current_race.reset();
    return;
  }
  PathTable& table = st.socket->table();
  const PathAddr relay = PathAddr::relay();
  const auto relay_probe_rtt = probe_rtt(st, relay);
  const D relay_rtt = relay_probe_rtt.value_or(rtt);
  const D route_rtt = probe_rtt(st, race.route).value_or(rtt);

  // Evidence that the peer is alive, the latest instant counting.
  std::optional<Instant> evidence;
  auto note = [&](Instant t) {
    if (!evidence || t > *evidence) evidence = t;
  };
  const auto answer = st.ice->with([&](IceHandleState& s) -> std::optional<LastAnswer> {
    auto it = s.probes.last_answers.find(relay);
    if (it == s.probes.last_answers.end()) return std::nullopt;
    return it->second;
  });
  // An answer to a probe sent before the race proves nothing about the peer now, even when it
  // arrives during the race.
  if (answer && answer->sent >= race.started) note(answer->answered);
  std::optional<Instant> heard_route;
  for (const auto& [addr, at] : table.heard_routes(st.conn)) {
    if (addr.is_relay()) {
      // A relayed datagram may have been under way when the race began, so it counts only after
      // one relay RTT: with 80 ms, one heard 50 ms into the race is ignored.
      if (at >= race.started + relay_rtt) note(at);
    } else if (addr == race.route) {
      heard_route = at;
    } else if (at > race.started) {
      note(at);
    }
  }
  // The first proof is kept and later ones do not move it. From here on, silence on the route is
  // the route's fault and not the peer's.
  if (evidence && !race.peer_reachable_at) race.peer_reachable_at = evidence;

  // Tested before both verdicts below, so a route that speaks again at the last moment is kept.
  if (heard_route && *heard_route > race.started) {
    st.current_race.reset();
    if (st.sink) st.sink->count("kova.net.path_stall", 1, {});
    kLiveLog.debug("quiet route spoke again; staying", kv("route", route_text(race.route)),
                   kv("stall", duration_text(age(now, race.started))));
    return;
  }
  // Both counted probes must be out and the first must have had time for an answer: 60 ms at a
  // route RTT of 20 ms, and never less than 50 ms.
  if (race.route_probes >= 2 && race.peer_reachable_at &&
      passed(now, race.first_route_probe, std::max<D>(3 * route_rtt, 50ms))) {
    st.current_race.reset();
    kLiveLog.info("peer reachable, direct route does not answer", kv("route", route_text(race.route)),
                  kv("race", duration_text(age(now, race.started))));
    fail_route(st, now, race.route, true);
    return;
  }
  if (passed(now, race.started, win.w)) {
    st.current_race.reset();
    // Nothing answered at all, so the route is not to blame more than the peer or the network: it
    // becomes suspect but is not held off.
    fail_route(st, now, race.route, false);
    return;
  }
  if (!race.peer_reachable_at) {
    // Twice the relay's RTT within limits: 40 ms gives 80 ms, 10 ms gives 50 ms, and 400 ms or an
    // unmeasured relay gives 500 ms.
    const D interval = relay_probe_rtt ? std::clamp<D>(2 * *relay_probe_rtt, 50ms, 500ms) : D(500ms);
    if (passed(now, race.last_relay_probe, interval)) {
      (void)send_route_probe(st, now, relay);
      (void)send_route_probe(st, now, race.route);
      race.last_relay_probe = now;
    }
  } else if (race.route_probes == 0) {
    (void)send_route_probe(st, now, race.route);
    // The time for the verdict above runs from this first counted probe; the second follows at
    // least 15 ms later, so that one lost datagram does not decide.
    race.first_route_probe = race.last_route_probe = now;
    race.route_probes = 1;
  } else if (race.route_probes == 1 && passed(now, race.last_route_probe, 15ms)) {
    (void)send_route_probe(st, now, race.route);
    race.last_route_probe = now;
    race.route_probes = 2;
  }
  st.current_race = race;
}

// While on the relay, pairs are formed afresh at growing intervals
// so that a direct route can be found again.
void recreate_if_due(LivenessState& st, Instant now) {
  if (!st.relay_since) return;
  // Counted in whole seconds from the start of the stretch on the relay, not from the last
  // recreation: 14.9 s is 14 and does not yet reach a threshold of 15.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(age(now, *st.relay_since));
  if (whole < recreate_threshold(st.recreate_count)) return;
  ++st.recreate_count;
  with_ice(st, [&](IceHandleState& s) {
    ice::recreate_pairs(s, now);
    return true;
  });
}

}  // namespace

// With an RTT of 100 ms the four values are, in order, 300, 1500, 500 and 400 ms. With an RTT of 0
// they are 150, 1500, 500 and 150 ms.
LivenessWindows liveness_windows(D rtt) {
  const D a = 3 * std::max<D>(rtt, 50ms);
  return LivenessWindows{a, std::max<D>(a + 3 * rtt, 1500ms), std::max<D>(3 * rtt, 500ms), a + rtt};
}

D hold_length(std::uint32_t step) {
  // Steps 1, 2 and 3 give 10, 20 and 40 s, later ones 60 s; step 0 counts as 1. Testing the limit
  // first also keeps the shift below small.
  if (step >= 4) return 60s;
  return D(10s) * (1u << (std::max<std::uint32_t>(step, 1) - 1));
}

D recreate_threshold(std::uint32_t n) {
  // Gives 5, 15 and 30 s, then 90, 150 and so on, one minute more each time.
  switch (n) {
    case 0: return 5s;
    case 1: return 15s;
    case 2: return 30s;
    default: return D(std::chrono::seconds(std::uint64_t{n - 2} * 60 + 30));
  }
}

std::string route_text(const PathAddr& route) {
  return route.direct ? "Direct(" + route.direct->to_string() + ")" : "Relay";
}

std::string duration_text(D d) {
  const double ns = static_cast<double>(d.count());
  auto trim = [](double v, std::string_view unit) {
    std::string s = fmt::format("{:.9f}", v);
    // The dot stops the removal of zeros, so "10.000000000" becomes "10." and then "10", not "1".
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s + std::string(unit);
  };
  if (d >= 1s) return trim(ns / 1e9, "s");
  if (d >= 1ms) return trim(ns / 1e6, "ms");
  if (d >= 1us) return trim(ns / 1e3, "µs");
  return fmt::format("{}ns", d.count());
}

// The agent's selected pair comes first, if it is neither suspect nor held. Otherwise, and only
// with a connection, the succeeded pairs are tried by RTT, and one must have been heard lately or
// have answered during this stretch on the relay.
std::optional<RouteCandidate> best_direct_route(LivenessState& st, Instant now) {
  struct Seen {
    std::optional<RouteCandidate> selected;
    std::vector<RouteCandidate> list;
    // Candidates whose pair succeeded during the current stretch on the relay.
    PathAddrSet answered_on_relay;
  };
  // What is needed is copied out under the mutex; suspects, holds and the path table are consulted
  // after its release.
  Seen seen = with_ice(st, [&](IceHandleState& s) {
    Seen r;
    if (auto sel = s.agent.selected(); sel && s.agent.has_succeeded_pair(*sel)) {
      const PathAddr a = path_addr_of(*sel);
      auto rec = s.probes.records.find(a);
      // A selected pair without a probe record is still offered, unmeasured; one whose record has
      // failed is not.
      if (rec == s.probes.records.end())
        r.selected = RouteCandidate{a, std::nullopt};
      else if (!rec->second.failed)
        r.selected = RouteCandidate{a, rec->second.rtt};
    }
    for (const auto& [addr, rec] : s.probes.records) {
      if (rec.failed || !s.agent.has_succeeded_pair(agent_addr_of(addr))) continue;
      r.list.push_back({addr, rec.rtt});
      auto at = s.check_answered.find(addr);
      if (st.relay_since && at != s.check_answered.end() && at->second >= *st.relay_since)
        r.answered_on_relay.insert(addr);
    }
    // Lowest RTT first (unmeasured last), so the fallback is the best one.
    std::stable_sort(r.list.begin(), r.list.end(), [](const RouteCandidate& x, const RouteCandidate& y) {
      // An empty optional compares less than any value, so without this test unmeasured routes
      // would come first.
      if (x.rtt.has_value() != y.rtt.has_value()) return x.rtt.has_value();
      return x.rtt < y.rtt;
    });
    return r;
  });
  if (seen.selected && seen.selected->addr.direct && !is_suspect(st, seen.selected->addr) &&
      !is_held(st, seen.selected->addr, now))
    return seen.selected;
  if (!st.has_connection()) return std::nullopt;
  const LivenessWindows win = liveness_windows(connection_rtt(st));
  for (const auto& c : seen.list) {
    if (!c.addr.direct || is_suspect(st, c.addr) || is_held(st, c.addr, now)) continue;
    const auto heard = st.socket->table().last_heard(st.conn, c.addr);
    if (heard && age(now, *heard) < win.f) return c;
    // A pair that succeeded while the connection is relayed (recreated
    // pairs are nominated by nobody) is a way back as soon as its hold
    // allows, not only when a later recreation happens to answer within F.
    if (seen.answered_on_relay.contains(c.addr)) return c;
  }
  return std::nullopt;
}

void fail_route(LivenessState& st, Instant now, const PathAddr& route, bool with_hold) {
  // Marked before a replacement is sought, so that best_direct_route passes over this route.
  st.mark_suspect(route, now);
  if (with_hold && route.direct) {
    std::uint32_t step = 1;
    auto it = st.holds.find(route);
    // The step grows only if the route failed within 60 s of its selection and the last hold began
    // less than 300 s ago. After a second hold begun 100 s ago, a failure 20 s into use gives step
    // 3, a hold of 40 s.
    if (it != st.holds.end() && age(now, st.route_selected_at.value_or(Instant{})) < 60s)
      step = age(now, it->second.since) < 300s ? it->second.count + 1 : 1;
    const D hold = hold_length(step);
    st.holds.insert_or_assign(route, HoldRecord{now, step, now + std::chrono::duration_cast<Instant::duration>(hold)});
    kLiveLog.info("direct route failed under load; held off", kv("route", route_text(route)),
                  kv("hold", duration_text(hold)));
  }
  PathAddr target = PathAddr::relay();
  if (route.direct && st.relay_usable && !is_suspect(st, PathAddr::relay())) {
    if (st.relay_leg) st.relay_leg->send_refresh();
  } else {
    auto best = best_direct_route(st, now);
    // With nothing better the connection stays on the failed route, which remains suspect until it
    // is heard again.
    if (!best || best->addr == route) return;
    target = best->addr;
  }
  switch_path(st, target, with_hold ? "route failed" : "no answer on any route", now);
}

// Apart from the refusal below, each call counts and logs a switch, restarts the age of the route
// and ends a running race.
void switch_path(LivenessState& st, const PathAddr& target, std::string_view reason, Instant now) {
  PathTable& table = st.socket->table();
  // A size of 0 means that no relay probe has been answered yet; that does not stop the switch.
  const std::uint64_t relay_size =
      with_ice(st, [](IceHandleState& s) { return ice::largest_answered_probe(s, PathAddr::relay()); });
  // A relay leg that has shown it carries smaller datagrams than the
  // connection sends would drop every full-size packet.
  if (target.is_relay() && relay_size != 0 && st.has_connection() &&
      relay_size < std::uint64_t{st.connection_mtu} + kRelayOverhead) {
    // The refusal leaves the route, its selection time and a running race as they were.
    table.publish_event(st.conn, LinkEvent{LinkEvent::PathNotice{"relay leg MTU below the connection's"}});
    return;
  }
  const NetField to{"to", target.is_relay() ? "relay" : "direct"};
  if (st.sink) st.sink->count("kova.net.path_switch", 1, std::span(&to, 1));
  // Read before switch_route replaces it, for the log.
  const auto from = table.route_of(st.conn);
  const auto rtt = probe_rtt(st, target);
  const auto relay_rtt = probe_rtt(st, PathAddr::relay());
  auto dur = [](const std::optional<D>& d) { return d ? std::optional(duration_text(*d)) : std::nullopt; };
  kDriverLog.info("path switch", kv("from", optional_text(from ? std::optional(route_text(*from)) : std::nullopt)),
                  kv("to", route_text(target)), kv("rtt", optional_text(dur(rtt))),
                  kv("relay_rtt", optional_text(dur(relay_rtt))), kv("reason", std::string(reason)));
  st.route_selected_at = now;
  st.current_race.reset();
  (void)table.switch_route(st.conn, target);
}

// One tick. Probes, timers and agent events come first, as the choice of route below rests on
// their results; stalls are judged last, and only with a connection.
void watch_route_liveness(LivenessState& st, Instant now) {
  PathTable& table = st.socket->table();
  // 1-3: probe retransmissions, the agent's timers, the agent's events.
  const auto events = with_ice(st, [&](IceHandleState& s) {
    retransmit_probes(s, now);
    ice::run_timers(s, now);
    s.collect();
    // The exchange empties the queue, so each event is handled once, and after the mutex is
    // released.
    return std::exchange(s.events, {});
  });
  for (const auto& e : events) {
    if (e.kind == IceHandleEvent::Kind::Selected || !e.addr.direct) continue;
    table.add_remote(st.conn, e.addr.direct->unmapped());
  }
  // 4: the relay pseudo-candidate, once the relay's peer is there.
  if (st.relay_leg && !st.relay_usable && st.relay_leg->peer_ready.get()) {
    // Set once and not cleared here, so the relay candidate is added by the first tick that finds
    // the peer ready.
    st.relay_usable = true;
    with_ice(st, [&](IceHandleState& s) {
      ice::add_relay_candidate(s, now);
      return true;
    });
  }
  // 5-7
  const auto best = best_direct_route(st, now);
  const auto current = table.route_of(st.conn);
  if (!current) {
    // A direct route is taken at once. The relay has to be usable and the wait for a direct route
    // over, or never begun.
    std::optional<PathAddr> first;
    if (best)
      first = best->addr;
    else if (st.relay_usable &&
             (!st.first_route_wait_start || passed(now, *st.first_route_wait_start, kFirstRouteRelayWait)))
      first = PathAddr::relay();
    if (!first) return;
    switch_path(st, *first, "first route", now);
    publish_first_route(st, *first);
    return;
  }
  // The receive path may have given the connection its route before any
  // tick did: the attempt still learns of it.
  publish_first_route(st, *current);

  // 8
  const bool connected = st.has_connection();
  const D rtt = connection_rtt(st);
  std::optional<D> current_rtt;
  if (current->direct) {
    // The connection's RTT is measured on the route in use, so it is preferred to a probe's once
    // there is a connection.
    current_rtt = connected ? std::optional(rtt) : probe_rtt(st, *current);
    // Back on a direct route, the stretch on the relay is over, and the next one begins again with
    // the shortest recreation interval.
    st.relay_since.reset();
    st.recreate_count = 0;
  } else {
    current_rtt = probe_rtt(st, *current);
    if (!st.relay_since) st.relay_since = now;
  }
  // 9: a direct route with a lower RTT.
  if (best) {
    if (current->is_relay()) {
      // Leaving the relay needs no waiting period. An unmeasured direct route is taken only if the
      // relay is unmeasured too.
      if (!current_rtt || (best->rtt && *best->rtt <= *current_rtt + kRelayRttSlack)) {
        switch_path(st, best->addr, "lower RTT", now);
        st.pending_better.reset();
      }
    } else if (best->addr != *current) {
      // An unknown current RTT counts as 2^64 seconds, so any measured route beats it.
      const double cur = current_rtt ? std::chrono::duration<double>(*current_rtt).count() : std::ldexp(1.0, 64);
      const bool better = best->rtt && std::chrono::duration<double>(*best->rtt).count() < kBetterRatio * cur;
      if (better) {
        // The lead belongs to one route: when another becomes the best, its three seconds start
        // from now.
        if (!st.pending_better || st.pending_better->first != best->addr) st.pending_better.emplace(best->addr, now);
        if (passed(now, st.pending_better->second, kBetterFor)) {
          st.pending_better.reset();
          switch_path(st, best->addr, "lower RTT", now);
        }
      } else {
        // Losing the lead on one tick starts the three seconds over, so a brief dip in RTT does
        // not move the connection.
        st.pending_better.reset();
      }
    }
  }
  // 10-12: suspects, stalls and races need a connection.
  if (connected) {
    const LivenessWindows win = liveness_windows(rtt);
    // Uses the same strict comparison as is_suspect, so an entry is dropped just when that
    // function stops reporting it.
    std::erase_if(st.suspects, [&](const auto& kv) {
      const auto heard = table.last_heard(st.conn, kv.first);
      return heard && *heard > kv.second;
    });
    for (const auto& suspect : st.suspects) {
      // Not a structured binding: clang 14 cannot capture one in the lambda.
      const PathAddr& addr = suspect.first;
      // A direct suspect silent for longer than `win.w` has its probe record marked failed, which
      // takes it out of best_direct_route and probe_rtt. The relay is passed over.
      if (!addr.direct || age(now, suspect.second) <= win.w) continue;
      with_ice(st, [&](IceHandleState& s) {
        if (auto it = s.probes.records.find(addr); it != s.probes.records.end()) it->second.failed = true;
        return true;
      });
    }
    if (st.current_race)
      run_race(st, now, *current, rtt, win);
    else
      check_stall(st, now, *current, rtt, win);
  }
  // 13
  recreate_if_due(st, now);
}

}  // namespace kova_net
