/*
 * Presents a QUIC connection as a link: driver streams become send and receive halves, and the
 * connection's end and route changes become events on a broadcast channel. QuicLink::create wires
 * this up and starts watch_link on the connection's strand, where it runs until the connection
 * ends. The halves hold the driver through a shared StreamOwner, not through the QuicLink, so they
 * can outlive it. Several methods assert that they run on the strand, while close moves itself
 * there when called from elsewhere.
 */
#include "kova_net/quic/quic_link.hpp"

#include <string>
#include <variant>

#include <boost/asio/post.hpp>

#include "kova_net/path/path_socket.hpp"
#include "kova_rt/select.hpp"

namespace kova_net {
namespace {

using quic::StreamError;
using quic::StreamId;

// The peer's code survives only in the message text; the numeric field is 0 in each case. Kinds
// without a message of their own leave the switch and become NotConnected.
IoError io_error(const StreamError& e) {
  switch (e.kind) {
    case StreamError::Kind::Reset:
      return IoError{IoErrorKind::ConnectionReset, 0, "stream reset by peer (code " + std::to_string(e.code) + ")"};
    case StreamError::Kind::Stopped:
      return IoError{IoErrorKind::BrokenPipe, 0, "stream stopped by peer (code " + std::to_string(e.code) + ")"};
    case StreamError::Kind::Finished:
      return IoError{IoErrorKind::BrokenPipe, 0, "stream finished"};
    case StreamError::Kind::Unknown:
    case StreamError::Kind::ConnectionLost:
    case StreamError::Kind::WouldBlock:
      break;
  }
  return IoError{IoErrorKind::NotConnected, 0, "connection lost"};
}

// Forgets the stream in the connection once both halves are gone.
struct StreamOwner {
  StreamOwner(std::shared_ptr<quic::Driver> c, StreamId i) : conn(std::move(c)), id(i) {}
  StreamOwner(const StreamOwner&) = delete;
  StreamOwner& operator=(const StreamOwner&) = delete;
  // Runs when the last half drops its shared_ptr. A half's destructor body finishes or stops the
  // stream before its owner_ member is destroyed, so the release comes after both. Copying is
  // deleted because a copy would release the same ID twice.
  ~StreamOwner() { conn->release(id); }
  std::shared_ptr<quic::Driver> conn;
  StreamId id;
};

class QuicSend final : public LinkSend {
 public:
  explicit QuicSend(std::shared_ptr<StreamOwner> owner) : owner_(std::move(owner)) {}
  ~QuicSend() override {
    // A half dropped without finish or reset still asks for a finish; a destructor cannot report
    // the result, so it is discarded.
    if (!done_) (void)owner_->conn->finish(owner_->id);
  }

  boost::asio::awaitable<std::expected<std::size_t, IoError>> write(std::span<const std::uint8_t> data) override {
    auto n = co_await owner_->conn->write(owner_->id, data);
    if (!n) co_return std::unexpected(io_error(n.error()));
    co_return *n;
  }
  std::expected<void, IoError> flush() override { return {}; }
  std::expected<void, IoError> finish() override {
    auto r = owner_->conn->finish(owner_->id);
    if (!r) return std::unexpected(io_error(r.error()));
    // Set only on success: after a failed finish the destructor tries once more.
    done_ = true;
    return {};
  }
  boost::asio::awaitable<void> acknowledged() override { co_await owner_->conn->settled(owner_->id); }
  boost::asio::awaitable<std::expected<std::size_t, IoError>> write_vectored(
      std::span<const std::span<const std::uint8_t>> slices) override {
    // Writes just the first non-empty slice, so the count may fall short of the total and the
    // caller must go on from there. With slices of 0, 10 and 20 bytes, only the 10-byte one is
    // passed to write.
    for (const auto& s : slices) {
      if (!s.empty()) co_return co_await write(s);
    }
    // With nothing but empty slices, an empty write still goes to the driver, which decides the
    // result.
    co_return co_await write({});
  }
  bool is_write_vectored() const override { return false; }
  void set_priority(std::int32_t priority) override { owner_->conn->set_priority(owner_->id, priority); }
  void set_yielding(std::optional<std::size_t> unsent_limit) override {
    owner_->conn->yield_stream(owner_->id, unsent_limit);
  }
  void reset(std::uint32_t code) override {
    // Keeps the destructor from asking for a finish after the reset.
    done_ = true;
    owner_->conn->reset(owner_->id, code);
  }
  std::uint64_t id() const override { return static_cast<std::uint64_t>(owner_->id); }

 private:
  std::shared_ptr<StreamOwner> owner_;
  bool done_ = false;
};

class QuicRecv final : public LinkRecv {
 public:
  explicit QuicRecv(std::shared_ptr<StreamOwner> owner) : owner_(std::move(owner)) {}
  ~QuicRecv() override {
    // Dropped before the end was read or stop was called: the driver is told to stop the stream,
    // with code 0.
    if (!done_) owner_->conn->stop(owner_->id, 0);
  }

  boost::asio::awaitable<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> out) override {
    auto r = co_await owner_->conn->read(owner_->id, out);
    if (!r) co_return std::unexpected(io_error(r.error()));
    // The fin can come in the same result as the last bytes. From here on neither stop nor the
    // destructor calls the driver's stop. A failed read leaves done_ as it was.
    if (r->fin) done_ = true;
    co_return r->bytes;
  }
  void stop(std::uint32_t code) override {
    if (done_) return;
    done_ = true;
    owner_->conn->stop(owner_->id, code);
  }
  std::uint64_t id() const override { return static_cast<std::uint64_t>(owner_->id); }

 private:
  std::shared_ptr<StreamOwner> owner_;
  bool done_ = false;
};

LinkHalves halves(const std::shared_ptr<quic::Driver>& conn, StreamId id) {
  // One owner for both halves: dropping one leaves the stream known to the driver while the other
  // is still in use.
  auto owner = std::make_shared<StreamOwner>(conn, id);
  return {std::make_unique<QuicSend>(owner), std::make_unique<QuicRecv>(owner)};
}

// A Closed error keeps its reason, code and side. Other errors have no such fields, so their text
// becomes the reason, with code 5 and remote false.
LinkEvent closed_event(const quic::ConnectionEnd& end) {
  LinkError e = link_error_from_connection(end);
  if (auto* c = std::get_if<LinkError::Closed>(&e.value)) return LinkEvent{LinkEvent::Closed{c->reason, c->code, c->remote}};
  const std::string text = e.text();
  return LinkEvent{LinkEvent::Closed{LinkBytes(text.begin(), text.end()), 5, false}};
}

// A direct link's kind follows its peer's address.
RouteKind direct_kind(RouteKind given, const SocketAddr& remote) {
  // Kinds other than the two direct ones pass through unchanged. For those two the address
  // decides, so a DirectLan whose remote is not on a local network comes back as DirectInternet.
  if (given != RouteKind::DirectLan && given != RouteKind::DirectInternet) return given;
  return is_local_network(remote.unmapped().ip) ? RouteKind::DirectLan : RouteKind::DirectInternet;
}

// Forwards path events until the connection ends, then sends one Closed event and returns. The
// parameters are taken by value because the coroutine outlives the call that starts it; its
// shared_ptr keeps the driver alive until then.
boost::asio::awaitable<void> watch_link(std::shared_ptr<quic::Driver> conn,
                                        std::optional<kova_rt::broadcast::Receiver<LinkEvent>> path,
                                        kova_rt::broadcast::Sender<LinkEvent> events, SocketAddr local,
                                        RouteKind kind) {
  for (;;) {
    // Enabled before end() is checked, so an end that comes between the check and the wait still
    // wakes the select.
    auto ready = conn->end_notify().enable();
    if (auto end = conn->end()) {
      (void)events.send(closed_event(*end));
      co_return;
    }
    // Also taken once path has been reset below: later passes then wait for the end and for the
    // connection's own route changes.
    if (!path) {
      // Without a path entry the connection's own path is the route: it
      // moves when the peer's new address (a NAT rebinding) is validated.
      auto moved = conn->route_notify().enable();
      auto r = co_await kova_rt::select(ready.on_notified(), moved.on_notified());
      if (r.index() == 1) {
        RouteInfo info;
        // The local address was read once, at creation; the remote and the kind are worked out
        // anew for each event.
        info.local = local;
        info.remote = conn->validated_remote();
        info.kind = direct_kind(kind, *info.remote);
        (void)events.send(LinkEvent{LinkEvent::Route{info}});
      }
      continue;
    }
    auto r = co_await kova_rt::select(path->on_recv(), ready.on_notified());
    // The end notification fired: the check at the top of the loop builds the event.
    if (r.index() != 0) continue;
    auto& got = std::get<0>(r);
    if (got) {
      (void)events.send(std::move(*got));
    } else if (got.error() == kova_rt::RecvError::Closed) {
      path.reset();  // only the closure is left to wait for
    }
    // Missed events: go on with the oldest still kept.
  }
}

}  // namespace

LinkError link_error_from_connection(const quic::ConnectionEnd& end) { return quic::to_link_error(end); }

QuicLink::QuicLink(std::shared_ptr<quic::Driver> conn, std::shared_ptr<PathSocket> paths, std::optional<ConnId> path,
                   RouteKind route_kind, kova_rt::broadcast::Sender<LinkEvent> events)
    : path_(path),
      conn_(std::move(conn)),
      paths_(std::move(paths)),
      events_(std::move(events)),
      route_kind_(route_kind) {}

QuicLink::~QuicLink() = default;

std::shared_ptr<QuicLink> QuicLink::create(std::shared_ptr<quic::Driver> conn, std::shared_ptr<PathSocket> paths,
                                           std::optional<ConnId> path, RouteKind route_kind) {
  // Read before conn is moved into the watcher below.
  const kova_rt::Strand strand = conn->strand();
  auto [tx, rx] = kova_rt::broadcast::channel<LinkEvent>(kLinkEventCapacity);
  std::optional<kova_rt::broadcast::Receiver<LinkEvent>> path_rx;
  if (path) {
    path_rx = paths->table().subscribe_events(*path);
    if (!path_rx) {
      // No entry: a channel that is already closed.
      auto [dead_tx, dead_rx] = kova_rt::broadcast::channel<LinkEvent>(1);
      // dead_tx is destroyed at the end of this block, so the watcher's receive reports Closed and
      // it drops the path. The link itself keeps path_ set.
      path_rx.emplace(std::move(dead_rx));
    }
  }
  // Two senders feed one channel: the link keeps one to subscribe from, and the watcher sends
  // through the other.
  auto watcher_tx = tx;
  std::shared_ptr<QuicLink> link(new QuicLink(conn, std::move(paths), path, route_kind, std::move(tx)));
  // Read through the link, since paths has been moved into it.
  const SocketAddr local = link->paths_->local();
  // The watcher gets the driver and not the link, so it does not keep the link alive and may run
  // on after it is gone.
  kova_rt::spawn(strand, watch_link(std::move(conn), std::move(path_rx), std::move(watcher_tx), local, route_kind),
                 "watch-link")
      .detach();
  return link;
}

bool QuicLink::set_local_key(LinkBytes key) {
  kova_rt::assert_on(strand());
  // The first key stays; a later call returns false and changes nothing.
  if (local_key_) return false;
  local_key_ = std::move(key);
  return true;
}

boost::asio::awaitable<std::expected<LinkHalves, LinkError>> QuicLink::open_bi(std::int32_t priority) {
  auto id = co_await conn_->open_stream(true, priority);
  // The owner is made only once there is an ID, so a failed open leaves nothing to release.
  if (!id) co_return std::unexpected(id.error());
  co_return halves(conn_, *id);
}

boost::asio::awaitable<std::expected<std::unique_ptr<LinkSend>, LinkError>> QuicLink::open_uni(std::int32_t priority) {
  auto id = co_await conn_->open_stream(false, priority);
  if (!id) co_return std::unexpected(id.error());
  // A one-way stream has a single half, so the stream is released as soon as that half is
  // destroyed.
  co_return std::make_unique<QuicSend>(std::make_shared<StreamOwner>(conn_, *id));
}

boost::asio::awaitable<std::expected<LinkHalves, LinkError>> QuicLink::accept_bi() {
  auto id = co_await conn_->accept_stream(true);
  if (!id) co_return std::unexpected(id.error());
  co_return halves(conn_, *id);
}

boost::asio::awaitable<std::expected<std::unique_ptr<LinkRecv>, LinkError>> QuicLink::accept_uni() {
  auto id = co_await conn_->accept_stream(false);
  if (!id) co_return std::unexpected(id.error());
  co_return std::make_unique<QuicRecv>(std::make_shared<StreamOwner>(conn_, *id));
}

std::expected<void, DatagramError> QuicLink::send_datagram(LinkBytes&& datagram) {
  return conn_->send_datagram(std::move(datagram));
}

boost::asio::awaitable<void> QuicLink::datagram_room(std::size_t bytes) { co_await conn_->datagram_room(bytes); }

void QuicLink::drop_unsent_datagrams() { conn_->drop_unsent_datagrams(); }

boost::asio::awaitable<std::expected<LinkBytes, LinkError>> QuicLink::read_datagram() {
  co_return co_await conn_->read_datagram();
}

void QuicLink::set_datagram_sink(std::function<void(std::span<const std::uint8_t>)> sink) {
  conn_->set_datagram_sink(std::move(sink));
}

std::size_t QuicLink::max_datagram_size() { return conn_->max_datagram_size(); }

LinkStats QuicLink::stats() {
  kova_rt::assert_on(strand());
  const quic::Stats s = conn_->stats();
  LinkStats out;
  out.rtt = s.rtt;
  out.cwnd = s.cwnd;
  out.link_sent = s.sent_bytes;
  out.link_received = s.received_bytes;
  out.quic_lost = s.lost_packets;
  // The backlog is what is missing from 16,384 free bytes: 10,000 free gives 6,384. The comparison
  // keeps the unsigned subtraction from wrapping when more is free.
  out.datagram_backlog = s.datagram_send_free >= 16'384 ? 0 : 16'384 - s.datagram_send_free;
  out.datagrams_dropped = s.dropped_datagrams;
  out.yielding_sent = s.yielding_sent_bytes;
  out.peer_max_streams_bidi = s.peer_max_streams_bidi;
  if (path_) {
    auto route = paths_->table().route_of(*path_);
    auto kbps = paths_->table().relay_max_kbps(*path_);
    // Set only while the route is a relay with a known limit. The cast comes first so that the
    // product is computed in 64 bits: 500 becomes 500,000.
    if (route && route->is_relay() && kbps) out.rate_limit = static_cast<std::uint64_t>(*kbps) * 1000;
  }
  return out;
}

RouteInfo QuicLink::route() {
  kova_rt::assert_on(strand());
  RouteInfo info;
  info.local = paths_->local();
  info.remote = conn_->validated_remote();
  info.kind = direct_kind(route_kind_, *info.remote);
  if (path_) {
    // The table's current route replaces all three fields together. Without one, the connection's
    // own values from above stand.
    if (auto r = paths_->table().current_route(*path_)) {
      info.local = r->local;
      info.remote = r->remote;
      info.kind = r->kind;
    }
  }
  info.rtt = conn_->stats().rtt;
  info.max_datagram_size = conn_->max_datagram_size();
  return info;
}

kova_rt::broadcast::Receiver<LinkEvent> QuicLink::subscribe() {
  kova_rt::assert_on(strand());
  return events_.subscribe();
}

std::expected<void, LinkError> QuicLink::export_keying_material(std::span<const std::uint8_t> label,
                                                                std::span<const std::uint8_t> context,
                                                                std::span<std::uint8_t> out) {
  // Whatever made the export fail, the caller sees Unsupported.
  if (!conn_->export_keying_material(label, context, out)) {
    return std::unexpected(LinkError{LinkError::Unsupported{"keying material export"}});
  }
  return {};
}

std::optional<LinkBytes> QuicLink::peer_key() { return conn_->peer_key(); }

std::optional<LinkBytes> QuicLink::local_key() {
  kova_rt::assert_on(strand());
  return local_key_;
}

void QuicLink::close(std::uint32_t code, std::span<const std::uint8_t> reason) {
  // On the strand (or the one thread of a serial context) it closes now.
  if (strand().running_in_this_thread() || kova_rt::detail::serial_owner(strand().context())) {
    conn_->close(code, reason);
    return;
  }
  boost::asio::post(strand(), [conn = conn_, code, text = LinkBytes(reason.begin(), reason.end())] {
    conn->close(code, text);
  });
}

}  // namespace kova_net
