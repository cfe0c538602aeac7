/*
 * Plays a relay on one loopback port that carries both the QUIC control connection and sealed data
 * packets, with a second socket facing the peer. `RelayPortIo` splits what arrives on the port:
 * data packets go to `State::on_data`, the rest queues for the QUIC endpoint. `serve_one` reads
 * the bind, derives the keys and installs `leg`; until then data passes in neither direction.
 * Socket callbacks, connection tasks and test calls share `State`, so they copy what they need
 * under `m` and do their sending after releasing it.
 */
#include "fake_udp_relay.hpp"

#include <array>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_net/quic/quic_endpoint.hpp"
#include "kova_net/relay_packet.hpp"
#include "kova_net/relay/relay_udp.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"
#include "kova_trust/credentials/secret_store.hpp"
#include "socket_pump.hpp"

namespace kova_test {

using namespace kova_net;
using Bytes = std::vector<std::uint8_t>;
namespace asio = boost::asio;

namespace {

// A view into the pump's receive slot, good only during the callback; whatever must last longer
// has to be copied.
struct DataPacket {
  SocketAddr src;
  std::span<const std::uint8_t> bytes;
};

// The relay's one port as its QUIC endpoint sees it: a pump reads the socket
// and handles the relay data packets itself; everything else (the control
// connection) waits here for the endpoint's receive task.
class RelayPortIo final : public UdpIo {
 public:
  using DataFn = std::function<void(std::span<const DataPacket>)>;
  // The local address is read in the initializer because `inner` is moved into the pump right
  // after.
  RelayPortIo(std::unique_ptr<UdpIo> inner, DataFn fn) : local_(inner->local_addr()) {
    shared_ = std::make_shared<Shared>();
    shared_->data_fn = std::move(fn);
    // The pump's callback holds a weak reference, so a batch that arrives after this object is
    // gone is simply ignored.
    std::weak_ptr<Shared> weak = shared_;
    pump_ = std::make_shared<SocketPump>(std::move(inner), [weak](std::span<RecvSlot> got) {
      if (auto sh = weak.lock()) sh->sort(got);
    });
    pump_->start();
  }
  SocketAddr local_addr() const override { return local_; }
  std::expected<std::size_t, IoError> try_send(std::span<const Transmit> batch) override {
    return pump_->io().try_send(batch);
  }
  std::expected<std::size_t, IoError> try_recv(std::span<RecvSlot> slots) override {
    std::lock_guard lock(shared_->m);
    auto& q = shared_->other;
    // An empty queue answers as an idle socket would, which sends the caller to `wait_readable`.
    if (q.empty()) return std::unexpected(IoError{IoErrorKind::WouldBlock, 0, {}});
    std::size_t n = 0;
    for (; n < slots.size() && !q.empty(); ++n) {
      auto& [src, bytes] = q.front();
      // As with a real datagram read, what does not fit is lost: 1500 queued bytes read into a
      // 1200-byte buffer give 1200, and the entry is removed whole.
      slots[n].len = std::min(bytes.size(), slots[n].buf.size());
      std::copy_n(bytes.begin(), slots[n].len, slots[n].buf.begin());
      slots[n].src = src;
      // The queue keeps no ECN mark, so a value left in a reused slot must be cleared.
      slots[n].ecn.reset();
      q.pop_front();
    }
    return n;
  }
  void wait_writable(std::function<void()> ready) override { pump_->io().wait_writable(std::move(ready)); }
  void wait_readable(std::function<void()> ready) override {
    {
      // The check and the storing of the callback share the lock under which `sort` queues
      // packets. Otherwise a packet could slip in between and its wake-up would be lost.
      std::lock_guard lock(shared_->m);
      if (shared_->other.empty()) {
        shared_->readable = std::move(ready);
        return;
      }
    }
    // Runs without the lock, because the callback may come straight back into `try_recv` or
    // `wait_readable`. There is room for one waiting callback; a later one replaces it.
    ready();
  }

 private:
  struct Shared {
    DataFn data_fn;
    std::vector<DataPacket> data;  // the pump's alone
    std::mutex m;
    std::deque<std::pair<SocketAddr, Bytes>> other;
    std::function<void()> readable;

    // Splits one received batch by first byte. Data packets are gathered and handed over in a
    // single call, so `on_data` can forward them as a batch; the others are copied, since the
    // queue outlives the slots.
    void sort(std::span<RecvSlot> got) {
      data.clear();
      std::function<void()> wake;
      for (RecvSlot& slot : got) {
        auto bytes = slot.buf.first(slot.len);
        if (!bytes.empty() && bytes[0] == kRelayDataType) {
          data.push_back(DataPacket{slot.src, bytes});
          continue;
        }
        std::lock_guard lock(m);
        other.emplace_back(slot.src, Bytes(bytes.begin(), bytes.end()));
        // The wake-up is one-shot: it is taken out here, so a batch fires it at most once, and it
        // is called after the lock is released.
        if (readable) wake = std::exchange(readable, nullptr);
      }
      if (!data.empty()) data_fn(data);
      if (wake) wake();
    }
  };
  SocketAddr local_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<SocketPump> pump_;
};

}  // namespace

struct FakeUdpRelay::State {
  kova_rt::Runtime& rt;
  FakeUdpRelayScript script;
  std::shared_ptr<kova_trust::DeviceIdentity> id;
  std::shared_ptr<PathSocket> sock;
  UdpIo* port = nullptr;  // the socket beneath `sock`, which owns it
  std::shared_ptr<quic::Endpoint> ep;
  std::shared_ptr<SocketPump> peer_pump;  // the socket facing the other side

  // Guards the fields from `received` to `last_sealed`. The two counters are atomic because
  // `on_data` raises them without the lock.
  mutable std::mutex m;
  std::vector<RelayControl> received;
  // Null until `serve_one` has handled a bind that the script answers with Bound or
  // PeerReadyFirst.
  std::shared_ptr<UdpRelayLeg> leg;  // the relay's side of the data plane
  std::optional<SocketAddr> host;
  std::optional<SocketAddr> peer;
  std::shared_ptr<quic::Driver> conn;
  std::optional<quic::StreamId> stream;
  Bytes last_sealed;
  std::atomic<std::size_t> opened{0}, refused{0};
  kova_rt::JoinHandle<void> accept_task;
  std::optional<kova_rt::TaskSet> conns;

  explicit State(kova_rt::Runtime& r) : rt(r) {}

  // Opens a received batch of the host's packets and forwards their
  // payloads to the peer in as few system calls as the kernel allows (a run
  // of equal sizes goes segmented, as the host's own socket sends).
  void on_data(std::span<const DataPacket> packets) {
    std::shared_ptr<UdpRelayLeg> l;
    std::optional<SocketAddr> to;
    {
      std::lock_guard lock(m);
      l = leg;
      to = peer;
      // Recorded before opening, so a refused packet shows up here too. `packets` must not be
      // empty, which `sort` checks before calling.
      last_sealed.assign(packets.back().bytes.begin(), packets.back().bytes.end());
      host = packets.back().src;
    }
    // Without a leg the batch is dropped and counts as neither opened nor refused.
    if (!l) return;
    std::array<Transmit, kPumpBatch> out;
    std::size_t n = 0;
    for (const DataPacket& p : packets) {
      auto payload = l->open(p.bytes);
      if (!payload) {
        refused.fetch_add(1);
        continue;
      }
      opened.fetch_add(1);
      // A packet counts as opened even when no peer is known yet; its payload then goes nowhere.
      if (to) out[n++] = Transmit{*to, *payload};
    }
    send_all(peer_pump->io(), std::span(out.data(), n));
  }

  // What the other side sends goes sealed to the host, the batch at once.
  void on_peer(std::span<RecvSlot> got) {
    std::shared_ptr<UdpRelayLeg> l;
    std::optional<SocketAddr> to;
    {
      std::lock_guard lock(m);
      // The latest sender becomes the peer, replacing an address given to `set_peer`. This happens
      // even before a bind.
      peer = got.back().src;
      l = leg;
      to = host;
    }
    if (!l || !to) return;
    std::array<Transmit, kPumpBatch> out;
    std::size_t n = 0, used = 0;
    for (RecvSlot& slot : got) {
      // Sealed packets lie back to back in `sealed`: if the first takes 1230 bytes, the second
      // starts at offset 1230. The spans in `out` point into that buffer, so it must stay
      // untouched until `send_all` returns.
      const auto len = l->seal(slot.buf.first(slot.len), std::span(sealed).subspan(used));
      out[n++] = Transmit{*to, std::span<const std::uint8_t>(sealed.data() + used, len)};
      used += len;
    }
    // Leaves through the relay's own port, so the host sees it coming from the address it bound
    // to.
    send_all(*port, std::span(out.data(), n));
  }

  // Sized for a full batch of full slots, each with its sealing overhead.
  std::array<std::uint8_t, kPumpBatch * (kPumpSlot + kRelayOverhead)> sealed;  // on_peer's alone
};

namespace {

// The relay's end of the control stream.
class ServerStream final : public RelayStream {
 public:
  ServerStream(std::shared_ptr<quic::Driver> d, quic::StreamId id) : d_(std::move(d)), id_(id) {}
  // Zero would be ambiguous to the caller, so an empty read without an end is retried. Errors and
  // the end of the stream both come back as nullopt; bytes that arrive together with the end are
  // delivered first.
  asio::awaitable<std::optional<std::size_t>> read(std::span<std::uint8_t> out) override {
    for (;;) {
      auto r = co_await d_->read(id_, out);
      if (!r) co_return std::nullopt;
      if (r->bytes > 0) co_return r->bytes;
      if (r->fin) co_return std::nullopt;
    }
  }
  asio::awaitable<std::expected<void, RelayStreamError>> write_all(std::span<const std::uint8_t> data) override {
    auto r = co_await d_->write_all(id_, data);
    if (!r) co_return std::unexpected(RelayStreamError::Closed);
    co_return std::expected<void, RelayStreamError>{};
  }
  // From anywhere: the close runs on the connection's strand.
  void close() override { asio::post(d_->strand(), [d = d_] { d->close(0, {}); }); }

 private:
  std::shared_ptr<quic::Driver> d_;
  quic::StreamId id_;
};

// Fire and forget: without a bound stream, or if the message cannot be encoded, nothing is sent
// and the caller is not told.
void send_frame(FakeUdpRelay::State& s, const RelayControl& m) {
  std::shared_ptr<quic::Driver> conn;
  std::optional<quic::StreamId> id;
  {
    std::lock_guard lock(s.m);
    conn = s.conn;
    id = s.stream;
  }
  if (!conn || !id) return;
  auto f = encode_relay_control(m);
  if (!f) return;
  // Connection, stream and bytes are passed as parameters, not captured. The coroutine frame then
  // owns them, while captures would die with the temporary lambda.
  kova_rt::spawn(conn->strand(),
                 [](std::shared_ptr<quic::Driver> c, quic::StreamId i, Bytes b) -> asio::awaitable<void> {
                   (void)co_await c->write_all(i, b);
                 }(conn, *id, std::move(*f)),
                 "fake-relay-write")
      .detach();
}

RelayControl bound_answer(const FakeUdpRelayScript& sc, const Bytes& alloc) {
  kova::signal::v1::RelayBound b;
  b.set_channel(sc.channel);
  b.set_observed_addr("192.0.2.7:4000");
  RelayControl m;
  m.set_bound(std::move(b));
  m.set_allocation(std::string(alloc.begin(), alloc.end()));
  m.set_side(sc.side);
  return m;
}

// Keeps what the host sends after the bind.
asio::awaitable<void> record_rest(std::shared_ptr<FakeUdpRelay::State> s, std::shared_ptr<ServerStream> stream,
                                  std::unique_ptr<RelayFrameReader> reader) {
  for (;;) {
    auto m = co_await read_relay_control(*stream, *reader);
    if (!m) co_return;
    // Taken after the await and released at the end of each round, so the mutex is never held
    // while the coroutine is suspended.
    std::lock_guard lock(s->m);
    s->received.push_back(std::move(*m));
  }
}

// Serves one connection: wait for the handshake, take the first stream, read the bind, answer as
// scripted, then keep recording. A failure before the bind ends it quietly. A later connection
// that binds takes over `conn` and `stream` from the earlier one.
asio::awaitable<void> serve_one(std::shared_ptr<FakeUdpRelay::State> s, std::shared_ptr<quic::Driver> conn) {
  auto up = co_await conn->established();
  if (!up) co_return;
  auto id = co_await conn->accept_stream(true);
  if (!id) co_return;
  // Stream and reader live on the heap because `record_rest` takes both over. The same reader
  // continues there, so what it holds between frames is not lost.
  auto stream_ptr = std::make_shared<ServerStream>(conn, *id);
  ServerStream& stream = *stream_ptr;
  auto reader_ptr = std::make_unique<RelayFrameReader>();
  RelayFrameReader& reader = *reader_ptr;
  auto bind = co_await read_relay_control(stream, reader);
  if (!bind) co_return;
  {
    // Stored before any answer goes out: once the host has seen one, `received` contains its bind
    // and `send_control` has a stream to write to.
    std::lock_guard lock(s->m);
    s->received.push_back(*bind);
    s->conn = conn;
    s->stream = *id;
  }
  const auto& sc = s->script;
  Bytes alloc(16);
  // A fixed allocation id, 0xA0 to 0xAF. It feeds both the key context and the bound answer, and
  // the two must agree for the host to derive the same keys.
  for (std::size_t i = 0; i < 16; ++i) alloc[i] = static_cast<std::uint8_t>(0xA0 + i);
  using Answer = FakeUdpRelayScript::Answer;
  // Stays empty for Silent and CloseStream, which go straight on to recording. For PeerReadyFirst
  // the order of the pushes matters: peer ready first, then bound.
  std::vector<RelayControl> answers;
  if (sc.answer == Answer::CloseStream) (void)conn->finish(*id);
  if (sc.answer == Answer::Error) {
    RelayControl e;
    kova::signal::v1::RelayError err;
    err.set_code(403);
    err.set_detail("denied");
    e.set_error(std::move(err));
    answers.push_back(std::move(e));
  }
  if (sc.answer == Answer::PeerReadyFirst) {
    RelayControl r;
    r.set_peer_ready(kova::signal::v1::RelayPeerReady{});
    answers.push_back(std::move(r));
  }
  if (sc.answer == Answer::Bound || sc.answer == Answer::PeerReadyFirst) {
    // The host's send key (direction 0) is the relay's receive key.
    const auto label = std::span(reinterpret_cast<const std::uint8_t*>(kRelayDataExporterLabel.data()),
                                 kRelayDataExporterLabel.size());
    std::array<std::uint8_t, 32> host_send{}, host_recv{};
    (void)conn->export_keying_material(label, relay_key_context(alloc, sc.side, 0), host_send);
    (void)conn->export_keying_material(label, relay_key_context(alloc, sc.side, 1), host_recv);
    {
      std::lock_guard lock(s->m);
      // The leg must be in place before the bound answer is written, because the host may send
      // data as soon as it reads that answer. The relay sends with the key the host receives with,
      // hence the swapped order.
      s->leg = std::make_shared<UdpRelayLeg>(host_recv, host_send, conn->remote(), sc.channel);
      // Gives `on_peer` a destination before the host has sent its first data packet.
      s->host = conn->remote();
    }
    answers.push_back(bound_answer(sc, alloc));
  }
  for (const auto& m : answers) (void)co_await stream.write_all(*encode_relay_control(m));
  co_await record_rest(s, stream_ptr, std::move(reader_ptr));
}

// One connection, served on its own strand.
asio::awaitable<void> serve_on_strand(std::shared_ptr<FakeUdpRelay::State> s, std::shared_ptr<quic::Driver> conn) {
  // Awaiting the spawned coroutine keeps this task alive as long as the connection is served, so
  // shutting down `conns` covers that work too.
  co_await asio::co_spawn(conn->strand(), serve_one(s, conn), asio::use_awaitable);
}

// Runs until the endpoint yields no more connections, which closing it in the destructor brings
// about. An attempt that cannot be accepted is skipped and the loop goes on.
asio::awaitable<void> serve(std::shared_ptr<FakeUdpRelay::State> s) {
  for (;;) {
    auto in = co_await s->ep->accept();
    if (!in) co_return;
    auto d = in->accept();
    if (d) s->conns->spawn(serve_on_strand(s, *d), "fake-relay-conn");
  }
}

std::shared_ptr<kova_trust::DeviceIdentity> fresh_identity() {
  kova_trust::MemorySecretStore store;
  return *kova_trust::load_identity_key(store);
}

}  // namespace

// Builds the relay from the sockets up: the peer socket and the relay port, then the path socket,
// the TLS and QUIC setup, and last the accept loop. `serve` uses `ep` and `conns`, so both must
// exist before it is spawned.
FakeUdpRelay::FakeUdpRelay(kova_rt::Runtime& rt, FakeUdpRelayScript script) : s_(std::make_shared<State>(rt)) {
  s_->script = script;
  s_->id = fresh_identity();
  // Port 0 lets the kernel pick a free port, so several relays can run at once; `addr` and
  // `peer_side_addr` tell which were chosen.
  const SocketAddr lo = SocketAddr::v4(127, 0, 0, 1, 0);
  auto io = bind_socket(std::span(&lo, 1), &rt.executor().context());
  // `State` owns the pumps, so their callbacks hold it weakly; a strong reference would form a
  // cycle and `State` would never be freed.
  std::weak_ptr<State> weak = s_;
  auto peer_io = bind_socket(std::span(&lo, 1), &rt.executor().context());
  s_->peer_pump = std::make_shared<SocketPump>(std::move(*peer_io), [weak](std::span<RecvSlot> got) {
    if (auto s = weak.lock()) s->on_peer(got);
  });
  auto port = std::make_unique<RelayPortIo>(std::move(*io), [weak](std::span<const DataPacket> packets) {
    if (auto s = weak.lock()) s->on_data(packets);
  });
  // Taken before ownership moves into `sock`; the raw pointer is valid for as long as `sock` is.
  s_->port = port.get();
  s_->sock = PathSocket::create(std::move(port), &rt.clock());
  auto provider = tls::crypto_provider();
  // An empty certificate decides for both parts: the relay's own key is used as well. A script
  // that sets `certificate` must therefore also set `pkcs8`.
  const bool own = script.certificate.empty();
  using kova_trust::crypto::ByteView;
  const ByteView cert = own ? ByteView(s_->id->certificate()) : ByteView(script.certificate);
  const ByteView key = own ? ByteView(s_->id->pkcs8()) : ByteView(script.pkcs8);
  auto tls_config = *tls::TlsServerConfig::create(provider, cert, key,
                                                  std::make_shared<tls::ClientVerifier>(provider), {"kova-relay/1"});
  auto server = *quic::new_endpoint_config(tls_config, relay_control_transport());
  s_->ep = quic::Endpoint::start(rt.executor().context(), rt.clock(), s_->sock, *quic::new_endpoint_settings(), server);
  s_->conns.emplace(rt.executor(), kova_rt::TaskSet::Results::Drop);
  s_->accept_task = rt.spawn(serve(s_), "fake-relay-accept");
  // Started last, because `on_peer` sends through `port`.
  s_->peer_pump->start();
}

// Closing the endpoint first makes `accept` return empty and lets the connection tasks run out.
// The destructor blocks until all of them are done, at least 300 ms by the runtime's clock.
FakeUdpRelay::~FakeUdpRelay() {
  s_->ep->close(0, {});
  s_->rt.block_on([](std::shared_ptr<State> s) -> asio::awaitable<void> {
    // Lets the closes in flight land first: the path socket must not go
    // while a receive wake-up for it is already on its way.
    co_await kova_rt::sleep_for(s->rt.clock(), std::chrono::milliseconds(300));
    (void)co_await s->accept_task.shutdown();
    // The accept task has ended by now, so nothing adds to this set while it shuts down.
    co_await s->conns->shutdown();
    co_await s->ep->shutdown();
  }(s_));
}

SocketAddr FakeUdpRelay::addr() const { return s_->sock->local(); }
SocketAddr FakeUdpRelay::peer_side_addr() const { return s_->peer_pump->io().local_addr(); }
// Holds until something arrives on the peer socket, whose sender then replaces it.
void FakeUdpRelay::set_peer(const SocketAddr& peer) {
  std::lock_guard lock(s_->m);
  s_->peer = peer;
}
const kova_trust::DeviceIdentity& FakeUdpRelay::identity() const { return *s_->id; }
std::vector<RelayControl> FakeUdpRelay::received() const {
  std::lock_guard lock(s_->m);
  return s_->received;
}
void FakeUdpRelay::send_control(const RelayControl& m) { send_frame(*s_, m); }
std::size_t FakeUdpRelay::opened() const { return s_->opened.load(); }
std::size_t FakeUdpRelay::refused() const { return s_->refused.load(); }
Bytes FakeUdpRelay::last_sealed() const {
  std::lock_guard lock(s_->m);
  return s_->last_sealed;
}
// Skips sealing and sends from the relay's port to the last known host address. Before a bind or a
// first data packet there is none, and nothing is sent.
void FakeUdpRelay::send_raw_to_host(std::span<const std::uint8_t> bytes) {
  std::optional<SocketAddr> host;
  {
    std::lock_guard lock(s_->m);
    host = s_->host;
  }
  if (host) s_->sock->send_to(*host, bytes);
}

}  // namespace kova_test
