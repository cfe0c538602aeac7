// The probe table of an ICE agent handle: padded size probes that learn how
// large a datagram each path carries, route probes that measure a route, the
// answers to both, and the budget that paces everything the agent sends.
//
// All of it is plain state changed under the handle's mutex; nothing here
// sends. Functions return or queue datagrams that the caller sends after
// releasing the mutex.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kova_net/path/packet_sink.hpp"
#include "kova_net/path_types.hpp"
#include "kova_net/relay_packet.hpp"
#include "kova_net/stun/stun_codec.hpp"

namespace kova_net {

using ProbeDuration = std::chrono::nanoseconds;

// Datagram sizes the size probes try, in order.
inline constexpr std::array<std::size_t, 3> kSizeProbeSizes{1280, 1400, 1452};
// Relay probes are smaller by what a relay leg adds to each datagram
// (kRelayOverhead).
inline constexpr double kProbeByteRate = 5120.0;   // bytes per second
inline constexpr double kProbePacketRate = 200.0;  // packets per second

// A connectivity check's request as the agent would send it on one pair.
struct CheckRequest {
  std::string username;  // "remote ufrag:local ufrag"
  std::uint32_t priority = 0;
  bool controlling = false;
  std::uint64_t tie_breaker = 0;
  std::string remote_pwd;  // the MESSAGE-INTEGRITY key
};

struct PendingProbe {
  PathAddr dest;
  std::vector<std::uint8_t> bytes;
  Instant sent;
  Instant deadline;
  ProbeDuration timeout{0};
  // The size this probe stands for; 0 for a route probe.
  std::uint64_t size = 0;
  bool retransmitted = false;
};

struct ProbeRecord {
  std::optional<ProbeDuration> rtt;
  bool failed = false;
};

struct LastAnswer {
  Instant sent;
  Instant answered;
};

// Byte and packet allowances refilled at their rates, capped at one second's
// worth, starting at a quarter of a second's worth. Charges may drive them
// negative; the counters only grow.
class ProbeBudget {
 public:
  void refill(Instant now);
  // Refills, then takes `bytes` and one packet.
  void charge(Instant now, std::size_t bytes);
  // Refills, then: still one packet and `bytes` left.
  bool holds(Instant now, std::size_t bytes);

  double byte_allowance() const { return bytes_; }
  double packet_allowance() const { return packets_; }
  std::uint64_t bytes_sent() const { return bytes_sent_; }
  std::uint64_t packets_sent() const { return packets_sent_; }

 private:
  double bytes_ = kProbeByteRate / 4;
  double packets_ = kProbePacketRate / 4;
  std::optional<Instant> last_refill_;
  std::uint64_t bytes_sent_ = 0;
  std::uint64_t packets_sent_ = 0;
};

// A datagram queued for the caller to send.
struct ProbeTransmit {
  PathAddr dest;
  std::vector<std::uint8_t> bytes;
};

struct ProbeTable {
  std::unordered_map<TransactionId, PendingProbe, TransactionIdHash> pending;
  std::unordered_map<PathAddr, ProbeRecord, PathAddrHash> records;
  std::unordered_map<PathAddr, LastAnswer, PathAddrHash> last_answers;
  std::unordered_map<PathAddr, std::uint64_t, PathAddrHash> largest_answered;
  std::unordered_set<PathAddr, PathAddrHash> size_probed;
  ProbeBudget budget;
};

// The check request's attributes, in the order they are sent. Probes never
// nominate, so there is no USE-CANDIDATE.
std::vector<StunAttr> check_attributes(const CheckRequest& check);

// The size probes of `dest`, once per destination: up to three Binding
// requests carrying the check's attributes, PADDING and MESSAGE-INTEGRITY,
// each registered as a pending probe. A size that the bare check does not fit
// into is skipped. The caller charges them to the budget when it sends them.
//
// Relay sizes (1253, 1373, 1425) are not multiples of 4, which no STUN message
// can be: those probes are padded up to the next multiple (1256, 1376, 1428)
// and registered under the nominal size.
std::vector<std::vector<std::uint8_t>> send_ice_probes(ProbeTable& table, const PathAddr& dest,
                                                       const CheckRequest& check, Instant now, ProbeDuration rto,
                                                       TransactionIdGen& ids);

// Registers a route probe: deadline now + 4 × `rto`, size 0, retransmitted
// flag set.
void send_stun_request(ProbeTable& table, const PathAddr& dest, const TransactionId& id,
                       std::vector<std::uint8_t> bytes, Instant now, ProbeDuration rto);

// One route probe to `dest`. `check` is the check request of the first
// succeeded pair to `dest`, or nullopt when there is none or the remote
// credentials are unknown. Nothing is queued (false) without a check, without
// a probe record, or with a failed one; otherwise the probe is registered,
// charged to the budget and appended to `out`.
bool probe_route(ProbeTable& table, Instant now, const PathAddr& dest, const std::optional<CheckRequest>& check,
                 ProbeDuration rto, TransactionIdGen& ids, std::vector<ProbeTransmit>& out);

// A response that may answer a pending probe: one sent to `src` with the
// message's id, whose MESSAGE-INTEGRITY verifies under `remote_pwd`. Then the
// probe is removed; a success response updates the destination's last answer
// (unless a later-sent probe already answered), its largest answered size for
// a size probe, and the RTT of its probe record when it has one. True when a
// probe was matched.
bool on_probe_answer(ProbeTable& table, Instant now, const PathAddr& src, std::span<const std::uint8_t> datagram,
                     const StunMessage& msg, std::string_view remote_pwd);

// The largest answered size-probe size to `dest`; 0 when none was answered.
std::uint64_t largest_answered_probe(const ProbeTable& table, const PathAddr& dest);

}  // namespace kova_net
