// The attempt registry's upgrade handle and the ICE restart.

#include "kova_net/attempt/upgrade.hpp"

#include <limits>

#include "kova_net/endpoint/endpoint.hpp"
#include "kova_net/host_addrs.hpp"
#include "kova_net/ice/ice_handle.hpp"

namespace kova_net {

namespace {

ConnectError cancelled() { return ConnectError{ConnectError::Cancelled{}}; }

// The number may be outdated as soon as it is returned, which is why `replace_agent` is given the
// generation to check again.
std::uint32_t generation_of(AttemptEntry& e) {
  return e.ice->with([](IceHandleState& s) { return s.generation; });
}

// Relay-only mode offers no local candidates. Otherwise the list is cut from the end, and since it
// runs host, mapped, server-reflexive, the server-reflexive ones are lost first.
std::vector<IceCandidate> local_candidates(EndpointState& st) {
  if (ice::relay_only() || !st.local) return {};
  auto list = st.local->current_candidates();
  if (list.size() > kMaxSignalledCandidates) list.resize(kMaxSignalledCandidates);
  return list;
}

}  // namespace

// True means that the new agent is in place and the driver was told, as far as its queue had room.
// False leaves the previous agent running.
bool restart_ice(AttemptEntry& entry, std::uint32_t generation, std::span<const IceCandidate> locals) {
  // Built outside every lock: two racing restarts may both build one, and
  // the generation check in `replace_agent` keeps only the newest.
  auto agent = ice::new_agent(locals, entry.controlling, ice::relay_only());
  if (!agent) return false;
  if (!entry.ice->replace_agent(std::move(*agent), generation)) return false;
  // A driver that has ended no longer needs to know.
  (void)entry.events.try_send(AttemptEvent{AttemptEvent::IceRestarted{}});
  return true;
}

// Looks the attempt up on each call, since the handle holds just the id. A removed attempt gives
// null, which callers report as cancelled.
std::shared_ptr<AttemptEntry> UpgradeHandle::entry() const { return state_ ? state_->attempts.find(id_) : nullptr; }

// Returns the credentials and candidates for the generation to signal next. With the agent at 3
// and `local_generation` at 3, generation 3 was already handed out, so it restarts as 4. With
// `local_generation` at 2 it hands out 3 without a restart.
std::expected<UpgradeParams, ConnectError> UpgradeHandle::local_upgrade_params_now() {
  auto e = entry();
  if (!e) return std::unexpected(cancelled());
  const std::uint32_t g = generation_of(*e);
  std::uint32_t next = g;
  bool restart = false;
  {
    std::lock_guard lock(e->generation_m);
    // The viewer already moved to a newer generation: hand out that one.
    if (e->local_generation >= g && g < std::numeric_limits<std::uint32_t>::max()) {
      next = g + 1;
      restart = true;
    }
  }
  if (restart) (void)restart_ice(*e, next, local_candidates(*state_));
  {
    std::lock_guard lock(e->generation_m);
    e->local_generation = next;
  }
  // Credentials and waiting datagrams are taken in a single visit, so both belong to the same
  // agent even if another restart follows. Sending happens afterwards, outside that visit.
  auto [creds, transmits] =
      e->ice->with([](IceHandleState& s) { return std::pair(s.agent.local_credentials(), s.take_transmits()); });
  e->ice->send(transmits);
  UpgradeParams out;
  out.generation = next;
  out.ufrag = std::move(creds.ufrag);
  out.pwd = std::move(creds.pwd);
  const auto locals = local_candidates(*state_);
  out.candidates = attempt::local_wire_candidates(locals);
  return out;
}

// With the agent at generation 3, inputs numbered 0 or 2 succeed without effect, 3 feeds the
// current agent, and 4 restarts ICE first. Credentials are queued ahead of the candidates.
std::expected<void, ConnectError> UpgradeHandle::apply_remote_candidates_now(const RemoteUpgrade& input) {
  auto e = entry();
  if (!e) return std::unexpected(cancelled());
  const std::uint32_t g = generation_of(*e);
  // Unnumbered or stale: a message of an older generation.
  if (input.generation == 0 || input.generation < g) return {};
  if (input.generation > g) (void)restart_ice(*e, input.generation, local_candidates(*state_));
  if (input.credentials) {
    if (!valid_remote_credentials(input.credentials->ufrag, input.credentials->pwd))
      return std::unexpected(ConnectError{ConnectError::Other{"bad ICE credentials"}});
    (void)e->events.try_send(
        AttemptEvent{AttemptEvent::RemoteCredentials{input.credentials->ufrag, input.credentials->pwd}});
  }
  std::vector<IceCandidate> records;
  // A candidate that does not parse is skipped and the rest still go through.
  for (const auto& c : input.candidates)
    if (auto r = attempt::candidate_from_wire(c)) records.push_back(std::move(*r));
  (void)e->events.try_send(AttemptEvent{AttemptEvent::RemoteCandidates{std::move(records)}});
  return {};
}

boost::asio::awaitable<std::expected<UpgradeParams, ConnectError>> UpgradeHandle::local_upgrade_params() {
  co_return local_upgrade_params_now();
}

boost::asio::awaitable<std::expected<void, ConnectError>> UpgradeHandle::apply_remote_candidates(RemoteUpgrade input) {
  co_return apply_remote_candidates_now(input);
}

// The handle stores the state and the id rather than the entry, so it does not keep a finished
// attempt alive. Null means no state or no such attempt.
std::shared_ptr<UpgradeHandle> AttemptRegistry::upgrade_handle(const std::shared_ptr<EndpointState>& state,
                                                               const AttemptId& id) {
  if (!state) return nullptr;
  return state->attempts.with_entry(
      id, [&](AttemptEntry* e) { return e ? std::make_shared<UpgradeHandle>(state, id) : nullptr; });
}

std::shared_ptr<UpgradeHandle> AttemptRegistry::upgrade_handle(const std::weak_ptr<EndpointState>& state,
                                                               const AttemptId& id) {
  return upgrade_handle(state.lock(), id);
}

}  // namespace kova_net
