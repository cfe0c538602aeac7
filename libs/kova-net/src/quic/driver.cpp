#include "kova_net/quic/quic_driver.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "kova_rt/select.hpp"

namespace kova_net::quic {
namespace {

constexpr std::size_t kBatch = 16;
// Receive slots hold anything the endpoint takes (1,472 bytes) and more.
constexpr std::size_t kSlot = 2048;

LinkError lost() { return LinkError{LinkError::Closed{{}, 5, false}}; }

}  // namespace

Driver::Driver(kova_rt::Clock& clock, UdpIo& io, std::unique_ptr<Connection> conn)
    : clock_(clock), io_(io), conn_(std::move(conn)), timer_(clock) {}

Driver::~Driver() = default;

std::shared_ptr<Driver> Driver::start(const kova_rt::Strand& strand, kova_rt::Clock& clock, UdpIo& io,
                                      std::unique_ptr<Connection> conn) {
  std::shared_ptr<Driver> d(new Driver(clock, io, std::move(conn)));
  d->task_ = kova_rt::spawn(strand, run(d), "quic-conn");
  return d;
}

void Driver::deliver(std::span<const std::uint8_t> datagram, const SocketAddr& from) {
  {
    std::lock_guard lock(m_);
    inbound_.emplace_back(from, Bytes(datagram.begin(), datagram.end()));
  }
  kick();
}

void Driver::flush_locked() {
  if (blocked_) return;  // written once the socket has room
  const std::size_t size = std::max<std::size_t>(conn_->max_udp_payload(), kSlot);
  const kova_rt::Instant now = clock_.now();
  SocketAddr dest;
  for (;;) {
    Bytes buf;
    if (!out_spare_.empty()) {
      buf = std::move(out_spare_.back());
      out_spare_.pop_back();
    }
    if (buf.size() < size) buf.resize(size);
    const std::size_t len = conn_->write(buf, now, &dest);
    if (len == 0) {
      out_spare_.push_back(std::move(buf));
      return;
    }
    out_.push_back(OutPacket{dest, std::move(buf), len});
  }
}

void Driver::send_out() {
  std::array<OutPacket, kBatch> batch;
  std::array<Transmit, kBatch> tx;
  std::unique_lock lock(m_);
  if (sending_) return;  // the holder of the turn sends ours too
  sending_ = true;
  bool full = false;
  while (!blocked_ && !out_.empty()) {
    const std::size_t n = std::min(out_.size(), kBatch);
    for (std::size_t i = 0; i < n; ++i) {
      batch[i] = std::move(out_.front());
      out_.pop_front();
      tx[i] = Transmit{batch[i].dest, std::span<const std::uint8_t>(batch[i].buf.data(), batch[i].len)};
    }
    // The socket (and a relay leg's sealing) works without the lock, so the
    // connection's other callers do not wait for it.
    lock.unlock();
    std::size_t done = 0;
    while (done < n) {
      auto sent = io_.try_send(std::span(tx.data() + done, n - done));
      if (!sent) {
        if (sent.error().kind == IoErrorKind::WouldBlock) {
          full = true;
          break;
        }
        // Anything else is a lost datagram as far as QUIC is concerned.
        sent = 1;
      }
      done += *sent;
    }
    lock.lock();
    // What the socket did not take goes back to the front, in order.
    for (std::size_t i = n; i-- > done;) out_.push_front(std::move(batch[i]));
    for (std::size_t i = 0; i < done; ++i)
      if (out_spare_.size() < 2 * kBatch) out_spare_.push_back(std::move(batch[i].buf));
    if (full) blocked_ = true;
  }
  sending_ = false;
  lock.unlock();
  if (!full) return;
  // Still the turn's last sender: the wait follows the send that met the
  // full socket, as the socket's wait expects.
  std::weak_ptr<Driver> weak = weak_from_this();
  io_.wait_writable([weak] {
    if (auto self = weak.lock()) {
      {
        std::lock_guard lock(self->m_);
        self->blocked_ = false;
      }
      self->kick();
    }
  });
}

void Driver::publish_wakes_locked() {
  if (const std::uint32_t w = conn_->take_wakes(); w != 0) {
    changed_.notify_waiters();
    if ((w & kWakeClosed) != 0) ended_.notify_waiters();
    if ((w & kWakeRoute) != 0) route_.notify_waiters();
  }
}

void Driver::step_locked() {
  const kova_rt::Instant now = clock_.now();
  for (auto& [from, bytes] : inbound_) conn_->receive(bytes, from, now);
  inbound_.clear();
  std::array<std::array<std::uint8_t, kSlot>, kBatch> storage;
  std::array<RecvSlot, kBatch> slots;
  for (;;) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      slots[i] = RecvSlot{};
      slots[i].buf = storage[i];
    }
    auto got = io_.try_recv(slots);
    if (!got) break;
    for (std::size_t i = 0; i < *got; ++i) conn_->receive(std::span(storage[i].data(), slots[i].len), slots[i].src, now);
  }
  if (auto d = conn_->deadline(); d && *d <= now) conn_->handle_deadline(now);
  flush_locked();
  publish_wakes_locked();
  // Re-arming costs a system call, and the connection's deadline moves on
  // with nearly every packet. A timer that fires before the deadline only
  // costs a step that finds nothing due, so it is re-armed only to move it
  // earlier; the task keeps the deadline it armed, so this takes no lock.
  // A deadline that is due already (a paced packet may go now) needs no
  // timer at all: the task steps again at once, and arms the timer if that
  // step leaves the deadline due still.
  step_again_ = false;
  const auto d = blocked_ ? std::nullopt : conn_->deadline();
  if (d && !stepped_again_ && *d <= clock_.now()) {
    step_again_ = stepped_again_ = true;
    return;
  }
  stepped_again_ = false;
  if (d) {
    if (!armed_ || *d < *armed_) {
      timer_.arm(*d);
      armed_ = *d;
    }
  } else if (armed_) {
    timer_.disarm();
    armed_.reset();
  }
}

boost::asio::awaitable<void> Driver::run(std::shared_ptr<Driver> self) {
  for (;;) {
    bool done = false;
    {
      std::lock_guard lock(self->m_);
      self->step_locked();
      done = self->conn_->is_done(self->clock_.now());
    }
    self->send_out();
    if (done) break;
    if (self->step_again_) continue;
    // One readiness wait at a time: a wake by the timer or an operation
    // leaves the socket's wait in place.
    if (!self->read_armed_.exchange(true)) {
      std::weak_ptr<Driver> weak = self;
      self->io_.wait_readable([weak] {
        if (auto d = weak.lock()) {
          d->read_armed_ = false;
          d->rx_.notify_one();
        }
      });
    }
    const auto woke =
        co_await kova_rt::select(self->rx_.on_notified(), self->kick_.on_notified(), self->timer_.on_expiry());
    // An expiry leaves the timer disarmed.
    if (woke.index() == 2) self->armed_.reset();
  }
  self->timer_.disarm();
  self->changed_.notify_waiters();
  self->ended_.notify_waiters();
}

boost::asio::awaitable<std::expected<void, LinkError>> Driver::established() {
  for (;;) {
    auto ready = changed_.enable();
    {
      std::lock_guard lock(m_);
      if (conn_->end()) co_return std::unexpected(to_link_error(*conn_->end()));
      if (conn_->is_established()) co_return std::expected<void, LinkError>{};
    }
    co_await ready.wait();
  }
}

boost::asio::awaitable<std::expected<StreamId, LinkError>> Driver::open_stream(bool bidi, std::int32_t priority) {
  for (;;) {
    auto ready = changed_.enable();
    {
      std::lock_guard lock(m_);
      if (conn_->end()) co_return std::unexpected(to_link_error(*conn_->end()));
      auto id = conn_->open_stream(bidi, priority);
      if (id) co_return *id;
      if (id.error().kind != StreamError::Kind::WouldBlock) co_return std::unexpected(lost());
    }
    co_await ready.wait();
  }
}

boost::asio::awaitable<std::expected<StreamId, LinkError>> Driver::accept_stream(bool bidi) {
  for (;;) {
    auto ready = changed_.enable();
    {
      std::lock_guard lock(m_);
      if (auto id = conn_->accept_stream(bidi)) co_return *id;
      if (conn_->end()) co_return std::unexpected(to_link_error(*conn_->end()));
    }
    co_await ready.wait();
  }
}

boost::asio::awaitable<std::expected<std::size_t, StreamError>> Driver::write(StreamId id,
                                                                              std::span<const std::uint8_t> data) {
  for (;;) {
    auto ready = changed_.enable();
    {
      std::lock_guard lock(m_);
      auto n = conn_->stream_write(id, data);
      if (n) {
        kick();
        co_return *n;
      }
      if (n.error().kind != StreamError::Kind::WouldBlock) co_return std::unexpected(n.error());
    }
    co_await ready.wait();
  }
}

boost::asio::awaitable<std::expected<void, StreamError>> Driver::write_all(StreamId id,
                                                                           std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await write(id, data);
    if (!n) co_return std::unexpected(n.error());
    data = data.subspan(*n);
  }
  co_return std::expected<void, StreamError>{};
}

boost::asio::awaitable<void> Driver::settled(StreamId id) {
  for (;;) {
    auto ready = changed_.enable();
    {
      std::lock_guard lock(m_);
      if (conn_->stream_settled(id)) co_return;
    }
    co_await ready.wait();
  }
}

std::expected<void, StreamError> Driver::finish(StreamId id) {
  std::lock_guard lock(m_);
  auto r = conn_->stream_finish(id);
  kick();
  return r;
}

void Driver::reset(StreamId id, std::uint64_t code) {
  std::lock_guard lock(m_);
  conn_->stream_reset(id, code);
  kick();
}

void Driver::stop(StreamId id, std::uint64_t code) {
  std::lock_guard lock(m_);
  conn_->stream_stop(id, code);
  kick();
}

void Driver::set_priority(StreamId id, std::int32_t priority) {
  std::lock_guard lock(m_);
  conn_->set_priority(id, priority);
}

void Driver::release(StreamId id) {
  std::lock_guard lock(m_);
  conn_->release_stream(id);
}

boost::asio::awaitable<std::expected<ReadResult, StreamError>> Driver::read(StreamId id, std::span<std::uint8_t> out) {
  for (;;) {
    auto ready = changed_.enable();
    {
      std::lock_guard lock(m_);
      auto r = conn_->stream_read(id, out);
      if (r) {
        // Returned credit must reach the peer.
        if (r->bytes > 0) kick();
        co_return *r;
      }
      if (r.error().kind != StreamError::Kind::WouldBlock) co_return std::unexpected(r.error());
    }
    co_await ready.wait();
  }
}

std::expected<void, DatagramError> Driver::send_datagram(Bytes&& datagram) {
  {
    std::lock_guard lock(m_);
    const bool was_idle = !conn_->datagrams_pending();
    auto r = conn_->send_datagram(std::move(datagram));
    if (!r) return r;
    if (conn_->datagram_send_free() >= conn_->max_datagram_size()) {
      // The first datagram of a burst wakes the task; the ones after it
      // find the wake still pending and are written in the same batch.
      if (was_idle) kick();
      return r;
    }
    // A full buffer is written through at once, as far as the window
    // allows, so a media burst need not wait for the connection's task
    // every few datagrams.
    flush_locked();
    publish_wakes_locked();
    kick();
  }
  send_out();
  return {};
}

boost::asio::awaitable<void> Driver::datagram_room(std::size_t bytes) {
  for (;;) {
    auto ready = changed_.enable();
    {
      std::lock_guard lock(m_);
      if (conn_->end() || conn_->datagram_send_free() >= bytes) co_return;
    }
    co_await ready.wait();
  }
}

boost::asio::awaitable<std::expected<Bytes, LinkError>> Driver::read_datagram() {
  for (;;) {
    auto ready = changed_.enable();
    {
      std::lock_guard lock(m_);
      if (auto d = conn_->read_datagram()) co_return std::move(*d);
      if (conn_->end()) co_return std::unexpected(to_link_error(*conn_->end()));
    }
    co_await ready.wait();
  }
}

std::size_t Driver::max_datagram_size() {
  std::lock_guard lock(m_);
  return conn_->max_datagram_size();
}

Stats Driver::stats() {
  std::lock_guard lock(m_);
  return conn_->stats();
}

bool Driver::export_keying_material(std::span<const std::uint8_t> label, std::span<const std::uint8_t> context,
                                    std::span<std::uint8_t> out) {
  std::lock_guard lock(m_);
  return conn_->export_keying_material(label, context, out);
}

std::optional<Bytes> Driver::peer_key() {
  std::lock_guard lock(m_);
  return quic::peer_key(*conn_);
}

std::optional<Bytes> Driver::peer_certificate() {
  std::lock_guard lock(m_);
  return conn_->peer_certificate();
}

std::optional<ConnectionEnd> Driver::end() {
  std::lock_guard lock(m_);
  return conn_->end();
}

SocketAddr Driver::remote() {
  std::lock_guard lock(m_);
  return conn_->remote();
}

SocketAddr Driver::validated_remote() {
  std::lock_guard lock(m_);
  return conn_->validated_remote();
}

void Driver::close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  {
    std::lock_guard lock(m_);
    conn_->close(code, reason, clock_.now());
  }
  changed_.notify_waiters();
  ended_.notify_waiters();
  kick();
}

boost::asio::awaitable<ConnectionEnd> Driver::closed() {
  for (;;) {
    auto ready = changed_.enable();
    {
      std::lock_guard lock(m_);
      if (conn_->end()) co_return *conn_->end();
    }
    co_await ready.wait();
  }
}

boost::asio::awaitable<void> Driver::stop_task() { co_await task_.shutdown(); }

std::expected<void, ConnectError> require_datagrams(Driver& conn) {
  if (conn.max_datagram_size() > 0) return {};
  static constexpr std::string_view kReason = "datagrams required";
  conn.close(9, std::span(reinterpret_cast<const std::uint8_t*>(kReason.data()), kReason.size()));
  return std::unexpected(ConnectError{ConnectError::Refused{"peer does not support datagrams"}});
}

}  // namespace kova_net::quic
