/*
 * Runs ICE connectivity checks as a state machine that does no network I/O: callers pass in the
 * time and the received STUN messages, then collect datagrams and events with the `take_` methods.
 * Candidates become pairs, `handle_timeout` sends, repeats and expires checks, and
 * `handle_message` answers the peer and matches replies. A successful check can lead to nomination
 * and so to the selected pair. No check starts before the remote credentials are set. Pairs,
 * checks and the trigger queue refer to each other by vector index, so pairs and candidates must
 * not be erased singly or reordered.
 */
#include "kova_net/ice/ice_agent.hpp"

#include <algorithm>

#include "kova_rt/log.hpp"

namespace kova_net {

namespace {

constexpr kova_rt::log::Logger kIceAgentLog("kova_net::ice");

constexpr std::size_t kMaxLocalCandidates = 32;
constexpr std::uint16_t kRoleConflict = 487;

bool same_family(const SocketAddr& a, const SocketAddr& b) { return a.is_v6() == b.is_v6(); }

}  // namespace

// One fixed address marks the relay leg, so the agent can keep it in the same tables as direct
// peers. `path_addr_of` and `agent_addr_of` translate in each direction and must stay inverses of
// each other.
SocketAddr relay_ice_addr() {
  std::array<std::uint8_t, 16> b{};
  b[0] = 0x01;
  b[14] = 0xde;
  b[15] = 0x5c;
  SocketAddr a;
  a.ip = IpAddr::v6_from(b);
  a.port = 9;
  return a;
}

PathAddr path_addr_of(const SocketAddr& agent_addr) {
  return agent_addr == relay_ice_addr() ? PathAddr::relay() : PathAddr::to(agent_addr);
}

SocketAddr agent_addr_of(const PathAddr& addr) { return addr.direct ? *addr.direct : relay_ice_addr(); }

// The limits are applied in order: `max_rto` is compared with the already raised `initial_rto`. An
// initial value of 20 ms with a maximum of 50 ms becomes 100 ms for both.
IceAgentSettings IceAgentSettings::clamped() const {
  using std::chrono::milliseconds;
  IceAgentSettings s = *this;
  s.pacing = std::max<std::chrono::nanoseconds>(s.pacing, milliseconds(5));
  s.initial_rto = std::max<std::chrono::nanoseconds>(s.initial_rto, milliseconds(100));
  s.max_rto = std::max(s.max_rto, s.initial_rto);
  return s;
}

std::string_view to_string(IceConnectionState s) {
  switch (s) {
    case IceConnectionState::New: return "new";
    case IceConnectionState::Checking: return "checking";
    case IceConnectionState::Connected: return "connected";
    case IceConnectionState::Completed: return "completed";
    case IceConnectionState::Failed: return "failed";
  }
  return "failed";
}

IceAgent::IceAgent(IceCredentials local, std::uint64_t tie_breaker, bool controlling, IceAgentSettings settings,
                   std::uint64_t id_seed)
    : local_(std::move(local)),
      tie_breaker_(tie_breaker),
      role_(controlling ? IceRole::Controlling : IceRole::Controlled),
      settings_(settings.clamped()),
      ids_(id_seed) {}

bool IceAgent::is_direct(const SocketAddr& a) const { return !(a == relay_ice_addr()); }

void IceAgent::set_remote_credentials(IceCredentials remote) {
  if (remote_ && *remote_ == remote) return;
  remote_ = std::move(remote);
}

bool IceAgent::add_local_candidate(const IceCandidate& c) {
  const bool relay = !is_direct(c.addr);
  // The relay address and the relay kind must come together; a candidate with one but not the
  // other is refused.
  if (relay != (c.kind == CandidateKind::Relay)) return false;
  for (const auto& l : locals_)
    if (l.addr == c.addr && l.kind == c.kind) return false;
  // The relay candidate is exempt, so a full list of direct addresses cannot keep the relay leg
  // out.
  if (!relay && locals_.size() >= kMaxLocalCandidates) return false;
  locals_.push_back(c);
  const std::size_t li = locals_.size() - 1;
  for (std::size_t ri = 0; ri < remotes_.size(); ++ri)
    if (!remotes_[ri].discarded) insert_pair(li, ri);
  return true;
}

// Returns false for a mismatched kind, a known address or a reached limit. An address already
// learned from the peer's own request counts as known and keeps its first record.
bool IceAgent::add_remote_candidate(const IceCandidate& c) {
  const bool relay = !is_direct(c.addr);
  if (relay != (c.kind == CandidateKind::Relay)) return false;
  if (find_remote(c.addr)) return false;
  if (!relay) {
    // Peer-reflexive entries do not use up the allowance for signalled candidates, but they do
    // count towards the total, which is held to `max_pairs`.
    std::size_t signalled = 0;
    for (const auto& r : remotes_)
      if (r.cand.kind != CandidateKind::Relay && r.cand.kind != CandidateKind::PeerReflexive) ++signalled;
    if (signalled >= settings_.max_remote_candidates || remotes_.size() >= settings_.max_pairs) return false;
  }
  remotes_.push_back(RemoteCandidate{c, false});
  pair_remote(remotes_.size() - 1);
  return true;
}

// Pairs an address the peer has already sent from, creating a peer-reflexive candidate when it is
// unknown, and queues a check to it. What was remembered from the early request, its priority and
// any nomination, is applied here and then forgotten.
void IceAgent::pair_remote_addr(const SocketAddr& addr) {
  const auto early = early_.find(addr);
  const bool nominate_early = early != early_.end() && early->second.nominate;
  auto ri = find_remote(addr);
  if (!ri) {
    if (remotes_.size() >= settings_.max_pairs) return;
    IceCandidate c = IceCandidate::new_local(CandidateKind::PeerReflexive, addr, 0);
    c.addr = addr;
    if (early != early_.end()) c.priority = early->second.priority;
    remotes_.push_back(RemoteCandidate{c, false});
    ri = remotes_.size() - 1;
  }
  if (early != early_.end()) early_.erase(early);
  pair_remote(*ri);
  auto p = find_pair(addr);
  if (!p) return;
  // The controlling peer nominated this pair before we could form it; it
  // will not ask again, so the pair is nominated once our check succeeds.
  if (nominate_early && role_ == IceRole::Controlled) {
    if (pairs_[*p].state == PairState::Succeeded)
      nominate(*p);
    else
      pairs_[*p].nominate_on_success = true;
  }
  trigger(*p);
}

std::optional<std::size_t> IceAgent::find_remote(const SocketAddr& addr) const {
  for (std::size_t i = 0; i < remotes_.size(); ++i)
    if (remotes_[i].cand.addr == addr) return i;
  return std::nullopt;
}

// The remote address is enough as a key, because `insert_pair` keeps at most one pair for each
// remote address.
std::optional<std::size_t> IceAgent::find_pair(const SocketAddr& remote) const {
  for (std::size_t i = 0; i < pairs_.size(); ++i)
    if (remotes_[pairs_[i].remote].cand.addr == remote) return i;
  return std::nullopt;
}

std::uint32_t IceAgent::local_priority_for(const IceCandidate& local) const {
  // The priority a peer-reflexive candidate learned from this check would
  // get: its own type preference with the local candidate's local preference.
  return ((local.priority >> 8) & 0xFFFF) << 8 | 255;
}

// Both ends must order the pairs alike, so the inputs are arranged by role and not by local and
// remote. With 100 on the controlling side and 50 on the other, the result is 50 * 2^32 + 200 + 1
// at either end.
std::uint64_t IceAgent::pair_priority(std::uint32_t local_prio, std::uint32_t remote_prio) const {
  const std::uint64_t g = role_ == IceRole::Controlling ? local_prio : remote_prio;
  const std::uint64_t d = role_ == IceRole::Controlling ? remote_prio : local_prio;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

void IceAgent::pair_remote(std::size_t remote) {
  for (std::size_t li = 0; li < locals_.size(); ++li) insert_pair(li, remote);
}

void IceAgent::insert_pair(std::size_t local, std::size_t remote) {
  const IceCandidate& l = locals_[local];
  const IceCandidate& r = remotes_[remote].cand;
  // The relay pseudo-candidates pair only with each other.
  if (is_direct(l.addr) != is_direct(r.addr)) return;
  if (is_direct(l.addr) && !same_family(l.addr, r.addr)) return;
  const std::uint64_t prio = pair_priority(l.priority, r.priority);
  if (auto p = find_pair(r.addr)) {
    // Every local candidate shares the socket: keep the better local one
    // for a pair that has not been checked yet.
    CandidatePair& pair = pairs_[*p];
    // Once a check is out, the pair keeps the local candidate whose priority that check carried.
    if (prio > pair.priority && (pair.state == PairState::Frozen || pair.state == PairState::Waiting)) {
      pair.local = local;
      pair.priority = prio;
    }
    return;
  }
  // Beyond the limit the pair is dropped silently; callers notice by `find_pair` returning none.
  if (pairs_.size() >= settings_.max_pairs) return;
  CandidatePair pair;
  pair.local = local;
  pair.remote = remote;
  pair.priority = prio;
  // Pairs with equal foundations are likely to share their fate, so one goes first. If a pair with
  // foundation "a:b" is waiting or in progress, a new "a:b" pair starts frozen until that one
  // succeeds or nothing else is left to check.
  const std::string foundation = l.foundation + ":" + r.foundation;
  bool active = false;
  for (const auto& q : pairs_)
    if ((q.state == PairState::Waiting || q.state == PairState::InProgress) &&
        locals_[q.local].foundation + ":" + remotes_[q.remote].cand.foundation == foundation)
      active = true;
  pair.state = active ? PairState::Frozen : PairState::Waiting;
  pairs_.push_back(pair);
}

// Needed after a role change, because the priority formula depends on which side is controlling.
void IceAgent::reprioritise() {
  for (auto& p : pairs_) p.priority = pair_priority(locals_[p.local].priority, remotes_[p.remote].cand.priority);
}

// Gives a failed or frozen pair another chance ahead of the ordinary order. A pair already in
// progress or succeeded is left alone, and a pair is queued at most once.
void IceAgent::trigger(std::size_t pair) {
  CandidatePair& p = pairs_[pair];
  if (p.state == PairState::InProgress || p.state == PairState::Succeeded) return;
  p.state = PairState::Waiting;
  if (std::find(triggered_.begin(), triggered_.end(), pair) == triggered_.end()) triggered_.push_back(pair);
}

// Everything sent passes through here, answers and repeats included, so the shared budget counts
// all of it.
void IceAgent::push(const SocketAddr& dest, std::vector<std::uint8_t> bytes, Instant now) {
  if (probes_) probes_->budget.charge(now, bytes.size());
  transmits_.push_back(IceTransmit{dest, std::move(bytes)});
}

std::optional<CheckRequest> IceAgent::check_request(const SocketAddr& remote) const {
  if (!remote_) return std::nullopt;
  auto p = find_pair(remote);
  if (!p) return std::nullopt;
  CheckRequest c;
  // The receiver's fragment comes first and ours second, and the peer's password signs the
  // request. `handle_request` expects the same layout seen from the other side.
  c.username = remote_->ufrag + ":" + local_.ufrag;
  c.priority = local_priority_for(locals_[pairs_[*p].local]);
  c.controlling = role_ == IceRole::Controlling;
  c.tie_breaker = tie_breaker_;
  c.remote_pwd = remote_->pwd;
  return c;
}

// False means that nothing was sent and the pair may be tried again, either for lack of
// credentials or of budget. A request that cannot be encoded returns true, since the pair is then
// marked failed and a retry would not help.
bool IceAgent::start_check(Instant now, std::size_t pair, PollGate gate, bool use_candidate) {
  const SocketAddr dest = remotes_[pairs_[pair].remote].cand.addr;
  auto req = check_request(dest);
  if (!req) return false;
  std::vector<StunAttr> attrs = check_attributes(*req);
  if (use_candidate) attrs.emplace_back(stun::UseCandidate{});
  StunEncodeOptions opts;
  opts.integrity_key = stun_key(req->remote_pwd);
  opts.fingerprint = true;
  const TransactionId id = ids_.next();
  auto bytes = encode_stun(StunClass::Request, id, attrs, opts);
  if (!bytes) {
    pairs_[pair].state = PairState::Failed;
    return true;
  }
  // The budget holds back just the first datagram to a new address. The return comes before any
  // change to the pair, so the same check can be started later.
  if (gate == PollGate::Budgeted && probes_ && !sent_to_.contains(dest) &&
      !probes_->budget.holds(now, bytes->size()))
    return false;
  Check c;
  c.pair = pair;
  c.id = id;
  // A copy is kept because repeats must carry the same bytes and transaction id for the reply to
  // match.
  c.bytes = *bytes;
  c.first_sent = now;
  c.rto = settings_.initial_rto;
  c.deadline = now + c.rto;
  c.use_candidate = use_candidate;
  c.controlling = req->controlling;
  checks_.push_back(std::move(c));
  push(dest, std::move(*bytes), now);
  sent_to_.insert(dest);
  // Relay checks do not move the pacing clock, so they do not delay direct ones.
  if (is_direct(dest)) last_direct_request_ = now;
  // A nominating check runs on a pair that has already succeeded, and that state must survive it.
  if (pairs_[pair].state != PairState::Succeeded) pairs_[pair].state = PairState::InProgress;
  if (state_ == IceConnectionState::New) set_state(IceConnectionState::Checking, "checks started");
  return true;
}

// Call it whenever `next_timeout` falls due. Expired checks are dealt with before new ones start,
// and nomination comes after both.
void IceAgent::handle_timeout(Instant now, PollGate gate) {
  // Retransmissions and failed checks.
  for (std::size_t i = 0; i < checks_.size();) {
    Check& c = checks_[i];
    if (c.deadline > now) {
      ++i;
      continue;
    }
    const SocketAddr dest = remotes_[pairs_[c.pair].remote].cand.addr;
    if (c.retransmits < settings_.max_retransmits) {
      ++c.retransmits;
      // The wait doubles up to the limit. With 500 ms initial and 1600 ms maximum, repeats follow
      // after 500, then 1000, then 1600 ms.
      c.rto = std::min(c.rto * 2, settings_.max_rto);
      c.deadline = now + c.rto;
      push(dest, c.bytes, now);
      ++i;
      continue;
    }
    CandidatePair& p = pairs_[c.pair];
    // A nominating check that runs out of repeats leaves its pair succeeded, so it can be
    // nominated again.
    if (p.state == PairState::InProgress) p.state = PairState::Failed;
    // The index stays put here, because the next check has just moved into this slot.
    checks_.erase(checks_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  if (remote_) {
    // The relay leg is a single path: its checks are not paced.
    for (std::size_t i = 0; i < pairs_.size(); ++i)
      if (pairs_[i].state == PairState::Waiting && !is_direct(remotes_[pairs_[i].remote].cand.addr)) {
        if (!start_check(now, i, gate, false)) break;
        // The pair has had its check, so a queued trigger for it is taken away.
        std::erase(triggered_, i);
      }

    // At most one new direct check starts per call, and not before the pacing interval since the
    // last one has passed.
    if (!last_direct_request_ || now >= *last_direct_request_ + settings_.pacing) {
      std::optional<std::size_t> next;
      while (!triggered_.empty() && !next) {
        const std::size_t t = triggered_.front();
        triggered_.erase(triggered_.begin());
        // Queue entries may be stale: a pair that has changed state since it was queued is dropped
        // here.
        if (t < pairs_.size() && pairs_[t].state == PairState::Waiting) next = t;
      }
      auto best_in = [&](PairState s) {
        std::optional<std::size_t> best;
        for (std::size_t i = 0; i < pairs_.size(); ++i)
          if (pairs_[i].state == s && (!best || pairs_[i].priority > pairs_[*best].priority)) best = i;
        return best;
      };
      // After triggered pairs come waiting ones by priority, and frozen ones only when nothing is
      // waiting.
      if (!next) next = best_in(PairState::Waiting);
      if (!next) next = best_in(PairState::Frozen);
      if (next && !start_check(now, *next, gate, false)) {
        // Over budget: the pair waits for a later poll.
        pairs_[*next].state = PairState::Waiting;
        // Back to the front of the queue, so it keeps its turn at the next poll.
        triggered_.insert(triggered_.begin(), *next);
      }
    }
    pick_nomination(now);
    size_probes(now);
  }
  update_state();
}

// The earliest moment at which `handle_timeout` has work, or none when it has nothing to wait for.
// Before the remote credentials are known, only open checks count.
std::optional<Instant> IceAgent::next_timeout() const {
  std::optional<Instant> t;
  auto earliest = [&](Instant i) {
    if (!t || i < *t) t = i;
  };
  for (const auto& c : checks_) earliest(c.deadline);
  if (!remote_) return t;
  bool relay_due = false, direct_due = false;
  for (const auto& p : pairs_) {
    if (p.state != PairState::Waiting && p.state != PairState::Frozen) continue;
    (is_direct(remotes_[p.remote].cand.addr) ? direct_due : relay_due) = true;
  }
  // A default `Instant` stands for "at once": unsent relay checks are not paced, so they are due
  // immediately.
  if (relay_due) earliest(Instant{});
  if (direct_due) earliest(last_direct_request_ ? *last_direct_request_ + settings_.pacing : Instant{});
  if (role_ == IceRole::Controlling && first_success_ && !selected_) {
    bool nominating = std::any_of(checks_.begin(), checks_.end(), [](const Check& c) { return c.use_candidate; });
    // This is the moment `pick_nomination` stops waiting for better pairs. While a nominating
    // check is open, its own deadline serves instead.
    if (!nominating) earliest(*first_success_ + settings_.initial_rto);
  }
  return t;
}

// Only the controlling side nominates, one pair at a time: an existing nomination or an open
// nominating check ends the attempt.
void IceAgent::pick_nomination(Instant now) {
  if (role_ != IceRole::Controlling || !first_success_) return;
  for (const auto& p : pairs_)
    if (p.nominated) return;
  for (const auto& c : checks_)
    if (c.use_candidate) return;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].state == PairState::Succeeded && (!best || pairs_[i].priority > pairs_[*best].priority)) best = i;
  if (!best) return;
  // Wait a little for better pairs still being checked.
  bool better_pending = false;
  for (const auto& p : pairs_)
    if (p.priority > pairs_[*best].priority &&
        (p.state == PairState::Waiting || p.state == PairState::InProgress || p.state == PairState::Frozen))
      better_pending = true;
  // With `initial_rto` at 500 ms, a better pair still in play delays the choice until 500 ms after
  // the first success. Without one, the best pair is nominated immediately.
  if (better_pending && now < *first_success_ + settings_.initial_rto) return;
  // The open gate skips the budget test, so a nomination is not held back.
  start_check(now, *best, PollGate::Open, true);
}

// Sends size probes on the selected path and on a working relay path whose record is not marked
// failed. Paths listed in `size_probed` are skipped, and the relay is not added twice when it is
// itself the selected path.
void IceAgent::size_probes(Instant now) {
  if (!probes_ || !settings_.size_probing || !remote_) return;
  std::vector<SocketAddr> dests;
  if (auto s = selected(); s && has_succeeded_pair(*s)) dests.push_back(*s);
  const SocketAddr relay = relay_ice_addr();
  if (has_succeeded_pair(relay)) {
    auto rec = probes_->records.find(PathAddr::relay());
    if (rec == probes_->records.end() || !rec->second.failed)
      if (dests.empty() || !(dests.front() == relay)) dests.push_back(relay);
  }
  for (const auto& d : dests) {
    const PathAddr pd = path_addr_of(d);
    if (probes_->size_probed.contains(pd)) continue;
    auto req = check_request(d);
    if (!req) continue;
    for (auto& bytes : send_ice_probes(*probes_, pd, *req, now, settings_.initial_rto, ids_))
      push(d, std::move(bytes), now);
  }
}

// A selected pair leads to connected even from the failed state, and completed is left as it is.
// Failure is declared only while checking and only once there are pairs and all of them have
// failed.
void IceAgent::update_state() {
  if (selected_) {
    if (state_ != IceConnectionState::Connected && state_ != IceConnectionState::Completed)
      set_state(IceConnectionState::Connected, "pair selected");
    return;
  }
  if (state_ != IceConnectionState::Checking || pairs_.empty()) return;
  const bool all_failed =
      std::all_of(pairs_.begin(), pairs_.end(), [](const CandidatePair& p) { return p.state == PairState::Failed; });
  if (all_failed) set_state(IceConnectionState::Failed, "every check failed");
}

void IceAgent::set_state(IceConnectionState s, std::string_view reason) {
  if (state_ == s) return;
  kIceAgentLog.debug("connection state changed", kova_rt::log::kv("state", std::string(to_string(s))),
                     kova_rt::log::kv("reason", std::string(reason)));
  state_ = s;
  events_.push_back(IceEvent{IceEvent::StateChanged{s, std::string(reason)}});
}

// Priorities must be recomputed together with the role, or the two sides would rank the pairs
// differently.
void IceAgent::switch_role() {
  role_ = role_ == IceRole::Controlling ? IceRole::Controlled : IceRole::Controlling;
  reprioritise();
}

// True means that the agent has dealt with the message; false means it did not accept it.
// Indications are not accepted.
bool IceAgent::handle_message(Instant now, const SocketAddr& src, std::span<const std::uint8_t> datagram,
                              const StunMessage& msg) {
  switch (msg.cls) {
    case StunClass::Request: return handle_request(now, src, datagram, msg);
    case StunClass::Success:
    case StunClass::Error: return handle_response(now, src, datagram, msg);
    case StunClass::Indication: return false;
  }
  return false;
}

void IceAgent::respond(Instant now, const SocketAddr& src, const StunMessage& req) {
  const std::array<StunAttr, 1> attrs{stun::XorMappedAddress{src}};
  StunEncodeOptions opts;
  // Signed with our own password, the one the peer used for its request and checks the reply
  // against.
  opts.integrity_key = stun_key(local_.pwd);
  opts.fingerprint = true;
  if (auto bytes = encode_stun(StunClass::Success, req.id, attrs, opts)) push(src, std::move(*bytes), now);
}

void IceAgent::respond_conflict(Instant now, const SocketAddr& src, const StunMessage& req) {
  const std::array<StunAttr, 1> attrs{stun::ErrorCode{kRoleConflict, "Role Conflict"}};
  StunEncodeOptions opts;
  opts.integrity_key = stun_key(local_.pwd);
  opts.fingerprint = true;
  if (auto bytes = encode_stun(StunClass::Error, req.id, attrs, opts)) push(src, std::move(*bytes), now);
}

bool IceAgent::handle_request(Instant now, const SocketAddr& src, std::span<const std::uint8_t> datagram,
                              const StunMessage& msg) {
  const auto* user = msg.find<stun::Username>();
  const auto* prio = msg.find<stun::Priority>();
  // The username, the priority and the integrity check must all pass before the agent changes any
  // state or sends an answer.
  if (!user || !prio || !msg.integrity_offset) return false;
  const std::string_view name = user->value;
  const auto colon = name.find(':');
  if (colon == std::string_view::npos || name.substr(0, colon) != local_.ufrag) return false;
  // The peer's half of the name can be compared only after its credentials have arrived; until
  // then our half and the integrity check decide.
  if (remote_ && name.substr(colon + 1) != remote_->ufrag) return false;
  if (!verify_integrity(datagram, msg, stun_key(local_.pwd))) return false;

  const auto* their_controlling = msg.find<stun::IceControlling>();
  const auto* their_controlled = msg.find<stun::IceControlled>();
  // Both sides claim the same role, and the larger tie-breaker ends up controlling. If both are
  // controlling with ours at 9 and theirs at 5, we refuse with a conflict error; with ours at 5
  // and theirs at 9 we switch and go on. If both are controlled, 9 against 5 makes us switch to
  // controlling.
  if (role_ == IceRole::Controlling && their_controlling) {
    if (tie_breaker_ >= their_controlling->tie_breaker) {
      respond_conflict(now, src, msg);
      return true;
    }
    switch_role();
  } else if (role_ == IceRole::Controlled && their_controlled) {
    if (tie_breaker_ >= their_controlled->tie_breaker) {
      switch_role();
    } else {
      respond_conflict(now, src, msg);
      return true;
    }
  }
  respond(now, src, msg);

  auto ri = find_remote(src);
  if (!ri) {
    if (!remote_) {
      // Who sent it is paired once the remote credentials are known.
      auto it = early_.find(src);
      // The table of early senders is bounded, but the event is raised even for one that did not
      // fit, so `pair_remote_addr` can still pair that address.
      if (it == early_.end() && early_.size() < settings_.max_remote_candidates)
        it = early_.emplace(src, EarlySender{prio->value, false}).first;
      if (it != early_.end() && msg.find<stun::UseCandidate>()) it->second.nominate = true;
      events_.push_back(IceEvent{IceEvent::NewRemoteAddr{src}});
      return true;
    }
    // The request was already answered, so it counts as handled even though the sender is not
    // recorded.
    if (remotes_.size() >= settings_.max_pairs) return true;
    IceCandidate c = IceCandidate::new_local(CandidateKind::PeerReflexive, src, 0);
    c.addr = src;
    c.priority = prio->value;
    remotes_.push_back(RemoteCandidate{c, false});
    ri = remotes_.size() - 1;
    events_.push_back(IceEvent{IceEvent::NewRemoteAddr{src}});
    pair_remote(*ri);
  } else if (!find_pair(src)) {
    pair_remote(*ri);
  }
  auto p = find_pair(src);
  if (!p) return true;
  CandidatePair& pair = pairs_[*p];
  if (msg.find<stun::UseCandidate>() && role_ == IceRole::Controlled) {
    if (pair.state == PairState::Succeeded) {
      nominate(*p);
    } else {
      // Our own check in this direction has not succeeded yet, so `on_check_success` finishes the
      // nomination later.
      pair.nominate_on_success = true;
    }
  }
  // Checks the path back towards the sender ahead of the normal order. Without remote credentials
  // no request could be signed.
  if (remote_) trigger(*p);
  return true;
}

// A reply must match an open check by transaction id, come from the address that was checked and
// carry the peer's signature. A reply that misses any of these returns false and leaves the check
// open, so the real answer can still arrive.
bool IceAgent::handle_response(Instant now, const SocketAddr& src, std::span<const std::uint8_t> datagram,
                               const StunMessage& msg) {
  auto it = std::find_if(checks_.begin(), checks_.end(), [&](const Check& c) { return c.id == msg.id; });
  if (it == checks_.end() || !remote_) return false;
  const std::size_t pi = it->pair;
  if (!(remotes_[pairs_[pi].remote].cand.addr == src)) return false;
  if (!verify_integrity(datagram, msg, stun_key(remote_->pwd))) return false;
  // Moved out before the erase, which would invalidate the iterator.
  const Check check = std::move(*it);
  checks_.erase(it);
  CandidatePair& pair = pairs_[pi];
  if (msg.cls == StunClass::Success) {
    on_check_success(now, pi, check);
    update_state();
    return true;
  }
  const auto* err = msg.find<stun::ErrorCode>();
  if (err && err->code == kRoleConflict) {
    // The peer kept its role: take the other one and check again.
    if (check.controlling == (role_ == IceRole::Controlling)) switch_role();
    // Must come before `trigger`, which ignores pairs that are in progress.
    if (pair.state != PairState::Succeeded) pair.state = PairState::Waiting;
    trigger(pi);
    return true;
  }
  if (pair.state == PairState::InProgress) pair.state = PairState::Failed;
  update_state();
  return true;
}

// Marks the pair as working, releases frozen pairs of the same foundation, reports the round trip
// and completes a nomination if one was under way.
void IceAgent::on_check_success(Instant now, std::size_t pi, const Check& check) {
  CandidatePair& pair = pairs_[pi];
  pair.state = PairState::Succeeded;
  const std::string foundation = locals_[pair.local].foundation + ":" + remotes_[pair.remote].cand.foundation;
  for (auto& q : pairs_)
    if (q.state == PairState::Frozen &&
        locals_[q.local].foundation + ":" + remotes_[q.remote].cand.foundation == foundation)
      q.state = PairState::Waiting;
  if (!first_success_) first_success_ = now;
  // After a repeat, the time of the last send is worked out from the deadline. Sent again at 1500
  // ms with a wait of 1000, the deadline is 2500, so an answer at 1540 counts as 40 ms.
  const Instant sent = check.retransmits == 0 ? check.first_sent : check.deadline - check.rto;
  events_.push_back(IceEvent{IceEvent::CheckAnswered{remotes_[pair.remote].cand.addr, now - sent, now}});
  if ((check.use_candidate && role_ == IceRole::Controlling) ||
      (pair.nominate_on_success && role_ == IceRole::Controlled))
    nominate(pi);
}

void IceAgent::nominate(std::size_t pi) {
  pairs_[pi].nominated = true;
  pairs_[pi].nominate_on_success = false;
  // The selection moves only to a pair of higher priority. The last condition repeats the event
  // for the current selection after `reset_pacing` has cleared the reported flag.
  if (!selected_ || pairs_[pi].priority > pairs_[*selected_].priority || !selection_reported_) {
    if (!selected_ || pairs_[pi].priority > pairs_[*selected_].priority) selected_ = pi;
    selection_reported_ = true;
    events_.push_back(IceEvent{IceEvent::Selected{remotes_[pairs_[*selected_].remote].cand.addr}});
  }
}

std::optional<SocketAddr> IceAgent::selected() const {
  if (!selected_) return std::nullopt;
  return remotes_[pairs_[*selected_].remote].cand.addr;
}

bool IceAgent::has_succeeded_pair(const SocketAddr& remote) const {
  auto p = find_pair(remote);
  return p && pairs_[*p].state == PairState::Succeeded;
}

bool IceAgent::is_pair_remote(const SocketAddr& remote) const { return find_pair(remote).has_value(); }

// Handing over empties the queue, so each datagram is given out once, in the order it was queued;
// `take_events` works alike.
std::vector<IceTransmit> IceAgent::take_transmits() { return std::exchange(transmits_, {}); }
std::vector<IceEvent> IceAgent::take_events() { return std::exchange(events_, {}); }

// Checks, triggers and the selection hold indexes into `pairs_`, so they must be cleared together
// with it. Candidates and credentials stay, ready for `form_pairs`.
void IceAgent::drop_pairs() {
  pairs_.clear();
  checks_.clear();
  triggered_.clear();
  selected_.reset();
  first_success_.reset();
}

// Indexes out of range and discarded remotes are skipped, so callers may pass lists made earlier.
void IceAgent::form_pairs(std::span<const std::size_t> locals, std::span<const std::size_t> remotes) {
  for (std::size_t l : locals)
    for (std::size_t r : remotes)
      if (l < locals_.size() && r < remotes_.size() && !remotes_[r].discarded) insert_pair(l, r);
}

// Destinations count as new again and fall under the budget, the next direct check may leave at
// once, and the next nomination is reported even if the selection stays the same.
void IceAgent::reset_pacing() {
  sent_to_.clear();
  last_direct_request_.reset();
  selection_reported_ = false;
}

}  // namespace kova_net
