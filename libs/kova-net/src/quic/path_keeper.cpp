#include "quic/path_keeper.hpp"

#include <algorithm>
#include <cstring>

#include "os_sockaddr.hpp"

namespace kova_net::quic::detail {
namespace {

// How long full-size checks of a peer's new address are given up in a row
// before one is left to fail, and how long after a move short packets go
// twice.
constexpr ngtcp2_tstamp kPatience = 2 * NGTCP2_SECONDS;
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
  return std::find(proven_.begin(), proven_.end(), a) != proven_.end();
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

void PathKeeper::attach(ngtcp2_conn* conn, const ngtcp2_addr& local) {
  conn_ = conn;
  local_ = local;
}

int PathKeeper::read(std::span<const std::uint8_t> datagram, const SocketAddr& from, Ecn ecn, ngtcp2_tstamp t) {
  budget_.received(from, datagram.size());
  if (t < repeat_until_ && datagram.size() >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) ack_alone_ = true;
  const bool short_one = datagram.size() < NGTCP2_MAX_UDP_PAYLOAD_SIZE;
  if (kept_back_ && from != *moved_to_) kept_back_ = false;  // the peer is elsewhere
  if (kept_back_ && t < retake_at_) return read_kept_back(datagram, ecn, t);
  if (!kept_back_ && hand_back(t) && from == *moved_to_ && short_one) {
    if (giving_up_since_ == 0) giving_up_since_ = t;
    given_up_ = std::min(given_up_ + 1, kMaxCheckDoublings);
    retake_at_ = t + (ngtcp2_conn_get_pto(conn_) << given_up_);
    return read_kept_back(datagram, ecn, t);
  }
  // The stack takes the address a datagram came from up, a kept back
  // `moved_to_` included, checking it afresh.
  return read_as(datagram, from, ecn, t);
}

// Hands one datagram to the stack as from `from`, and notes when the stack
// moves to another address of the peer.
int PathKeeper::read_as(std::span<const std::uint8_t> datagram, const SocketAddr& from, Ecn ecn, ngtcp2_tstamp t) {
  sockaddr_storage remote_buf;
  ngtcp2_path path{};
  path.local = local_;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_buf);
  path.remote.addrlen = to_os_sockaddr(from, &remote_buf);
  const ngtcp2_addr& current = ngtcp2_conn_get_path(conn_)->remote;
  sockaddr_storage before;
  const ngtcp2_socklen before_len = current.addrlen;
  std::memcpy(&before, current.addr, before_len);
  ngtcp2_pkt_info pi{};
  pi.ecn = static_cast<std::uint8_t>(ecn);
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, datagram.data(), datagram.size(), t);
  if (current.addrlen != before_len || std::memcmp(current.addr, &before, before_len) != 0) {
    const SocketAddr to = from_os_sockaddr(current.addr);
    // An address other than the two of a check being given up is a move
    // of the peer's own: its checks start with patience afresh.
    if (to != left_remote_ && to != moved_to_) {
      giving_up_since_ = 0;
      given_up_ = 0;
    }
    kept_back_ = false;
    left_remote_ = from_os_sockaddr(reinterpret_cast<const sockaddr*>(&before));
    moved_to_ = to;
    repeat_until_ = t + kPatience;
    first_check_short_.reset();
    full_check_since_ = 0;
    failed_check_since_ = 0;
  }
  return rv;
}

// Reads a datagram of the peer's from `moved_to_` as from `left_remote_`,
// where the stack then stays, or goes back giving its check up; the host
// goes on sending to `moved_to_`.
int PathKeeper::read_kept_back(std::span<const std::uint8_t> datagram, Ecn ecn, ngtcp2_tstamp t) {
  const SocketAddr left = *left_remote_;
  const SocketAddr moved = *moved_to_;
  const int rv = read_as(datagram, left, ecn, t);
  left_remote_ = left;
  moved_to_ = moved;
  kept_back_ = true;
  return rv;
}

bool PathKeeper::validated(const SocketAddr& r, ngtcp2_tstamp t) {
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

bool PathKeeper::patient(ngtcp2_tstamp t) const { return giving_up_since_ == 0 || t < giving_up_since_ + kPatience; }

bool PathKeeper::hand_back(ngtcp2_tstamp t) const {
  if (!left_remote_) return false;
  if (failed_check_since_ != 0) return true;
  return full_check_since_ != 0 && patient(t) && t >= full_check_since_ + ngtcp2_conn_get_pto(conn_);
}

ngtcp2_tstamp PathKeeper::failed_check_deadline() const {
  return failed_check_since_ + static_cast<ngtcp2_tstamp>(idle_timeout_.count());
}

SocketAddr PathKeeper::remote() const {
  if (kept_back_) return *moved_to_;
  return from_os_sockaddr(ngtcp2_conn_get_path(conn_)->remote.addr);
}

SocketAddr PathKeeper::destination(const ngtcp2_path& path) const {
  const SocketAddr d = path.remote.addrlen > 0 ? from_os_sockaddr(path.remote.addr)
                                               : from_os_sockaddr(ngtcp2_conn_get_path(conn_)->remote.addr);
  return kept_back_ && d == *left_remote_ ? *moved_to_ : d;
}

bool PathKeeper::check_failed(ngtcp2_ssize err, ngtcp2_tstamp t) {
  if (err != NGTCP2_ERR_NO_VIABLE_PATH || !left_remote_ || !patient(t)) return false;
  failed_check_since_ = t;
  return true;
}

bool PathKeeper::sent(std::span<const std::uint8_t> packet, const ngtcp2_path& path, Ecn ecn, ngtcp2_tstamp t) {
  const SocketAddr to = destination(path);
  if (!budget_.take(to, packet.size())) return false;
  if (moved_to_ && !first_check_short_ && path.remote.addrlen > 0 && from_os_sockaddr(path.remote.addr) == *moved_to_) {
    // The first packet to a new address is the stack's check of it.
    first_check_short_ = packet.size() < NGTCP2_MAX_UDP_PAYLOAD_SIZE;
  }
  if (packet.size() <= kRepeatedPacket && t < repeat_until_ && budget_.is_proven(to)) {
    repeat_ = copy_of(packet, path, ecn);
  }
  return true;
}

void PathKeeper::acknowledged_alone(std::span<const std::uint8_t> packet, const ngtcp2_path& path, Ecn ecn,
                                    ngtcp2_tstamp t) {
  if (packet.size() > kRepeatedPacket || !budget_.is_proven(destination(path))) return;
  echo_ = copy_of(packet, path, ecn);
  echo_at_ = t + ngtcp2_conn_get_pto(conn_);
  echoes_left_ = 2;
}

void PathKeeper::padded(std::span<const std::uint8_t> packet, const ngtcp2_path& path, Ecn ecn) {
  if (repeat_ || !budget_.is_proven(destination(path))) return;
  repeat_ = copy_of(packet, path, ecn);
}

std::size_t PathKeeper::write_copy(std::span<std::uint8_t> out, ngtcp2_tstamp t, SocketAddr* to, Ecn* ecn) {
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
      echo_at_ = t + 2 * ngtcp2_conn_get_pto(conn_);
    }
    return len;
  }
  return 0;
}

PathKeeper::Copy PathKeeper::copy_of(std::span<const std::uint8_t> packet, const ngtcp2_path& path, Ecn ecn) const {
  return Copy{std::vector<std::uint8_t>(packet.begin(), packet.end()), destination(path), ecn};
}

std::size_t PathKeeper::put(const Copy& c, std::span<std::uint8_t> out, SocketAddr* to, Ecn* ecn) const {
  std::copy(c.bytes.begin(), c.bytes.end(), out.begin());
  if (to != nullptr) *to = c.to;
  if (ecn != nullptr) *ecn = c.ecn;
  return c.bytes.size();
}

}  // namespace kova_net::quic::detail
