#include "kova_net/quic/quic_driver.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kova_net::quic {
namespace {

constexpr std::size_t kBatch = 16;
// Datagrams taken from a plain socket per call, as many as the endpoint
// takes from its shared one.
constexpr std::size_t kPlainRecvBatch = 32;
// Receive slots hold anything the endpoint takes (1,472 bytes) and more.
constexpr std::size_t kSlot = 2048;

LinkError lost() { return LinkError{LinkError::Closed{{}, 5, false}}; }

// Holds the driver until its connection is over. A task, so that a runtime
// that stops first lets go of it too.
boost::asio::awaitable<void> hold(std::shared_ptr<Driver> d) {
  for (;;) {
    auto over = d->end_notify().enable();
    if (d->over()) co_return;
    co_await over.wait();
  }
}

}  // namespace

// Defined before the constructor, which may destroy the list of waits.
class Driver::RoomWait {
 public:
  explicit RoomWait(std::size_t bytes) : bytes_(bytes) {}
  virtual ~RoomWait() = default;
  std::size_t bytes() const { return bytes_; }
  // Resumes the producer with `ec`: inside this call when `now` and its
  // strand is this thread's, otherwise after the caller's turn.
  virtual void complete(bool now, boost::system::error_code ec) = 0;

 private:
  std::size_t bytes_;
};

Driver::Driver(const kova_rt::Strand& strand, kova_rt::Clock& clock, UdpIo& io, std::unique_ptr<Connection> conn)
    : strand_(strand), clock_(clock), io_(io), in_place_(dynamic_cast<InPlaceRecv*>(&io)), conn_(std::move(conn)) {}

Driver::~Driver() = default;

std::shared_ptr<Driver> Driver::start(const kova_rt::Strand& strand, kova_rt::Clock& clock, UdpIo& io,
                                      std::unique_ptr<Connection> conn) {
  std::shared_ptr<Driver> d(new Driver(strand, clock, io, std::move(conn)));
  std::weak_ptr<Driver> weak = d;
  // The timer's hook comes on any thread; the step runs on the strand.
  d->timer_ = clock.make_timer([weak] {
    if (auto self = weak.lock()) self->post_step();
  });
  kova_rt::spawn(d->strand_, hold(d), "quic-connection").detach();
  d->post_step();
  return d;
}

void Driver::post_step() {
  // Deferred, not posted: the hooks that call this run on a worker already,
  // and the step is theirs to follow; a post would wake the other worker
  // for it, only to find the strand busy or the work gone.
  boost::asio::defer(strand_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (self) self->step();
  });
}

void Driver::deliver(std::span<const std::uint8_t> datagram, const SocketAddr& from, Ecn ecn) {
  kova_rt::assert_on(strand_);
  if (over_) return;
  stepping_ = true;
  conn_->receive(datagram, from, clock_.now(), ecn);
  stepping_ = false;
  after_change();
}

void Driver::write_out() {
  // What a producer resumed in here queues is taken by this loop: nothing
  // it calls starts a write-out of its own.
  writing_ = true;
  struct Writing {
    bool& flag;
    ~Writing() { flag = false; }
  } writing{writing_};
  const std::size_t size = std::max<std::size_t>(conn_->max_udp_payload(), kSlot);
  // What has come due goes out with this write rather than a turn later,
  // and a spent pacing mark is cleared before the burst sets the next.
  conn_->handle_due(clock_.now());
  std::array<Transmit, kBatch> tx;
  while (!blocked_ && !over_) {
    // Read per batch: the pacer counts from when the burst really ends.
    const kova_rt::Instant now = clock_.now();
    // Packets a full socket left behind go first, in order.
    while (out_n_ < kBatch) {
      // The datagram buffer has drained: a producer waiting for room fills
      // it again now, so its datagrams join this batch instead of a
      // write-out of their own after the producer's next turn.
      if (!room_waits_.empty() && !conn_->datagrams_pending()) {
        wake_room(true);
        if (over_) return;
      }
      if (out_.size() == out_n_) out_.emplace_back();
      OutPacket& p = out_[out_n_];
      if (p.buf.size() < size) p.buf.resize(size);
      p.len = conn_->write(p.buf, now, &p.dest, &p.ecn);
      if (p.len == 0) break;
      ++out_n_;
    }
    if (out_n_ == 0) return;
    const std::size_t n = out_n_;
    for (std::size_t i = 0; i < n; ++i) {
      tx[i] = Transmit{out_[i].dest, std::span<const std::uint8_t>(out_[i].buf.data(), out_[i].len), out_[i].ecn};
    }
    std::size_t done = 0;
    bool full = false;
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
    // The unsent go to the front, in order; the sent entries' buffers with
    // them to the back, for the next batch.
    if (done < n) std::rotate(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(done),
                              out_.begin() + static_cast<std::ptrdiff_t>(n));
    out_n_ = n - done;
    if (!full) continue;
    // The wait follows the send that met the full socket, as the socket's
    // wait expects; the room comes back as a step.
    blocked_ = true;
    io_.wait_writable([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      boost::asio::defer(self->strand_, [self] {
        self->blocked_ = false;
        self->step();
      });
    });
  }
}

void Driver::publish_wakes() {
  if (const std::uint32_t w = conn_->take_wakes(); w != 0) {
    if ((w & kWakeHandshake) != 0) handshake_.notify_waiters();
    if ((w & kWakeStreamCredit) != 0) credit_.notify_waiters();
    if ((w & kWakeIncomingStream) != 0) incoming_.notify_waiters();
    if ((w & kWakeStreamsReadable) != 0) readable_.notify_waiters();
    if ((w & kWakeStreamsWritable) != 0) writable_.notify_waiters();
    if ((w & kWakeDatagram) != 0) datagrams_.notify_waiters();
    if ((w & kWakeClosed) != 0) ended_.notify_waiters();
    if ((w & kWakeRoute) != 0) route_.notify_waiters();
  }
  if (!room_waits_.empty()) wake_room(false);
}

void Driver::wake_all() {
  handshake_.notify_waiters();
  credit_.notify_waiters();
  incoming_.notify_waiters();
  readable_.notify_waiters();
  writable_.notify_waiters();
  datagrams_.notify_waiters();
  ended_.notify_waiters();
}

void Driver::wake_room(bool now) {
  const bool gone = over_ || conn_->end().has_value();
  const std::size_t free = conn_->datagram_send_free();
  // Taken out before any is resumed: one resumed at once may wait again.
  if (room_waits_.size() == 1) {
    if (!gone && room_waits_.front()->bytes() > free) return;
    std::unique_ptr<RoomWait> w = std::move(room_waits_.front());
    room_waits_.clear();
    w->complete(now, {});
    return;
  }
  std::vector<std::unique_ptr<RoomWait>> ready;
  std::erase_if(room_waits_, [&](std::unique_ptr<RoomWait>& w) {
    if (!gone && w->bytes() > free) return false;
    ready.push_back(std::move(w));
    return true;
  });
  for (auto& w : ready) w->complete(now, {});
}

void Driver::cancel_room(const RoomWait* wait) {
  auto it = std::find_if(room_waits_.begin(), room_waits_.end(), [&](const auto& w) { return w.get() == wait; });
  if (it == room_waits_.end()) return;
  std::unique_ptr<RoomWait> w = std::move(*it);
  room_waits_.erase(it);
  w->complete(false, boost::asio::error::operation_aborted);
}

void Driver::rearm() {
  // The connection's deadline moves on with nearly every packet. The clock
  // timer keeps its pending wait when a deadline moves later (no system
  // call) and lets it wait again when it comes early, so the timer follows
  // every change: a stale deadline would cost a step that finds nothing
  // due. A deadline that is due already (the pacer's mark after a burst
  // that took its time) is a step posted now: the step after it writes what
  // the pacer let go, without a round through the reactor's timer.
  const auto d = (blocked_ || over_) ? std::nullopt : conn_->deadline();
  if (d && *d <= clock_.now()) {
    if (!due_step_posted_) {
      due_step_posted_ = true;
      boost::asio::defer(strand_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->due_step_posted_ = false;
        self->step();
      });
    }
    return;
  }
  if (d) {
    if (!armed_ || *d != *armed_) {
      armed_ = *d;
      timer_->arm(*d);
    }
  } else if (armed_) {
    timer_->disarm();
    armed_.reset();
  }
}

void Driver::arm_read() {
  if (read_armed_ || over_) return;
  read_armed_ = true;
  io_.wait_readable([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    boost::asio::defer(self->strand_, [self] {
      self->read_armed_ = false;
      self->step();
    });
  });
}

void Driver::finish() {
  if (over_) return;
  over_ = true;
  timer_->disarm();
  armed_.reset();
  // Wakes the task that holds the driver too: it lets go once this turn
  // is over.
  wake_all();
  wake_room(false);
}

void Driver::check_done() {
  if (!over_ && conn_->is_done(clock_.now())) finish();
}

void Driver::step() {
  kova_rt::assert_on(strand_);
  if (over_) return;
  // A timer that fired is taken; the next one is armed below.
  if (armed_ && *armed_ <= clock_.now()) armed_.reset();
  stepping_ = true;
  const kova_rt::Instant now = clock_.now();
  if (in_place_ != nullptr) {
    struct Turn {
      Connection& conn;
      kova_rt::Instant now;
    } turn{*conn_, now};
    auto each = [](void* t, std::span<const std::uint8_t> d, const SocketAddr& from, Ecn ecn) {
      auto& tn = *static_cast<Turn*>(t);
      tn.conn.receive(d, from, tn.now, ecn);
    };
    while (in_place_->recv_each(each, &turn) > 0) {
    }
  } else {
    std::array<std::array<std::uint8_t, kSlot>, kPlainRecvBatch> storage;
    std::array<RecvSlot, kPlainRecvBatch> slots;
    for (std::size_t i = 0; i < kPlainRecvBatch; ++i) slots[i].buf = storage[i];
    for (;;) {
      auto got = io_.try_recv(slots);
      if (!got) break;
      for (std::size_t i = 0; i < *got; ++i) {
        conn_->receive(std::span(storage[i].data(), slots[i].len), slots[i].src, now,
                       slots[i].ecn.value_or(Ecn::NotEct));
      }
      // A short batch emptied the socket for now; the read armed below
      // completes at once for anything that came since.
      if (*got < kPlainRecvBatch) break;
    }
  }
  if (auto d = conn_->deadline(); d && *d <= now) conn_->handle_deadline(now);
  stepping_ = false;
  write_out();
  publish_wakes();
  check_done();
  rearm();
  arm_read();
}

void Driver::after_change() {
  if (stepping_ || writing_ || over_ || flush_posted_) return;
  // What the caller's turn gives the connection goes out at the turn's end,
  // on this strand: a burst of datagrams or stream writes leaves in batches
  // instead of a packet per call.
  flush_posted_ = true;
  boost::asio::defer(strand_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->flush_posted_ = false;
    if (self->over_) return;
    self->write_out();
    self->publish_wakes();
    self->check_done();
    self->rearm();
  });
}

boost::asio::awaitable<std::expected<void, LinkError>> Driver::established() {
  kova_rt::assert_on(strand_);
  for (;;) {
    auto ready = handshake_.enable();
    if (conn_->end()) co_return std::unexpected(to_link_error(*conn_->end()));
    if (conn_->is_established()) co_return std::expected<void, LinkError>{};
    if (over_) co_return std::unexpected(lost());
    co_await ready.wait();
  }
}

boost::asio::awaitable<std::expected<StreamId, LinkError>> Driver::open_stream(bool bidi, std::int32_t priority) {
  kova_rt::assert_on(strand_);
  for (;;) {
    auto ready = credit_.enable();
    if (conn_->end()) co_return std::unexpected(to_link_error(*conn_->end()));
    if (over_) co_return std::unexpected(lost());
    auto id = conn_->open_stream(bidi, priority);
    if (id) co_return *id;
    if (id.error().kind != StreamError::Kind::WouldBlock) co_return std::unexpected(lost());
    co_await ready.wait();
  }
}

boost::asio::awaitable<std::expected<StreamId, LinkError>> Driver::accept_stream(bool bidi) {
  kova_rt::assert_on(strand_);
  for (;;) {
    auto ready = incoming_.enable();
    if (auto id = conn_->accept_stream(bidi)) co_return *id;
    if (conn_->end()) co_return std::unexpected(to_link_error(*conn_->end()));
    if (over_) co_return std::unexpected(lost());
    co_await ready.wait();
  }
}

boost::asio::awaitable<std::expected<std::size_t, StreamError>> Driver::write(StreamId id,
                                                                              std::span<const std::uint8_t> data) {
  kova_rt::assert_on(strand_);
  for (;;) {
    auto ready = writable_.enable();
    auto n = conn_->stream_write(id, data);
    if (n) {
      after_change();
      co_return *n;
    }
    if (n.error().kind != StreamError::Kind::WouldBlock) co_return std::unexpected(n.error());
    if (over_) co_return std::unexpected(StreamError{StreamError::Kind::ConnectionLost});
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
  kova_rt::assert_on(strand_);
  for (;;) {
    auto ready = writable_.enable();
    if (over_ || conn_->stream_settled(id)) co_return;
    co_await ready.wait();
  }
}

std::expected<void, StreamError> Driver::finish(StreamId id) {
  kova_rt::assert_on(strand_);
  auto r = conn_->stream_finish(id);
  after_change();
  return r;
}

void Driver::reset(StreamId id, std::uint64_t code) {
  kova_rt::assert_on(strand_);
  conn_->stream_reset(id, code);
  after_change();
}

void Driver::stop(StreamId id, std::uint64_t code) {
  kova_rt::assert_on(strand_);
  conn_->stream_stop(id, code);
  after_change();
}

void Driver::set_priority(StreamId id, std::int32_t priority) {
  kova_rt::assert_on(strand_);
  conn_->set_priority(id, priority);
}

void Driver::yield_stream(StreamId id, std::optional<std::uint64_t> unsent_limit) {
  kova_rt::assert_on(strand_);
  conn_->stream_yield(id, unsent_limit);
  after_change();
}

void Driver::release(StreamId id) {
  kova_rt::assert_on(strand_);
  conn_->release_stream(id);
}

namespace {

// `out`, lent to the connection while a read waits (see
// Connection::lend_read_buffer). A read that ends without taking what came
// into it (its task given up) puts those bytes back into the stream.
class LentBuffer {
 public:
  LentBuffer(std::weak_ptr<Driver> driver, Connection& conn, StreamId id, std::span<std::uint8_t> out)
      : driver_(std::move(driver)), conn_(conn), id_(id), out_(out) {
    conn_.lend_read_buffer(id_, out_);
  }
  LentBuffer(const LentBuffer&) = delete;
  LentBuffer& operator=(const LentBuffer&) = delete;
  ~LentBuffer() {
    if (!taken_ && driver_.lock()) conn_.reclaim_lent(id_, out_);
  }
  std::optional<ReadResult> take() {
    taken_ = true;
    return conn_.take_lent(id_, out_);
  }

 private:
  std::weak_ptr<Driver> driver_;  // the connection lives as long as it
  Connection& conn_;
  StreamId id_;
  std::span<std::uint8_t> out_;
  bool taken_ = false;
};

}  // namespace

boost::asio::awaitable<std::expected<ReadResult, StreamError>> Driver::read(StreamId id, std::span<std::uint8_t> out) {
  kova_rt::assert_on(strand_);
  for (;;) {
    auto ready = readable_.enable();
    auto r = conn_->stream_read(id, out);
    if (r) {
      // Returned credit must reach the peer.
      if (r->bytes > 0) after_change();
      co_return *r;
    }
    if (r.error().kind != StreamError::Kind::WouldBlock) co_return std::unexpected(r.error());
    if (over_) co_return std::unexpected(StreamError{StreamError::Kind::ConnectionLost});
    // What arrives while the read waits is received into `out` directly.
    LentBuffer lent(weak_from_this(), *conn_, id, out);
    co_await ready.wait();
    if (auto got = lent.take()) {
      after_change();
      co_return *got;
    }
  }
}

std::expected<void, DatagramError> Driver::send_datagram(Bytes&& datagram) {
  kova_rt::assert_on(strand_);
  auto r = conn_->send_datagram(std::move(datagram));
  if (r) after_change();
  return r;
}

void Driver::drop_unsent_datagrams() {
  kova_rt::assert_on(strand_);
  conn_->drop_unsent_datagrams();
  if (!room_waits_.empty()) wake_room(false);
}

boost::asio::awaitable<void> Driver::datagram_room(std::size_t bytes) {
  kova_rt::assert_on(strand_);
  while (!over_ && !conn_->end() && conn_->datagram_send_free() < bytes) {
    // The wait is the driver's own rather than a Notify's, so that the
    // write-out that drains the buffer can resume the producer at once.
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [this, bytes](auto handler) {
          using Handler = decltype(handler);
          class Wait final : public RoomWait {
           public:
            Wait(std::size_t bytes, Handler h)
                : RoomWait(bytes),
                  work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(h))),
                  handler_(std::move(h)) {}
            void complete(bool now, boost::system::error_code ec) override {
              // A cancelled wait is completed from the slot's own handler,
              // which must stay while it runs; the next wait replaces it.
              auto slot = boost::asio::get_associated_cancellation_slot(handler_);
              if (slot.is_connected() && ec != boost::asio::error::operation_aborted) slot.clear();
              auto go = [h = std::move(handler_), ec]() mutable { std::move(h)(ec); };
              if (now) {
                boost::asio::dispatch(work_.get_executor(), std::move(go));
              } else {
                boost::asio::defer(work_.get_executor(), std::move(go));
              }
              work_.reset();
            }

           private:
            decltype(boost::asio::make_work_guard(boost::asio::get_associated_executor(std::declval<Handler&>()))) work_;
            Handler handler_;
          };
          // A cancelled wait (its task aborted, on this strand) leaves the
          // list and ends with operation_aborted.
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto w = std::make_unique<Wait>(bytes, std::move(handler));
          if (slot.is_connected()) {
            auto cancel = [driver = weak_from_this(), wait = w.get()](boost::asio::cancellation_type type) {
              if (type == boost::asio::cancellation_type::none) return;
              if (auto d = driver.lock()) d->cancel_room(wait);
            };
            slot.template emplace<decltype(cancel)>(std::move(cancel));
          }
          room_waits_.push_back(std::move(w));
        },
        boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<std::expected<Bytes, LinkError>> Driver::read_datagram() {
  kova_rt::assert_on(strand_);
  for (;;) {
    auto ready = datagrams_.enable();
    if (auto d = conn_->read_datagram()) co_return std::move(*d);
    if (conn_->end()) co_return std::unexpected(to_link_error(*conn_->end()));
    if (over_) co_return std::unexpected(lost());
    co_await ready.wait();
  }
}

void Driver::set_datagram_sink(Connection::DatagramSink sink) {
  kova_rt::assert_on(strand_);
  // Datagrams queued before the sink go to it now, as a step would hand
  // them: what the sink sends back is written after.
  stepping_ = true;
  conn_->set_datagram_sink(std::move(sink));
  stepping_ = false;
  after_change();
}

std::size_t Driver::max_datagram_size() {
  kova_rt::assert_on(strand_);
  return conn_->max_datagram_size();
}

Stats Driver::stats() {
  kova_rt::assert_on(strand_);
  return conn_->stats();
}

bool Driver::export_keying_material(std::span<const std::uint8_t> label, std::span<const std::uint8_t> context,
                                    std::span<std::uint8_t> out) {
  kova_rt::assert_on(strand_);
  return conn_->export_keying_material(label, context, out);
}

std::optional<Bytes> Driver::peer_key() {
  kova_rt::assert_on(strand_);
  return quic::peer_key(*conn_);
}

std::optional<Bytes> Driver::peer_certificate() {
  kova_rt::assert_on(strand_);
  return conn_->peer_certificate();
}

std::optional<ConnectionEnd> Driver::end() {
  kova_rt::assert_on(strand_);
  return conn_->end();
}

SocketAddr Driver::remote() {
  kova_rt::assert_on(strand_);
  return conn_->remote();
}

SocketAddr Driver::validated_remote() {
  kova_rt::assert_on(strand_);
  return conn_->validated_remote();
}

void Driver::close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  kova_rt::assert_on(strand_);
  conn_->close(code, reason, clock_.now());
  wake_all();
  wake_room(false);
  // The close goes out now: a caller may drop the connection right after.
  if (stepping_ || writing_ || over_) return;
  write_out();
  publish_wakes();
  check_done();
  rearm();
}

boost::asio::awaitable<ConnectionEnd> Driver::closed() {
  kova_rt::assert_on(strand_);
  for (;;) {
    auto ready = ended_.enable();
    if (conn_->end()) co_return *conn_->end();
    if (over_) co_return ConnectionEnd{ConnectionEnd::Kind::LocalClose, 0, {}, false};
    co_await ready.wait();
  }
}

boost::asio::awaitable<void> Driver::stop_task() {
  kova_rt::assert_on(strand_);
  finish();
  co_return;
}

std::expected<void, ConnectError> require_datagrams(Driver& conn) {
  if (conn.max_datagram_size() > 0) return {};
  static constexpr std::string_view kReason = "datagrams required";
  conn.close(9, std::span(reinterpret_cast<const std::uint8_t*>(kReason.data()), kReason.size()));
  return std::unexpected(ConnectError{ConnectError::Refused{"peer does not support datagrams"}});
}

}  // namespace kova_net::quic
