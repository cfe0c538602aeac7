#include "quic/path_keeper.hpp"

#include <algorithm>
#include <cstring>


namespace kova_net::quic::detail {
namespace {

// How long full-size checks of a peer's new address are given up in a row
// before one is left to fail, and how long after a move short packets go
// twice.
constexpr Tstamp kPatience = 2'000'000'000;
// A full-size check given up waits 2, 4 ... 64 probe timeouts before the
// next (see `retake_at_`): the wait doubles up to this many times.
constexpr unsigned kMaxCheckDoublings = 6;
// Packets at most this long (acknowledgements, path checks, small control
// frames; never media) go twice for a while after the peer moves.
constexpr std::size_t kRepeatedPacket = 128;

}  // namespace

// --- AddressBudget -------------------------------------------------------------

void AddressBudget::proven(const SocketAddr& a) {
  std::erase_if(unproven_, [&](const Unproven& u) { return u.addr == a; });
  std::erase(proven_, a);
  if (proven_.size() == kKept) proven_.erase(proven_.begin());
  proven_.push_back(a);
}

bool AddressBudget::is_proven(const SocketAddr& a) const {
  // Newest first: the peer's current address, for nearly every packet.
  return std::find(proven_.rbegin(), proven_.rend(), a) != proven_.rend();
}

AddressBudget::Unproven* AddressBudget::find(const SocketAddr& a) {
  auto it = std::find_if(unproven_.begin(), unproven_.end(), [&](const Unproven& u) { return u.addr == a; });
  return it == unproven_.end() ? nullptr : &*it;
}

void AddressBudget::received(const SocketAddr& from, std::size_t n) {
  if (is_proven(from)) return;
  Unproven* u = find(from);
  if (u == nullptr) {
    if (unproven_.size() == kKept) unproven_.erase(unproven_.begin());
    u = &unproven_.emplace_back(Unproven{from, 0, 0});
  }
  u->received += n;
}

bool AddressBudget::take(const SocketAddr& to, std::size_t n) {
  if (is_proven(to)) return true;
  Unproven* u = find(to);
  if (u == nullptr || u->sent + n > kFactor * u->received) return false;
  u->sent += n;
  return true;
}

// --- PathKeeper ------------------------------------------------------------------

PathKeeper::PathKeeper(const SocketAddr& remote, std::chrono::nanoseconds idle_timeout)
    : idle_timeout_(idle_timeout), validated_remote_(remote) {
  // The stack holds the handshake's address to the limit itself until the
  // handshake proves it, and nothing is added to what goes there before.
  budget_.proven(remote);
}

PathKeeper::Read PathKeeper::before_read(const SocketAddr& from, std::size_t size, Tstamp t, Tstamp pto) {
  budget_.received(from, size);
  if (t < repeat_until_ && size >= kFullDatagram) ack_alone_ = true;
  const bool short_one = size < kFullDatagram;
  if (kept_back_ && from != *moved_to_) kept_back_ = false;  // the peer is elsewhere
  // A datagram of the peer's from `moved_to_` is read as from `left_remote_`,
  // where the stack then stays, or goes back giving its check up; the host
  // goes on sending to `moved_to_`.
  auto kept = [&] { return Read{*left_remote_, true, left_remote_, moved_to_}; };
  if (kept_back_ && t < retake_at_) return kept();
  if (!kept_back_ && hand_back(t, pto) && from == *moved_to_ && short_one) {
    if (giving_up_since_ == 0) giving_up_since_ = t;
    given_up_ = std::min(given_up_ + 1, kMaxCheckDoublings);
    retake_at_ = t + (pto << given_up_);
    return kept();
  }
  // The stack takes the address a datagram came from up, a kept back
  // `moved_to_` included, checking it afresh.
  return Read{from, false, std::nullopt, std::nullopt};
}

void PathKeeper::after_read(const Read& r, const SocketAddr& before, const SocketAddr& after, Tstamp t) {
  if (after != before) {
    // An address other than the two of a check being given up is a move
    // of the peer's own: its checks start with patience afresh.
    if (after != left_remote_ && after != moved_to_) {
      giving_up_since_ = 0;
      given_up_ = 0;
    }
    kept_back_ = false;
    left_remote_ = before;
    moved_to_ = after;
    repeat_until_ = t + kPatience;
    first_check_short_.reset();
    full_check_since_ = 0;
    failed_check_since_ = 0;
  }
  if (r.kept_back) {
    left_remote_ = r.left;
    moved_to_ = r.moved;
    kept_back_ = true;
  }
}

bool PathKeeper::validated(const SocketAddr& r, Tstamp t) {
  budget_.proven(r);
  if (moved_to_ && r == *moved_to_) {
    if (full_check_since_ == 0 && first_check_short_.value_or(false)) {
      full_check_since_ = t;
    } else {
      // The check passed at full size: the address is the peer's. An answer
      // that comes after the check was given up for failed passes it too,
      // and the wait for the peer ends with it.
      full_check_since_ = 0;
      giving_up_since_ = 0;
      given_up_ = 0;
      failed_check_since_ = 0;
    }
  }
  if (r == validated_remote_) return false;
  validated_remote_ = r;
  return true;
}

bool PathKeeper::patient(Tstamp t) const { return giving_up_since_ == 0 || t < giving_up_since_ + kPatience; }

bool PathKeeper::hand_back(Tstamp t, Tstamp pto) const {
  if (!left_remote_) return false;
  if (failed_check_since_ != 0) return true;
  return full_check_since_ != 0 && patient(t) && t >= full_check_since_ + pto;
}

Tstamp PathKeeper::failed_check_deadline() const {
  return failed_check_since_ + static_cast<Tstamp>(idle_timeout_.count());
}

SocketAddr PathKeeper::destination(const SocketAddr& path) const {
  return kept_back_ && path == *left_remote_ ? *moved_to_ : path;
}

bool PathKeeper::check_failed(Tstamp t) {
  if (!left_remote_ || !patient(t)) return false;
  failed_check_since_ = t;
  return true;
}

bool PathKeeper::sent(std::span<const std::uint8_t> packet, const SocketAddr& path, Ecn ecn, Tstamp t) {
  const SocketAddr to = destination(path);
  if (!budget_.take(to, packet.size())) return false;
  if (moved_to_ && !first_check_short_ && path == *moved_to_) {
    // The first packet to a new address is the stack's check of it.
    first_check_short_ = packet.size() < kFullDatagram;
  }
  if (packet.size() <= kRepeatedPacket && t < repeat_until_ && budget_.is_proven(to)) {
    repeat_ = copy_of(packet, path, ecn);
  }
  return true;
}

void PathKeeper::acknowledged_alone(std::span<const std::uint8_t> packet, const SocketAddr& path, Ecn ecn,
                                    Tstamp t, Tstamp pto) {
  if (packet.size() > kRepeatedPacket || !budget_.is_proven(destination(path))) return;
  echo_ = copy_of(packet, path, ecn);
  echo_at_ = t + pto;
  echoes_left_ = 2;
}

void PathKeeper::padded(std::span<const std::uint8_t> packet, const SocketAddr& path, Ecn ecn) {
  if (repeat_ || !budget_.is_proven(destination(path))) return;
  repeat_ = copy_of(packet, path, ecn);
}

std::size_t PathKeeper::write_copy(std::span<std::uint8_t> out, Tstamp t, Tstamp pto, SocketAddr* to, Ecn* ecn) {
  if (repeat_) {
    const Copy c = std::move(*repeat_);
    repeat_.reset();
    if (out.size() >= c.bytes.size() && budget_.take(c.to, c.bytes.size())) return put(c, out, to, ecn);
  }
  if (echo_ && !budget_.is_proven(echo_->to)) echo_.reset();
  if (echo_ && t >= echo_at_ && out.size() >= echo_->bytes.size() && budget_.take(echo_->to, echo_->bytes.size())) {
    const std::size_t len = put(*echo_, out, to, ecn);
    if (--echoes_left_ == 0) {
      echo_.reset();
    } else {
      echo_at_ = t + 2 * pto;
    }
    return len;
  }
  return 0;
}

PathKeeper::Copy PathKeeper::copy_of(std::span<const std::uint8_t> packet, const SocketAddr& path, Ecn ecn) const {
  return Copy{std::vector<std::uint8_t>(packet.begin(), packet.end()), destination(path), ecn};
}

std::size_t PathKeeper::put(const Copy& c, std::span<std::uint8_t> out, SocketAddr* to, Ecn* ecn) const {
  std::copy(c.bytes.begin(), c.bytes.end(), out.begin());
  if (to != nullptr) *to = c.to;
  if (ecn != nullptr) *ecn = c.ecn;
  return c.bytes.size();
}

}  // namespace kova_net::quic::detail
