#include "fake_udp_relay.hpp"

#include <sys/socket.h>

#include <array>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_net/quic/quic_endpoint.hpp"
#include "kova_net/relay/relay_packet.hpp"
#include "kova_net/relay/relay_udp.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"
#include "kova_trust/credentials/secret_store.hpp"

namespace kova_test {

using namespace kova_net;
using Bytes = std::vector<std::uint8_t>;
namespace asio = boost::asio;

namespace {

// Takes the relay data packets out of the socket's receive path before the
// path socket sees them, a received batch at a time; everything else goes on
// to the QUIC server.
struct DataPacket {
  SocketAddr src;
  std::span<const std::uint8_t> bytes;
};
class DataTapIo final : public UdpIo {
 public:
  using Fn = std::function<void(std::span<const DataPacket>)>;
  DataTapIo(std::unique_ptr<UdpIo> inner, Fn fn) : inner_(std::move(inner)), fn_(std::move(fn)) {}
  SocketAddr local_addr() const override { return inner_->local_addr(); }
  std::expected<std::size_t, IoError> try_send(std::span<const Transmit> batch) override {
    return inner_->try_send(batch);
  }
  std::expected<std::size_t, IoError> try_recv(std::span<RecvSlot> slots) override {
    for (;;) {
      auto n = inner_->try_recv(slots);
      if (!n) return n;
      data_.clear();
      for (std::size_t i = 0; i < *n; ++i) {
        auto bytes = slots[i].buf.first(slots[i].len);
        if (!bytes.empty() && bytes[0] == kRelayDataType) data_.push_back(DataPacket{slots[i].src, bytes});
      }
      // Handled before the other datagrams move down over their buffers.
      if (!data_.empty()) fn_(data_);
      std::size_t w = 0;
      for (std::size_t i = 0; i < *n; ++i) {
        auto bytes = slots[i].buf.first(slots[i].len);
        if (!bytes.empty() && bytes[0] == kRelayDataType) continue;
        if (w != i) {
          std::copy_n(bytes.begin(), bytes.size(), slots[w].buf.begin());
          slots[w].len = slots[i].len;
          slots[w].src = slots[i].src;
          slots[w].ecn = slots[i].ecn;
        }
        ++w;
      }
      if (w > 0) return w;
    }
  }
  void wait_writable(std::function<void()> ready) override { inner_->wait_writable(std::move(ready)); }
  void wait_readable(std::function<void()> ready) override { inner_->wait_readable(std::move(ready)); }

 private:
  std::unique_ptr<UdpIo> inner_;
  Fn fn_;
  std::vector<DataPacket> data_;
};

}  // namespace

struct FakeUdpRelay::State {
  kova_rt::Runtime& rt;
  FakeUdpRelayScript script;
  std::shared_ptr<kova_trust::DeviceIdentity> id;
  std::shared_ptr<PathSocket> sock;
  std::shared_ptr<quic::Endpoint> ep;
  asio::ip::udp::socket peer_sock;

  mutable std::mutex m;
  std::vector<RelayControl> received;
  std::shared_ptr<UdpRelayLeg> leg;  // the relay's side of the data plane
  std::optional<SocketAddr> host;
  std::optional<asio::ip::udp::endpoint> peer;
  std::shared_ptr<quic::Driver> conn;
  std::optional<quic::StreamId> stream;
  Bytes last_sealed;
  std::atomic<std::size_t> opened{0}, refused{0};
  kova_rt::JoinHandle<void> accept_task, peer_task;
  std::optional<kova_rt::TaskSet> conns;

  explicit State(kova_rt::Runtime& r) : rt(r), peer_sock(r.executor()) {}

  // Opens a received batch of the host's packets and forwards their
  // payloads to the peer in as few system calls as the kernel allows.
  void on_data(std::span<const DataPacket> packets) {
    std::shared_ptr<UdpRelayLeg> l;
    std::optional<asio::ip::udp::endpoint> to;
    {
      std::lock_guard lock(m);
      l = leg;
      to = peer;
      last_sealed.assign(packets.back().bytes.begin(), packets.back().bytes.end());
      host = packets.back().src;
    }
    if (!l) return;
    constexpr std::size_t kBatch = 64;
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> msgs{};
    std::size_t n = 0;
    auto flush = [&] {
      std::size_t done = 0;
      while (to && done < n) {
        const int sent = ::sendmmsg(peer_sock.native_handle(), msgs.data() + done, static_cast<unsigned>(n - done), 0);
        if (sent > 0) {
          done += static_cast<std::size_t>(sent);
          continue;
        }
        // A full socket buffer: the rest one by one, waiting as needed.
        boost::system::error_code ec;
        for (; done < n; ++done) peer_sock.send_to(asio::buffer(iov[done].iov_base, iov[done].iov_len), *to, 0, ec);
      }
      n = 0;
    };
    for (const DataPacket& p : packets) {
      auto payload = l->open(p.bytes);
      if (!payload) {
        refused.fetch_add(1);
        continue;
      }
      opened.fetch_add(1);
      if (!to) continue;
      iov[n] = iovec{const_cast<std::uint8_t*>(payload->data()), payload->size()};
      msgs[n] = mmsghdr{};
      msgs[n].msg_hdr.msg_name = to->data();
      msgs[n].msg_hdr.msg_namelen = static_cast<socklen_t>(to->size());
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      if (++n == kBatch) flush();
    }
    flush();
  }
};

namespace {

// The relay's end of the control stream.
class ServerStream final : public RelayStream {
 public:
  ServerStream(std::shared_ptr<quic::Driver> d, quic::StreamId id) : d_(std::move(d)), id_(id) {}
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
  void close() override { d_->close(0, {}); }

 private:
  std::shared_ptr<quic::Driver> d_;
  quic::StreamId id_;
};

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
  kova_rt::spawn(s.rt.executor(),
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
    std::lock_guard lock(s->m);
    s->received.push_back(std::move(*m));
  }
}

asio::awaitable<void> serve_one(std::shared_ptr<FakeUdpRelay::State> s, std::shared_ptr<quic::Driver> conn) {
  auto up = co_await conn->established();
  if (!up) co_return;
  auto id = co_await conn->accept_stream(true);
  if (!id) co_return;
  auto stream_ptr = std::make_shared<ServerStream>(conn, *id);
  ServerStream& stream = *stream_ptr;
  auto reader_ptr = std::make_unique<RelayFrameReader>();
  RelayFrameReader& reader = *reader_ptr;
  auto bind = co_await read_relay_control(stream, reader);
  if (!bind) co_return;
  {
    std::lock_guard lock(s->m);
    s->received.push_back(*bind);
    s->conn = conn;
    s->stream = *id;
  }
  const auto& sc = s->script;
  Bytes alloc(16);
  for (std::size_t i = 0; i < 16; ++i) alloc[i] = static_cast<std::uint8_t>(0xA0 + i);
  using Answer = FakeUdpRelayScript::Answer;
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
      s->leg = std::make_shared<UdpRelayLeg>(host_recv, host_send, conn->remote(), sc.channel);
      s->host = conn->remote();
    }
    answers.push_back(bound_answer(sc, alloc));
  }
  for (const auto& m : answers) (void)co_await stream.write_all(*encode_relay_control(m));
  co_await record_rest(s, stream_ptr, std::move(reader_ptr));
}

asio::awaitable<void> serve(std::shared_ptr<FakeUdpRelay::State> s) {
  for (;;) {
    auto in = co_await s->ep->accept();
    if (!in) co_return;
    auto d = in->accept();
    if (d) s->conns->spawn(serve_one(s, *d), "fake-relay-conn");
  }
}

// What the other side sends goes sealed to the host.
asio::awaitable<void> peer_loop(std::shared_ptr<FakeUdpRelay::State> s) {
  Bytes buf(2048);
  Bytes sealed(buf.size() + kRelayOverhead);
  for (;;) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n =
        co_await s->peer_sock.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    std::shared_ptr<UdpRelayLeg> l;
    std::optional<SocketAddr> host;
    {
      std::lock_guard lock(s->m);
      s->peer = from;
      l = s->leg;
      host = s->host;
    }
    if (!l || !host) continue;
    const std::size_t len = l->seal(std::span(buf.data(), n), sealed);
    s->sock->send_to(*host, std::span(sealed.data(), len));
  }
}

std::shared_ptr<kova_trust::DeviceIdentity> fresh_identity() {
  kova_trust::MemorySecretStore store;
  return *kova_trust::load_identity_key(store);
}

}  // namespace

FakeUdpRelay::FakeUdpRelay(kova_rt::Runtime& rt, FakeUdpRelayScript script) : s_(std::make_shared<State>(rt)) {
  s_->script = script;
  s_->id = fresh_identity();
  const SocketAddr lo = SocketAddr::v4(127, 0, 0, 1, 0);
  auto io = bind_socket(std::span(&lo, 1), &rt.executor().context());
  std::weak_ptr<State> weak = s_;
  auto tap = std::make_unique<DataTapIo>(std::move(*io), [weak](std::span<const DataPacket> packets) {
    if (auto s = weak.lock()) s->on_data(packets);
  });
  s_->sock = PathSocket::create(std::move(tap), &rt.clock());
  auto provider = tls::crypto_provider();
  auto tls_config = *tls::TlsServerConfig::create(provider, s_->id->certificate(), s_->id->pkcs8(),
                                                  std::make_shared<tls::ClientVerifier>(provider), {"kova-relay/1"});
  auto server = *quic::new_endpoint_config(tls_config, relay_control_transport());
  s_->ep = quic::Endpoint::start(rt.executor().context(), rt.clock(), s_->sock, *quic::new_endpoint_settings(), server);
  s_->peer_sock.open(asio::ip::udp::v4());
  s_->peer_sock.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s_->conns.emplace(rt.executor(), kova_rt::TaskSet::Results::Drop);
  s_->accept_task = rt.spawn(serve(s_), "fake-relay-accept");
  s_->peer_task = rt.spawn(peer_loop(s_), "fake-relay-peer");
}

FakeUdpRelay::~FakeUdpRelay() {
  s_->ep->close(0, {});
  boost::system::error_code ec;
  s_->peer_sock.close(ec);
  s_->rt.block_on([](std::shared_ptr<State> s) -> asio::awaitable<void> {
    // Lets the closes in flight land first: the path socket must not go
    // while a receive wake-up for it is already on its way.
    co_await kova_rt::sleep_for(s->rt.clock(), std::chrono::milliseconds(300));
    (void)co_await s->accept_task.shutdown();
    (void)co_await s->peer_task.shutdown();
    co_await s->conns->shutdown();
    co_await s->ep->shutdown();
  }(s_));
}

SocketAddr FakeUdpRelay::addr() const { return s_->sock->local(); }
SocketAddr FakeUdpRelay::peer_side_addr() const {
  auto ep = s_->peer_sock.local_endpoint();
  return SocketAddr::v4(127, 0, 0, 1, ep.port());
}
void FakeUdpRelay::set_peer(const SocketAddr& peer) {
  std::lock_guard lock(s_->m);
  s_->peer = asio::ip::udp::endpoint(asio::ip::make_address(peer.ip.to_string()), peer.port);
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
void FakeUdpRelay::send_raw_to_host(std::span<const std::uint8_t> bytes) {
  std::optional<SocketAddr> host;
  {
    std::lock_guard lock(s_->m);
    host = s_->host;
  }
  if (host) s_->sock->send_to(*host, bytes);
}

}  // namespace kova_test
