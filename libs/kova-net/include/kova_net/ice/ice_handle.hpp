// `IceAgentHandle`: one attempt's ICE agent behind a mutex, shared by the
// attempt, its driver and the path receiver, with the probe table, the
// addresses the agent has heard from and the datagrams it wants sent.
//
// Everything in `IceHandleState` is read and changed under the mutex
// (`with`). Datagrams are taken out under it and sent after it is released
// (`send`), and waiters are woken last, so nothing does I/O under the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kova_net/ice/ice_agent.hpp"
#include "kova_net/path/packet_sink.hpp"
#include "kova_net/path_types.hpp"
#include "kova_net/random.hpp"
#include "kova_net/stun/stun_probe.hpp"
#include "kova_rt/watch.hpp"

namespace kova_net {

class PathSocket;

// What route liveness drains from the handle.
struct IceHandleEvent {
  enum class Kind : std::uint8_t {
    NewSender,      // a check came from an address not seen before
    RouteAnswered,  // a probe record was created, or renewed after failing
    Selected,       // the agent selected a pair to this address
  };
  Kind kind;
  PathAddr addr;
  friend bool operator==(const IceHandleEvent&, const IceHandleEvent&) = default;
};

using PathAddrSet = std::unordered_set<PathAddr, PathAddrHash>;

struct IceHandleState {
  IceHandleState(IceAgent a, std::uint64_t probe_id_seed);
  IceHandleState(const IceHandleState&) = delete;
  IceHandleState& operator=(const IceHandleState&) = delete;

  IceAgent agent;
  std::uint32_t generation = 0;
  ProbeTable probes;
  // Remote addresses that sent the agent a check.
  PathAddrSet seen;
  // The relay pseudo-candidate was added to this agent.
  bool relay_added = false;
  std::vector<ProbeTransmit> transmits;
  // A copy of the agent's remote credentials, for answers to our probes.
  std::optional<IceCredentials> remote_creds;
  // Senders of checks that came before the remote credentials, in order.
  std::vector<PathAddr> early_senders;
  // When the next liveness tick must let the agent handle a timeout.
  std::optional<Instant> wake_at;
  // Addresses of signalled remote candidates, and every remote address the
  // attempt knows of.
  PathAddrSet remote_candidate_addrs;
  PathAddrSet known_remotes;
  std::vector<IceHandleEvent> events;
  // When a check of ours to each address was last answered.
  std::unordered_map<PathAddr, Instant, PathAddrHash> check_answered;
  TransactionIdGen probe_ids;

  // Moves the agent's datagrams and events into the handle's queues,
  // creating or renewing probe records for answered checks.
  void collect();
  std::vector<ProbeTransmit> take_transmits();
};

class IceAgentHandle final : public PacketSink {
 public:
  // `socket` may be null: datagrams are then dropped (fuzzing, unit tests
  // that read the queues themselves).
  IceAgentHandle(IceAgent agent, std::shared_ptr<PathSocket> socket, ConnId conn, std::uint64_t probe_id_seed);

  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(m_);
    return std::forward<F>(f)(state_);
  }

  // Sends datagrams taken out under the mutex through the path table.
  void send(std::span<const ProbeTransmit> transmits);
  // Wakes every task waiting for agent progress.
  void wake();
  // A receiver of the progress counter; it changes after every wake.
  kova_rt::watch::Receiver<std::uint64_t> progress() const;

  // Swaps in a newer agent (an ICE restart) when `generation` is above the
  // stored one; false leaves the current agent.
  bool replace_agent(IceAgent agent, std::uint32_t generation);

  // The receive path's entry: one datagram of the connection that may be
  // STUN. True when the agent (or the probe table) consumed it.
  bool drive_ice_agent(Instant now, const PathAddr& src, std::span<const std::uint8_t> bytes);
  bool offer(Instant now, const PathAddr& src, std::span<const std::uint8_t> bytes) override {
    return drive_ice_agent(now, src, bytes);
  }

  ConnId conn() const { return conn_; }

 private:
  std::mutex m_;
  IceHandleState state_;
  std::shared_ptr<PathSocket> socket_;
  ConnId conn_;
  kova_rt::watch::Sender<std::uint64_t> progress_;
};

namespace ice {

// On when the value is set, not empty and not exactly "0".
bool relay_only_setting(const char* value);
// `KOVA_NET_RELAY_ONLY`, read once per process.
bool relay_only();

// A new agent: fresh credentials (failing when the entropy source does), a
// fresh tie-breaker, the role and settings, and the first 32 local
// candidates unless `relay_only`.
[[nodiscard]] std::expected<IceAgent, RandomError> new_agent(std::span<const IceCandidate> locals, bool controlling,
                                                             bool relay_only, RandomSource& source = os_random(),
                                                             const IceAgentSettings& settings = {});

// Adds the relay pseudo-candidate pair once per agent and runs one step so
// the first check over the relay leaves at once.
void add_relay_candidate(IceHandleState& s, Instant now);

std::uint64_t largest_answered_probe(const IceHandleState& s, const PathAddr& dest);
// Inserts into the signalled remote addresses; false when already there.
bool insert_seen_addr(IceHandleState& s, const PathAddr& addr);
// Inserts into `set`; false when already there.
bool insert_probed(PathAddrSet& set, const PathAddr& addr);

// The viewer's credentials (already checked): given to the agent when new,
// then the early senders are paired (and the relay when it was added).
void apply_remote_credentials(IceHandleState& s, const IceCredentials& creds, Instant now);
// Signalled remote candidates: relay records and the relay address are
// skipped, as are duplicates and those over the agent's limit.
void apply_remote_candidates(IceHandleState& s, std::span<const IceCandidate> records, Instant now);
void apply_local_candidates(IceHandleState& s, std::span<const IceCandidate> records);

// One route probe to `dest` over its first succeeded pair; false when none
// was queued.
bool probe_route(IceHandleState& s, Instant now, const PathAddr& dest);
// The agent's timers as route liveness runs them: a due agent timeout (or a
// due scheduled wake-up) is handled with the probe budget applied to first
// requests.
void run_timers(IceHandleState& s, Instant now);
// Drops every pair and forms them again from the candidates, with the
// agent's pacing forgotten, so a direct route can be found again.
void recreate_pairs(IceHandleState& s, Instant now);
// The earliest of the agent's timeout, the pending probes' deadlines and the
// scheduled wake-up.
std::optional<Instant> next_deadline(const IceHandleState& s);

}  // namespace ice

}  // namespace kova_net
