/*
 * Drives an ICE agent together with a table of path probes. Incoming STUN messages, signalled
 * credentials and candidates, and timers change one shared state; collect() then moves what the
 * agent produced into that state's transmit and event queues. The handle locks the state while a
 * datagram is processed and sends the queued packets after unlocking. The functions in namespace
 * ice take the state by reference and do no locking of their own.
 */
#include "kova_net/ice/ice_handle.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "kova_net/path/path_socket.hpp"

namespace kova_net {

IceHandleState::IceHandleState(IceAgent a, std::uint64_t probe_id_seed)
    : agent(std::move(a)), probe_ids(probe_id_seed) {
  agent.attach_probes(&probes);
}

// Drains the agent's queues, translating its addresses to path addresses. It runs after the calls
// below that advance the agent, so their packets and events reach the state's queues.
void IceHandleState::collect() {
  for (auto& t : agent.take_transmits()) transmits.push_back(ProbeTransmit{path_addr_of(t.dest), std::move(t.bytes)});
  for (auto& e : agent.take_events()) {
    if (auto* answered = std::get_if<IceEvent::CheckAnswered>(&e.value)) {
      const PathAddr dest = path_addr_of(answered->addr);
      auto [rec, fresh] = probes.records.try_emplace(dest);
      // A route is reported on its first answer or when it recovers from failure; further answers
      // only refresh the round-trip time and the answer time.
      if (fresh || rec->second.failed) {
        rec->second.failed = false;
        events.push_back(IceHandleEvent{IceHandleEvent::Kind::RouteAnswered, dest});
      }
      rec->second.rtt = answered->rtt;
      check_answered[dest] = answered->at;
    } else if (auto* sel = std::get_if<IceEvent::Selected>(&e.value)) {
      events.push_back(IceHandleEvent{IceHandleEvent::Kind::Selected, path_addr_of(sel->addr)});
    }
  }
}

// Collects first so that packets still inside the agent are included, then leaves the queue empty.
// The caller owns the result, and packets it doesn't send are gone.
std::vector<ProbeTransmit> IceHandleState::take_transmits() {
  collect();
  return std::exchange(transmits, {});
}

IceAgentHandle::IceAgentHandle(IceAgent agent, std::shared_ptr<PathSocket> socket, ConnId conn,
                               std::uint64_t probe_id_seed)
    : state_(std::move(agent), probe_id_seed),
      socket_(std::move(socket)),
      conn_(conn),
      progress_(kova_rt::watch::channel<std::uint64_t>(0).first) {}

void IceAgentHandle::send(std::span<const ProbeTransmit> transmits) {
  if (!socket_) return;
  for (const auto& t : transmits) socket_->table().send(conn_, t.dest, t.bytes, Ecn::NotEct);
}

// The counter only has to change for subscribers of progress() to notice; its value carries no
// other meaning here.
void IceAgentHandle::wake() {
  progress_.send_modify([](std::uint64_t& n) { ++n; });
}

kova_rt::watch::Receiver<std::uint64_t> IceAgentHandle::progress() const { return progress_.subscribe(); }

// Accepts only a rising generation: with 3 current, 2 and 3 are refused and 4 is taken. Probe
// records, seen senders and queued events survive the swap, while what was learned from the old
// peer's signalling is cleared.
bool IceAgentHandle::replace_agent(IceAgent agent, std::uint32_t generation) {
  std::lock_guard lock(m_);
  if (generation <= state_.generation) return false;
  state_.generation = generation;
  state_.agent = std::move(agent);
  // The new agent has to be given the probe table again, as the constructor did for the first one.
  state_.agent.attach_probes(&state_.probes);
  // Both belong to the agent: the new one probes sizes and adds the relay
  // pair afresh.
  state_.probes.size_probed.clear();
  state_.relay_added = false;
  state_.remote_creds.reset();
  state_.early_senders.clear();
  state_.remote_candidate_addrs.clear();
  return true;
}

bool IceAgentHandle::drive_ice_agent(Instant now, const PathAddr& src, std::span<const std::uint8_t> bytes) {
  auto msg = decode_stun(bytes);
  if (!msg) return false;
  bool consumed = false;
  bool register_src = false;
  std::vector<ProbeTransmit> out;
  {
    std::lock_guard lock(m_);
    IceHandleState& s = state_;
    // Answers are offered to the path probes first, since those need the peer's password, and go
    // to the agent only if no probe claims them.
    if (msg->cls != StunClass::Request && s.remote_creds)
      consumed = on_probe_answer(s.probes, now, src, bytes, *msg, s.remote_creds->pwd);
    if (!consumed) {
      // The relay pair is created before the agent sees the request, so the request finds a relay
      // candidate already in place.
      if (src.is_relay() && msg->cls == StunClass::Request) ice::add_relay_candidate(s, now);
      consumed = s.agent.handle_message(now, agent_addr_of(src), bytes, *msg);
      if (consumed && msg->cls == StunClass::Request) {
        // seen outlives agent replacement, so an address is announced as a new sender once.
        if (s.seen.insert(src).second) s.events.push_back(IceHandleEvent{IceHandleEvent::Kind::NewSender, src});
        // Requests can arrive before the peer's credentials do. Their senders are remembered
        // without duplicates, up to the remote candidate limit, and apply_remote_credentials pairs
        // them later.
        if (!s.agent.remote_credentials() &&
            std::find(s.early_senders.begin(), s.early_senders.end(), src) == s.early_senders.end() &&
            s.early_senders.size() < s.agent.settings().max_remote_candidates)
          s.early_senders.push_back(src);
      }
      s.agent.step(now);
    }
    // Packets are taken under the lock but sent after it is released, so neither the socket table
    // nor progress watchers run with m_ held.
    out = s.take_transmits();
    // Only direct addresses are registered with the socket, and only once the sender has made an
    // accepted request or is the remote end of a pair.
    if (consumed && src.direct) register_src = s.seen.contains(src) || s.agent.is_pair_remote(*src.direct);
  }
  send(out);
  if (register_src && socket_) socket_->table().add_remote(conn_, src.direct->unmapped());
  wake();
  return consumed;
}

namespace ice {

// Null, empty and "0" mean off. Anything else means on, including "false".
bool relay_only_setting(const char* value) { return value && *value && std::string_view(value) != "0"; }

bool relay_only() {
  // The environment is read on the first call; later changes have no effect in this process.
  static const bool on = relay_only_setting(std::getenv("KOVA_NET_RELAY_ONLY"));
  return on;
}

std::expected<IceAgent, RandomError> new_agent(std::span<const IceCandidate> locals, bool controlling,
                                               bool relay_only, RandomSource& source,
                                               const IceAgentSettings& settings) {
  auto creds = draw_ice_credentials(source);
  if (!creds) return std::unexpected(creds.error());
  IceAgent agent(std::move(*creds), random_u64(source), controlling, settings, random_u64(source));
  // At most the first 32 candidates are used. In relay-only mode the agent starts with none, and
  // add_relay_candidate supplies the local side.
  if (!relay_only)
    for (std::size_t i = 0; i < locals.size() && i < 32; ++i) agent.add_local_candidate(locals[i]);
  return agent;
}

// Runs once per agent: relay_added stays set until replace_agent clears it. Both ends use the same
// placeholder address, because relayed traffic has no direct address to check.
void add_relay_candidate(IceHandleState& s, Instant now) {
  if (s.relay_added) return;
  s.relay_added = true;
  s.agent.add_local_candidate(IceCandidate::new_local(CandidateKind::Relay, relay_ice_addr(), 0));
  IceCandidate remote = IceCandidate::new_local(CandidateKind::Relay, relay_ice_addr(), 0);
  remote.foundation = "relay";
  s.agent.add_remote_candidate(remote);
  s.agent.step(now);
  s.collect();
}

std::uint64_t largest_answered_probe(const IceHandleState& s, const PathAddr& dest) {
  return kova_net::largest_answered_probe(s.probes, dest);
}

bool insert_seen_addr(IceHandleState& s, const PathAddr& addr) { return s.remote_candidate_addrs.insert(addr).second; }

bool insert_probed(PathAddrSet& set, const PathAddr& addr) { return set.insert(addr).second; }

void apply_remote_credentials(IceHandleState& s, const IceCredentials& creds, Instant now) {
  // Malformed credentials are dropped silently, leaving the earlier ones in force.
  if (!valid_remote_credentials(creds.ufrag, creds.pwd)) return;
  if (!s.agent.remote_credentials() || !(*s.agent.remote_credentials() == creds)) s.agent.set_remote_credentials(creds);
  s.remote_creds = creds;
  // The list is emptied as it is taken, so a repeated call doesn't pair the same early senders
  // again.
  const std::vector<PathAddr> early = std::exchange(s.early_senders, {});
  // Runs once more than there are early senders: none gives one call, three give four.
  for (std::size_t i = 0; i <= early.size(); ++i) s.agent.handle_timeout(now);
  PathAddrSet done;
  for (const auto& a : early)
    if (insert_probed(done, a)) s.agent.pair_remote_addr(agent_addr_of(a));
  if (s.relay_added) s.agent.pair_remote_addr(relay_ice_addr());
  s.agent.step(now);
  s.collect();
}

void apply_remote_candidates(IceHandleState& s, std::span<const IceCandidate> records, Instant now) {
  for (const auto& r : records) {
    if (r.kind == CandidateKind::Relay || r.addr == relay_ice_addr()) continue;
    std::size_t signalled = 0;
    // Recounted for each record because the loop itself adds candidates. Relay and peer-reflexive
    // entries don't use up the limit.
    for (const auto& c : s.agent.remote_candidates())
      if (c.cand.kind != CandidateKind::Relay && c.cand.kind != CandidateKind::PeerReflexive) ++signalled;
    if (signalled >= s.agent.settings().max_remote_candidates) continue;
    const PathAddr addr = PathAddr::to(r.addr);
    // Marked as seen only after the limit check, so a candidate refused for lack of room can still
    // be accepted when signalled again.
    if (!insert_seen_addr(s, addr)) continue;
    s.known_remotes.insert(addr);
    IceCandidate c = r;
    // Port-mapped addresses are server-reflexive to the agent.
    if (c.kind == CandidateKind::Mapped) c.kind = CandidateKind::ServerReflexive;
    s.agent.add_remote_candidate(c);
    // Makes next_deadline due at once, so run_timers starts checking the new candidate. Without
    // credentials no wake-up is set.
    if (s.remote_creds && !s.wake_at) s.wake_at = now;
  }
  s.collect();
}

void apply_local_candidates(IceHandleState& s, std::span<const IceCandidate> records) {
  for (const auto& r : records) s.agent.add_local_candidate(r);
  s.collect();
}

bool probe_route(IceHandleState& s, Instant now, const PathAddr& dest) {
  const SocketAddr a = agent_addr_of(dest);
  std::optional<CheckRequest> check;
  // Only an address with a succeeded pair supplies an agent check; otherwise the probe is
  // requested without one.
  if (s.agent.has_succeeded_pair(a)) check = s.agent.check_request(a);
  return kova_net::probe_route(s.probes, now, dest, check, s.agent.settings().initial_rto, s.probe_ids, s.transmits);
}

void run_timers(IceHandleState& s, Instant now) {
  const auto t = s.agent.next_timeout();
  // One agent call serves both the requested wake-up and the agent's own timer, so the wake-up is
  // cleared whichever was due.
  if ((s.wake_at && *s.wake_at <= now) || (t && *t <= now)) {
    s.wake_at.reset();
    s.agent.handle_timeout(now, PollGate::Budgeted);
  }
  s.collect();
}

// Rebuilds every pairing from the candidates the agent still holds. Old pairs must go first, and
// pacing is reset before the timeout call so that checking restarts now.
void recreate_pairs(IceHandleState& s, Instant now) {
  s.agent.drop_pairs();
  std::vector<std::size_t> locals(s.agent.local_candidates().size());
  for (std::size_t i = 0; i < locals.size(); ++i) locals[i] = i;
  std::vector<std::size_t> remotes;
  // Positions in the agent's list are kept, not renumbered: with entry 1 of three discarded, this
  // gives 0 and 2.
  for (std::size_t i = 0; i < s.agent.remote_candidates().size(); ++i)
    if (!s.agent.remote_candidates()[i].discarded) remotes.push_back(i);
  s.agent.form_pairs(locals, remotes);
  s.agent.set_state(IceConnectionState::Checking, "recreate candidate pairs");
  s.agent.reset_pacing();
  s.agent.handle_timeout(now, PollGate::Budgeted);
  s.collect();
}

// Earliest of the agent's timer, the pending probe deadlines and the requested wake-up, or nothing
// when none is set.
std::optional<Instant> next_deadline(const IceHandleState& s) {
  std::optional<Instant> t = s.agent.next_timeout();
  auto earliest = [&](Instant i) {
    if (!t || i < *t) t = i;
  };
  for (const auto& [id, p] : s.probes.pending) earliest(p.deadline);
  if (s.wake_at) earliest(*s.wake_at);
  return t;
}

}  // namespace ice

}  // namespace kova_net
