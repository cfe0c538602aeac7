/*
 * Builds signed STUN checks for network paths and records in a ProbeTable which are pending and
 * what their answers showed. Encoded datagrams go back to the caller, which has to send them.
 * Requests enter the pending map under their transaction id, and on_probe_answer uses that id to
 * turn a verified answer into a round-trip time and a largest size that got through. ProbeBudget
 * meters the traffic in bytes and packets.
 */
#include "kova_net/stun/stun_probe.hpp"

#include <algorithm>

namespace kova_net {

namespace {

double seconds(Instant from, Instant to) { return std::chrono::duration<double>(to - from).count(); }

}  // namespace

// Adds credit for the time passed, capped at one second's worth of each rate; half a second adds
// half the rate. The first call only starts the clock, and a `now` that is not later changes
// nothing.
void ProbeBudget::refill(Instant now) {
  if (last_refill_ && now > *last_refill_) {
    const double dt = seconds(*last_refill_, now);
    bytes_ = std::min(bytes_ + kProbeByteRate * dt, kProbeByteRate);
    packets_ = std::min(packets_ + kProbePacketRate * dt, kProbePacketRate);
  }
  if (!last_refill_ || now > *last_refill_) last_refill_ = now;
}

// Takes the cost without asking whether it is covered. The balance may go below zero, and later
// refills must make that up before holds returns true.
void ProbeBudget::charge(Instant now, std::size_t bytes) {
  refill(now);
  bytes_ -= static_cast<double>(bytes);
  packets_ -= 1.0;
  bytes_sent_ += bytes;
  packets_sent_ += 1;
}

// Reserves nothing: a caller that goes on to send still has to call charge.
bool ProbeBudget::holds(Instant now, std::size_t bytes) {
  refill(now);
  return packets_ >= 1.0 && bytes_ >= static_cast<double>(bytes);
}

std::vector<StunAttr> check_attributes(const CheckRequest& check) {
  std::vector<StunAttr> attrs;
  attrs.reserve(4);
  attrs.emplace_back(stun::Username{check.username});
  attrs.emplace_back(stun::Priority{check.priority});
  if (check.controlling)
    attrs.emplace_back(stun::IceControlling{check.tie_breaker});
  else
    attrs.emplace_back(stun::IceControlled{check.tie_breaker});
  return attrs;
}

// Sends one padded request per usable size, once per destination: the insert into size_probed
// turns later calls away.
std::vector<std::vector<std::uint8_t>> send_ice_probes(ProbeTable& table, const PathAddr& dest,
                                                       const CheckRequest& check, Instant now, ProbeDuration rto,
                                                       TransactionIdGen& ids) {
  std::vector<std::vector<std::uint8_t>> out;
  if (!table.size_probed.insert(dest).second) return out;

  std::vector<StunAttr> attrs = check_attributes(check);
  StunEncodeOptions options;
  options.integrity_key = stun_key(check.remote_pwd);
  // Encoded only to measure the size without padding; it is never sent.
  auto bare = encode_stun(StunClass::Request, ids.next(), attrs, options);
  if (!bare) return out;
  const std::size_t base = bare->size();

  // Must stay the last attribute, as the loop resizes it through attrs.back().
  attrs.emplace_back(stun::Padding{0});
  for (std::size_t nominal : kSizeProbeSizes) {
    const std::size_t size = dest.is_relay() ? nominal - kRelayOverhead : nominal;
    if (size < base + 4) continue;
    // The datagram is the size rounded up to STUN's 4-byte alignment.
    const std::size_t wire = (size + 3) & ~std::size_t{3};
    // The 4 is the padding attribute's own header. With a base of 100 and a size of 1201, wire is
    // 1204 and the padding 1100.
    std::get<stun::Padding>(attrs.back()).length = wire - base - 4;
    const TransactionId id = ids.next();
    auto bytes = encode_stun(StunClass::Request, id, attrs, options);
    if (!bytes) continue;
    table.pending.insert_or_assign(id, PendingProbe{dest, *bytes, now, now + rto, rto, size, false});
    out.push_back(std::move(*bytes));
  }
  return out;
}

// Only records the request. Size 0 keeps its answer out of largest_answered.
void send_stun_request(ProbeTable& table, const PathAddr& dest, const TransactionId& id,
                       std::vector<std::uint8_t> bytes, Instant now, ProbeDuration rto) {
  table.pending.insert_or_assign(id, PendingProbe{dest, std::move(bytes), now, now + 4 * rto, rto, 0, true});
}

bool probe_route(ProbeTable& table, Instant now, const PathAddr& dest, const std::optional<CheckRequest>& check,
                 ProbeDuration rto, TransactionIdGen& ids, std::vector<ProbeTransmit>& out) {
  if (!check) return false;
  auto rec = table.records.find(dest);
  if (rec == table.records.end() || rec->second.failed) return false;
  StunEncodeOptions options;
  options.integrity_key = stun_key(check->remote_pwd);
  const TransactionId id = ids.next();
  auto bytes = encode_stun(StunClass::Request, id, check_attributes(*check), options);
  if (!bytes) return false;
  table.budget.charge(now, bytes->size());
  // The table gets a copy first, because the next line moves the bytes out.
  send_stun_request(table, dest, id, *bytes, now, rto);
  out.push_back(ProbeTransmit{dest, std::move(*bytes)});
  return true;
}

// Returns true once the datagram has settled a pending probe, even with an error response. Id,
// source and MAC are checked before the erase, so a mismatch leaves the probe pending.
bool on_probe_answer(ProbeTable& table, Instant now, const PathAddr& src, std::span<const std::uint8_t> datagram,
                     const StunMessage& msg, std::string_view remote_pwd) {
  if (msg.cls == StunClass::Request || msg.cls == StunClass::Indication) return false;
  auto it = table.pending.find(msg.id);
  if (it == table.pending.end() || !(it->second.dest == src)) return false;
  if (!verify_integrity(datagram, msg, stun_key(remote_pwd))) return false;
  const PendingProbe probe = std::move(it->second);
  table.pending.erase(it);
  if (msg.cls != StunClass::Success) return true;

  auto [last, fresh] = table.last_answers.try_emplace(src, LastAnswer{probe.sent, now});
  // Answers can arrive out of order: one to a probe sent at 10 does not replace one to a probe
  // sent at 20.
  if (!fresh && probe.sent >= last->second.sent) last->second = LastAnswer{probe.sent, now};
  if (probe.size > 0) {
    std::uint64_t& largest = table.largest_answered[src];
    largest = std::max(largest, probe.size);
  }
  if (auto rec = table.records.find(src); rec != table.records.end() && !rec->second.failed)
    rec->second.rtt = now - probe.sent;
  return true;
}

// Zero means no sized probe was answered, as only sizes above zero are stored.
std::uint64_t largest_answered_probe(const ProbeTable& table, const PathAddr& dest) {
  auto it = table.largest_answered.find(dest);
  return it == table.largest_answered.end() ? 0 : it->second;
}

}  // namespace kova_net
