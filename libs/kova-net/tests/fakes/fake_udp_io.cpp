/*
 * Passes datagrams between in-memory sockets. A send is recorded and, when the socket belongs to a
 * net, handed on to the socket whose local address matches the destination, which queues it and
 * runs its waiting reader on the sender's thread; a receive drains that queue. Each socket has a
 * lock for its queues and the net another for its list. Delivery and callbacks run with none of
 * these locks held, so a callback may send or receive again.
 */
#include "fakes/fake_udp_io.hpp"

#include <algorithm>
#include <utility>

namespace kova_net::testing {

void FakeNet::attach(FakeUdpIo* io) {
  std::lock_guard lock(m_);
  ios_.push_back(io);
}

void FakeNet::detach(FakeUdpIo* io) {
  std::lock_guard lock(m_);
  std::erase(ios_, io);
}

void FakeNet::deliver(const SocketAddr& from, const Transmit& t) {
  FakeUdpIo* target = nullptr;
  {
    std::lock_guard lock(m_);
    // Comparing unmapped forms lets an IPv4-mapped address match the plain one. The last match
    // wins, and without one the datagram is dropped.
    for (auto* io : ios_)
      if (io->local_addr().unmapped() == t.dest.unmapped()) target = io;
  }
  if (target) target->arrive(from, std::vector<std::uint8_t>(t.bytes.begin(), t.bytes.end()), t.ecn);
}

FakeUdpIo::FakeUdpIo(SocketAddr local, FakeNet* net) : local_(local), net_(net) {
  if (net_) net_->attach(this);
}

FakeUdpIo::~FakeUdpIo() {
  if (net_) net_->detach(this);
}

std::expected<std::size_t, IoError> FakeUdpIo::try_send(std::span<const Transmit> batch) {
  {
    std::lock_guard lock(m_);
    ++send_calls_;
    // One scripted error fails the whole batch: nothing is recorded or delivered, though the call
    // is counted.
    if (!send_errors_.empty()) {
      IoErrorKind k = send_errors_.front();
      send_errors_.pop_front();
      return std::unexpected(IoError{k, 0, {}});
    }
    for (const auto& t : batch) sent_.push_back(Datagram{t.dest, {t.bytes.begin(), t.bytes.end()}, t.ecn});
  }
  if (net_)
    for (const auto& t : batch) net_->deliver(local_, t);
  return batch.size();
}

std::expected<std::size_t, IoError> FakeUdpIo::try_recv(std::span<RecvSlot> slots) {
  std::lock_guard lock(m_);
  if (!recv_errors_.empty()) {
    IoErrorKind k = recv_errors_.front();
    recv_errors_.pop_front();
    return std::unexpected(IoError{k, 0, {}});
  }
  if (inbox_.empty()) return std::unexpected(IoError{IoErrorKind::WouldBlock, 0, {}});
  std::size_t n = 0;
  while (n < slots.size() && !inbox_.empty()) {
    Datagram& d = inbox_.front();
    RecvSlot& s = slots[n];
    // A datagram longer than the slot's buffer is cut, and the rest is lost with the pop below.
    s.len = std::min(d.bytes.size(), s.buf.size());
    std::copy_n(d.bytes.begin(), s.len, s.buf.begin());
    s.src = d.peer;
    s.ecn = d.ecn;
    inbox_.pop_front();
    ++n;
  }
  return n;
}

void FakeUdpIo::wait_writable(std::function<void()> ready) { ready(); }

void FakeUdpIo::wait_readable(std::function<void()> ready) {
  std::unique_lock lock(m_);
  if (!inbox_.empty()) {
    lock.unlock();
    ready();
    return;
  }
  reader_ = std::move(ready);
}

void FakeUdpIo::arrive(const SocketAddr& from, std::vector<std::uint8_t> bytes, std::optional<Ecn> ecn) {
  std::function<void()> fn;
  {
    std::lock_guard lock(m_);
    inbox_.push_back(Datagram{from, std::move(bytes), ecn});
    // Waiting is one-shot, so the callback leaves `reader_` before it runs and can register itself
    // again.
    fn = std::move(reader_);
    reader_ = nullptr;
  }
  if (fn) fn();
}

void FakeUdpIo::fail_next_send(IoErrorKind kind) {
  std::lock_guard lock(m_);
  send_errors_.push_back(kind);
}

void FakeUdpIo::fail_next_recv(IoErrorKind kind) {
  std::lock_guard lock(m_);
  recv_errors_.push_back(kind);
}

std::vector<Datagram> FakeUdpIo::take_sent() {
  std::lock_guard lock(m_);
  return std::exchange(sent_, {});
}

}  // namespace kova_net::testing
