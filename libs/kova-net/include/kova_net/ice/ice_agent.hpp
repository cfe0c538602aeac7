// `IceAgent`: a full ICE agent for one data stream with one component, with
// no input or output of its own. Datagrams, candidates and the time go in;
// datagrams to send, events and the next wake-up come out.
//
// Every local candidate shares one socket (the daemon's UDP port), and the
// relay leg is one more address to the agent ([100::de5c]:9). So two pairs
// with the same remote address are redundant: the agent keeps one pair per
// remote address, with the highest-priority local candidate of its family.
//
// The agent may carry the owner's probe table (`attach_probes`): then every
// datagram it hands out is charged to the probe budget, a gated poll sends a
// Binding request to a destination it never sent to only while the budget
// holds it, and each step sends the size probes of the selected address and
// of a working relay pair.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kova_net/ice_candidate.hpp"
#include "kova_net/ice/ice_credentials.hpp"
#include "kova_net/path/packet_sink.hpp"
#include "kova_net/stun/stun_codec.hpp"
#include "kova_net/stun/stun_probe.hpp"

namespace kova_net {

// The relay leg as the agent sees it: discard prefix 100::/64, port 9.
SocketAddr relay_ice_addr();
PathAddr path_addr_of(const SocketAddr& agent_addr);
SocketAddr agent_addr_of(const PathAddr& addr);

struct IceAgentSettings {
  std::chrono::nanoseconds pacing{std::chrono::milliseconds(50)};         // at least 5 ms
  std::chrono::nanoseconds initial_rto{std::chrono::milliseconds(500)};   // at least 100 ms
  std::chrono::nanoseconds max_rto{std::chrono::milliseconds(2500)};      // at least the initial one
  std::size_t max_remote_candidates = 32;
  std::size_t max_pairs = 100;
  std::uint32_t max_retransmits = 5;
  double probe_byte_rate = kProbeByteRate;
  double probe_packet_rate = kProbePacketRate;
  bool size_probing = true;

  // The settings with every value raised to its floor.
  IceAgentSettings clamped() const;
};

enum class IceRole : std::uint8_t { Controlled, Controlling };

enum class IceConnectionState : std::uint8_t {
  New = 0,
  Checking = 1,
  Connected = 2,
  Completed = 3,
  Failed = 4,
};
std::string_view to_string(IceConnectionState s);

enum class PairState : std::uint8_t { Frozen, Waiting, InProgress, Succeeded, Failed };

struct CandidatePair {
  std::size_t local = 0;   // index into local_candidates()
  std::size_t remote = 0;  // index into remote_candidates()
  std::uint64_t priority = 0;
  PairState state = PairState::Frozen;
  bool nominated = false;
  // The peer asked to nominate it before our check succeeded.
  bool nominate_on_success = false;
};

struct RemoteCandidate {
  IceCandidate cand;
  bool discarded = false;
};

// What the agent reports to its owner.
struct IceEvent {
  // A Binding request came from an address the agent had no candidate for.
  struct NewRemoteAddr {
    SocketAddr addr;
  };
  // Our check to `addr` was answered from it, at `at`.
  struct CheckAnswered {
    SocketAddr addr;
    std::chrono::nanoseconds rtt{0};
    Instant at{};
  };
  // The pair to `addr` is nominated and now the selected one.
  struct Selected {
    SocketAddr addr;
  };
  struct StateChanged {
    IceConnectionState state;
    std::string reason;
  };
  std::variant<NewRemoteAddr, CheckAnswered, Selected, StateChanged> value;
};

struct IceTransmit {
  SocketAddr dest;
  std::vector<std::uint8_t> bytes;
};

// Whether a poll applies the probe budget to first Binding requests.
enum class PollGate : std::uint8_t { Open, Budgeted };

class IceAgent {
 public:
  IceAgent(IceCredentials local, std::uint64_t tie_breaker, bool controlling, IceAgentSettings settings,
           std::uint64_t id_seed);

  const IceCredentials& local_credentials() const { return local_; }
  const std::optional<IceCredentials>& remote_credentials() const { return remote_; }
  std::uint64_t tie_breaker() const { return tie_breaker_; }
  IceRole role() const { return role_; }
  const IceAgentSettings& settings() const { return settings_; }
  IceConnectionState state() const { return state_; }

  // The probe table that budgets and size probes use; not owned, may be null.
  void attach_probes(ProbeTable* probes) { probes_ = probes; }

  void set_remote_credentials(IceCredentials remote);
  // Local candidates beyond 32 are ignored; false then.
  bool add_local_candidate(const IceCandidate& c);
  // False when the remote limit is reached or the address is already known.
  bool add_remote_candidate(const IceCandidate& c);
  // Pairs an address that sent us a check before the remote credentials were
  // known, as a peer-reflexive remote candidate, and triggers a check to it.
  void pair_remote_addr(const SocketAddr& addr);

  // A decoded STUN message from `src`. True when the agent took it: a check
  // with our credentials, or an answer to one of our checks.
  bool handle_message(Instant now, const SocketAddr& src, std::span<const std::uint8_t> datagram,
                      const StunMessage& msg);
  // Retransmissions, failures, the paced next check and nomination.
  void handle_timeout(Instant now, PollGate gate = PollGate::Open);
  // The same as an ungated timeout: what is due leaves now.
  void step(Instant now) { handle_timeout(now, PollGate::Open); }
  std::optional<Instant> next_timeout() const;

  std::vector<IceTransmit> take_transmits();
  std::vector<IceEvent> take_events();

  const std::vector<IceCandidate>& local_candidates() const { return locals_; }
  const std::vector<RemoteCandidate>& remote_candidates() const { return remotes_; }
  const std::vector<CandidatePair>& pairs() const { return pairs_; }
  // The remote address of the selected pair.
  std::optional<SocketAddr> selected() const;
  bool has_succeeded_pair(const SocketAddr& remote) const;
  bool is_pair_remote(const SocketAddr& remote) const;
  // The check request our pair to `remote` sends (for probes), or nullopt
  // when there is no such pair or the remote credentials are unknown.
  std::optional<CheckRequest> check_request(const SocketAddr& remote) const;

  // Pair recreation while a connection runs over the relay.
  void drop_pairs();
  void form_pairs(std::span<const std::size_t> locals, std::span<const std::size_t> remotes);
  void set_state(IceConnectionState s, std::string_view reason);
  // Forgets who was sent to, the last direct request instant and that the
  // selection was reported, so destinations are paced and reported anew.
  void reset_pacing();
  const std::unordered_set<SocketAddr, SocketAddrHash>& sent_to() const { return sent_to_; }

 private:
  struct Check {
    std::size_t pair = 0;
    TransactionId id;
    std::vector<std::uint8_t> bytes;
    Instant first_sent;
    Instant deadline;
    std::chrono::nanoseconds rto{0};
    std::uint32_t retransmits = 0;
    bool use_candidate = false;
    bool controlling = false;  // the role the request claimed
  };

  std::uint32_t local_priority_for(const IceCandidate& local) const;
  std::uint64_t pair_priority(std::uint32_t local_prio, std::uint32_t remote_prio) const;
  std::optional<std::size_t> find_pair(const SocketAddr& remote) const;
  std::optional<std::size_t> find_remote(const SocketAddr& addr) const;
  void pair_remote(std::size_t remote);
  void insert_pair(std::size_t local, std::size_t remote);
  void reprioritise();
  void trigger(std::size_t pair);
  bool start_check(Instant now, std::size_t pair, PollGate gate, bool use_candidate);
  bool handle_request(Instant now, const SocketAddr& src, std::span<const std::uint8_t> datagram,
                      const StunMessage& msg);
  bool handle_response(Instant now, const SocketAddr& src, std::span<const std::uint8_t> datagram,
                       const StunMessage& msg);
  void on_check_success(Instant now, std::size_t pair, const Check& check);
  void nominate(std::size_t pair);
  void pick_nomination(Instant now);
  void size_probes(Instant now);
  void update_state();
  void switch_role();
  void push(const SocketAddr& dest, std::vector<std::uint8_t> bytes, Instant now);
  void respond(Instant now, const SocketAddr& src, const StunMessage& req);
  void respond_conflict(Instant now, const SocketAddr& src, const StunMessage& req);
  bool is_direct(const SocketAddr& a) const;

  IceCredentials local_;
  std::optional<IceCredentials> remote_;
  std::uint64_t tie_breaker_;
  IceRole role_;
  IceAgentSettings settings_;
  TransactionIdGen ids_;
  ProbeTable* probes_ = nullptr;

  std::vector<IceCandidate> locals_;
  std::vector<RemoteCandidate> remotes_;
  std::vector<CandidatePair> pairs_;
  std::vector<std::size_t> triggered_;
  std::vector<Check> checks_;
  // A sender of requests that arrived before the remote credentials: its
  // priority, and whether one of them asked to nominate (USE-CANDIDATE), which
  // the pair formed for it later must honour.
  struct EarlySender {
    std::uint32_t priority = 0;
    bool nominate = false;
  };
  std::unordered_map<SocketAddr, EarlySender, SocketAddrHash> early_;
  std::optional<std::size_t> selected_;
  std::optional<Instant> first_success_;
  IceConnectionState state_ = IceConnectionState::New;

  std::vector<IceTransmit> transmits_;
  std::vector<IceEvent> events_;
  std::unordered_set<SocketAddr, SocketAddrHash> sent_to_;
  std::optional<Instant> last_direct_request_;
  bool selection_reported_ = false;
};

}  // namespace kova_net
